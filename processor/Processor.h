#pragma once

#include "dsp/filters/DspBuffer.h"
#include "dsp/filters/svf/SVFilter.h"
#include "dsp/resampling/convolution/GainMatchingConvolver.h"
#include "dsp/resampling/convolution/LoaderThread.h"
#include "metering/LegacyTelemetry.h"
#include "metering/Metering.h"
#include "metering/PlcTelemetry.h"
#include "plugin/base/SoundEngineeringPlugin.h"
#include "processor/ProductParameters.h"
#include "processor/chains/ChainCrossfader.h"
#include "processor/chains/ChainSlot.h"
#include "processor/driver/GainReductionFeed.h"
#include "processor/lifecycle/TelemetryAnalyzer.h"
#include "processor/state/State.h"
#include "reference/ReferenceAudio.h"
#include "runtime/core/SmoothedValue.h"
#include "runtime/events/Listener.h"
#include "runtime/events/SharedTimer.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <cstdint>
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
/** One parameter that takes part in the A/B/C snapshots: its three stored normalised values and
    the audio thread's morph bookkeeping for it. */
struct SnapshotMorphRecord
{
    juce::RangedAudioParameter* parameter = nullptr;
    std::array<float, 3> values {};
    std::uint64_t changeStamp = 0;
    std::uint64_t stampAtStart = 0;
    std::atomic<std::uint64_t> morphWord { 0 };
    float start = 0.0f;
    float target = 0.0f;
    bool active = false;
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

    /** Before a state load: stops the audio thread's snapshot application and waits until the
        pass in progress has left it. */
    void suspendSnapshotApplication() noexcept;
    /** After a state load. */
    void resumeSnapshotApplication() noexcept;

    //==============================================================================
    // What tests and the editor read.
    [[nodiscard]] ProductParameterRegistry& getParameterRegistry() noexcept { return parameterRegistry; }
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
    [[nodiscard]] const core::dsp::DspBuffer& getDryBuffer() const noexcept { return dryBuffer; }
    [[nodiscard]] const Metering& getInputMetering() const noexcept { return inputMetering; }
    [[nodiscard]] const ReferenceAudio& getReference() const noexcept { return reference; }
    [[nodiscard]] std::size_t getNumMorphRecords() const noexcept { return morphRecordCount; }
    [[nodiscard]] const SnapshotMorphRecord& getMorphRecord (std::size_t index) const noexcept { return morphRecords[index]; }
    [[nodiscard]] std::int32_t getMeterPublishPeriod() const noexcept { return meterPublishPeriod; }
    [[nodiscard]] TelemetryAnalyzer* getIoSpectrumAnalyser() const noexcept { return ioSpectrumAnalyser.get(); }
    [[nodiscard]] TelemetryAnalyzer* getSaturationAnalyser() const noexcept { return saturationAnalyser.get(); }

    /** The stamp and chain of a slot, read by the reader protocol: the chain when the slot holds
        one of the current preparation, else null. For callers off the audio thread the pointer
        is valid only while no preparation can replace it. */
    [[nodiscard]] PreparedChain* readChainSlot (int engineKind, int factor) const noexcept;

    /** The latency a slot's chain adds (its own plus its fixed internal block), read by the
        reader protocol; 0 when the slot holds no chain of the current preparation. */
    [[nodiscard]] std::int32_t readChainLatency (int engineKind, int factor) const noexcept;

    /** Flags the editor writes and the audio thread and the analysers read. */
    std::atomic<bool> editorMeteringActive { false };
    std::atomic<bool> ioSpectrumEnabled { false };
    std::atomic<bool> referenceSpectrumWanted { false };
    std::atomic<bool> saturationSpectrumWanted { false };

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
    /** Clears both convolvers, the band filters and the gain, so the next sub-block applies its
        mode afresh. Frees nothing. */
    void resetMonitorStage() noexcept;

    [[nodiscard]] MonitorStage& getMonitorStage() noexcept { return monitorStage; }
    [[nodiscard]] ReferenceAudio& getReferenceAudio() noexcept { return reference; }

private:
    class SpectrumTelemetryAnalyzer final : public TelemetryAnalyzer
    {
    public:
        SpectrumTelemetryAnalyzer() : TelemetryAnalyzer ("Tessel2 spectrum") {}
        ~SpectrumTelemetryAnalyzer() override { release(); }
    };

    class SaturationTelemetryAnalyzer final : public TelemetryAnalyzer
    {
    public:
        SaturationTelemetryAnalyzer() : TelemetryAnalyzer ("Tessel2 saturation") {}
        ~SaturationTelemetryAnalyzer() override { release(); }
        void setActive (bool shouldBeActive) { setEnabled (shouldBeActive); }
    };

    void parameterValueChanged (int parameterIndex, float newValue) override;
    void parameterGestureChanged (int parameterIndex, bool gestureIsStarting) override;

    void notifyMorphedParameters();
    /** Restarts the strict true-peak readouts of the normal engine's chains of the current
        preparation, each under its slot's reader protocol. */
    void resetStrictTruePeakReadouts() noexcept;
    void onDynamicStateChanged();
    void buildSnapshotMorphTable();
    void listenToParameters();
    bool setUpState();
    void validateEditorSizes();
    void saveGlobalPreferencesFromState();
    void synchroniseParametersTree();
    void resetLegacyChains() noexcept;
    void resetNormalChains() noexcept;
    [[nodiscard]] bool chooseLegacyEngine() const noexcept;
    [[nodiscard]] int numChannelsForChains() const noexcept;
    void raiseChainRequest() noexcept;
    void putEngineAtRest() noexcept;
    void resetMeters() noexcept;

    //==============================================================================
    // Members in construction order; the destructor relies on their reverse order.
    GainReductionFeed gainReductionFeed;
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
    std::uint64_t snapshotForceWord = 0;
    std::uint64_t morphStartWord = 0;
    std::uint64_t lastAppliedWord = 0;
    std::atomic<std::int32_t> morphInUse { 0 };
    std::atomic<bool> morphSuspended { false };
    std::int32_t stateLoadCounter = 0;
    std::int32_t stateLoadCounterSeen = 0;
    std::int32_t currentSnapshotIndex = 0;
    double morphTotalSamples = 0.0;
    double morphRemainingSamples = 0.0;
    std::int32_t loadedSnapshotIndex = 0;
    std::int32_t morphStartIndex = 0;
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
    std::int32_t maxBlockSize = 1;
    std::int64_t subBlockCounter = 0;
    std::array<std::int64_t, numChainSlots> slotLastRun {};
    std::int32_t legacyCrossfaderFactor = 0;
    bool metersPrimed = false;
    std::atomic<bool> nonRealtime { false };

    std::atomic<std::int32_t> legacyFactorSetting { 0 };
    std::atomic<std::int32_t> normalFactorSetting { 1 };
    std::atomic<std::uint64_t> chainsReadyGeneration { 0 };
    bool editorAttached = false;
    bool telemetryActive = false;
    bool telemetryWasActive = false;
    bool engineInUseIsLegacy = true;
    std::int32_t legacyFactorInUse = 0;
    std::int32_t normalFactorInUse = 1;
    std::uint64_t chainInUseWord = 0;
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

    std::unique_ptr<SpectrumTelemetryAnalyzer> ioSpectrumAnalyser;
    std::unique_ptr<SpectrumTelemetryAnalyzer> referenceSpectrumAnalyser;
    std::unique_ptr<SaturationTelemetryAnalyzer> saturationAnalyser;

    std::mutex prepareRequestMutex;
    std::mutex chainMutex;
    ChainPrepareRequest prepareRequest;
    std::atomic<std::uint64_t> preparationGeneration { 0 };
    std::unique_ptr<ChainPreparationThread> chainPreparationThread;
    std::unique_ptr<core::events::SharedTimerCallback> notifyTimerRegistration;
    std::unique_ptr<core::events::Listener> dynamicStateListener;
    bool engineWasLegacy = true;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Processor)
};

/** The product's own chains; null while no engine is linked into this build, so every slot
    stays empty and audio passes through. */
[[nodiscard]] std::shared_ptr<ChainFactory> makeProductChainFactory();
} // namespace Tessel2
