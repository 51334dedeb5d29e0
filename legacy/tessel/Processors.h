#pragma once

#include "dsp/dynamics/AllpassFractionalDelay.h"
#include "dsp/dynamics/limiter/TruePeakLimiterStage.h"
#include "dsp/filters/DspBuffer.h"
#include "dsp/resampling/convolution/LoaderThread.h"
#include "legacy/core/SpecListener.h"
#include "legacy/core/dsp/BufferPool.h"
#include "legacy/core/dsp/ClipAD.h"
#include "legacy/core/dsp/Compressor.h"
#include "legacy/core/dsp/DCFilter.h"
#include "legacy/core/dsp/Ducker.h"
#include "legacy/core/dsp/GainMatchingConvolver.h"
#include "legacy/core/dsp/Hysteresis.h"
#include "legacy/core/dsp/LinearOnePole.h"
#include "legacy/core/dsp/SVFilter.h"
#include "legacy/core/dsp/SampleDelay.h"
#include "legacy/core/oversamplerLoader/OversamplingEngine.h"
#include "legacy/tessel/Climiter.h"
#include "legacy/tessel/LoudSection.h"
#include "legacy/tessel/MultipressorCrossover.h"
#include "legacy/tessel/params/Parameters.h"
#include "metering/LegacyDisplayRecord.h"
#include "metering/MultichannelLoudness.h"
#include "metering/RollingLoudness.h"
#include "runtime/core/SmoothedValue.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>

namespace Tessel2::legacy
{
class TelemetrySink;
}

namespace tessel2_legacy_tessel
{
/** The first edition's engine: one object that owns every building block of the first edition's
    chain, the two specs they listen to (the base spec it is given and `oversampledSpec`, which
    runs at the oversampled rate), the two monitor impulse responses and the two oversampling
    engines. Besides the per-block process it prepares (`specChanged`), resets and reports its
    latency (`updateLatency`).

    Members are built in declaration order, the construction steps below, and destroyed in
    reverse; every spec-listening member stays registered with exactly one of the two specs for
    its life and unregisters when it goes.

    `process` runs the chain of one block: the frame in Processors.cpp runs the stages in a fixed
    order. The host-rate stages in front of the oversampled section are member functions
    (HostRateStages.cpp); the oversampled section (`OversampledSection`), the Loud section
    (`loudSection`) and the output stages (`late_stages`) follow.

    Threads: construction, `specChanged` and `updateLatency` on the thread that builds the chain
    (they allocate and may throw); `reset` also on the audio thread, where it allocates nothing
    unless `monitorMode` asks for a monitor response it does not hold (Phone or N-10), which it
    then loads and prepares; `process` on the audio thread. The readouts are atomics any thread
    may read. */
class Processors : public tessel2_legacy_core::SpecListener
{
public:
    /** An impulse response embedded in the plug-in (not owned, outlives every engine). */
    struct ImpulseResponse
    {
        const void* data = nullptr;
        std::uint64_t size = 0;
    };

    /** Second-order peaking section of the High EQ below 88.2 kHz. */
    struct Biquad
    {
        double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
        double s1 = 0.0, s2 = 0.0;
        double lastRate = 0.0;
        double lastGain = std::numeric_limits<double>::quiet_NaN();
    };

    /** The saturation section's oversampled work buffers and the engine's block buffer. */
    struct ThreeBandScratch
    {
        std::array<core::dsp::DspBuffer, 3> bands;
        core::dsp::DspBuffer block;
    };

    struct BypassFade
    {
        float position = 0.0f;
        float step = 1.0f;
    };

    /** Antiderivative state of a Thick branch. */
    struct AntiderivativeState
    {
        std::array<double, 2> x1 {};
        std::array<double, 2> F1 {};
        double epsilon = static_cast<double> (1.0e-5f);
    };

    /** What one block's stages share: the views, the values fixed when the block starts and the
        block's display record. Lives on the stack of `process`; nothing of it survives the block. */
    struct BlockContext
    {
        /** The block, processed in place (one or two channels of `n` samples). */
        core::dsp::DspBuffer main;
        /** The caller's second channel half (same length), or null. */
        const core::dsp::DspBuffer* aux = nullptr;
        /** The block's input delayed by `latencySamples` (in `threeBandScratch.block`). */
        core::dsp::DspBuffer dry;
        /** Null when the caller gave none or while `pass` is on. */
        Tessel2::legacy::TelemetrySink* sink = nullptr;
        int n = 0;
        /** `latencySamples` in ms at the base rate. */
        float latencyMs = 0.0f;
        /** The main view has exactly two channels. */
        bool stereo = false;
        bool pass = false;
        /** The four ducked switches as the ducker applies them, read after its step: the plain
            values of `tapeOn` and `loudOn` (the stages take anything but 0 as on), the
            `monitorMode` index and `multiCompOn`. */
        float tapeOn = 0.0f;
        float loudOn = 0.0f;
        int monitorMode = 0;
        bool multiCompOn = false;
        bool truePeak = false;
        /** The display record the stages fill: identity sections, unit band gains at the start. */
        Tessel2::LegacyDisplayFields curve {};
    };

    /** Builds the engine on `spec` (construction steps 1 to 9): its members, a first preparation
        at twice the base rate, the smoothers re-tuned to 50 Hz, the monitor convolvers' output
        ramps started toward 1, `upsamplingEngine` (factorLog2 min(factorLog2, 3), resampler
        mode, `quality`), a second preparation at the engine's rate, and `meterOversampler`
        (4x, quality 0). `parameters` must outlive the engine. Throws what a member's
        construction or the preparation throws; what was built is destroyed again. */
    Processors (std::shared_ptr<tessel2_legacy_core::SpecWrapper> spec, params::Parameters* parameters, const void* nearFieldIrData,
                std::uint64_t nearFieldIrSize, const void* phoneIrData, std::uint64_t phoneIrSize, std::uint64_t factorLog2,
                std::int32_t quality);
    ~Processors() override;

    /** [building thread] The preparation: re-times `oversampledSpec`, rebuilds the true-peak
        stage, sizes every delay and work buffer, installs the fixed filter designs, resets,
        updates the latency and fills the ducker's watch list. Throws std::bad_alloc, the
        meters' error for a rate above 768 kHz and the convolution's for one it refuses. */
    void specChanged() override;

    /** [audio or building thread] Clears every signal state and seeds gains, the bypass position,
        the ducker, the monitor ramp and the monitor response from the current parameter values.
        Allocates (and may throw) only when it loads a monitor response. */
    void reset();

    /** [building thread] Recomputes `latencySamples`; when it changed, re-sizes the dry and the
        level-compensation delays to it. */
    void updateLatency();

    /** [audio thread] One block in place; `sink` and `aux` may be null. A block longer than the
        prepared maximum is a usage error: debug builds assert, release builds process it in
        pieces of at most the maximum. Only the first two channels of `block` are processed. An
        input sample that is not finite is taken as silence (and left 0 in `block`). */
    void process (const core::dsp::DspBuffer& block, Tessel2::legacy::TelemetrySink* sink, const core::dsp::DspBuffer* aux) noexcept;

    /** [audio thread] The block-wide values of a block (sink dropped while `pass` is on, the
        latency in ms, stereo, the true-peak switch, the identity display record). The ducked
        switches are read by `readAppliedSwitches`, after the ducker's step. Changes nothing. */
    [[nodiscard]] BlockContext beginBlock (const core::dsp::DspBuffer& block, Tessel2::legacy::TelemetrySink* sink,
                                           const core::dsp::DspBuffer* aux) const noexcept;
    /** [audio thread] The ducker's applied `monitorMode`, `tapeOn`, `loudOn` and `multiCompOn`
        into the block. */
    void readAppliedSwitches (BlockContext& b) const noexcept;

    //==============================================================================
    // The stages, [audio thread], in the order `process` calls them. None allocates, locks or
    // waits. HostRateStages.cpp:

    /** An applied `multiCompOn` that differs from `multibandActive` is stored and resets the
        multiband section: both crossovers cleared, compressors 1-3 at 0 dB with cleared work
        buffers (Smooth's compressor is left alone). */
    void switchMultiband (const BlockContext& b) noexcept;
    /** `inputGain` smoothed per sample by lane 0 of `gainSmoothers` into the gain curve (a
        channel of `threeBandScratch.bands[0]`), applied to the block; `writeStageGain` with the
        curve and `latencySamples`. */
    void processInputGain (BlockContext& b) noexcept;
    /** Low shelf, mid bell, Calm and Calm x2 on each channel, from `lowEq`/`lowOn`, `midEq`/
        `midOn`/`midEqSelect`, `calm`/`calm2`/`calmMix`. */
    void processToneEq (BlockContext& b) noexcept;
    /** Mid/side widening by `wide` with its trim and the two presence bells, for a stereo block
        with `wideOn`; then `publishStereoScope` with the block in every case. */
    void processWide (BlockContext& b) noexcept;
    /** `smooth`: compressor 0 at most `smoothAmount` dB, its gains and reduction reported, and
        the make-up gain. */
    void processSmooth (BlockContext& b) noexcept;
    /** With `multibandActive`: split at 150 Hz and 3 kHz, each band compressed by compressors
        1-3 keyed by the whole block, the band minima into the display record and the
        reductions reported, recombined. */
    void processMultiband (BlockContext& b) noexcept;
    /** The fixed voicing filters in front of the oversampled section: two bells, the 12 kHz
        shelf when the engine oversamples, the 17.5 kHz low-pass with `calm`. */
    void processPreSaturationFilters (BlockContext& b) noexcept;

    /** Current plain value of a parameter of the set, and whether a switch is on. */
    [[nodiscard]] static float plainValue (const juce::RangedAudioParameter& parameter) noexcept;
    [[nodiscard]] static bool isOn (const juce::RangedAudioParameter& parameter) noexcept { return plainValue (parameter) >= 0.5f; }

    [[nodiscard]] params::Parameters& getParameters() const noexcept { return *parameters; }
    [[nodiscard]] std::uint64_t getOversamplingExponent() const noexcept { return requestedFactorLog2; }
    [[nodiscard]] std::int32_t getOversamplingQuality() const noexcept { return requestedQuality; }
    [[nodiscard]] const tessel2_legacy_core::SpecWrapper& getBaseSpec() const noexcept { return getSpec(); }

    /** Blocks and samples processed since construction, the largest block and the last channel
        count (the chain build's checks). */
    [[nodiscard]] std::uint64_t getProcessedBlocks() const noexcept { return processedBlocks; }
    [[nodiscard]] std::uint64_t getProcessedSamples() const noexcept { return processedSamples; }
    [[nodiscard]] int getLargestBlock() const noexcept { return largestBlock; }
    [[nodiscard]] int getLastChannelCount() const noexcept { return lastChannels; }
    [[nodiscard]] int getPreparedBlockSize() const noexcept { return getSpec().maxBlockSize; }
    [[nodiscard]] int getPreparedChannels() const noexcept { return getSpec().numChannels; }

    // Members, in construction order.
    /** The multiband switch as last applied. */
    bool multibandActive = false;
    /** The engine's latency in base-rate samples. */
    std::int32_t latencySamples = 0;
    /** The spec of everything inside the oversampled section. */
    std::shared_ptr<tessel2_legacy_core::SpecWrapper> oversampledSpec;
    params::Parameters* parameters;
    Climiter<float, 2> oversampledLimiter;
    Climiter<float, 2> baseLimiter;
    /** When set, the process resets both output loudness meters and clears it. */
    std::atomic<bool> loudnessResetPending { false };
    /** [0] Smooth, [1..3] the multiband section's bands. */
    std::array<tessel2_legacy_core::dsp::Compressor<float>, 4> bandCompressors;
    std::array<tessel2_legacy_core::dsp::SVFilter, 4> preEqFilters;
    std::unique_ptr<tessel2_legacy_core::oversamplerLoader::OversamplingEngine> upsamplingEngine;
    std::unique_ptr<tessel2_legacy_core::oversamplerLoader::OversamplingEngine> meterOversampler;
    std::array<tessel2_legacy_core::dsp::SVFilter, 2> cleanFilters;
    std::array<tessel2_legacy_core::dsp::SVFilter, 2> wideBells2001;
    std::array<tessel2_legacy_core::dsp::SVFilter, 2> highEqFilters;
    std::array<Biquad, 2> highEqBiquads;
    std::array<tessel2_legacy_core::dsp::SVFilter, 4> preEqFiltersB;
    std::array<tessel2_legacy_core::dsp::SVFilter, 2> lowShelfFilters;
    std::array<tessel2_legacy_core::dsp::SVFilter, 4> bandLimitFilters;
    std::array<tessel2_legacy_core::dsp::SVFilter, 2> wideBells150;
    std::array<tessel2_legacy_core::dsp::SVFilter, 10> calmFilters;
    std::array<tessel2_legacy_core::dsp::SVFilter, 2> midEqFilters;
    ThreeBandScratch threeBandScratch;
    core::dsp::lufs::RollingLoudness unityOutputLoudness;
    core::dsp::lufs::RollingLoudness unityInputLoudness;
    float unityOffsetLu = 0.0f;
    BypassFade bypassFade;
    bool unityActive = false;
    tessel2_legacy_core::dsp::SampleDelay latencyDelay;
    AntiderivativeState thickState;
    tessel2_legacy_core::dsp::ClipAD2 clipper;
    AntiderivativeState evenState;
    std::array<core::dsp::AllpassFractionalDelay, 2> halfSampleDelays;
    std::unique_ptr<Tessel2::TruePeakLimiterStage> truePeakStage;
    /** Input gain, output gain and level compensation. */
    tessel2_legacy_core::dsp::LinearOnePole<3> gainSmoothers;
    tessel2_legacy_core::dsp::LinearOnePole<1> driveSmoother;
    core::dsp::lufs::MultichannelLoudness outputLoudnessStereo;
    core::dsp::lufs::MultichannelLoudness outputLoudnessMono;
    /** The editor-visible flag of this block, which the processor's block path sets, and of the
        previous block. */
    std::atomic<bool> meteringOn { false };
    bool meteringWasOn = false;
    std::atomic<float> outputIntegratedLufs { -120.0f };
    std::atomic<float> outputShortTermLufs { -120.0f };
    std::array<std::atomic<float>, 2> outputPeakHold { 0.0f, 0.0f };
    /** The oversampled limiter's last gains, channels 0 and 1. */
    std::array<std::atomic<float>, 2> loudLimiterGain { 0.0f, 0.0f };
    tessel2_legacy_core::dsp::SampleDelay dryDelay;
    tessel2_legacy_core::dsp::SampleDelay preSaturationHistory;
    tessel2_legacy_core::dsp::SampleDelay downsampleAlignDelay;
    tessel2_legacy_core::dsp::SampleDelay oversampledLimiterDelay;
    tessel2_legacy_core::dsp::SampleDelay baseLimiterDelay;
    std::array<tessel2_legacy_core::dsp::DCFilter, 2> dcFilters;
    std::unique_ptr<core::dsp::convolution_loading::LoaderThread> convolutionLoader;
    tessel2_legacy_core::dsp::GainMatchingConvolver monitorConvolverStereo;
    tessel2_legacy_core::dsp::GainMatchingConvolver monitorConvolverMono;
    MultipressorCrossover<2> bandSplitStereo;
    MultipressorCrossover<1> bandSplitMono;
    tessel2_legacy_core::dsp::Hysteresis<double, 2> tapeStereo;
    tessel2_legacy_core::dsp::Hysteresis<double, 1> tapeMono;
    std::array<tessel2_legacy_core::dsp::SVFilter, 16> tapeEqFilters;
    /** The monitor (dim) gain. */
    soda::SmoothedValue<float> monitorRamp { 1.0f };
    /** The monitor mode whose impulse response both convolvers hold (0: none). */
    std::int32_t loadedMonitorMode = 0;
    tessel2_legacy_core::dsp::Ducker ducker;
    ImpulseResponse nearFieldIr;
    ImpulseResponse phoneIr;
    /** The base spec's "block" pool, looked up at preparation; null on a spec without pools. */
    tessel2_legacy_core::dsp::BufferPool* blockPool = nullptr;
    /** The Loud section's stages (drive and limiters, clip, alignment and downsampling, true
        peak) on the members above. */
    LoudSection loudSection { *this };

private:
    void processPiece (const core::dsp::DspBuffer& block, Tessel2::legacy::TelemetrySink* sink, const core::dsp::DspBuffer* aux) noexcept;
    void installFilterDesigns() noexcept;
    void loadMonitorResponse (int mode);

    std::uint64_t requestedFactorLog2;
    std::int32_t requestedQuality;
    std::uint64_t processedBlocks = 0;
    std::uint64_t processedSamples = 0;
    int largestBlock = 0;
    int lastChannels = 0;
};
} // namespace tessel2_legacy_tessel
