#pragma once

#include "chain/ChainTelemetry.h"
#include "dsp/dynamics/compressor/Compressor.h"
#include "dsp/dynamics/ott/OTT.h"
#include "dsp/filters/DspBuffer.h"
#include "dsp/filters/SpecWrapper.h"
#include "dsp/filters/crossover/DynamicMinimumPhaseThreeWayCrossover.h"
#include "dsp/filters/crossover/ModernSVFilterThreeWayCrossover.h"

#include <array>
#include <cstdint>
#include <memory>

namespace Tessel2
{
/** The chain's Silk stage: the two-sided band compressors on the mid and high bands with a small
    depth that grows with the "silk" choice (off, 1x, 2x, 3x). The block is split only to feed
    the band compressors; their per-sample band gains are applied to the whole block by the
    crossover's band-gain filter, so the bands are never summed.

    Threads: construction on the chain's building thread (it allocates). `processSilk` and
    `reset` on the audio thread: no allocation, no lock. */
class SilkStage
{
public:
    using Compressor = semacro::OTT<float, 2, core::dsp::ModernSVFilterThreeWayCrossover>;
    using Crossover = core::dsp::DynamicMinimumPhaseThreeWayCrossover<float, 2>;

    static constexpr float lowMidHz = 225.0f;
    static constexpr float midHighHz = 2500.0f;
    static constexpr double bandRatio = 1.01;

    /** Building thread: the compressors with the Silk band settings (curves, times, no
        look-ahead, the low band skipped) and the crossover at 225 / 2500 Hz. */
    explicit SilkStage (std::shared_ptr<core::SpecWrapper> baseSpec);

    SilkStage (const SilkStage&) = delete;
    SilkStage& operator= (const SilkStage&) = delete;

    /** Audio thread: the stage in place on `block` (at most two channels are processed) with the
        "silk" choice index. Off passes the block untouched; the first block after a switch
        resets the compressors and the crossover once. A block of the chain's fixed length (8, 16
        or 64 samples) takes the crossover's interpolating band-gain path where it can. With
        `displayTelemetryEnabled` the bands' last gains go to the Silk band values. */
    void processSilk (const core::dsp::DspBuffer& block, float silkChoice, ChainTelemetry& telemetry,
                      bool displayTelemetryEnabled) noexcept;

    /** Audio thread, chain reset: compressors and crossover cleared; the stage is inactive. */
    void reset() noexcept;

    /** The depth for a choice index k (0 .. 3): 0.3 log10 (1 + 0.375 x 9 x 2.5 x 0.01 k). */
    [[nodiscard]] static float depthFor (int choice) noexcept;
    /** The band make-up for a depth: 1 + 4.01187229 x depth. */
    [[nodiscard]] static float makeupFor (float depth) noexcept;

    /** How often the stage reset its compressors and crossover on a switch. */
    [[nodiscard]] std::uint64_t getSwitchResetCount() const noexcept { return switchResets; }

    Compressor silk;
    Crossover silkCrossover;
    bool silkActive = false;

private:
    void switchReset() noexcept;

    std::uint64_t switchResets = 0;
};

/** The per-block inputs of the Multi stage. */
struct MultiSettings
{
    float midFrequencyHz = 3200.0f;           ///< the tone controls' Mid frequency, before any limit
    std::array<bool, 3> bandOn { true, true, true }; ///< "low_on", "mid_on", "high_on"
    std::array<float, 3> thresholdsDb { 10.0f, 10.0f, 10.0f }; ///< "multi_l", "multi_m", "multi_h"
};

/** The chain's Multi stage: a three-band downward compressor (knee 18 dB, ratio 2.5, floor
    -60 dB) on the chain's second to fourth compressors, whose crossover follows the Mid
    frequency (the edges at f / 2.75 and 2.75 f for f within [800, 10000] Hz). As in Silk the
    bands only feed the compressors; the gains are applied by the crossover's band-gain filter.

    Threads: construction on the chain's building thread; `processMulti` and `reset` on the audio
    thread, no allocation, no lock (a crossover redesign allocates nothing). */
class MultiStage
{
public:
    using Crossover = core::dsp::DynamicMinimumPhaseThreeWayCrossover<float, 2>;
    using BandCompressors = std::array<core::dsp::Compressor<float>*, 3>;

    static constexpr std::array<double, 3> attackMs { 30.0, 15.0, 5.0 };
    static constexpr std::array<double, 3> releaseMs { 300.0, 120.0, 80.0 };
    static constexpr std::array<float, 3> lowestThresholdDb { -24.0f, -24.0f, -45.2f };
    static constexpr float highestThresholdDb = 10.0f;
    static constexpr double kneeDb = 18.0;
    static constexpr double ratio = 2.5;
    static constexpr double floorDb = -60.0;

    /** Building thread: the crossover at 1163.6364 / 8800 Hz (the edges of a 3200 Hz Mid). */
    explicit MultiStage (std::shared_ptr<core::SpecWrapper> baseSpec);

    MultiStage (const MultiStage&) = delete;
    MultiStage& operator= (const MultiStage&) = delete;

    /** Audio thread: the stage in place on `block` (at most two channels) with the band
        compressors (the chain's compressors 1 to 3, low to high). A band switched off resets its
        compressor and keeps unity gain. With `telemetryEnabled` the band reductions go to the
        Multi readouts and the bands' last gains to the Multi band values; otherwise the readouts
        are 0. An empty block does nothing. */
    void processMulti (const core::dsp::DspBuffer& block, const MultiSettings& settings, const BandCompressors& compressors,
                       ChainTelemetry& telemetry, bool telemetryEnabled) noexcept;

    /** Audio thread, chain reset: the crossover's states cleared (its edges are kept). */
    void reset() noexcept;

    /** The crossover edges for a Mid frequency at a sample rate: f within [800, 10000] Hz,
        R = 0.499 max (fs, 24000); low/mid f / 2.75 within [1, R / 1.001], mid/high
        min (R, 2.75 f) and at least 1.001 x low/mid. Any thread; pure. */
    [[nodiscard]] static std::array<float, 2> edgesFor (float midFrequencyHz, double sampleRate) noexcept;

    /** How often the stage redesigned its crossover. */
    [[nodiscard]] std::uint64_t getCrossoverDesignCount() const noexcept { return crossoverDesigns; }

    std::shared_ptr<core::SpecWrapper> spec;
    Crossover multiCrossover;

private:
    void followMidFrequency (float midFrequencyHz) noexcept;

    std::uint64_t crossoverDesigns = 0;
};

/** Applies three band gain views to `block` in place through `crossover`, on its interpolating
    path for the fixed block lengths 8, 16 and 64, else per sample. Audio thread. */
void applyThreeBandGains (core::dsp::DynamicMinimumPhaseThreeWayCrossover<float, 2>& crossover, const core::dsp::DspBuffer& block,
                          const core::dsp::ThreeBandViews& gains) noexcept;
} // namespace Tessel2
