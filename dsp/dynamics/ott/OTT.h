#pragma once

#include "dsp/dynamics/Proc.h"
#include "dsp/dynamics/ott/GainExposingLookaheadCompressor.h"
#include "dsp/filters/DspBuffer.h"
#include "dsp/filters/crossover/ModernSVFilterThreeWayCrossover.h"
#include "dsp/filters/crossover/ModernSVFilterWetDryThreeWayCrossover.h"

#include <array>
#include <cstddef>
#include <memory>

namespace semacro
{
/** A three-band compressor that squashes each band from both sides: in every band an upward
    compressor raises quiet material, a downward compressor then lowers loud material, and a band
    gain is applied. It either processes a stereo signal itself (split, compress, recombine) or
    computes only the gain of one band for a band signal its owner split with another crossover.

    One depth control sets all six ratios: upward 1 + 3 k_up depth^2, downward
    1 + 99 k_down depth^5, so depth 0 leaves every band unchanged.

    Band compressor 2b is the upward and 2b + 1 the downward compressor of band b (0 low, 1 mid,
    2 high). The band-gain computation drives the compressors with a signal of ones, so their
    look-ahead must be 0 there for the gain to line up with the band (the owner sets it).

    Registered with an empty name. Setters, `reset`, `process` and `computeBandGain` run on the
    audio thread and allocate nothing (the band views point into the splitter's buffers);
    `specChanged` runs on prepare paths. */
template <typename SampleType, int NumChannels, template <std::size_t> class Crossover>
class OTT : public core::Proc<SampleType, NumChannels>
{
    static_assert (NumChannels == 2, "the three-band compressor is stereo");

public:
    using DspBuffer = core::dsp::DspBuffer;
    using BandCompressor = detail::GainExposingLookaheadCompressor<SampleType, 2>;

    static constexpr int numBands = 3;
    static constexpr double initialLowMidHz = 88.3;
    static constexpr double initialMidHighHz = 2500.0;

    explicit OTT (std::shared_ptr<core::SpecWrapper> spec);
    ~OTT() override;

    /** Sizes both work buffers for the spec's largest block. */
    void specChanged() override;

    /** Unless skip is set: splits `first`, compresses the bands and writes their sum into
        `second` (which may be `first`). */
    void process (const DspBuffer& first, const DspBuffer& second, const void* unused, bool skip) noexcept override;

    /** Attack times (ms) of each band's upward and downward compressor. */
    struct TimePair
    {
        float upwardMs, downwardMs;
    };
    void setBandTimeConstants (TimePair low, TimePair mid, TimePair high) noexcept;

    /** Sets the ratios of all six compressors from the depth law. */
    void setDepth (float depth) noexcept;

    /** Fills `gain` with the linear gain of band b (up index 2b) for `band`: upward gain times
        downward gain (the downward compressor hears the band after upward compression) times
        `bandGain`; 1.0 when muted or bypassed. Lengths and channels come from the views, within
        the work buffers. */
    void computeBandGain (const DspBuffer& band, const DspBuffer& gain, int upIndex, bool muted, float bandGain) noexcept;

    /** Clears both splitters, the wet/dry crossover, the six compressors and the work buffers. */
    void reset() noexcept;

    void setBypassed (bool shouldBypass) noexcept { bypassed = shouldBypass; }
    void setBandGains (float low, float mid, float high) noexcept { bandGains = { low, mid, high }; }
    void setBandMuted (int band, bool muted) noexcept;
    /** The factors k_up and k_down of the depth law (applied at the next depth change). */
    void setRatioScales (float upward, float downward) noexcept;

    /** Retunes both splitters (they stay tuned alike). */
    void setSplitFrequencies (double lowMidHz, double midHighHz) noexcept;

    [[nodiscard]] bool isBypassed() const noexcept { return bypassed; }
    [[nodiscard]] float getDepth() const noexcept { return depth; }
    [[nodiscard]] float getBandGain (int band) const noexcept { return bandGains[static_cast<std::size_t> (band)]; }
    [[nodiscard]] bool isBandMuted (int band) const noexcept { return bandMuted[static_cast<std::size_t> (band)]; }
    [[nodiscard]] BandCompressor& getBandCompressor (int index) noexcept { return *compressors[static_cast<std::size_t> (index)]; }
    [[nodiscard]] const BandCompressor& getBandCompressor (int index) const noexcept { return *compressors[static_cast<std::size_t> (index)]; }
    [[nodiscard]] Crossover<2>& getSplitter() noexcept { return splitter; }
    [[nodiscard]] Crossover<2>& getSecondSplitter() noexcept { return secondSplitter; }
    [[nodiscard]] core::dsp::ModernSVFilterWetDryThreeWayCrossover& getWetDryCrossover() noexcept { return wetDry; }

private:
    bool bypassed = false;
    std::array<float, numBands> bandGains {};
    float depth = 0.0f;
    float upwardRatioScale = 1.0f;
    float downwardRatioScale = 1.0f;
    std::array<bool, numBands> bandMuted {};
    Crossover<2> splitter;
    Crossover<2> secondSplitter;
    core::dsp::ModernSVFilterWetDryThreeWayCrossover wetDry;
    std::array<std::unique_ptr<BandCompressor>, 2 * numBands> compressors;
    DspBuffer firstWork;
    DspBuffer secondWork;
};

extern template class OTT<float, 2, core::dsp::ModernSVFilterThreeWayCrossover>;
} // namespace semacro
