#pragma once

#include "metering/GainReductionSnapshot.h"
#include "metering/LevelRecord.h"
#include "metering/MeterSnapshot.h"
#include "metering/PlcTelemetry.h"
#include "metering/SaturationTelemetryFrame.h"
#include "metering/SpectrumTelemetryFrame.h"
#include "metering/StereoRecord.h"
#include "metering/TelemetryFrame.h"
#include "metering/TonalResponseCurve.h"
#include "processor/chains/PreparedChain.h"
#include "processor/telemetry/MeterFold.h"
#include "processor/telemetry/PublishedRevisions.h"
#include "reference/ReferenceAudio.h"
#include "runtime/json/JsonValue.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace Tessel2
{
/** What the publisher reads of the processor and its reference track. Every operation is
    [message thread: the publisher's tick] and never waits: records come through their triple
    buffers (read with the buffer's take, the same record again when nothing new arrived), the
    reduction maxima through atomic exchanges, chains under their slots' reader protocol.
    An operation may throw std::bad_alloc. */
class StatePublisherSources
{
public:
    virtual ~StatePublisherSources() = default;

    // The reference track.
    /** The path of a file the reference's restore did not find, once; the reference has then
        dropped it (saved path cleared, status "empty" with a new revision). */
    virtual std::optional<std::string> takeMissingReferencePath() = 0;
    virtual bool referenceComparing() = 0;
    /** A copy of the status object when its revision differs from `lastRevision` (which then
        becomes it); also releases the loops no reader can reach any more. */
    virtual std::optional<Miro::Json::Value> referenceStatus (std::uint64_t& lastRevision) = 0;
    /** True, with the newest record, when one arrived since the last call that returned true. */
    virtual bool readReferenceTelemetry (ReferenceAudio::TelemetryRecord& record) = 0;

    // The processor's metering.
    /** An editor is visible or a reference loop is published, and the host does not render
        offline. */
    virtual bool meteringActive() = 0;
    /** The newest meter snapshot, or null while none was ever published. */
    virtual const MeterSnapshotRecord* readMeterSnapshot() = 0;
    /** The largest reduction of readout `index` (0..7) since the last take; the maximum
        restarts at 0. */
    virtual float takeReductionMaximum (int index) = 0;
    virtual PublishedRevisions& publishedRevisions() = 0;
    virtual std::uint64_t preparationGeneration() = 0;
    virtual std::uint64_t chainsReadyGeneration() = 0;
    /** The engine the block driver ran last is the first edition's. */
    virtual bool legacyEngineActive() = 0;
    /** The true-peak option of the engine in use. */
    virtual bool truePeakEnabled() = 0;
    /** The active-chain key: preparation generation x 4 + factor of the normal chain last run. */
    virtual std::uint64_t activeChainKey() = 0;
    /** The latency last reported to the host, in samples. */
    virtual std::int32_t reportedLatencySamples() = 0;
    /** The six readouts of the first edition's chain at the running factor; all 0 when that slot
        holds no chain of the current preparation. */
    virtual PreparedChain::LegacyMeterReadouts readLegacyMeterReadouts() = 0;
    /** The gain-reduction capture is switched on. */
    virtual bool gainReductionCaptureEnabled() = 0;

    // Records for the telemetry blocks; null while none was ever published.
    virtual const PlcTelemetryFrame* readPlcFrame() = 0;
    /** The limiter analysis' current capture epoch. */
    virtual std::uint64_t meteringEpoch() = 0;
    /** The first edition's stereo scope record. */
    virtual const StereoRecord* readLegacyStereo() = 0;
    /** The active normal chain's stereo scope record (copied under its slot's reader into
        `record`, with the chain's sample rate); false when the key names no readable chain or
        the chain published none. Only records whose valid flag is set count. */
    virtual bool readNormalStereo (std::uint64_t chainKey, StereoRecord& record, double& chainSampleRate) = 0;
    /** The level record of the engine in use. */
    virtual const LevelRecord* readLevelRecord (bool legacyEngine) = 0;
    virtual const SpectrumTelemetryFrame* readSpectrum() = 0;
    virtual const SpectrumTelemetryFrame* readReferenceSpectrum() = 0;
    virtual const SaturationTelemetryFrame* readSaturation() = 0;
    /** The tonal-response feed's step for this tick (when the processor has its tonal-response
        processor and an editor's analysis is on) and the curve it yields: null when there is no
        new curve. */
    virtual const TonalResponseCurve* runTonalResponse (std::uint64_t chainKey, bool legacyEngine) = 0;
};

/** What the publisher reads and does of its web editor and the page bridge. [message thread]
    An operation may throw std::bad_alloc. */
class StatePublisherEditor
{
public:
    virtual ~StatePublisherEditor() = default;

    /** Keeps the page's file-drop glue installed (does its work once). */
    virtual void installFileDrop() = 0;
    /** The editor component is showing on screen. */
    virtual bool editorShowing() = 0;
    virtual void updateVisibilityAndMetering() = 0;
    /** The page's last "setEditorVisibility". */
    virtual bool pageVisible() = 0;
    /** The page reported "renderingStarted". */
    virtual bool renderingStarted() = 0;
    /** The editor's browser exists. */
    virtual bool hasBrowser() = 0;
    /** What the last visibility update reported to the page. */
    virtual bool lastVisibilitySent() = 0;
    /** "enabled" of the page's last "configureGainReduction". */
    virtual bool gainReductionViewEnabled() = 0;
    /** The token of the page's last "clearGainReduction". */
    virtual std::uint64_t gainReductionClearToken() = 0;
    /** Asks the editor's gain-reduction worker for a snapshot and takes the newest one into
        `snapshot`; false when there is none (or no worker). */
    virtual bool takeGainReductionSnapshot (GainReductionSnapshot& snapshot) = 0;

    /** Every host parameter's id and current normalised value. */
    virtual void forEachParameter (const std::function<void (const juce::String& id, float value)>& visit) = 0;
    /** The bridge's cache of the values last sent (emptied by a page reload). */
    virtual std::unordered_map<juce::String, Miro::Json::Value>& sentParamValues() = 0;
    /** Ticks that reached the parameter step since the cache was last emptied. */
    virtual std::uint32_t& paramTickCount() = 0;

    // The bridge.
    virtual void sendParamValues (Miro::Json::Value values) = 0;
    /** False while the channel waits for its acknowledgement and was announced at most 2000 ms
        ago, on the bridge's clock and under its binary-frame lock. */
    virtual bool canPublishBinaryFrame (const std::string& channel) = 0;
    virtual Miro::Json::Value publishBinaryFrame (const std::string& channel, std::vector<std::byte> payload,
                                                  const Miro::Json::Value& metadata) = 0;
    virtual void sendHostFrame (Miro::Json::Value frame) = 0;

    // The missing-reference prompt.
    /** The component the alert belongs to and whose life the prompt's answer checks: the
        editor itself. */
    virtual juce::Component& promptComponent() = 0;
    /** Shows the alert without waiting; `done` gets the button's result later. */
    virtual void showAlert (const juce::MessageBoxOptions& options, std::function<void (int result)> done) = 0;
    /** Opens the reference file chooser for `path`. */
    virtual void browseReference (const juce::String& path) = 0;

    /** One line of the standard error stream. */
    virtual void log (const juce::String& line) = 0;
};

/** The web editor's heartbeat: one `tick` per 16 ms editor timer call. It keeps the page's drop
    glue installed, asks about a missing reference file, updates the editor's visibility, sends
    the host parameters whose values changed, folds the processor's newest meter record into the
    readouts it holds for the page and, once the page has taken the previous "telemetry" frame
    (or 2000 ms passed), publishes the next one: the state members, the gain-reduction frame,
    the tonal-response feed and the telemetry blocks, announced with the host frame
    {"binaryFrames": [descriptor]}.

    The editor owns one and calls `tick` from its timer. Message thread only; nothing thrown
    leaves `tick`. */
class EditorStatePublisher
{
public:
    /** Both outlive the publisher. */
    EditorStatePublisher (StatePublisherSources& sources, StatePublisherEditor& editor);

    /** One tick. A failure inside ends the tick (logged once per kind); the next starts afresh. */
    void tick() noexcept;

    /** The page asked for a meter reset: the held readouts are dropped. */
    void resetMetering() noexcept { held.drop(); }

    /** The page is to get the reference status again with the next frame (a page reload). */
    void resendReferenceStatus() noexcept { sentReferenceRevision = noReferenceRevision; }

    /** What the alert of a missing reference at `path` shows. */
    [[nodiscard]] static juce::MessageBoxOptions missingReferenceAlert (const juce::String& path,
                                                                        juce::Component* associated);

    /** The text after the path's last "/". */
    [[nodiscard]] static juce::String fileNameOf (const juce::String& path);

    static constexpr float parameterTolerance = 1.0e-7f;
    /** Every this many ticks every parameter value is sent again. */
    static constexpr std::uint32_t fullResendPeriod = 60;
    static constexpr std::uint64_t noReferenceRevision = std::numeric_limits<std::uint64_t>::max();

    // The state the publisher keeps (message thread), for tests and the editor.
    [[nodiscard]] const HeldMeterRecord& getHeldMeter() const noexcept { return held; }
    [[nodiscard]] std::uint64_t getMeterRevision() const noexcept { return meterRevision; }
    [[nodiscard]] std::uint64_t getSentReferenceRevision() const noexcept { return sentReferenceRevision; }
    [[nodiscard]] std::uint64_t getTonalRevision() const noexcept { return tonalRevision; }

private:
    enum class FailureKind
    {
        allocation,
        other,
        unknown
    };

    void runTick();
    void promptForMissingReference();
    void sendParameterValues();
    void foldMeterRecord();
    void publishTelemetry();
    void writeGainReductionFrame (Miro::Json::Value& frame);
    void writeTelemetryBlocks (Miro::Json::Value& frame, bool legacyEngine, std::uint64_t chainKey,
                               const TonalResponseCurve* tonal, TelemetryPacket& packet);
    void logFailure (FailureKind kind, const char* what) noexcept;

    StatePublisherSources& sources;
    StatePublisherEditor& editor;

    HeldMeterRecord held;
    std::uint64_t meterRevision = 0;
    std::uint64_t sentReferenceRevision = noReferenceRevision;
    std::uint64_t tonalRevision = 0;
    /** The preparation generation the processor's spectrum revisions were last cleared for. */
    std::uint64_t notedPreparationGeneration = 0;
    /** The newest reference telemetry, written again on every frame until a newer one comes. */
    std::optional<ReferenceAudio::TelemetryRecord> referenceTelemetry;
    std::array<bool, 3> failureLogged {};
};
} // namespace Tessel2
