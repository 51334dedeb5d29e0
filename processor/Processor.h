#pragma once

#include "dsp/filters/DspBuffer.h"
#include "dsp/filters/svf/SVFilter.h"
#include "dsp/resampling/convolution/GainMatchingConvolver.h"
#include "dsp/resampling/convolution/LoaderThread.h"
#include "metering/GainReductionHistory.h"
#include "metering/LegacyTelemetry.h"
#include "metering/LegacyToneCurve.h"
#include "metering/MeterSnapshot.h"
#include "metering/Metering.h"
#include "metering/PlcTelemetry.h"
#include "metering/SaturationTelemetryFrame.h"
#include "metering/MultiResolutionSpectrumAnalyzer.h"
#include "metering/SpectrumSlotHandoff.h"
#include "metering/SpectrumTelemetryFrame.h"
#include "metering/StereoRecord.h"
#include "metering/TripleBuffer.h"
#include "plugin/base/SoundEngineeringPlugin.h"
#include "processor/ProductParameters.h"
#include "processor/chains/ChainCrossfader.h"
#include "processor/chains/ChainSlot.h"
#include "processor/driver/GainReductionFeed.h"
#include "processor/driver/RelaxedAtomic.h"
#include "processor/lifecycle/TelemetryAnalyzer.h"
#include "processor/telemetry/PublishedRevisions.h"
#include "processor/state/State.h"
#include "reference/ReferenceAudio.h"
#include "runtime/core/SmoothedValue.h"
#include "runtime/events/Listener.h"
#include "runtime/events/SharedTimer.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace core
{
class SpecWrapper;
}

namespace Tessel2
{
struct WebHostServices;

/** One parameter that takes part in the A/B/C snapshots: its three stored normalised values and
    the audio thread's morph bookkeeping for it.

    `values` and `changeStamp` are written by the parameter listener (any thread) and read by the
    audio thread; `stampAtStart` and `active` are written by the audio thread and read by a state
    save; `start` and `target` belong to the audio thread alone. The shared fields are relaxed
    atomics: each is read and written whole, and the morph never needs them ordered among
    themselves. */
struct SnapshotMorphRecord
{
    juce::RangedAudioParameter* parameter = nullptr;
    std::array<std::atomic<float>, 3> values {};
    std::atomic<std::uint64_t> changeStamp { 0 };
    std::atomic<std::uint64_t> stampAtStart { 0 };
    std::atomic<std::uint64_t> morphWord { 0 };
    float start = 0.0f;
    float target = 0.0f;
    std::atomic<bool> active { false };
};

/** The object the host creates for each instance of the plug-in: the product's buses,
    parameters and session state, its meters and monitor stage, the reference track and the six
    prepared processing chains (two engines x three oversampling factors) with the background
    thread that builds them.

    Constructed on the thread that creates the instance, which is then the only caller until the
    constructor returns; afterwards the host calls preparation, state and editor operations on
    its message thread (or another non-audio thread) and processing on its audio thread. Audio
    passes through unchanged while no chain of the current preparation is ready. */
class Processor final : public core::SoundEngineeringPlugin, public juce::AudioProcessorParameter::Listener
{
public:
    class ChainPreparationThread;
    class FrequencyResponseProcessor;
    /** The saturation response analyser, the sink of the saturation stages' blocks:
        processor/lifecycle/SaturationTelemetryAnalyzer.h. */
    class SaturationTelemetryAnalyzer;

    /** The product's processor, with the product's chains. */
    Processor();
    /** A processor whose chains come from the given factory (null: no chain is ever built). */
    explicit Processor (std::shared_ptr<ChainFactory> chainFactory);
    ~Processor() override;

    static void* operator new (std::size_t size);
    static void operator delete (void* p) noexcept;

    //==============================================================================
    // Host answers.
    const juce::String getName() const override;
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return false; }
    bool isMidiEffect() const override { return false; }
    double getTailLengthSeconds() const override { return 0.0; }

    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return "None"; }
    void changeProgramName (int, const juce::String&) override {}

    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;
    juce::AudioProcessorParameter* getBypassParameter() const override;
    void setNonRealtime (bool isNonRealtime) noexcept override;

    //==============================================================================
    // Life cycle.
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void reset() override;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    void processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using core::SoundEngineeringPlugin::processBlock;

    void setStateInformation (const void* data, int sizeInBytes) override;

    /** The framework's widget bindings: this product has none. */
    void createGuiParameters() override {}

    //==============================================================================
    // Chains.
    /** Builds, prepares and warms up one chain for the request and publishes it into its slot,
        all under the chain mutex. Builds nothing when the request is stale or the slot already
        holds a chain of its generation; drops the chain when the generation moved on meanwhile. */
    void buildChain (int engineKind, int factor, const ChainPrepareRequest& request);

    /** Appends (engine, selected factor), then (engine, 0), (engine, 1) and (engine, 2), each
        unless the list holds it already. */
    static void buildPreparationList (std::vector<std::pair<int, int>>& list, int engineKind, int selectedFactor);

    /** Re-reads the two engines' oversampling factors from the dynamic state; true when either
        changed. */
    bool readOversamplingFactors();
    /** Re-reads the two true-peak options from the dynamic state; true when either changed. */
    bool readTruePeakFlags();

    //==============================================================================
    // Snapshots A/B/C: the morph, the tracking of user changes and the "ModeSnapshots" state.
    /** Before a state load: stops the audio thread's snapshot application and waits until the
        pass in progress has left it. */
    void suspendSnapshotApplication() noexcept;
    /** After a state load. */
    void resumeSnapshotApplication() noexcept;

    /** Audio thread, at the start of every sub-block before the chain reads the parameters:
        starts a morph when another snapshot (or a copy into the one in force) was requested, and
        moves every following parameter one sub-block further; continuous ones linearly over
        100 ms, discrete ones in one step at the end. Never allocates, locks or notifies. */
    void applySnapshotMorph (int numSamples) noexcept;

    /** After the web editor set a parameter from the page: a completed user change, stored into
        the snapshot in force. */
    void onParameterResetFromEditor (const juce::String& parameterId) override;

    /** Message thread (the editor's "copySnapshot"): copies snapshot slot `source` onto
        `destination` (0..2 each) while the audio thread keeps out of the snapshots. A slot in
        force is copied as the values it settles on, and a copy onto the slot in force makes the
        audio thread morph the parameters to the copied values. Then one undo step, and the host
        hears that the program and the state changed. False, changing nothing, while a parameter
        gesture is open, for equal or out-of-range slots, or without a snapshot selector. */
    bool copySnapshot (int source, int destination);

    [[nodiscard]] std::uint64_t getSnapshotRequestWord() const noexcept { return snapshotRequestWord.load(); }
    [[nodiscard]] std::uint64_t getSettingsChangeCount() const noexcept { return settingsChangeCounter.load(); }
    /** The snapshot the audio thread holds in force (read it on that thread, or between blocks). */
    [[nodiscard]] std::int32_t getCurrentSnapshotIndex() const noexcept { return currentSnapshotIndex; }
    /** Samples left of the running morph (audio thread, or between blocks). */
    [[nodiscard]] double getMorphRemainingSamples() const noexcept { return morphRemainingSamples; }

    //==============================================================================
    // What tests and the editor read.
    [[nodiscard]] ProductParameterRegistry& getParameterRegistry() noexcept { return parameterRegistry; }
    /** The factory the chains come from (null: none are built). */
    [[nodiscard]] ChainFactory* getChainFactory() const noexcept { return chainFactory.get(); }
    [[nodiscard]] State& getProductState() noexcept { return state; }
    [[nodiscard]] const std::shared_ptr<core::SpecWrapper>& getStereoSpec() const noexcept { return specStereo; }
    [[nodiscard]] const std::shared_ptr<core::SpecWrapper>& getQuadSpec() const noexcept { return specQuad; }
    [[nodiscard]] std::uint64_t getPreparationGeneration() const noexcept { return preparationGeneration.load(); }
    [[nodiscard]] std::uint64_t getChainsReadyGeneration() const noexcept { return chainsReadyGeneration.load(); }
    [[nodiscard]] std::uint64_t getChainRequestCount() const noexcept;
    [[nodiscard]] bool isChainPreparationThreadRunning() const noexcept;
    [[nodiscard]] int getMaxBlockSize() const noexcept { return maxBlockSize; }
    [[nodiscard]] bool isResetRequested() const noexcept { return resetRequested.load(); }
    [[nodiscard]] bool isEngineInUseLegacy() const noexcept { return engineInUseIsLegacy; }
    [[nodiscard]] std::int32_t getLegacyFactorSetting() const noexcept { return legacyFactorSetting.load(); }
    [[nodiscard]] std::int32_t getNormalFactorSetting() const noexcept { return normalFactorSetting.load(); }
    [[nodiscard]] const ChainCrossfader& getNormalCrossfader() const noexcept { return normalCrossfader; }
    [[nodiscard]] const ChainCrossfader& getLegacyCrossfader() const noexcept { return legacyCrossfader; }
    [[nodiscard]] const PlcTelemetry& getPlcTelemetry() const noexcept { return plcTelemetry; }
    /** The limiter analysis' results, for their one reader (the telemetry writer's thread). */
    [[nodiscard]] TripleBuffer<PlcTelemetryFrame>& getPlcTelemetryFrames() noexcept { return plcTelemetry.getFrameBuffer(); }
    [[nodiscard]] const core::dsp::DspBuffer& getDryBuffer() const noexcept { return dryBuffer; }
    [[nodiscard]] const Metering& getInputMetering() const noexcept { return inputMetering; }
    [[nodiscard]] const LegacyTelemetry& getLegacyTelemetry() const noexcept { return legacyTelemetry; }
    [[nodiscard]] const ReferenceAudio& getReference() const noexcept { return reference; }
    [[nodiscard]] std::size_t getNumMorphRecords() const noexcept { return morphRecordCount; }
    [[nodiscard]] const SnapshotMorphRecord& getMorphRecord (std::size_t index) const noexcept { return morphRecords[index]; }
    [[nodiscard]] std::int32_t getMeterPublishPeriod() const noexcept { return meterPublishPeriod; }
    [[nodiscard]] TelemetryAnalyzer* getIoSpectrumAnalyser() const noexcept { return ioSpectrumAnalyser.get(); }
    [[nodiscard]] TelemetryAnalyzer* getReferenceSpectrumAnalyser() const noexcept { return referenceSpectrumAnalyser.get(); }
    [[nodiscard]] SaturationTelemetryAnalyzer* getSaturationAnalyser() const noexcept { return saturationAnalyser.get(); }

    /** The stamp and chain of a slot, read by the reader protocol: the chain when the slot holds
        one of the current preparation, else null. For callers off the audio thread the pointer
        is valid only while no preparation can replace it. */
    [[nodiscard]] PreparedChain* readChainSlot (int engineKind, int factor) const noexcept;

    /** The latency a slot's chain adds (its own plus its fixed internal block), read by the
        reader protocol; 0 when the slot holds no chain of the current preparation. */
    [[nodiscard]] std::int32_t readChainLatency (int engineKind, int factor) const noexcept;

    /** [message thread: the editor's publisher] Calls `use` with the normal chain that the
        active-chain key `key` (preparation generation x 4 + factor) names, while holding its
        slot's reader, or with null when the key is not usable: generation 0, factor 3, a
        generation other than the current preparation's, or a slot that does not carry that
        generation's chain. processor/telemetry/ActiveChainRead.cpp. */
    void useActiveNormalChain (std::uint64_t key, const std::function<void (PreparedChain*)>& use) const;

    //==============================================================================
    // What the editor's state publisher reads (message thread, the one reader of each record).
    // processor/telemetry/PublisherReads.cpp.

    /** [message thread: the editor's publisher] The newest meter snapshot (the same one again
        when nothing new arrived), or null while none was ever published. */
    [[nodiscard]] const MeterSnapshotRecord* readMeterSnapshot() noexcept { return meterSnapshots.read(); }
    /** [message thread: the editor's publisher] Metering runs: an editor is visible or a
        reference loop is published, and the host does not render offline. */
    [[nodiscard]] bool isPublisherMeteringActive() const noexcept;
    /** [message thread: the editor's publisher] The engine the block driver ran last. */
    [[nodiscard]] bool isLegacyEngineInUse() const noexcept { return engineInUseIsLegacy.load(); }
    /** [message thread: the editor's publisher] The true-peak option of the engine in use. */
    [[nodiscard]] bool isTruePeakEnabledForEngineInUse() const noexcept;
    /** [message thread: the editor's publisher] The first edition's six meter readouts, from its
        chain at the factor it last ran (clamped to 0..2), read under the slot's reader; all 0
        when that slot holds no chain of the current preparation. */
    [[nodiscard]] PreparedChain::LegacyMeterReadouts readLegacyMeterReadouts() const noexcept;
    /** [message thread: the editor's publisher] The first edition's newest stereo scope record,
        or null while none was published. */
    [[nodiscard]] const LegacyScopeRecord* readLegacyScope() noexcept { return legacyTelemetry.scopeRecords.read(); }
    /** [message thread: the editor's publisher] The stereo record of the normal chain that `key`
        names, copied under its slot's reader, with the chain's rate; false when the key names no
        readable chain or the chain's record is missing or not valid. */
    bool readActiveNormalStereo (std::uint64_t key, StereoRecord& record, double& chainSampleRate) const;

    /** [message thread: the editor's publisher] The first edition's newest display record, or
        null while none was published. */
    [[nodiscard]] const LegacyDisplayRecord* readLegacyDisplayRecord() noexcept { return legacyTelemetry.displayRecords.read(); }
    /** [any thread but the audio thread] A copy of the prepare request, taken under its mutex. */
    [[nodiscard]] ChainPrepareRequest copyPrepareRequest() const;

    /** The revisions the editor's publisher last wrote (message thread only). */
    PublishedRevisions publishedRevisions;

    /** [message thread: the editor's publisher] The first edition's tone-curve state: its
        band-gain queue, the gains last applied, the last display revision and tag. */
    LegacyToneCurveState legacyToneCurve;

    /** Flags the editor writes and the audio thread and the analysers read. */
    std::atomic<bool> editorMeteringActive { false };
    std::atomic<bool> ioSpectrumEnabled { false };
    std::atomic<bool> referenceSpectrumWanted { false };
    /** From an editor's creation until the last one closes: the normal chains' saturation
        blocks go to the saturation analyser. */
    std::atomic<bool> saturationSpectrumWanted { false };
    /** An editor window exists (read by the editor's publisher). */
    std::atomic<bool> editorOpen { false };

    //==============================================================================
    // Editor creation and closing (message thread). processor/lifecycle/EditorCreation.cpp.

    /** The product's editor: the window, its web editor and the telemetry an editor switches
        on. Nothing thrown reaches the host: an editor that cannot be built at all gives null,
        and one whose gain-reduction worker cannot start opens without gain-reduction frames. */
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }

    /** Message thread, from a web editor's destructor once its own worker and timer are gone;
        `editorWasVisible` is what that editor last reported. The processor-wide closing steps
        (analysers off and joined, the editor flags cleared, the comparison stopped, the
        tonal-response processor deleted) run only when this was the last open web editor;
        otherwise the analysers follow the editors that remain. */
    void closeWebEditor (bool editorWasVisible);

    /** Message thread, from a web editor's visibility update. `editorVisible` is that editor's
        own record of what it reported last, updated here; an editor is visible while any web
        editor is. A change of that asks for a meter reset and restarts the gain-reduction
        epoch; then the three analysers are switched. Returns whether metering runs: (an editor
        is visible, or a reference loop is loaded) and the host does not render offline. */
    bool applyEditorVisibility (bool& editorVisible, bool visible);

    /** Any thread: whether the tonal response is wanted: an editor is visible and the host does
        not render offline. */
    [[nodiscard]] bool telemetryWanted() const noexcept;

    /** Any thread: asks the audio thread to restart the strict true-peak readouts of the normal
        engine's chains of the current preparation (to -100 dB) at the start of its next block;
        the chains are its own while it runs. */
    void requestStrictTruePeakReset() noexcept;
    /** Whether a strict true-peak reset waits for the audio thread. Any thread. */
    [[nodiscard]] bool isStrictTruePeakResetPending() const noexcept { return strictTruePeakResetRequested.load(); }

    /** Message thread, under the state's mutex: copies the session's preferences into the global
        preferences and saves "Preferences.json". */
    void saveGlobalPreferencesFromState();

    /** The gain-reduction history the editor's worker reads; its view settings and requested
        epoch are written by the editor (message thread). */
    [[nodiscard]] GainReductionHistory& getGainReductionHistory() noexcept { return gainReductionHistory; }

    /** The open web editors (message thread). */
    [[nodiscard]] int getOpenWebEditorCount() const noexcept { return openWebEditors; }
    /** The tonal-response processor while an editor exists, else null (message thread). */
    [[nodiscard]] FrequencyResponseProcessor* getTonalResponse() const noexcept { return tonalResponse.get(); }
    [[nodiscard]] bool isEditorAttached() const noexcept { return editorAttached.load(); }

    /** The telemetry objects `prepareToPlay` prepares one after another. */
    enum class TelemetryObject
    {
        referenceSpectrum,
        plc,
        ioSpectrum,
        saturation
    };

    /** Test hooks; empty in the product. Each may throw to stand for a failure at that point. */
    struct TestHooks
    {
        /** Called inside `prepareToPlay` before each telemetry object is created or prepared. */
        std::function<void (TelemetryObject)> beforeTelemetryPreparation;
        /** Called by `createEditor` before it starts the gain-reduction worker. */
        std::function<void()> beforeGainReductionWorker;
        /** Fills in what a new editor's web host is built with (a test's view, scheduler or
            flags; processor/editor/WebEditor.h); what it leaves empty gets the
            product's own. */
        std::function<void (WebHostServices&)> configureWebHost;
    };
    TestHooks testHooks;

    //==============================================================================
    // Reference comparison and monitor stage: the block driver's last two steps of every
    // sub-block (audio thread, never allocating or locking) and the monitor stage's reset.

    /** The monitor stage's DSP objects and mode state; the loader thread comes first, so that it
        is started before the convolvers that share it and goes after them. */
    struct MonitorStage
    {
        explicit MonitorStage (const std::shared_ptr<core::SpecWrapper>& spec);

        std::unique_ptr<core::dsp::convolution_loading::LoaderThread> loader;
        core::dsp::GainMatchingConvolver stereoConvolver;
        core::dsp::GainMatchingConvolver monoConvolver;
        /** The band mode's filters: channel 0 high-pass and low-pass, then channel 1's. */
        core::dsp::SVFilter filter0, filter1, filter2, filter3;
        /** The stage's output gain; no ramp, so a new gain applies from the block's first sample. */
        soda::SmoothedValue<float, soda::ValueSmoothingTypes::Linear> monitorGain { 1.0f };
        /** The response last queued into both convolvers: 4 phone, 5 near-field monitor, -1 none. */
        std::int32_t loadedMonitorResponse = -1;
        /** The mode key and engine (legacy true) of the previous sub-block; -1: apply afresh. */
        std::int32_t monitorModeKey = -1;
        bool monitorEngineKey = false;
    };

    /** Plays the reference in place of the sub-block's output while comparing (see
        ReferenceAudio::renderBlock); `passOn` is the host's or the plug-in's bypass. */
    void processReferenceComparison (const core::dsp::DspBuffer& block, bool passOn, bool nonRealtime,
                                     float referenceGainDb) noexcept;
    /** Applies the monitor mode of the engine in use to the sub-block in place. */
    void processMonitorStage (const core::dsp::DspBuffer& block, bool engineIsLegacy) noexcept;
    /** Clears both convolvers, the band filters and the gain, and ends the convolvers' wet-mix
        ramps at their targets, so the next sub-block applies its mode afresh. Frees nothing. */
    void resetMonitorStage() noexcept;

    /** [preparing thread, audio stopped] Queues into both convolvers the response that the
        monitor mode in force (of the engine the parameters choose) wants, unless it was queued
        before; true when that mode is a convolution mode, whose response must then be installed
        before the audio starts (`installMonitorResponses`). */
    bool queueMonitorResponseInForce();
    /** [preparing thread, audio stopped] Prepares both convolvers again for their spec: what is
        queued is decoded there and then, and the response plays from the first sample of the
        next block, so a preparation renders the same whether its response was loaded long ago or
        just now. */
    void installMonitorResponses();

    [[nodiscard]] MonitorStage& getMonitorStage() noexcept { return monitorStage; }
    [[nodiscard]] ReferenceAudio& getReferenceAudio() noexcept { return reference; }

private:
    friend struct SpectrumTelemetryTestAccess;
    friend struct LegacyTelemetryTestAccess;

    /** Compares the spectra of two views of the same blocks on a thread of its own: the audio
        thread pairs them in the analyser's hand-off (the input and the output, or the reference
        and the output), the thread delays the first view by the slot's latency so both line up,
        runs one multi-resolution analyser per view and publishes both spectra through
        `frameBuffer`. processor/lifecycle/SpectrumTelemetryAnalyzer.cpp.

        The hand-off and the frame buffer are the processor's and outlive the analyser. The
        analysers, the delay line and the slots it has taken are the analysis thread's alone;
        `prepare` (preparation thread) rebuilds them only while that thread is stopped. */
    class alignas (64) SpectrumTelemetryAnalyzer final : public TelemetryAnalyzer
    {
    public:
        SpectrumTelemetryAnalyzer (const Processor& owner, SpectrumSlotHandoff& slots, TripleBuffer<SpectrumTelemetryFrame>& frames);
        ~SpectrumTelemetryAnalyzer() override;

        /** Analysis-thread figures, readable by a test once the thread is stopped. */
        [[nodiscard]] std::uint64_t getQueueResetCount() const noexcept { return queueResetCount; }
        [[nodiscard]] std::int32_t getCurrentDelay() const noexcept { return currentDelay; }

    private:
        /** Drives the loop's passes on a test's thread once the analysis thread is held. */
        friend struct SpectrumTelemetryTestAccess;

        [[nodiscard]] bool hasAnalysis() const noexcept override { return true; }
        void analyse() override;
        /** Analysis thread: one step of the loop (the gate, a reset or overflow taken, the
            dropped slots, then one ready slot analysed); false when the thread should wait. */
        bool analyseNext();
        [[nodiscard]] int analysisWaitMs() const noexcept override { return waitMs; }
        void refreshAnalysis() override;
        void prepareAnalysis (bool rebuild) override;
        [[nodiscard]] bool gateOpen() const noexcept;
        void analyseSlot (int index);
        bool restartDelay (int delaySamples) noexcept;
        void delayFirstView (const SpectrumSlotHandoff::Slot& slot, int n) noexcept;

        const Processor& owner;
        SpectrumSlotHandoff& slots;
        TripleBuffer<SpectrumTelemetryFrame>& frameBuffer;
        std::unique_ptr<MultiResolutionSpectrumAnalyzer> firstAnalyzer, secondAnalyzer;
        core::dsp::DspBuffer delayedFirst;
        std::vector<float> delayLeft, delayRight;
        std::size_t delayIndex = 0;
        std::int32_t currentDelay = -1;
        const void* currentTag = nullptr;
        std::uint64_t lastCapturePosition = 0;
        std::uint64_t revision = 0;
        std::uint64_t queueResetCount = 0;
        float captureLagMs = 0.0f;
        float maxCaptureLagMs = 0.0f;
        int waitMs = 5;
        bool delayFailureLogged = false;
    };

    // Snapshots A/B/C (continued).
    friend struct SnapshotMorphProbe;
    void parameterValueChanged (int parameterIndex, float newValue) override;
    void parameterGestureChanged (int parameterIndex, bool gestureIsStarting) override;
    /** The morph record of a host parameter index, or null. */
    [[nodiscard]] SnapshotMorphRecord* morphRecordOf (int parameterIndex) const noexcept;
    /** The snapshot index "snapshot_mode" selects now: its choice rounded, clamped to 0..2. */
    [[nodiscard]] std::int32_t selectedSnapshotIndex() const noexcept;
    /** Stores a completed user change of the parameter into the snapshot in force. */
    void storeIntoSnapshotInForce (SnapshotMorphRecord& record) noexcept;
    /** Writes or reads "ModeSnapshots" and, when writing, the values the snapshots settle on. */
    void serializeModeSnapshots (serializing::Reflector& reflector);

    void notifyMorphedParameters();
    /** Audio thread, at the start of a block: applies a pending request. */
    void applyStrictTruePeakResetRequest() noexcept;
    /** Audio thread only: restarts the strict true-peak readouts of the normal engine's chains of
        the current preparation, each under its slot's reader protocol. */
    void resetStrictTruePeakReadouts() noexcept;
    void onDynamicStateChanged();
    void buildSnapshotMorphTable();
    void listenToParameters();
    bool setUpState();
    void validateEditorSizes();
    void synchroniseParametersTree();
    void resetLegacyChains() noexcept;
    void resetNormalChains() noexcept;
    [[nodiscard]] bool chooseLegacyEngine() const noexcept;
    [[nodiscard]] int numChannelsForChains() const noexcept;
    void raiseChainRequest() noexcept;
    void putEngineAtRest() noexcept;
    void resetMeters() noexcept;
    /** The monitor stage's mode key for the engine, and in `raw` the engine's own choice index. */
    [[nodiscard]] int monitorModeKeyFor (bool engineIsLegacy, int& raw) const noexcept;
    /** Queues the response (4 phone, 5 near-field monitor) into both convolvers unless it is the
        one queued last or either request queue is full; true when anything was queued. The one
        producer of the convolvers' queues: the audio thread, or a preparation while it is
        stopped. Allocation-free. */
    bool queueMonitorResponse (MonitorStage& stage, int wanted) noexcept;
    /** `prepareToPlay`'s telemetry steps: the analysers and the PLC, each on its own. */
    void prepareTelemetry (double sampleRate, int blockSize);
    /** Runs one telemetry object's preparation; a failure is logged once and leaves that object
        released (silent, its captures refused) without stopping the preparation. */
    void prepareTelemetryObject (TelemetryObject object, const std::function<void()>& work);

    //==============================================================================
    // Members in construction order; the destructor relies on their reverse order.
    GainReductionFeed gainReductionFeed;
    /** Reads the feed's queue, marker and epoch, so it is destroyed before the feed. */
    GainReductionHistory gainReductionHistory { gainReductionFeed.records, gainReductionFeed.gapNotes, gainReductionFeed.captureEpoch };
    core::dsp::DspBuffer gainReductionTraces;
    PlcTelemetry plcTelemetry;
    ProductParameterRegistry parameterRegistry;
    /** The two engines' true-peak options, which the state stores on every read. */
    TruePeakFlags truePeakFlags;
    State state;
    /** Runs the state's set-up (preferences, editor sizes, dynamic-state migration) right after
        the state is built, before anything that follows it. */
    bool stateSetUp;

    // Snapshot morph state.
    std::unique_ptr<SnapshotMorphRecord[]> morphRecords;
    std::size_t morphRecordCount = 0;
    juce::RangedAudioParameter* snapshotParameter = nullptr;
    std::atomic<std::uint64_t> snapshotSeqCounter { 0 };
    std::atomic<std::uint64_t> snapshotRequestWord { 0 };
    std::atomic<std::uint64_t> snapshotPublishedWord { 0 };
    // Written by state loads and the copy action while snapshot application is suspended; the
    // start fields are read by a save while the audio thread may write them.
    std::atomic<std::uint64_t> snapshotForceWord { 0 };
    std::atomic<std::uint64_t> morphStartWord { 0 };
    std::uint64_t lastAppliedWord = 0;
    std::atomic<std::int32_t> morphInUse { 0 };
    std::atomic<bool> morphSuspended { false };
    std::int32_t stateLoadCounter = 0;
    std::int32_t stateLoadCounterSeen = 0;
    std::int32_t currentSnapshotIndex = 0;
    double morphTotalSamples = 0.0;
    double morphRemainingSamples = 0.0;
    std::int32_t loadedSnapshotIndex = 0;
    std::atomic<std::int32_t> morphStartIndex { 0 };
    /** Host parameter index -> index into `morphRecords`, -1 for parameters no snapshot covers. */
    std::vector<std::int32_t> morphRecordByParameter;
    std::atomic<std::thread::id> notifyingThread {};
    std::atomic<std::int32_t> notifyingParameterIndex { -1 };

    std::shared_ptr<core::SpecWrapper> specStereo;
    std::shared_ptr<core::SpecWrapper> specQuad;
    ChainCrossfader legacyCrossfader;
    ChainCrossfader normalCrossfader;
    core::dsp::DspBuffer dryBuffer;

    // Chain slots and the block driver's resting fields. The factory goes after the chains it
    // made.
    std::shared_ptr<ChainFactory> chainFactory;
    mutable std::array<ChainSlot, numChainSlots> chainSlots;
    /** The generation each slot's chain was built for; 0 while a publication is in progress.
        Written under the chain mutex, read by readers between their `users` raise and drop. */
    std::array<std::atomic<std::uint64_t>, numChainSlots> generationStamps {};
    std::atomic<bool> resetRequested { false };
    /** Raised by requestStrictTruePeakReset, consumed by the audio thread. */
    std::atomic<bool> strictTruePeakResetRequested { false };
    std::int32_t maxBlockSize = 1;
    std::int64_t subBlockCounter = 0;
    std::array<std::int64_t, numChainSlots> slotLastRun {};
    std::int32_t legacyCrossfaderFactor = 0;
    bool metersPrimed = false;
    std::atomic<bool> nonRealtime { false };

    std::atomic<std::int32_t> legacyFactorSetting { 0 };
    std::atomic<std::int32_t> normalFactorSetting { 1 };
    std::atomic<std::uint64_t> chainsReadyGeneration { 0 };
    /** Lets the block driver run the gain-reduction feed: set by `createEditor`, cleared when the
        last editor closes (message thread); read by the audio thread. */
    std::atomic<bool> editorAttached { false };
    bool telemetryActive = false;
    bool telemetryWasActive = false;
    // Written by the block driver (and the prepare paths), read by the editor's publisher.
    RelaxedAtomic<bool> engineInUseIsLegacy { true };
    RelaxedAtomic<std::int32_t> legacyFactorInUse { 0 };
    std::int32_t normalFactorInUse = 1;
    RelaxedAtomic<std::uint64_t> chainInUseWord { 0 };
    std::atomic<std::uint64_t> settingsChangeCounter { 0 };
    std::atomic<std::int32_t> gestureDepth { 0 };
    std::atomic<bool> gesturePending { false };
    std::vector<juce::AudioProcessorParameter*> listenedParameters;

    std::int32_t meterPublishPeriod = 0;
    std::int32_t meterPublishPosition = 0;
    bool meterPublishNext = false;
    std::array<std::atomic<float>, 8> meterFeedAccumulators {};

    LegacyTelemetry legacyTelemetry;
    Metering inputMetering;
    Metering outputMetering;
    MonitorStage monitorStage;
    ReferenceAudio reference;
    /** The tonal-response display thread, while an editor exists. Declared between the
        reference and the analysers: the destructor deletes the analysers, then this, before the
        reference goes. */
    std::unique_ptr<FrequencyResponseProcessor> tonalResponse;
    /** Web editors whose creation reached the processor's steps and that have not closed yet,
        and those of them that are visible (message thread). */
    int openWebEditors = 0;
    int visibleWebEditors = 0;
    /** Stores whether any editor is visible and switches the analysers accordingly; returns
        whether metering runs. */
    bool switchTelemetryForVisibility();
    /** Each kind of telemetry failure is logged once per processor. */
    std::array<bool, 4> telemetryPreparationFailureLogged {};
    bool gainReductionWorkerFailureLogged = false;

    std::unique_ptr<SpectrumTelemetryAnalyzer> ioSpectrumAnalyser;
    std::unique_ptr<SpectrumTelemetryAnalyzer> referenceSpectrumAnalyser;
    std::unique_ptr<SaturationTelemetryAnalyzer> saturationAnalyser;
    /** Where the first edition's engine hands its saturation stage's blocks: the saturation
        analyser once it exists, null before the first preparation. Written on prepare paths
        (and by tests), read by the audio thread. */
    SaturationResidualTelemetrySink* legacySaturationSink = nullptr;

    mutable std::mutex prepareRequestMutex;
    std::mutex chainMutex;
    ChainPrepareRequest prepareRequest;
    std::atomic<std::uint64_t> preparationGeneration { 0 };
    std::unique_ptr<ChainPreparationThread> chainPreparationThread;
    std::unique_ptr<core::events::SharedTimerCallback> notifyTimerRegistration;
    std::unique_ptr<core::events::Listener> dynamicStateListener;
    bool engineWasLegacy = true;


    //==============================================================================
    // The audio block driver: host blocks cut into sub-blocks, the chain choice, the fixed-block
    // and legacy runners, the switch transitions and the latency published per sub-block.
public:
    /** Runs one host block (any length) through the driver; the view's samples become the
        output. `bypassed` is the host's bypass. Audio thread only. */
    void runBlockDriver (const core::dsp::DspBuffer& view, bool bypassed) noexcept;
    /** One sub-block; `offset` is its start within the host block. */
    void processSubBlock (const core::dsp::DspBuffer& view, bool bypassed, int offset) noexcept;
    /** Feeds a normal chain (the chain view: c audio channels, then c metering channels) through
        its fixed block: the output is exactly one fixed block late. */
    void runFixedBlockChain (const core::dsp::DspBuffer& view, int factor, bool bypassed) noexcept;
    /** Runs a legacy chain on at most `count` samples of the chain view. */
    void runLegacyChain (const core::dsp::DspBuffer& view, int count, int factor, bool bypassed) noexcept;
    /** The first edition's settings from the current values of the "ts1_" parameters. */
    void captureLegacySettings (LegacySettings& record) const noexcept;

    struct ChainChoice
    {
        bool usable = false;
        bool legacy = false;
        int factor = 0;
    };
    /** Which slot the next sub-block runs: the one in use, else the requested one, else (only
        once every chain is ready) the first usable slot of the fallback order. */
    [[nodiscard]] ChainChoice chooseChain (bool legacyRequested) const noexcept;

    [[nodiscard]] std::int64_t getSubBlockCounter() const noexcept { return subBlockCounter; }
    [[nodiscard]] std::int32_t getLegacyFactorInUse() const noexcept { return legacyFactorInUse; }
    [[nodiscard]] std::int32_t getNormalFactorInUse() const noexcept { return normalFactorInUse; }
    [[nodiscard]] std::uint64_t getChainInUseWord() const noexcept { return chainInUseWord; }
    [[nodiscard]] bool isTelemetryActive() const noexcept { return telemetryActive; }

    std::atomic<bool> meterResetRequested { false };

private:
    void decideTelemetry (const core::dsp::DspBuffer& view) noexcept;
    /** The engine in use changed: every chain of both engines is reset, without a lock. */
    void resetChainsForEngineChange() noexcept;
    void runNormalEngine (const core::dsp::DspBuffer& chainView, int factor, bool bypassed) noexcept;
    void runLegacyEngine (const core::dsp::DspBuffer& chainView, int factor, bool bypassed) noexcept;
    /** The legacy telemetry's steps before and after the engine's block (telemetry attached). */
    void prepareLegacyTelemetry (const PreparedChain& chain, int length, int factor, bool passed) noexcept;
    void finishLegacyTelemetry (const core::dsp::DspBuffer& output, int length) noexcept;
    /** [audio thread] After an engine block with the telemetry attached: the first edition's
        level record, from the telemetry's levels and true-peak record and the engine's two
        loudness readouts, into `legacyTruePeakRecords`. */
    void publishLegacyLevelRecord (const PreparedChain& chain) noexcept;
    bool legacyFrameDue = false;
    void feedOutputs (const core::dsp::DspBuffer& view, const core::dsp::DspBuffer& meteringView,
                      std::int32_t latency, bool chainRan, bool legacyEngine) noexcept;
    /** What the engine's chain at a factor adds: a normal chain its latency plus its fixed block,
        a legacy chain its own latency; 0 when the slot holds no chain of this preparation. */
    [[nodiscard]] std::int32_t readEngineLatency (bool legacyEngine, int factor) const noexcept;
    /** The chains run at most this many channels of the host's (the chain view holds twice as many). */
    static constexpr int maxChainChannels = 2;
    /** The channels of a sub-block that pass through the chain and its metering pair in the dry
        buffer: the host's, at most `maxChainChannels` and no more than the dry buffer holds. */
    [[nodiscard]] int chainChannelsOf (const core::dsp::DspBuffer& block) const noexcept
    {
        return std::min ({ block.getNumChannels(), dryBuffer.getNumChannels(), maxChainChannels });
    }
    [[nodiscard]] bool referenceLoopLoaded() const noexcept;

    std::uint64_t meterResetSeenCounter = 0;
    //==============================================================================
    // Meter feeds: what the audio thread hands to the editor's consumers without blocking
    // (spectrum slots, gain-reduction records, meter snapshots). processor/driver/MeterFeeds.cpp.
public:
    /** Audio thread, before the chain: offers the sub-block as the input/output spectrum
        analyser's first signal. */
    void stageIoSpectrum (const core::dsp::DspBuffer& block) noexcept;
    /** Audio thread, after the chain: pairs the metering view with the staged block. */
    void completeIoSpectrum (const core::dsp::DspBuffer& block, int latency) noexcept;
    /** Audio thread, at the start of a sub-block: the gain-reduction history's input side, with
        the host's play head; `offset` is the sub-block's start in the host block. */
    void captureGainReduction (const core::dsp::DspBuffer& block, int offset) noexcept;
    /** Audio thread, after the chain: the gain-reduction history's output side. Traces in the
        order gain A, gain B, output peak, input gain, amount C, amount D; null = none. */
    void pushGainReductionBlock (const core::dsp::DspBuffer& block, int latency,
                                 const std::array<const float*, 6>& traces) noexcept;
    /** Audio thread, after the output meter step: merges the engine's gain reductions into the
        accumulators and, once per meter period, publishes both meters and a snapshot record.
        `normalChain` is null for the first edition's engine and when no chain ran. */
    void publishMeterStep (int numSamples, PreparedChain* normalChain) noexcept;

    /** Editor (one reader): the newest meter snapshot when one arrived since the last call,
        else null. */
    [[nodiscard]] const MeterSnapshotRecord* readNewMeterSnapshot() noexcept { return meterSnapshots.readNew(); }
    /** Editor: the largest gain reduction of readout `index` (0..7) since the last take. */
    [[nodiscard]] float takeMeterFeedAccumulator (int index) noexcept;
    [[nodiscard]] GainReductionFeed& getGainReductionFeed() noexcept { return gainReductionFeed; }
    [[nodiscard]] SpectrumSlotHandoff& getIoSpectrumSlots() noexcept { return ioSpectrumSlots; }
    [[nodiscard]] SpectrumSlotHandoff& getReferenceSpectrumSlots() noexcept { return referenceSpectrumSlots; }
    /** Telemetry writer (one reader each): the input/output and reference spectrum results. */
    [[nodiscard]] TripleBuffer<SpectrumTelemetryFrame>& getIoSpectrumFrames() noexcept { return ioSpectrumFrames; }
    [[nodiscard]] TripleBuffer<SpectrumTelemetryFrame>& getReferenceSpectrumFrames() noexcept { return referenceSpectrumFrames; }
    /** Telemetry writer (one reader): the saturation response results. */
    [[nodiscard]] TripleBuffer<SaturationTelemetryFrame>& getSaturationFrames() noexcept { return saturationFrames; }
    [[nodiscard]] const Metering& getOutputMetering() const noexcept { return outputMetering; }
    /** Editor (one reader each): the strict true-peak records of the normal engine's chain in
        use, republished by the meter step, and of the first edition's engine, which its block
        path publishes. */
    [[nodiscard]] TripleBuffer<PreparedChain::StrictTruePeakRecord>& getNormalTruePeakRecords() noexcept { return normalTruePeakRecords; }
    [[nodiscard]] TripleBuffer<PreparedChain::StrictTruePeakRecord>& getLegacyTruePeakRecords() noexcept { return legacyTruePeakRecords; }

private:
    friend struct MeterFeedsTestAccess;

    [[nodiscard]] bool spectrumGateOpen (const TelemetryAnalyzer* analyser) const noexcept;
    [[nodiscard]] GainReductionPlayHead readPlayHead (int offset) noexcept;
    void writeMeterSnapshot (PreparedChain* normalChain) noexcept;
    void republishStrictTruePeak (PreparedChain& chain) noexcept;

    SpectrumSlotHandoff ioSpectrumSlots;
    SpectrumSlotHandoff referenceSpectrumSlots;
    /** The two spectrum analysers' results, for the telemetry writer (one reader each). */
    TripleBuffer<SpectrumTelemetryFrame> ioSpectrumFrames;
    TripleBuffer<SpectrumTelemetryFrame> referenceSpectrumFrames;
    TripleBuffer<SaturationTelemetryFrame> saturationFrames;
    TripleBuffer<MeterSnapshotRecord> meterSnapshots;
    TripleBuffer<PreparedChain::StrictTruePeakRecord> normalTruePeakRecords;
    TripleBuffer<PreparedChain::StrictTruePeakRecord> legacyTruePeakRecords;
    /** The sequence of the first edition's newest level record. [audio thread] */
    std::uint64_t legacyLevelRecordSequence = 0;
    std::uint64_t meterSequence = 0;
    /** settingsChangeCounter when the strict true-peak readouts were last restarted here. */
    std::uint64_t truePeakSettingsSeen = 0;
    bool truePeakSettingsNoted = false;
    bool hostPlaying = true;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Processor)
};

/** The product's own chains for `owner` (processor/chains/ProductChainFactory.h). */
[[nodiscard]] std::shared_ptr<ChainFactory> makeProductChainFactory (Processor& owner);
} // namespace Tessel2

// The processor's nested analyser, defined once the processor is.
#include "processor/lifecycle/SaturationTelemetryAnalyzer.h"
