// The first edition's stages at the host rate, in front of the oversampled section: the input
// gain, the tone EQ, Wide, Smooth, the multiband compressor and the pre-saturation filters
// (steps 6 to 12 of the block).
//
// Filters run per sample in double precision and write back single precision; the constants are
// the first edition's, in the precision it used, because old projects must sound as they did.

#include "legacy/TelemetrySink.h"
#include "legacy/tessel/Processors.h"

#include <algorithm>
#include <cmath>

namespace tessel2_legacy_tessel
{
namespace
{
using tessel2_legacy_core::dsp::SVFilter;

/** One tick of a bell section that keeps the tick's outputs. */
inline double bell (SVFilter& f, double x, SVFilter::Outputs& last) noexcept
{
    // The outputs go to the caller's local variable; the block loops hand the last ones to
    // storeLast once, after the final sample.
    last = f.tick (x);
    return last.hp + f.k * f.A * f.A * last.bp + last.lp;
}

// One tick with A squared on the low-pass output: A = 1.41 roughly doubles the lows and leaves the
// highs, which come from hp, at unity.
inline double lowShelf (SVFilter& f, double x, SVFilter::Outputs& last) noexcept
{
    last = f.tick (x);
    return last.hp + f.k * f.A * last.bp + f.A * f.A * last.lp;
}

// The mirror of lowShelf: A squared sits on the high-pass output, so the lows keep unity gain.
// With A = 1 bell and both shelves weight the outputs alike.
inline double highShelf (SVFilter& f, double x, SVFilter::Outputs& last) noexcept
{
    last = f.tick (x);
    return f.A * f.A * last.hp + f.k * f.A * last.bp + last.lp;
}

inline double lowPass (SVFilter& f, double x, SVFilter::Outputs& last) noexcept
{
    last = f.tick (x);
    return last.lp;
}

/** The smallest value of every channel of `gains`, and of each channel (1 where it has none). */
struct Minima
{
    float overall = 1.0f;
    std::array<float, 2> perChannel { 1.0f, 1.0f };
};

// Looks at two channels at most; a channel without samples counts as 1, which is no reduction.
Minima minimaOf (const core::dsp::DspBuffer& gains) noexcept
{
    Minima m;
    const int channels = std::min (gains.getNumChannels(), 2);
    for (int ch = 0; ch < channels; ++ch)
    {
        const float* g = gains.getReadPointer (ch);
        float smallest = 1.0f;
        if (gains.getNumSamples() > 0)
            smallest = *std::min_element (g, g + gains.getNumSamples());
        m.perChannel[static_cast<std::size_t> (ch)] = smallest;
        // The first channel replaces the initial 1 instead of being compared with it, so a block
        // whose gains all lie above 1 reports that value; reductionDb then limits it to 1.
        m.overall = ch == 0 ? smallest : std::min (m.overall, smallest);
    }
    return m;
}

/** A gain's reduction as a positive number of dB, for the meters: the gain limited to
    [1e-5, 1], at most 100 dB. */
float reductionDb (float gain) noexcept
{
    // A gain of 0.5 gives about 6.02 dB and a gain of 0 gives 100 dB. The lower limit keeps the
    // logarithm away from zero.
    const float r = std::clamp (gain, 1.0e-5f, 1.0f);
    return -std::max (20.0f * std::log10 (r), -100.0f);
}

/** The settings every use of a band compressor writes before it runs. */
void writeCompressorSettings (tessel2_legacy_core::dsp::Compressor<float>& c, double thresholdDb, double attackMs, double releaseMs,
                              double floorDb) noexcept
{
    // Written before every run because the callers pass different constants and a floor that
    // follows a parameter.
    c.threshold = thresholdDb;
    c.setAttackMs (attackMs);
    c.setReleaseMs (releaseMs);
    // The knee is set only when it differs from 18 dB, so in steady use this costs a comparison.
    if (c.kneeDb != 18.0)
        c.setKnee (18.0);
    c.setRatio (4.0);
    c.floorDb = floorDb;
}
} // namespace

// Clears the band path on both edges, on to off and off to on, so that no filter state or envelope
// from an earlier spell is heard. It has to run before processMultiband, which tests
// multibandActive and not the block's own flag.
void Processors::switchMultiband (const BlockContext& b) noexcept
{
    if (b.multiCompOn == multibandActive)
        return;
    multibandActive = b.multiCompOn;
    bandSplitStereo.reset();
    bandSplitMono.reset();
    // Starts at 1 because compressor 0 belongs to processSmooth, whose envelope must survive this
    // switch.
    for (std::size_t k = 1; k < bandCompressors.size(); ++k)
    {
        bandCompressors[k].envelope.fill (0.0f);
        bandCompressors[k].work.clear();
    }
}

// Builds one gain curve for the block and applies it to every channel. The smoother is ticked once
// per sample; ticking it per channel would advance a stereo ramp twice as fast and give the two
// sides different gains.
void Processors::processInputGain (BlockContext& b) noexcept
{
    const int n = b.n;
    const double target = static_cast<double> (std::pow (10.0f, plainValue (*parameters->inputGain) / 20.0f));

    // The curve borrows the first channel of a scratch band, so it has to be used and handed to
    // the sink before anything else writes there.
    const auto curve = threeBandScratch.bands[0].getChannelRange (0, 1).getSubRange (0, n);
    float* gain = curve.getWritePointer (0);
    for (int i = 0; i < n; ++i)
        gain[i] = static_cast<float> (gainSmoothers.tick (0, target));

    for (int ch = 0; ch < b.main.getNumChannels(); ++ch)
    {
        float* x = b.main.getWritePointer (ch);
        for (int i = 0; i < n; ++i)
            x[i] *= gain[i];
    }

    if (b.sink != nullptr)
        b.sink->writeStageGain (curve, latencySamples);
}

// Low shelf, mid bell and up to five Calm bells in series per channel. A low or mid section that
// is switched off still runs, at 0 dB, so its state keeps following the signal and switching it on
// does not start from stale history.
void Processors::processToneEq (BlockContext& b) noexcept
{
    const auto& p = *parameters;
    const double lowDb = isOn (*p.lowOn) ? plainValue (*p.lowEq) : 0.0;
    const double midDb = isOn (*p.midOn) ? plainValue (*p.midEq) : 0.0;
    // The selector is rounded to the nearest integer: 2 gives 10 kHz, 1 gives 3.2 kHz and every
    // other value 800 Hz.
    const long choice = std::lround (plainValue (*p.midEqSelect));
    const double midHz = choice == 2 ? 10000.0 : choice == 1 ? 3200.0 : 800.0;
    const bool calm = isOn (*p.calm);
    // Calm x2 is an addition to Calm and has no effect while Calm itself is off.
    const bool calm2 = calm && isOn (*p.calm2);

    // The Calm gains, each formed in single precision: -c, -0.7c, 0.7 x -0.7c, then for Calm x2
    // -0.83333c and 0.7 x -0.83333c.
    const float c = plainValue (*p.calmMix);
    const float calmSecond = -0.7f * c;
    const float calmX2First = -0.83333f * c;
    // With c = 3 the five gains are about -3, -2.1, -1.47, -2.5 and -1.75 dB.
    const std::array<float, 5> calmDb { -c, calmSecond, 0.7f * calmSecond, calmX2First, 0.7f * calmX2First };

    const int n = b.n;
    for (int ch = 0; ch < b.main.getNumChannels(); ++ch)
    {
        const auto channel = static_cast<std::size_t> (ch);
        auto& low = lowShelfFilters[channel];
        auto& mid = midEqFilters[channel];
        low.setGainDb (lowDb);
        mid.setGainDb (midDb);
        mid.setCutoff (midHz);
        // The Calm filters are stored in pairs, index 2 * pair + side, with the side equal to the
        // channel. Both sides are written on each channel's turn; the second turn writes the same
        // values.
        if (calm)
            for (std::size_t pair = 0; pair < 3; ++pair)
                for (std::size_t side = 0; side < 2; ++side)
                    calmFilters[2 * pair + side].setGainDb (calmDb[pair]);
        if (calm2)
            for (std::size_t pair = 3; pair < 5; ++pair)
                for (std::size_t side = 0; side < 2; ++side)
                    calmFilters[2 * pair + side].setGainDb (calmDb[pair]);

        // Sections beyond this count are neither ticked nor stored, so they hold their state until
        // they are used again.
        const std::size_t calmSections = calm2 ? 5 : calm ? 3 : 0;
        SVFilter::Outputs lastLow {}, lastMid {};
        std::array<SVFilter::Outputs, 5> lastCalm {};
        float* x = b.main.getWritePointer (ch);
        for (int i = 0; i < n; ++i)
        {
            double y = lowShelf (low, static_cast<double> (x[i]), lastLow);
            y = bell (mid, y, lastMid);
            for (std::size_t s = 0; s < calmSections; ++s)
                y = bell (calmFilters[2 * s + channel], y, lastCalm[s]);
            x[i] = static_cast<float> (y);
        }
        // For an empty block the local outputs are still zero; storing them would wipe the ones
        // kept from the last real block.
        if (n > 0)
        {
            low.storeLast (lastLow);
            mid.storeLast (lastMid);
            for (std::size_t s = 0; s < calmSections; ++s)
                calmFilters[2 * s + channel].storeLast (lastCalm[s]);
        }
    }
}

// Mid/side widening followed by two presence bells, for stereo blocks only. Without a pool, or
// with a scratch that is too small, the audio passes unchanged and the bells do not run either.
void Processors::processWide (BlockContext& b) noexcept
{
    const auto& p = *parameters;
    if (b.stereo && isOn (*p.wideOn) && blockPool != nullptr)
    {
        auto scratch = blockPool->acquire();
        if (scratch.isValid() && scratch.buffer().getNumSamples() >= b.n && scratch.buffer().getNumChannels() >= 2)
        {
            const int n = b.n;
            const float wide = plainValue (*p.wide);
            // With wide = 0, w is 1.05 and trim about 0.7054, so a mono signal comes out at 2 x
            // 0.7079 x 0.7054 = 0.999 and the side at about 1.049. With wide = 1, w is 1.7, mono
            // falls to about 0.953 and the side rises to about 1.62.
            const float w = 1.05f + 0.6500001f * wide;
            constexpr float scale = 0.70794576f;
            const float trim = scale - 0.05f * (w - 1.0f);

            float* mid = scratch.buffer().getWritePointer (0);
            float* side = scratch.buffer().getWritePointer (1);
            float* left = b.main.getWritePointer (0);
            float* right = b.main.getWritePointer (1);
            // Both differences and sums must be in the scratch before left and right are
            // overwritten further down.
            for (int i = 0; i < n; ++i)
                side[i] = left[i] - right[i];
            for (int i = 0; i < n; ++i)
                mid[i] = left[i] + right[i];
            for (int i = 0; i < n; ++i)
                mid[i] *= scale;
            // The side takes scale and w in two single-precision multiplications. Folding them
            // into one factor would round differently and change the output in its last bits.
            for (int i = 0; i < n; ++i)
                side[i] *= scale;
            for (int i = 0; i < n; ++i)
                side[i] *= w;
            for (int i = 0; i < n; ++i)
                left[i] = mid[i] + side[i];
            for (int i = 0; i < n; ++i)
                right[i] = mid[i] - side[i];
            for (float* x : { left, right })
                for (int i = 0; i < n; ++i)
                    x[i] *= trim;

            const auto presenceDb = static_cast<double> (0.236f * wide);
            for (std::size_t ch = 0; ch < 2; ++ch)
            {
                wideBells2001[ch].setGainDb (presenceDb);
                wideBells150[ch].setGainDb (presenceDb);
            }
            for (std::size_t ch = 0; ch < 2; ++ch)
            {
                auto& upper = wideBells2001[ch];
                auto& lower = wideBells150[ch];
                SVFilter::Outputs lastUpper {}, lastLower {};
                float* x = ch == 0 ? left : right;
                // The 2001 bell runs first and feeds the 150 bell; the pair stays in double
                // precision and is rounded once.
                for (int i = 0; i < n; ++i)
                    x[i] = static_cast<float> (bell (lower, bell (upper, static_cast<double> (x[i]), lastUpper), lastLower));
                if (n > 0)
                {
                    upper.storeLast (lastUpper);
                    lower.storeLast (lastLower);
                }
            }
        }
        // Pairs with the acquire above on every path, including the one where the scratch was
        // unsuitable.
        blockPool->release (scratch);
    }

    // Outside the switch, so the scope keeps receiving the signal when widening is off or the
    // block is mono.
    if (b.sink != nullptr)
        b.sink->publishStereoScope (b.main);
}

// One compressor over the full band, using slot 0, then a small make-up gain. When switched off it
// returns before the sink calls, so meter 0 gets no new value from here.
void Processors::processSmooth (BlockContext& b) noexcept
{
    const auto& p = *parameters;
    if (! isOn (*p.smooth))
        return;
    const float amount = std::min (std::max (plainValue (*p.smoothAmount), 0.0f), 1.0f);
    auto& compressor = bandCompressors[0];
    writeCompressorSettings (compressor, -5.0, 25.0, 350.0, -static_cast<double> (amount));
    compressor.process (b.main, b.main);

    if (b.sink != nullptr)
    {
        // After process the compressor's work buffer holds the gain of each sample; the view is
        // cut to the channels both buffers have and to this block's length.
        const int channels = std::min ({ b.main.getNumChannels(), compressor.work.getNumChannels(), 2 });
        const auto gains = compressor.work.getChannelRange (0, channels).getSubRange (0, b.n);
        b.sink->recordDecimatedGain (gains, 1, b.latencyMs);
        b.sink->setMeterValue (0, reductionDb (minimaOf (gains).overall), b.latencyMs);
    }

    // The make-up grows to 0.1 dB at amount 0.5 and stays there: 0.25 gives 0.05 dB, 0.5 and above
    // give a factor of about 1.0116. The meters above do not include it.
    const float makeUp = std::pow (10.0f, std::min (2.0f * amount, 1.0f) * 0.1f / 20.0f);
    for (int ch = 0; ch < b.main.getNumChannels(); ++ch)
    {
        float* x = b.main.getWritePointer (ch);
        for (int i = 0; i < b.n; ++i)
            x[i] *= makeUp;
    }
}

// Splits the block, compresses each band and recombines into the same block. All three compressors
// take b.main as their level input, so recombining has to wait until the last band has run.
void Processors::processMultiband (BlockContext& b) noexcept
{
    if (! multibandActive)
        return;
    const auto& p = *parameters;
    const auto bands = b.stereo ? bandSplitStereo.process (b.main) : bandSplitMono.process (b.main);
    const std::array<const core::dsp::DspBuffer*, 3> views { &bands.low, &bands.mid, &bands.high };
    const std::array<float, 3> amounts { plainValue (*p.multiCompL), plainValue (*p.multiCompM), plainValue (*p.MultiCompH) };

    for (std::size_t k = 1; k <= 3; ++k)
    {
        // Band k: attack 50 / (3k - 2) ms, release 350 / (3k - 2) ms.
        const double divisor = 3.0 * static_cast<double> (k) - 2.0;
        auto& compressor = bandCompressors[k];
        // The divisors 1, 4 and 7 give attacks of 50, 12.5 and about 7.1 ms and releases of 350,
        // 87.5 and 50 ms, faster toward the high band.
        writeCompressorSettings (compressor, -14.0, 50.0 / divisor, 350.0 / divisor, -static_cast<double> (amounts[k - 1]));
        // Every band follows the level of the whole block.
        compressor.process (*views[k - 1], b.main);

        if (b.sink != nullptr)
        {
            const int channels = std::min ({ views[k - 1]->getNumChannels(), b.main.getNumChannels(), 2 });
            const auto m = minimaOf (compressor.work.getChannelRange (0, channels).getSubRange (0, b.n));
            // Two slots per band, left then right: the right channel of the mid band (k = 2) lands
            // in slot 3. A mono block writes just the first slot of each pair.
            const std::size_t first = 2 * (k - 1);
            for (int ch = 0; ch < channels; ++ch)
                b.curve.bandGains[first + static_cast<std::size_t> (ch)] = m.perChannel[static_cast<std::size_t> (ch)];
            b.sink->setMeterValue (static_cast<int> (k), reductionDb (m.overall), b.latencyMs);
        }
    }

    // Must be the same splitter that produced the bands, as the stereo and mono ones keep separate
    // states.
    if (b.stereo)
        bandSplitStereo.recombine (b.main);
    else
        bandSplitMono.recombine (b.main);
}

namespace
{
/** The pre-saturation cascade of one channel: the two bells, then the shelf and the low-pass when
    asked for, in double precision, rounded once at the end. */
template <bool withShelf, bool withLowPass>
void runPreSaturation (float* x, int n, SVFilter& a0, SVFilter& a1, SVFilter& shelf, SVFilter& lowPassSection) noexcept
{
    // The template flags settle the two optional sections at compile time, so the sample loop
    // carries no test for them; an omitted section is neither ticked nor stored.
    SVFilter::Outputs l0 {}, l1 {}, lShelf {}, lLow {};
    for (int i = 0; i < n; ++i)
    {
        double y = bell (a1, bell (a0, static_cast<double> (x[i]), l0), l1);
        if constexpr (withShelf)
            y = highShelf (shelf, y, lShelf);
        if constexpr (withLowPass)
            y = lowPass (lowPassSection, y, lLow);
        x[i] = static_cast<float> (y);
    }
    if (n <= 0)
        return;
    a0.storeLast (l0);
    a1.storeLast (l1);
    if constexpr (withShelf)
        shelf.storeLast (lShelf);
    if constexpr (withLowPass)
        lowPassSection.storeLast (lLow);
}
} // namespace

void Processors::processPreSaturationFilters (BlockContext& b) noexcept
{
    // The shelf belongs to the oversampled path. A missing upsampling engine counts as
    // oversampled, as it does in HighEq::process.
    const bool withShelf = upsamplingEngine == nullptr || upsamplingEngine->getFactorLog2() != 0;
    for (int ch = 0; ch < b.main.getNumChannels(); ++ch)
    {
        const auto c = static_cast<std::size_t> (ch);
        auto& a0 = preEqFilters[2 * c];
        auto& a1 = preEqFilters[2 * c + 1];
        // In this array the low-pass sits at the even index and the shelf at the odd one;
        // buildEqCurve reads slots 0 and 1 in the same sense.
        auto& lowPassSection = preEqFiltersB[2 * c];
        auto& shelf = preEqFiltersB[2 * c + 1];
        const bool withLowPass = isOn (*parameters->calm);
        float* x = b.main.getWritePointer (ch);
        if (withShelf && withLowPass)
            runPreSaturation<true, true> (x, b.n, a0, a1, shelf, lowPassSection);
        else if (withShelf)
            runPreSaturation<true, false> (x, b.n, a0, a1, shelf, lowPassSection);
        else if (withLowPass)
            runPreSaturation<false, true> (x, b.n, a0, a1, shelf, lowPassSection);
        else
            runPreSaturation<false, false> (x, b.n, a0, a1, shelf, lowPassSection);
    }
}
} // namespace tessel2_legacy_tessel
