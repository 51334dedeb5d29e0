#pragma once

#include "dsp/filters/DspBuffer.h"
#include "dsp/filters/SpecListener.h"
#include "dsp/filters/crossover/ThreeBandViews.h"

#include <array>
#include <cstddef>
#include <memory>

namespace core::dsp
{
/** A three-way split from two first-order allpass sections whose bands add back to the input
    exactly: low = (x + A_low x) / 2 (first-order lowpass at the low frequency),
    rest = (x - A_low x) / 2, mid = (rest + A_high rest) / 2, high = (rest - A_high rest) / 2.
    It can also blend its input toward the mid band in place (a band focus).

    A two-channel view runs both channels in two-lane double vectors with the stereo states; a
    one-channel view uses the channel-0 records (the two state sets are separate). Arithmetic is
    double precision; the bands are stored as float in N x maxBlockSize buffers. Registered as
    "ModernSimpleAllpassThreeWayCrossover". split and reset run on the audio thread without
    allocating (the design runs only when a frequency changes beyond 1e-12 relative);
    specChanged on prepare paths. */
template <std::size_t N>
class ModernSimpleAllpassThreeWayCrossover : public core::SpecListener
{
    static_assert (N == 2, "the allpass crossover is stereo");

public:
    explicit ModernSimpleAllpassThreeWayCrossover (std::shared_ptr<core::SpecWrapper> spec);

    /** Resizes the bands, clears every state and designs the stored frequencies again for the
        new rate (when a design was stored). */
    void specChanged() override;

    /** Limits the frequencies to [20 Hz, 1.96 fs] (a non-finite one becomes 1000 Hz, high is
        raised to low) and designs both allpass coefficients unless they equal the stored ones. */
    void setCrossoverFrequencies (double lowHz, double highHz) noexcept;

    /** Tunes, writes the three bands of the view into the band buffers and, when mix > 0,
        replaces the view in place by (1 - mix) view + mix mid. The view holds at most N channels
        and maxBlockSize samples (more is cut, with an assertion in debug builds). Returns views
        of the bands over the processed length. */
    ThreeBandViews split (const DspBuffer& view, double lowHz, double highHz, double mix) noexcept;

    /** Zeroes the band buffers and every state; coefficients and frequencies stay. */
    void reset() noexcept;

    /** The design frequency of a split frequency m at rate l: m itself (within 20 Hz and
        0.49 l) up to 0.3 l, moving from there to 0.4 l fully onto the frequency whose bilinear
        warping matches a design at four times the rate. */
    [[nodiscard]] static double designFrequency (double m, double l) noexcept;

    /** The first-order allpass coefficient (k - 1) / (k + 1), k = tan (pi f / l), of the design
        frequency of m. */
    [[nodiscard]] static double allpassCoefficient (double m, double l) noexcept;

    [[nodiscard]] double getLowHz() const noexcept { return lowHz; }
    [[nodiscard]] double getHighHz() const noexcept { return highHz; }
    [[nodiscard]] double getLowCoefficient() const noexcept { return stereoLow.a; }
    [[nodiscard]] double getHighCoefficient() const noexcept { return stereoHigh.a; }

    DspBuffer lowBand, midBand, highBand;

private:
    struct StereoAllpass
    {
        double a = 0.0;
        std::array<double, 2> previousInput {}, previousOutput {};
    };

    struct ChannelAllpass
    {
        double a = 0.0, previousInput = 0.0, previousOutput = 0.0;
    };

    [[nodiscard]] double designRate() const noexcept;
    void clearStates() noexcept;

    int numChannels = static_cast<int> (N);
    StereoAllpass stereoLow, stereoHigh;
    std::array<ChannelAllpass, N> channelLow {}, channelHigh {};
    double lowHz = 0.0, highHz = 0.0;
    bool designed = false;
};

extern template class ModernSimpleAllpassThreeWayCrossover<2>;
} // namespace core::dsp
