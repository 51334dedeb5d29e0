#pragma once

#include "processor/Processor.h"
#include "processor/telemetry/EditorStatePublisher.h"

#include <functional>

namespace Tessel2
{
/** The editor's state publisher's view of a real processor and its reference track: each read
    goes to the processor's own hand-over (triple buffers, atomic exchanges, the chain slots'
    reader). The web editor owns one beside its publisher. Message thread only. */
class ProcessorStateSources final : public StatePublisherSources
{
public:
    /** `clockMs` is the monotonic clock the tonal-response feeds time their delays with. The
        processor outlives this. */
    ProcessorStateSources (Processor& processor, std::function<double()> clockMs);

    std::optional<std::string> takeMissingReferencePath() override;
    bool referenceComparing() override;
    std::optional<Miro::Json::Value> referenceStatus (std::uint64_t& lastRevision) override;
    bool readReferenceTelemetry (ReferenceAudio::TelemetryRecord& record) override;

    bool meteringActive() override;
    const MeterSnapshotRecord* readMeterSnapshot() override;
    float takeReductionMaximum (int index) override;
    PublishedRevisions& publishedRevisions() override;
    std::uint64_t preparationGeneration() override;
    std::uint64_t chainsReadyGeneration() override;
    bool legacyEngineActive() override;
    bool truePeakEnabled() override;
    std::uint64_t activeChainKey() override;
    std::int32_t reportedLatencySamples() override;
    PreparedChain::LegacyMeterReadouts readLegacyMeterReadouts() override;
    bool gainReductionCaptureEnabled() override;

    const PlcTelemetryFrame* readPlcFrame() override;
    std::uint64_t meteringEpoch() override;
    const StereoRecord* readLegacyStereo() override;
    bool readNormalStereo (std::uint64_t chainKey, StereoRecord& record, double& chainSampleRate) override;
    const LevelRecord* readLevelRecord (bool legacyEngine) override;
    const SpectrumTelemetryFrame* readSpectrum() override;
    const SpectrumTelemetryFrame* readReferenceSpectrum() override;
    const SaturationTelemetryFrame* readSaturation() override;
    const TonalResponseCurve* runTonalResponse (std::uint64_t chainKey, bool legacyEngine) override;

    /** The first edition's scope record as the stereo writer takes it. */
    [[nodiscard]] static StereoRecord stereoOf (const LegacyScopeRecord& scope) noexcept;

private:
    Processor& processor;
    std::function<double()> clock;
    StereoRecord legacyStereo;
    TonalResponseCurve legacyCurve;
};
} // namespace Tessel2
