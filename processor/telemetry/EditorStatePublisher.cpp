/*
 * Moves processor state to the web page once per timer tick, pulling through one interface and
 * pushing through the other. Parameter changes go out as their own message, while meter records
 * gather in `held` until the telemetry channel is free, so readings that arrive while the page is
 * busy go into a later frame. A frame is built in two halves: a JSON value for the state members
 * and a packet for binary data. The JSON then becomes part of the payload's metadata, and a short
 * host frame announces the descriptor. Revision numbers keep unchanged spectra, saturation
 * responses and reference status out of the frame.
 */
#include "processor/telemetry/EditorStatePublisher.h"

#include "metering/GainReductionFrame.h"
#include "processor/telemetry/StateFrame.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <new>
#include <utility>

namespace Tessel2
{
using Miro::Json::Value;

EditorStatePublisher::EditorStatePublisher (StatePublisherSources& s, StatePublisherEditor& e) : sources (s), editor (e) {}

void EditorStatePublisher::tick() noexcept
{
    // The method is noexcept, so an escaping exception would end the process. std::bad_alloc
    // derives from std::exception and has to be caught first to be counted as its own kind.
    try
    {
        runTick();
    }
    catch (const std::bad_alloc& e)
    {
        logFailure (FailureKind::allocation, e.what());
    }
    catch (const std::exception& e)
    {
        logFailure (FailureKind::other, e.what());
    }
    catch (...)
    {
        logFailure (FailureKind::unknown, "unknown exception");
    }
}

void EditorStatePublisher::logFailure (const FailureKind kind, const char* what) noexcept
{
    auto& logged = failureLogged[static_cast<std::size_t> (kind)];
    if (logged)
        return;
    // Set before the attempt to log, so a log call that throws is not tried again on the following
    // ticks.
    logged = true;
    // Building the string can itself run out of memory, and this method is noexcept too, so a
    // failure here is swallowed.
    try
    {
        editor.log ("[t2-web] The editor's state publication skipped a tick: " + juce::String (what));
    }
    catch (...)
    {
    }
}

void EditorStatePublisher::runTick()
{
    editor.installFileDrop();
    if (editor.editorShowing())
        promptForMissingReference();
    // Comes before the test below, so that a hidden editor still has its visibility and metering
    // updated.
    editor.updateVisibilityAndMetering();

    if (! (editor.pageVisible() && editor.editorShowing() && editor.renderingStarted() && editor.hasBrowser()))
    {
        // Readings gathered before the page was hidden would be stale when it returns, so they are
        // dropped rather than kept for the next frame.
        held.drop();
        return;
    }

    // These two steps do not wait for the telemetry channel: a page that is slow to take frames
    // still gets parameter changes, and the meter keeps folding.
    sendParameterValues();
    foldMeterRecord();

    // The page has not taken the previous frame yet: what arrives meanwhile stays held.
    if (! editor.canPublishBinaryFrame (TelemetryPacket::channel))
        return;
    publishTelemetry();
}

//==============================================================================
juce::String EditorStatePublisher::fileNameOf (const juce::String& path)
{
    // A path without "/" comes back whole; "/audio/mix.wav" gives "mix.wav".
    return path.fromLastOccurrenceOf ("/", false, false);
}

juce::MessageBoxOptions EditorStatePublisher::missingReferenceAlert (const juce::String& path, juce::Component* associated)
{
    // The escaped bytes are an ellipsis in UTF-8. They go through CharPointer_UTF8 because JUCE's
    // plain char constructor expects ASCII.
    return juce::MessageBoxOptions()
        .withIconType (juce::MessageBoxIconType::QuestionIcon)
        .withTitle ("Reference file missing")
        .withMessage ("Locate " + fileNameOf (path) + "? Otherwise this reference will be removed from the session.")
        .withButton (juce::String (juce::CharPointer_UTF8 ("Locate\xe2\x80\xa6")))
        .withButton ("Remove reference")
        .withAssociatedComponent (associated);
}

void EditorStatePublisher::promptForMissingReference()
{
    // Taking the path also drops the reference, so each missing file is asked about once.
    const auto missing = sources.takeMissingReferencePath();
    if (! missing || missing->empty())
        return;

    const auto path = juce::String::fromUTF8 (missing->c_str());
    auto& component = editor.promptComponent();
    // The editor interface lives as long as its component; the answer comes later and may find
    // the editor gone.
    juce::Component::SafePointer<juce::Component> alive (&component);
    auto* target = &editor;
    editor.showAlert (missingReferenceAlert (path, &component), [alive, target, path] (const int result) {
        // Only result 1 opens the chooser. For the other results nothing is left to do, since
        // taking the path has already dropped the reference.
        if (result == 1 && alive != nullptr)
            target->browseReference (path);
    });
}

void EditorStatePublisher::sendParameterValues()
{
    auto& cache = editor.sentParamValues();
    auto& count = editor.paramTickCount();
    // An empty cache means that the page has nothing yet, for instance after a reload. Otherwise
    // counts 0, 60, 120 and so on resend everything, roughly once a second at 16 ms per tick.
    const bool fullResend = cache.empty() || count % fullResendPeriod == 0;
    ++count;

    Miro::Json::Object values;
    editor.forEachParameter ([&] (const juce::String& id, const float value) {
        if (! fullResend)
        {
            // The comparison is with the value last sent, not with the previous tick's, so a slow
            // drift is sent once its sum exceeds the tolerance. An id without a numeric entry is
            // sent as well.
            const auto sent = cache.find (id);
            if (sent != cache.end() && sent->second.isNumber()
                && std::abs (sent->second.asFloat() - value) <= parameterTolerance)
                return;
        }
        values[id.toStdString()] = Value (static_cast<double> (value));
        cache[id] = Value (static_cast<double> (value));
    });
    if (! values.empty())
        editor.sendParamValues (Value (std::move (values)));
}

void EditorStatePublisher::foldMeterRecord()
{
    if (! sources.meteringActive())
        return;
    const auto* newest = sources.readMeterSnapshot();
    if (newest == nullptr)
        return;

    // The snapshot is read-only and may be handed out again on a later tick, so the reductions are
    // replaced in a copy.
    MeterSnapshotRecord record = *newest;
    std::array<float, 8> maxima {};
    for (int i = 0; i < 8; ++i)
        maxima[static_cast<std::size_t> (i)] = sources.takeReductionMaximum (i);
    // Taking a maximum restarts it at 0, so the eight values must enter the held record on this
    // tick or they are lost.
    record.chain.setGainReductions (
        HeldMeterRecord::freshReductions (record, sources.publishedRevisions().lastMeterSequence, maxima));
    held.fold (record);
}

//==============================================================================
void EditorStatePublisher::publishTelemetry()
{
    Value frame;
    stateframe::writeReferenceComparing (frame, sources.referenceComparing());
    // The call moves `sentReferenceRevision` on when it returns a status. resendReferenceStatus()
    // sets it to a value that differs from the current revision, which brings the status into the
    // next frame.
    if (auto status = sources.referenceStatus (sentReferenceRevision))
        stateframe::writeReferenceAudio (frame, std::move (*status));
    ReferenceAudio::TelemetryRecord newest;
    // An invalid record replaces the stored one too, which stops the block until a valid record
    // arrives.
    if (sources.readReferenceTelemetry (newest))
        referenceTelemetry = newest;
    if (referenceTelemetry && referenceTelemetry->valid)
        stateframe::writeReferenceTelemetry (frame, *referenceTelemetry);

    TelemetryPacket packet;

    if (sources.meteringActive())
    {
        // Engine and chain key are read once and shared by the tonal feed and the telemetry
        // blocks, so a switch in the middle of the tick does not mix two choices in these steps.
        const bool legacyEngine = sources.legacyEngineActive();
        const auto chainKey = sources.activeChainKey();

        writeGainReductionFrame (frame);
        const auto* tonal = sources.runTonalResponse (chainKey, legacyEngine);
        stateframe::writeReadiness (frame,
                                    stateframe::chainSwitchingReady (sources.preparationGeneration(),
                                                                     sources.chainsReadyGeneration()),
                                    sources.truePeakEnabled(), sources.readLegacyMeterReadouts());
        writeTelemetryBlocks (frame, legacyEngine, chainKey, tonal, packet);
    }

    // The metadata is made from the packet, so this must happen before the payload is moved out on
    // the next line. Without metering the frame still goes out with its reference members.
    auto metadata = makeTelemetryMetadata (packet, std::move (frame));
    auto descriptor = editor.publishBinaryFrame (TelemetryPacket::channel, std::move (packet.payload), metadata);
    Miro::Json::Object announcement;
    announcement["binaryFrames"] = Value (Miro::Json::Array { std::move (descriptor) });
    editor.sendHostFrame (Value (std::move (announcement)));
}

void EditorStatePublisher::writeGainReductionFrame (Value& frame)
{
    // This channel has its own acknowledgement, so a waiting gain-reduction frame does not hold
    // back telemetry. The test comes before the snapshot is taken, so none is taken that could not
    // be sent.
    if (! (editor.gainReductionViewEnabled() && editor.pageVisible() && editor.lastVisibilitySent()
           && sources.gainReductionCaptureEnabled() && editor.canPublishBinaryFrame (GainReductionFrame::channel)))
        return;

    GainReductionSnapshot snapshot;
    if (! editor.takeGainReductionSnapshot (snapshot))
        return;
    const auto metadata = GainReductionFrame::makeMetadata (snapshot, editor.gainReductionClearToken());
    std::vector<std::byte> payload (snapshot.payload.size());
    std::transform (snapshot.payload.begin(), snapshot.payload.end(), payload.begin(),
                    [] (const std::uint8_t b) { return static_cast<std::byte> (b); });
    // The descriptor travels inside the telemetry frame instead of in a host frame of its own.
    stateframe::writeGainReductionDescriptor (
        frame, editor.publishBinaryFrame (GainReductionFrame::channel, std::move (payload), metadata));
}

void EditorStatePublisher::writeTelemetryBlocks (Value& frame, const bool legacyEngine, const std::uint64_t chainKey,
                                                 const TonalResponseCurve* tonal, TelemetryPacket& packet)
{
    // A new preparation restarts the analysers: their next frames go out whatever revision they
    // carry.
    auto& revisions = sources.publishedRevisions();
    const auto generation = sources.preparationGeneration();
    if (generation != notedPreparationGeneration)
    {
        notedPreparationGeneration = generation;
        revisions.lastSpectrumRevision = PublishedRevisions::none;
        revisions.lastReferenceSpectrumRevision = PublishedRevisions::none;
        revisions.lastSaturationRevision = PublishedRevisions::none;
    }

    // Meter.
    const HeldMeterRecord copy = held;
    // Emptied before writing, so the next frame starts with fresh readings; if a write below
    // throws, these are lost rather than sent twice.
    held.drop();
    if (copy.valid)
    {
        meterRevision += 1;
        writeMeterTelemetry (frame, copy.record, meterRevision);
        writeTruePeakTelemetry (frame, copy.record);
    }

    // Limiter analysis: a frame measured before the last metering reset carries no readings.
    if (const auto* plc = sources.readPlcFrame())
    {
        // A copy, because the source's record is read-only; with an old epoch the rest of the
        // record is still written.
        auto record = *plc;
        if (record.epoch != sources.meteringEpoch())
        {
            record.cents = 0.0f;
            record.centsValid = false;
            record.stressValid = false;
        }
        writePlcTelemetry (frame, record);
    }

    // Stereo.
    if (legacyEngine)
    {
        // Normal chain keys leave remainder 0 to 2 when divided by 4, so 3 keeps this engine's key
        // apart: generation 10 gives 43.
        if (const auto* stereo = sources.readLegacyStereo())
            writeStereoTelemetry (frame, *stereo, generation * 4 + 3, packet);
    }
    else
    {
        StereoRecord stereo;
        double chainRate = 0.0;
        if (sources.readNormalStereo (chainKey, stereo, chainRate))
        {
            // A negative latency counts as 0, and the rate is at least 1 to keep the division
            // defined: 480 samples at 48000 Hz give 10 ms.
            const double latency = std::max (0, sources.reportedLatencySamples());
            stereo.delayMs = static_cast<float> (latency * 1000.0 / std::max (chainRate, 1.0));
            writeStereoTelemetry (frame, stereo, chainKey, packet);
        }
    }

    // Level.
    if (const auto* level = sources.readLevelRecord (legacyEngine); level != nullptr && level->valid)
        writeLevelTelemetry (frame, *level);

    // Tonal response.
    if (tonal != nullptr)
    {
        // Advances only when there is a new curve, so equal revisions mean the same curve.
        tonalRevision += 1;
        writeTonalResponseTelemetry (frame, *tonal, tonalRevision, packet);
    }

    // Spectra and the saturation response, each only when it changed.
    if (const auto* spectrum = sources.readSpectrum();
        spectrum != nullptr && spectrum->revision != revisions.lastSpectrumRevision)
    {
        // Noted even when the frame is invalid, so that the same revision is not looked at again;
        // a later valid frame needs a new revision to be sent. The two blocks below work the same
        // way.
        revisions.lastSpectrumRevision = spectrum->revision;
        if (spectrum->valid)
            writeSpectrumTelemetry (frame, *spectrum, packet);
    }
    if (const auto* spectrum = sources.readReferenceSpectrum();
        spectrum != nullptr && spectrum->revision != revisions.lastReferenceSpectrumRevision)
    {
        revisions.lastReferenceSpectrumRevision = spectrum->revision;
        if (spectrum->valid)
            writeReferenceSpectrumTelemetry (frame, *spectrum, packet);
    }
    if (const auto* saturation = sources.readSaturation();
        saturation != nullptr && saturation->revision != revisions.lastSaturationRevision)
    {
        revisions.lastSaturationRevision = saturation->revision;
        if (saturation->valid)
            writeSaturationResponseTelemetry (frame, *saturation, packet);
    }
}
} // namespace Tessel2
