#pragma once

#include "chain/AuraDrive.h"
#include "chain/BandStages.h"
#include "chain/BypassCrossfade.h"
#include "chain/CalmStage.h"
#include "chain/ChainTelemetry.h"
#include "chain/GlowReverbStage.h"
#include "chain/NormalChainParameters.h"
#include "chain/ToneStages.h"
#include "chain/ThickStage.h"
#include "chain/FinalStage.h"
#include "chain/InterSampleClipper.h"
#include "chain/LoudStage.h"
#include "chain/PresenceSettings.h"
#include "dsp/dynamics/climiter/Climiter.h"
#include "dsp/dynamics/compressor/Compressor.h"
#include "dsp/dynamics/compressor/LookaheadCompressor.h"
#include "dsp/dynamics/limiter/StrictTruePeakLimiter.h"
#include "dsp/dynamics/limiter/correctTruePeakMeter.h"
#include "dsp/dynamics/utility/DCFilter.h"
#include "dsp/dynamics/utility/LookbackGainMeter.h"
#include "dsp/dynamics/utility/SampleDelay.h"
#include "dsp/filters/DBSmoother.h"
#include "dsp/filters/DspBuffer.h"
#include "dsp/filters/SmoothValue.h"
#include "dsp/filters/SpecWrapper.h"
#include "dsp/resampling/oversampling/Loader.h"
#include "dsp/resampling/oversampling/OversamplingEngine.h"
#include "metering/RollingLoudness.h"
#include "metering/SaturationResidualTelemetrySink.h"
#include "processor/chains/PreparedChain.h"

#include <array>
#include <cstdint>
#include <memory>
#include <utility>

namespace Tessel2
{
class NormalProcessor;
class PlcTelemetry;

/** What the chain hands down to its oversampled stages for one block. */
struct OversampledStageContext
{
    NormalProcessor* chain = nullptr;
    bool thickOn = false;  // "thick_on" >= 0.5
    bool truePeak = false; // the chain's true-peak flag
};

/** One instance of the normal engine's mastering chain. This edition holds the oversampled
    section: the engine requests and adoption, the up- and down-sampling around the oversampled
    stages, the alignment delay, the Body compressor, the DC filter and the section's latency
    terms, the saturation block (the Aura drive and the Thick stage) that runs first in it, and
    the loud path.

    Threads: construction and `buildOversampledSection` on the chain's building thread (they
    allocate and start the loader thread); `processOversampledSection` and the latency queries on
    the audio thread. The only lock the audio path can take is the oversampled spec's (uncontended)
    recursive mutex, and only when the oversampling exponent changes (a factor other than the
    chain's own); that path re-prepares the section's objects and is outside the allocation-free
    promise. */
class NormalProcessor : public PreparedChain
{
public:
    using Engine = core::oversamplerLoader::OversamplingEngine;
    using EngineOptions = Engine::Options;
    using EngineLoader = core::oversamplerLoader::Loader<EngineOptions, Engine>;
    using BodyClimiter = Brontal::Climiter<float, 2, 4>;
    using LoudClimiter = Brontal::Climiter<float, 2, 4>;
    using StrictLimiter = Brontal::StrictTruePeakLimiter<Tessel2::correctTruePeakMeter, 2>;

    /** The ring length of the alignment delay: it holds at most F - 1 = 7 samples. */
    static constexpr std::size_t alignCapacity = 8;

    /** The oversampled section's own state. Everything here is the audio thread's once the chain
        is built. */
    struct OversampledSection
    {
        explicit OversampledSection (std::shared_ptr<core::SpecWrapper> spec) : inputSpec (std::move (spec)) {}

        /** The chain's base-rate spec, passed in every engine request. The chain keeps it until
            after the loader is destroyed, so a request the loader still holds never drops the
            last reference to a spec on the audio thread. */
        std::shared_ptr<core::SpecWrapper> inputSpec;
        EngineLoader loader;
        std::shared_ptr<Engine> engine;

        struct State
        {
            double baseRate = 44100.0;
            int baseMaxBlock = 512;
            int channels = 2;
            int factorIndex = 1;
            int appliedLog2 = -1;
            bool resetPending = false;
            std::array<std::array<float, alignCapacity>, 2> alignRing {};
            std::int64_t alignPos = 0;
            int alignDelay = -1;
            int alignRemainder = 0;
            /** Engines whose retirement found the retire queue full; pushed again on later
                blocks, so that no reference leaves the section before the queue holds another. */
            std::array<std::shared_ptr<Engine>, 4> parked {};
        } state;
    };

    /** The section's share of the stages that read plain parameter values. */
    struct SectionParameters
    {
        float dcFilter = 1.0f;  // "dc_filter"
        float thickTone = 0.5f; // "thick_tone"
        // The saturation block's (thick_on arrives through the stage context).
        float toneOn = 0.0f;     // "tone_on"
        float boxTone = 0.0f;    // "box_tone", 0 .. 100
        float thickMood = 0.0f;  // "thick_mood"
        float thickDrive = 0.0f; // "thick_drive", 0 .. 100
        float smooth = 0.0f;     // "smooth"
    };

    /** [building thread] The chain for one oversampling choice: `fastFlag` for "Fast" (0),
        `pristineFlag` for "Pristine" (2), neither for "Normal" (1). Builds every stage on the two
        specs (both still at 512 samples, 2 channels, 44100 Hz), not yet prepared for a rate: the
        chain build (`build`) does that. `params` (not owned, never null) outlives the chain.
        Throws what allocating a stage throws; the members built so far are then destroyed in
        reverse order. */
    NormalProcessor (const NormalChainParameters* params, bool fastFlag, bool pristineFlag);

    /** [building thread] The chain for a choice (clamped to 0..2) on the default parameters. */
    explicit NormalProcessor (int oversamplingChoice);

    /** [building thread; never the audio thread] Stops and joins the loader thread, then every
        member goes in reverse declaration order. */
    ~NormalProcessor() override;

    /** [building thread] The section's part of the chain build: prepares the base spec for
        (rate, maximum block, channels), stores the section's base values, starts the loader
        thread unless it runs (or `startLoader` is false), clears the alignment state, sets the
        factor index to the chain's own, prepares the oversampled spec for its exponent and, for
        factors 1 and 2, builds the first engine at once (pushed to the message-thread delete
        queue first) and installs it; a previous engine goes to the delete queue as well.
        Throws what building an engine throws. */
    void buildOversampledSection (double sampleRate, int maxBlock, int channels, bool startLoader = true);

    /** [building thread] A chain built for one choice, rate and channel count with the
        section's stages set up: for tests and benchmarks until the full chain build lands. */
    [[nodiscard]] static std::unique_ptr<NormalProcessor> createForTesting (int oversamplingChoice, double sampleRate,
                                                                            int channels = 2, bool startLoader = true);

    /** [audio thread] Runs the oversampled section on `block` (1 or 2 channels of the chain's
        fixed block) in place. */
    void processOversampledSection (const core::dsp::DspBuffer& block, int factorIndex, const OversampledStageContext& context) noexcept;

    /** [audio thread] Runs the oversampled stages on `view` (at 2^log2 times the base rate) in
        place; returns their delay in samples at the view's rate. */
    int processOversampledStages (const OversampledStageContext& context, const core::dsp::DspBuffer& view, int log2) noexcept;

    /** [audio thread] In base-rate samples: the delay from the taps after the saturation block to
        the chain's output, the down-sampling included. */
    [[nodiscard]] int getPostSaturationLatency() const noexcept;

    /** [audio thread] The same with `oversampledDelay` more samples at the section's rate after
        the taps (a stage of the section between them and the loud stage). */
    [[nodiscard]] int getPostSaturationLatency (int oversampledDelay) const noexcept;

    /** [audio thread] The saturation block in place on `block` (1 or 2 channels at 2^k times the
        base rate): the Aura drive, the first telemetry hand-off, the Thick stage with its power
        capture, and the second hand-off. Delays the block by 2 samples, 3 at k >= 2. */
    void processSaturationBlock (const core::dsp::DspBuffer& block, int k, bool thickOn) noexcept;

    /** [audio thread] In base-rate samples: the delay from the true-peak section's taps to the
        chain's output (2 with true peak off). */
    [[nodiscard]] int getTruePeakLatency() const noexcept;

    /** [audio thread] In base-rate samples: the oversampled section's share of the chain latency,
        the engine's round trip included. */
    [[nodiscard]] int getOversampledSectionLatency() const noexcept;

    /** [audio thread] The chain reset's part for the section: the next adopted engine is reset
        before use, and the section's stages are cleared. */
    void resetOversampledSection() noexcept;

    //==============================================================================
    // The loud path: the Presence and loud-limiter settings, the loud stage (at the base rate
    // with true peak off, inside the oversampled section with it on), the final stage and its
    // mode switch. Operations in chain/PresenceSettings.cpp, chain/LoudStage.cpp and
    // chain/FinalStage.cpp; all of them [audio thread] unless marked, none allocates.

    /** [audio thread] Presence mapped to its four values (A, B, C, D); `releaseHold` is
        "release_hold", clamped to [0, 100]. No side effect. */
    [[nodiscard]] static PresenceSettings computePresenceSettings (float releaseHold) noexcept;

    /** [audio thread] Writes the block's settings into the Body Climiter (chains that are not
        Fast), both loud Climiters and the strict limiter; only changed values are stored. A new
        look-ahead or clip mode resets the Climiter concerned. The strict limiter's look-ahead
        (2 ms Fast, 3 ms otherwise) re-prepares it on the chain build's first call only. */
    void applyPresenceSettings (const LoudLimiterSettings& settings) noexcept;

    /** [audio thread] The loud set-up: when `truePeakOn` differs from the flag of the last
        set-up, re-arms both clippers, empties the final-stage delay, puts the final stage into
        the matching mode, resets the loud Climiter of the path that now runs and snaps its drive
        (to "limit", or unity with "loud_on" off) and Presence smoothers without a ramp. */
    void prepareLoudStage (bool truePeakOn) noexcept;

    /** [audio thread] The loud stage in place on `block`: drive, Climiter and, inside the
        oversampled section (`oversampled`), the inter-sample clipper and a hard clip at 0 dBFS;
        its capture traces, PLC tap and readouts. */
    void processLoudStage (const core::dsp::DspBuffer& block, LoudClimiter& climiter, core::DBSmoother& drive,
                           core::SmoothValue& presence, bool oversampled) noexcept;

    /** [audio thread] Runs `clipper` on `block` with its kernel asked for (`asked`, and "smooth"
        on); the block's clip amount in dB (>= 0; 0 unless telemetry is enabled). */
    float processInterSampleClipper (const core::dsp::DspBuffer& block, InterSampleClipper& clipper, bool asked) noexcept;

    /** [audio thread] The final stage in place on `block` in `mode` (0 delay, 1 clipper, 2 strict
        limiter), with its capture traces and readouts. */
    void processFinalStage (const core::dsp::DspBuffer& block, int mode) noexcept;

    /** [audio thread] Clears the state of the final-stage modes other than the current one. */
    void resetFinalStage() noexcept;

    /** [audio thread] The final stage with its mode choice for this block: the strict limiter
        with `truePeakOn`, else the clipper with "loud_on", else the delay; a change between the
        last two warms up and crossfades (at once while "tape" is on for the clipper). After a
        change the other modes are cleared, and so are the output true-peak state and holds. */
    void processFinalStageSwitch (const core::dsp::DspBuffer& block, bool truePeakOn) noexcept;

    /** [audio thread] The final stage's six readouts: the strict limiter's in mode 2, else the
        idle values. */
    [[nodiscard]] std::array<float, 6> getFinalStageReadouts() const noexcept;

    /** [building thread] The loud path's part of the chain build, after the specs are prepared:
        the final-stage switch sized for the chain's channels, block length and rate, the first
        settings written (`bodyAmount` and the current `loudParams`), and the loud-path reset.
        Throws std::bad_alloc. */
    void buildLoudPath (float bodyAmount = 0.0f);

    /** [audio thread] The loud path's part of the chain reset: loud Climiters and strict limiter
        reset, both clippers re-armed, the final-stage delay and the true-peak states cleared, the
        final stage in the mode of the flags and the set-up flag stored. */
    void resetLoudPath (bool truePeakOn) noexcept;

    //==============================================================================
    // The chain-level operations: latency, the chain build and the reset
    // (chain/NormalProcessor.cpp, chain/NormalChainBuild.cpp, chain/NormalProcessorReset.cpp).

    /** What the chain build links the chain to besides its parameters. */
    struct BuildLinks
    {
        /** The processor's saturation analyser as a residual sink, or null while none exists. */
        SaturationResidualTelemetrySink* residualSink = nullptr;
        /** Starts the oversampling loader thread (tests may build chains without it). */
        bool startLoader = true;

        /** For tests of the build's failure handling: the build throws at that point as a
            failing stage would (std::bad_alloc after the loudness meters are prepared; the
            spectral EQ's std::runtime_error at the Calm stage). 0: never. */
        static constexpr int failAfterLoudness = 1;
        static constexpr int failAtCalm = 2;
        int failAtStep = 0;
    };

    /** [building thread; never the audio thread] The whole chain build for oversampling choice
        `factor` (clamped to 0..2) and `request`: the chain constructed in one 64-byte-aligned
        allocation with its control block, its specs prepared for the request's rate, block and
        channels (1 or 2), every buffer sized, the first oversampling engine built and the loader
        started, the tone system fitted, the Glow, Calm and tape stages prepared, every stage
        reset and every smoother at its target for the current parameters, the latency stored and
        the dry delay sized for the longest latency the chain can report. The chain has not run.
        A rate that is not a positive number builds for 44100 Hz. Throws what a stage's
        preparation throws (std::bad_alloc, the spectral EQ's FFT set-up); nothing is left
        behind then. */
    [[nodiscard]] static std::shared_ptr<NormalProcessor> build (const NormalChainParameters& params, int factor,
                                                                const ChainPrepareRequest& request,
                                                                const BuildLinks& links);
    /** [building thread] `build` with the default links (no residual sink, the loader started). */
    [[nodiscard]] static std::shared_ptr<NormalProcessor> build (const NormalChainParameters& params, int factor,
                                                                const ChainPrepareRequest& request);

    /** [audio thread; building thread] The chain latency in base-rate samples, without the fixed
        block: the oversampled section's share (the engine's round trip included), the base-rate
        loud Climiter's look-ahead (true peak off) or the strict limiter's (on; 2 samples for the
        final stage's delay otherwise), the Calm delay and, except in Fast chains, the tone
        system's 11 samples. Reads the chain's true-peak flag; no side effect. */
    [[nodiscard]] std::int32_t getLatencySamples() const noexcept override;

    /** [building thread; audio thread] The larger of the latencies with true peak off and on for
        the chain's built engine. */
    [[nodiscard]] std::int32_t getMaxLatencySamples() const noexcept override;

    /** [any thread] 16 in a Fast chain, else 64. */
    [[nodiscard]] std::int32_t getFixedBlockLength() const noexcept override { return fastFlag ? 16 : 64; }

    /** [audio thread] When telemetry switches on: both look-back level meters restart empty, at
        their floor. */
    void resetTelemetryMeters() noexcept override;

    //==============================================================================
    // The fixed-block process (chain/NormalProcessorBlock.cpp). [audio thread] all of them; none
    // allocates, locks or waits.

    /** One fixed block of N (8, 16 or 64) samples in place: the parameters read once, every
        stage in its order, the dry input delayed by the chain latency for the bypass crossfade
        and the Unity comparison, the meters, the traces and the telemetry. `side` receives the
        output before Unity's gain (after "out_gain" without Unity), crossfaded like the block.
        `hostBypass` forces the bypass; the stages keep running. A block of another length does
        nothing (and asserts in debug builds). */
    template <int N>
    void processBlock (const core::dsp::DspBuffer& block, int oversamplingIndex, bool hostBypass,
                       const core::dsp::DspBuffer& side) noexcept;

    /** The feeder's call: `processBlock<16>` or `<64>`, whichever the chain's fixed block is. */
    void processBlock (const core::dsp::DspBuffer& audio, int factor, bool bypassed,
                       const core::dsp::DspBuffer& metering) noexcept override;

    /** The capture's six traces of the last block in the feed's order: combined gain, limiter
        gain, output peak, input gain, the two saturation amounts. */
    [[nodiscard]] StageTraces getStageTraces() const noexcept override;
    /** The last block's eight gain-reduction readouts (0 in a bypassed block). */
    [[nodiscard]] std::array<float, 8> getBlockGainReduction() const noexcept override;
    /** The sub-block's reduction maxima, the rate, the Calm delay's two figures (the spectral
        EQ's N / 2 and look-ahead), the post-saturation and true-peak latencies. */
    [[nodiscard]] MeterReadouts getMeterReadouts() const noexcept override;
    [[nodiscard]] double getBuildSampleRate() const noexcept override;
    /** The newest meter record (its held output sample and true peaks), or null before the first. */
    [[nodiscard]] const StrictTruePeakRecord* readStrictTruePeakRecord() noexcept override;
    /** The newest display record of the chain's telemetry step, or null before the first. */
    [[nodiscard]] const ChainDisplayRecord* readDisplayRecord() noexcept override;
    /** The newest stereo scope record, or null before the first. */
    [[nodiscard]] const ChainStereoRecord* readStereoRecord() noexcept override;
    /** Both holds to -100 dB and the output true-peak state cleared at the next block. */
    void resetStrictTruePeakReadouts() noexcept override;

    /** The Mid frequency "midEqSelect" (clamped to [0, 1]) selects: 800 x 2^(4m) up to m = 0.5,
        then 3200 x 3.125^(2 (m - 0.5)); 800, 3200 and 10000 Hz at 0, 0.5 and 1. Any thread. */
    [[nodiscard]] static float midFrequencyFor (float midEqSelect) noexcept;

    /** The Body amount of the "body" value (normalised 0..1, 0 with "body_on" off):
        1 - (1 - x) / (1 + 1.5 x), within [0, 1]. Any thread. */
    [[nodiscard]] static float bodyAmountFor (float bodyNormalised) noexcept;

    /** The tone settings the parameters ask for now (before the stages' limits). Any thread. */
    [[nodiscard]] static SarkkaToneFilters::ToneSettings toneSettingsFor (const NormalChainParameters& params) noexcept;

    /** The bypass crossfade's state: the position 0 (processed) .. 1 (dry) and its step per
        sample (the chain build makes it a 10 ms fade). */
    using BypassFade = BypassCrossfadeState;

    //==============================================================================
    // Members, in construction order (destruction runs in reverse). Several of the chain's
    // records belong to the stage objects that use them; where a member lives elsewhere its
    // place is noted:
    //  - the feeder's switches and buffers are the base's `fixedBlocks`: plcCapture
    //    (fixedBlocks.plcCapture), telemetryEnabled (telemetryWasActive), captureEnabled
    //    (gainCaptureActive), displayTelemetryEnabled (stereoTelemetryWanted), the saturation
    //    telemetry switch (saturationCaptureWanted), numChannels (channelCount), the fixed-block
    //    buffer (workBuffer) and captureBuffer (traceBuffer with traceLength, traceValid and
    //    traceWarmup); the fixed block's length (fixedBlockState's alternative) is
    //    `getFixedBlockLength()` and fixedBlocks.blockLength. The block process copies the
    //    switches it reads into the members below at the start of each block;
    //  - grCapture, stageReadouts, gainReductionReadouts, silkBandGains, multiBandGains,
    //    cleanReadout, meterRecordBuffer, displayRecordBuffer, stereoRecordBuffer,
    //    meterResetRequest, outputPeakHoldDb, outputTruePeakHoldDb and the telemetry counters
    //    are `telemetry`'s;
    //  - smoothedTone, toneBands, toneSettingsCache, tapeEq, toneSampleRate and cleanBand are
    //    `tone`'s; glowSpec, glowReverb, glowBuffers and glowState are `glow`'s; calm.* is the
    //    Calm stage `calm`;
    //  - silk, silkCrossover and silkActive are `silkStage`'s, multiCrossover `multiStage`'s;
    //  - oversampledChoiceSeen is oversampling.state.factorIndex; the saturation block's
    //    followers, tables, saturators and smoothers are `auraDrive`'s and `thickStage`'s.

    // 1. Control and hand-over state.
    /** The host parameters (not owned). */
    const NormalChainParameters* const params;
    const bool fastFlag;
    const int chainFactorIndex;
    /** The latency of the last block (written by every fixed block; the build stores it first). */
    std::int32_t latencySamples = 0;
    BypassFade bypassFade;
    /** Per-block copies the block process takes from `fixedBlocks` and the parameters. */
    PlcTelemetry* plcCapture = nullptr;
    bool truePeak = false;
    bool telemetryEnabled = true;
    bool captureEnabled = false;
    bool saturationCaptureWanted = false;
    SectionParameters sectionParams;
    LoudParameters loudParams;

    // 2. Specs and the oversampling section.
    std::shared_ptr<core::SpecWrapper> baseSpec;
    OversampledSection oversampling;
    std::shared_ptr<core::SpecWrapper> oversampledSpec;

    // 3. Telemetry and the base-rate compressors.
    ChainTelemetry telemetry;
    /** 0: Smooth; 1, 2, 3: Multi low, mid and high. */
    std::array<core::dsp::Compressor<float>, 4> compressors;

    // 4. Body and loud dynamics.
    std::unique_ptr<BodyClimiter> bodyClimiter;
    std::unique_ptr<core::dsp::LookaheadCompressor<float, 2>> bodyFastCompressor;
    std::unique_ptr<core::dsp::LookaheadCompressor<float, 1>> bodyFastMonoCompressor;
    std::unique_ptr<LoudClimiter> loudLimiterOversampled;
    std::unique_ptr<LoudClimiter> loudLimiterBase;

    // 5. True peak and the final stage.
    std::unique_ptr<Tessel2::correctTruePeakMeter> strictLimiterMeter;
    std::unique_ptr<Tessel2::correctTruePeakMeter> preFinalTruePeakState;
    /** The output's true-peak interpolation state (the meter record's). */
    std::unique_ptr<Tessel2::correctTruePeakMeter> outputTruePeakState;
    std::unique_ptr<StrictLimiter> strictLimiter;
    FinalStageSwitch finalStageRecord;

    // 6. Dry path, level and loudness meters, gain smoothers and readouts.
    /** The dry signal's alignment delay and the longest delay it holds (the chain build makes
        it for the chain's longest latency). */
    std::unique_ptr<core::dsp::SampleDelay> dryDelay;
    std::int32_t dryDelayCapacity = 0;
    std::unique_ptr<core::dsp::LookbackGainMeter> outputMeter;
    std::unique_ptr<core::dsp::LookbackGainMeter> inputMeter;
    core::dsp::lufs::RollingLoudness outputLoudness;
    core::dsp::lufs::RollingLoudness dryLoudness;
    float unityOffsetDb = 0.0f;
    std::unique_ptr<core::DBSmoother> inputGain;
    /** The output gain, or the Unity gain. */
    std::unique_ptr<core::DBSmoother> outputGain;
    std::unique_ptr<core::DBSmoother> limitGainOversampled;
    std::unique_ptr<core::DBSmoother> limitGainBase;
    std::unique_ptr<core::SmoothValue> presenceLevelOversampled;
    std::unique_ptr<core::SmoothValue> presenceLevelBase;
    std::unique_ptr<core::SmoothValue> bodyAmountSmoother;
    std::unique_ptr<core::SmoothValue> bodyConstantSmoother;
    std::int32_t stageCountdown = 0;
    /** The dry copy of each fixed block: 2 channels x B. */
    core::dsp::DspBuffer dryBuffer;
    /** Work buffers of the oversampled section: 2 channels x 8B each. */
    std::array<core::dsp::DspBuffer, 2> oversampledWork;
    /** Oversampled samples left of the fast Body release after a Body change (Fast chains). */
    int bodyHoldCounter = 0;
    /** The exponent of the block being processed and the one the previous block saw. */
    int currentLog2 = 0;
    int lastLog2 = -1;

    // 7. Tone (and the Clean band).
    ToneStages tone;

    // 8. Glow.
    GlowReverbStage glow;

    // 9. Calm.
    CalmStage calm;

    // 10. Oversampled-section members and final-stage switching.
    std::array<std::unique_ptr<core::dsp::DCFilter>, 2> dcFilters;
    /** The base rate the final-stage switch was sized for, and a readout kept for the block
        process (cleared before the oversampled section; nothing here writes it). */
    double switchSampleRate = 44100.0;
    float switchReadout = 0.0f;
    /** The loud stage's clipper (oversampled spec) and the final stage's (base spec). */
    std::unique_ptr<InterSampleClipper> oversampledSwitchFade;
    std::unique_ptr<InterSampleClipper> baseSwitchFade;
    /** Mode 0's 2-sample delay. */
    std::unique_ptr<core::dsp::SampleDelay> finalStageDelay;
    bool loudSetupTruePeak = false;
    bool truePeakWasOn = false;
    bool tapeActive = false;

    // 11. Silk and Multi.
    SilkStage silkStage;
    MultiStage multiStage;

    // 12. The saturation block, on the oversampled spec.
    std::unique_ptr<AuraDrive> auraDrive;
    std::unique_ptr<ThickStage> thickStage;
    /** The saturation analyser's sink, set by the chain build (null while none exists); the
        block process reads it with `saturationCaptureWanted`. */
    SaturationResidualTelemetrySink* residualSink = nullptr;

    //==============================================================================
    // Test hooks.

    /** [building thread] Installs an engine as the current one, bypassing the delete queue:
        lets a test observe where an engine the section releases is destroyed. */
    void installEngineForTesting (std::shared_ptr<Engine> engine);

    /** Engines waiting for room in the retire queue. */
    [[nodiscard]] int getParkedEngineCount() const noexcept;

protected:
    /** [audio thread; host thread while the audio is stopped] Every stage back to the state in
        which it plays its first block, for the current parameters (chain/NormalProcessorReset.cpp). */
    void resetChain() noexcept override;
    /** [as resetChain] The gain-reduction capture and the telemetry readouts. */
    void resetCaptureBuffers() noexcept override;

private:
    [[nodiscard]] std::int32_t latencyFor (bool truePeakOn) const noexcept;
    [[nodiscard]] int oversampledSectionLatency (bool truePeakOn) const noexcept;
    void retire (const std::shared_ptr<Engine>& engine) noexcept;
    void retryParkedEngines() noexcept;
    void clearAlignment() noexcept;
    void prepareOversampledSpecFor (int log2) noexcept;
    void processBody (const core::dsp::DspBuffer& view, int n, float b, float w) noexcept;
    void captureBodyGains (const core::dsp::DspBuffer& gains, int n) noexcept;
    void writeBodyTelemetry() noexcept;
    void processDcFilter (const core::dsp::DspBuffer& view, int n) noexcept;
    void writeLoudTelemetry (const LoudClimiter& climiter, int channels) noexcept;

    [[nodiscard]] int bodyLatency() const noexcept;
    [[nodiscard]] int saturationLatency() const noexcept;
    [[nodiscard]] int oversampledLoudLatency() const noexcept;
    [[nodiscard]] const Engine* servingEngine() const noexcept;
};

} // namespace Tessel2
