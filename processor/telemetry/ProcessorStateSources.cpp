/*
 * Answers the state publisher's reads, mostly by forwarding them to the processor. Two paths do
 * more work: the legacy scope is converted into a stereo record, and the tonal response read first
 * drives the request feed and then picks a curve for the engine in use. Both keep their legacy
 * result in a member of this object, so a returned pointer to it stays usable after the call but
 * its content changes with a later one.
 */
#include "processor/telemetry/ProcessorStateSources.h"

#include "processor/telemetry/TonalResponseFeed.h"
#include "processor/tonal/FrequencyResponseProcessor.h"

#include <algorithm>
#include <utility>

namespace Tessel2
{
// `clock` must hold a callable: `runTonalResponse` invokes it without a test, and an empty
// std::function throws std::bad_function_call.
ProcessorStateSources::ProcessorStateSources (Processor& p, std::function<double()> clockMs)
    : processor (p),
      clock (std::move (clockMs))
{
}

std::optional<std::string> ProcessorStateSources::takeMissingReferencePath()
{
    return processor.getReferenceAudio().takeMissingPath();
}

bool ProcessorStateSources::referenceComparing() { return processor.getReferenceAudio().comparing.load(); }

std::optional<Miro::Json::Value> ProcessorStateSources::referenceStatus (std::uint64_t& lastRevision)
{
    return processor.getReferenceAudio().statusSnapshot (lastRevision);
}

bool ProcessorStateSources::readReferenceTelemetry (ReferenceAudio::TelemetryRecord& record)
{
    return processor.getReferenceAudio().readTelemetry (record);
}

bool ProcessorStateSources::meteringActive() { return processor.isPublisherMeteringActive(); }
const MeterSnapshotRecord* ProcessorStateSources::readMeterSnapshot() { return processor.readMeterSnapshot(); }
float ProcessorStateSources::takeReductionMaximum (const int index) { return processor.takeMeterFeedAccumulator (index); }
PublishedRevisions& ProcessorStateSources::publishedRevisions() { return processor.publishedRevisions; }
std::uint64_t ProcessorStateSources::preparationGeneration() { return processor.getPreparationGeneration(); }
std::uint64_t ProcessorStateSources::chainsReadyGeneration() { return processor.getChainsReadyGeneration(); }
bool ProcessorStateSources::legacyEngineActive() { return processor.isLegacyEngineInUse(); }
bool ProcessorStateSources::truePeakEnabled() { return processor.isTruePeakEnabledForEngineInUse(); }
std::uint64_t ProcessorStateSources::activeChainKey() { return processor.getChainInUseWord(); }
std::int32_t ProcessorStateSources::reportedLatencySamples() { return processor.latencyReporter.latency.load(); }

PreparedChain::LegacyMeterReadouts ProcessorStateSources::readLegacyMeterReadouts()
{
    return processor.readLegacyMeterReadouts();
}

bool ProcessorStateSources::gainReductionCaptureEnabled() { return processor.getGainReductionFeed().enabled.load(); }

const PlcTelemetryFrame* ProcessorStateSources::readPlcFrame() { return processor.getPlcTelemetryFrames().read(); }
std::uint64_t ProcessorStateSources::meteringEpoch() { return processor.getPlcTelemetry().captureGeneration.load(); }

StereoRecord ProcessorStateSources::stereoOf (const LegacyScopeRecord& scope) noexcept
{
    StereoRecord r;
    // The clamp bounds both copies by the size a stereo record can take. A count of -1 copies
    // nothing, and one above `maxPoints` copies the first `maxPoints` points; `pointCount` then
    // states what was copied, not what the scope claimed.
    const auto n = std::clamp<std::int32_t> (scope.pointCount, 0, StereoRecord::maxPoints);
    std::copy_n (scope.left.begin(), n, r.left.begin());
    std::copy_n (scope.right.begin(), n, r.right.begin());
    r.pointCount = static_cast<std::uint64_t> (n);
    r.correlation = scope.correlation;
    r.balance = scope.balance;
    // An inactive source reports a delay of 0, whatever value its scope record still carries.
    r.delayMs = scope.sourceActive ? scope.sourceDelayMs : 0.0f;
    r.revision = scope.sequence;
    r.active = scope.sourceActive;
    return r;
}

const StereoRecord* ProcessorStateSources::readLegacyStereo()
{
    const auto* scope = processor.readLegacyScope();
    // A missing scope and one marked invalid look the same to the caller, and `legacyStereo` keeps
    // its former content in both cases.
    if (scope == nullptr || ! scope->valid)
        return nullptr;
    legacyStereo = stereoOf (*scope);
    return &legacyStereo;
}

bool ProcessorStateSources::readNormalStereo (const std::uint64_t chainKey, StereoRecord& record, double& chainSampleRate)
{
    return processor.readActiveNormalStereo (chainKey, record, chainSampleRate);
}

const LevelRecord* ProcessorStateSources::readLevelRecord (const bool legacyEngine)
{
    // The caller names the engine instead of having it looked up here, so the level record belongs
    // to the engine the caller has already decided on.
    return legacyEngine ? processor.getLegacyTruePeakRecords().read() : processor.getNormalTruePeakRecords().read();
}

const SpectrumTelemetryFrame* ProcessorStateSources::readSpectrum() { return processor.getIoSpectrumFrames().read(); }
const SpectrumTelemetryFrame* ProcessorStateSources::readReferenceSpectrum() { return processor.getReferenceSpectrumFrames().read(); }
const SaturationTelemetryFrame* ProcessorStateSources::readSaturation() { return processor.getSaturationFrames().read(); }

const TonalResponseCurve* ProcessorStateSources::runTonalResponse (const std::uint64_t chainKey, const bool legacyEngine)
{
    auto* response = processor.getTonalResponse();
    // With the editor closed the feed does not run at all: no display record is queued and no
    // request goes out.
    if (response == nullptr || ! processor.editorOpen.load())
        return nullptr;

    // One clock reading serves both the feed and the legacy curve, so the two measure their delays
    // from the same instant.
    const double now = clock();
    const auto request = processor.copyPrepareRequest();
    // `tick.chain` is not set here, because `runTonalResponseFeed` fills it in while it has access
    // to the chain. The feed also runs for the legacy engine: it then takes no chain, drops its
    // queued values and sends an inactive request once.
    tonalfeed::Tick tick;
    tick.nowMs = now;
    tick.requestValid = request.valid;
    tick.requestSampleRate = request.sampleRate;
    tick.legacyEngineActive = legacyEngine;
    tick.chainKey = chainKey;
    tick.reportedLatencySamples = reportedLatencySamples();
    (void) runTonalResponseFeed (processor, *response, tick);

    // Whether a request went out just now does not matter here. A finished curve arrives
    // separately, so one asked for on an earlier tick can be taken now.
    if (! legacyEngine)
        return tonalfeed::takeCurve (*response);

    const auto* display = processor.readLegacyDisplayRecord();
    if (display == nullptr)
        return nullptr;
    // `update` writes into the member `legacyCurve`, and its result decides whether the caller
    // gets to see that curve.
    return processor.legacyToneCurve.update (*display, now, legacyCurve) ? &legacyCurve : nullptr;
}
} // namespace Tessel2
