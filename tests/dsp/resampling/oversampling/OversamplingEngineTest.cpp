/*
 * Checks the OversamplingEngine, which offers a linear-phase mode 0, an IIR mode 1 and a resampler
 * mode 2 behind one pair of up and down calls. An engine is built from Options holding a shared
 * SpecWrapper, listens to that spec for new block sizes and rates, and stops listening when
 * destroyed. Signals pass through roundTrip, which pairs each up call with a down call of the same
 * length and lets a callback see the oversampled view in between. The measured peaks and tone
 * levels are then held against the latency and quality settings the engine reports.
 */
#include "dsp/filters/SpecWrapper.h"
#include "dsp/resampling/oversampling/OversamplingEngine.h"

#include "tests/dsp/resampling/oversampling/SpectrumProbe.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

namespace oversampling_oversampling_engine_test
{

namespace
{
using core::dsp::DspBuffer;
using core::oversamplerLoader::OversamplingEngine;

// The spec is always set up for two channels; tests that send one channel do so through a
// two-channel engine.
std::shared_ptr<core::SpecWrapper> makeSpec (int maxBlock, double rate = 48000.0)
{
    return std::make_shared<core::SpecWrapper> (maxBlock, 2, rate);
}

// The spec is shared, so a test that keeps its own pointer can change the spec while an engine is
// using it.
OversamplingEngine::Options options (const std::shared_ptr<core::SpecWrapper>& spec, int factorLog2, int mode, int quality)
{
    OversamplingEngine::Options o;
    o.spec = spec;
    o.factorLog2 = factorLog2;
    o.mode = mode;
    o.quality = quality;
    return o;
}

// Runs the channels through the engine in blocks cycling through `blocks`, calling
// inPlace (view, first base-rate sample of the block) on each oversampled view.
template <typename Process>
std::vector<std::vector<float>> roundTrip (OversamplingEngine& engine, const std::vector<std::vector<float>>& input,
                                           const std::vector<int>& blocks, Process&& inPlace)
{
    const auto channels = static_cast<int> (input.size());
    const auto length = static_cast<int> (input.front().size());
    // The output has the input's length, so the input must run past the latency for a delayed
    // impulse to appear in it.
    std::vector<std::vector<float>> output (input.size(), std::vector<float> (input.front().size()));
    std::vector<float*> in (input.size()), out (input.size());
    // Counts blocks, not samples. The modulo below restarts the list of sizes when it runs out, so
    // the list must not be empty.
    std::size_t b = 0;
    for (int start = 0; start < length;)
    {
        const int n = std::min (blocks[b++ % blocks.size()], length - start);
        for (int c = 0; c < channels; ++c)
        {
            in[static_cast<std::size_t> (c)] = const_cast<float*> (input[static_cast<std::size_t> (c)].data()) + start;
            out[static_cast<std::size_t> (c)] = output[static_cast<std::size_t> (c)].data() + start;
        }
        const auto view = engine.processSamplesUp (DspBuffer (in.data(), channels, n));
        // The view must hold the full factor for each block, such as 400 samples for 100 at 4x. A
        // resampler that delivered more in one block and fewer in another would fail here.
        EXPECT_EQ (view.getNumSamples(), n << engine.getFactorLog2());
        inPlace (view, start);
        // The engine keeps the oversampled samples itself, so the down call needs only the
        // destination and the same n.
        engine.processSamplesDown (DspBuffer (out.data(), channels, n));
        start += n;
    }
    return output;
}

std::vector<std::vector<float>> roundTrip (OversamplingEngine& engine, const std::vector<std::vector<float>>& input,
                                           const std::vector<int>& blocks)
{
    return roundTrip (engine, input, blocks, [] (const DspBuffer&, int) {});
}

// Kaiser's estimate of the shortest round trip a linear-phase FIR pair meeting the resampler
// settings allows at the top rate: two filters of (N - 1) / 2 samples each, in base-rate samples.
double kaiserRoundTrip (int factorLog2, double transitionPercent, double attenuationDb)
{
    const int factor = 1 << factorLog2;
    // The percentage refers to the base rate's Nyquist frequency, which is 0.5 / factor at the top
    // rate. A 2 percent band at 4x is 0.02 * 0.5 / 4 = 0.0025 cycles per sample.
    const double width = transitionPercent / 100.0 * 0.5 / factor; // cycles per top-rate sample
    // Two filters of (N - 1) / 2 samples delay by N - 1 top-rate samples together. With N = 401 at
    // 4x that is 400 / 4 = 100 base-rate samples.
    return (t2test::kaiserLength (attenuationDb, width) - 1.0) / factor;
}
} // namespace

TEST (OversamplingEngine, LinearPhaseModesDelayAnImpulseByExactlyTheReportedLatency)
{
    struct Case
    {
        int factorLog2, mode, quality;
    };
    // Mode 1 is left out because an IIR filter's phase is not linear, so an impulse need not peak
    // exactly at the reported latency.
    const Case cases[] = { { 1, 0, 1 }, { 2, 0, 1 }, { 3, 0, 1 }, { 1, 2, 1 }, { 2, 2, 1 }, { 3, 2, 0 }, { 3, 2, 4 } };
    const auto spec = makeSpec (512);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "factor " << (1 << c.factorLog2) << " mode " << c.mode << " quality " << c.quality);
        OversamplingEngine engine (options (spec, c.factorLog2, c.mode, c.quality));
        ASSERT_TRUE (engine.isReady());
        const int latency = engine.getLatencyInSamples();
        const double up = engine.getUpsamplingLatency(), down = engine.getDownsamplingLatency();
        // Host-side delay compensation works in whole samples, so the two shares must add up to
        // the reported integer.
        EXPECT_DOUBLE_EQ (up + down, latency);
        if (c.mode == 2)
        {
            // The resamplers report whole base-rate samples in each direction, while mode 0 is
            // only held to a whole sum.
            EXPECT_EQ (up, std::round (up));
            EXPECT_EQ (down, std::round (down));
        }

        const int impulseAt = 40;
        // With 700 extra samples the signal is longer than the 690 that the four block sizes add
        // up to, so each size is used at least once.
        std::vector<std::vector<float>> input (2, std::vector<float> (static_cast<std::size_t> (impulseAt + latency + 700)));
        input[0][impulseAt] = 1.0f;
        // The second impulse sits three samples later, so swapped channels would put both peaks in
        // the wrong place.
        input[1][impulseAt + 3] = 0.5f;
        std::vector<float> view0;
        const auto output = roundTrip (engine, input, { 512, 1, 100, 77 }, [&] (const DspBuffer& view, int) {
            view0.insert (view0.end(), view.getReadPointer (0), view.getReadPointer (0) + view.getNumSamples());
        });
        // The up share may be fractional in mode 0, so the product is rounded to guard against a
        // result just below the whole index.
        EXPECT_EQ (t2test::peakIndex (view0), static_cast<int> (std::lround ((impulseAt + up) * (1 << c.factorLog2))));
        EXPECT_EQ (t2test::peakIndex (output[0]), impulseAt + latency);
        EXPECT_EQ (t2test::peakIndex (output[1]), impulseAt + 3 + latency);
        EXPECT_GT (output[0][static_cast<std::size_t> (impulseAt + latency)], 0.85f); // the band's share passed

    }
}

TEST (OversamplingEngine, IirModeReportsItsWholeLowFrequencyDelayWithNothingAdded)
{
    const auto spec = makeSpec (256);
    // The array is indexed by factorLog2, and entry 0 only fills the place of a factor the loop
    // does not run.
    const int expected[] = { 0, 4, 6, 6, 6 };
    for (int k = 1; k <= 4; ++k)
    {
        OversamplingEngine engine (options (spec, k, 1, 1));
        EXPECT_EQ (engine.getLatencyInSamples(), expected[k]) << "factor " << (1 << k);
        EXPECT_DOUBLE_EQ (engine.getUpsamplingLatency() + engine.getDownsamplingLatency(), expected[k]);
    }
}

// Holds the latency between the theoretical minimum and 10 percent above it. A lower value would
// mean the filters are too short for their settings, a higher one that delay is being wasted.
TEST (OversamplingEngine, ResamplerRoundTripStaysWithinTenPercentOfKaisersMinimum)
{
    // The chain's two settings, 4x at quality 1 and 8x at quality 0, and the others at 4x.
    struct Case
    {
        int factorLog2, quality;
    };
    for (const Case c : { Case { 2, 1 }, Case { 3, 0 }, Case { 2, 2 }, Case { 2, 3 }, Case { 2, 4 } })
    {
        SCOPED_TRACE (testing::Message() << "factor " << (1 << c.factorLog2) << " quality " << c.quality);
        // The limits are counted in base-rate samples and do not use the rate, so the same latency
        // range must hold at each of these rates.
        for (const double rate : { 44100.0, 48000.0, 96000.0 })
        {
            OversamplingEngine engine (options (makeSpec (256, rate), c.factorLog2, 2, c.quality));
            const auto setting = OversamplingEngine::qualitySetting (c.quality);
            const double minimum = kaiserRoundTrip (c.factorLog2, setting.transitionBandPercent, setting.attenuationDb);
            // The estimate is fractional and the latency whole, so it is rounded down to allow the
            // integer just below it.
            EXPECT_GE (engine.getLatencyInSamples(), std::floor (minimum));
            EXPECT_LE (engine.getLatencyInSamples(), 1.1 * minimum);
        }
    }
}

TEST (OversamplingEngine, ResamplerModeRejectsImagesAndAliasesByMoreThan120Decibels)
{
    // The float view's reach: 120 dB where the settings ask for 200.
    const int length = 8192;
    const double f0 = 1536.0 / length; // 0.1875 of the base rate, whole cycles in the window
    // The pairs are factorLog2 and quality: 4x at quality 1 and 8x at quality 0.
    for (const auto& [k, quality] : { std::pair { 2, 1 }, std::pair { 3, 0 } })
    {
        SCOPED_TRACE (testing::Message() << "factor " << (1 << k));
        const int factor = 1 << k;
        OversamplingEngine engine (options (makeSpec (512), k, 2, quality));
        const int latency = engine.getLatencyInSamples();
        // The measurement starts after the round-trip latency plus a margin. Otherwise the
        // filters' build-up would be taken for images or aliases.
        const int skip = latency + 1024; // past the filters' start

        std::vector<std::vector<float>> input (1, std::vector<float> (static_cast<std::size_t> (skip + length)));
        for (std::size_t i = 0; i < input[0].size(); ++i)
            input[0][i] = static_cast<float> (0.9 * std::sin (2.0 * std::numbers::pi * f0 * static_cast<double> (i)));
        std::vector<float> view;
        roundTrip (engine, input, { 512 }, [&] (const DspBuffer& v, int) {
            view.insert (view.end(), v.getReadPointer (0), v.getReadPointer (0) + v.getNumSamples());
        });
        // The skip is counted in base-rate samples, so it is multiplied by the factor to index the
        // view.
        const float* settled = view.data() + static_cast<std::size_t> (skip) * factor;
        const double wanted = t2test::toneAmplitude (settled, length * factor, f0 / factor);
        EXPECT_NEAR (wanted, 0.9, 1e-4);
        // Images above factor / 2 cannot exist in the view. At 4x this leaves 0.8125, 1.1875 and
        // 1.8125.
        for (int m = 1; m <= factor / 2; ++m)
            for (const double image : { m - f0, m + f0 })
                if (image < factor / 2.0)
                {
                    EXPECT_GE (t2test::decibels (wanted / t2test::toneAmplitude (settled, length * factor, image / factor)), 120.0)
                        << "image at " << image;
                }

        // Tones above the base-rate Nyquist frequency written into the view alias onto f0.
        for (const double tone : { 1.0 - f0, 1.0 + f0, 0.5 + 64.0 / length, static_cast<double> (factor) / 2.0 - f0 })
        {
            // Clears the previous tone, so the output reflects only the one written next.
            engine.reset();
            std::vector<std::vector<float>> silence (1, std::vector<float> (input[0].size(), 0.0f));
            // Silence goes in and the view is overwritten, so the output can hold only aliases.
            // The phase follows the absolute position, which avoids a jump at each block edge.
            const auto output = roundTrip (engine, silence, { 512 }, [&] (const DspBuffer& v, int start) {
                for (int i = 0; i < v.getNumSamples(); ++i)
                    v.getWritePointer (0)[i] = static_cast<float> (
                        0.9 * std::sin (2.0 * std::numbers::pi * tone * (static_cast<double> (start) * factor + i) / factor));
            });
            // The distance to the nearest whole number is the folded frequency. For 0.5 + 64 /
            // 8192 = 0.5078125 it is 0.4921875, which is 4032 whole cycles in the window, while
            // 1.8125 folds to 0.1875.
            const double aliasAt = std::abs (tone - std::round (tone)); // where it folds to
            const double alias = t2test::toneAmplitude (output[0].data() + skip, length, aliasAt);
            EXPECT_GE (t2test::decibels (0.9 / alias), 120.0) << "tone at " << tone;
        }
    }
}

TEST (OversamplingEngine, SettingsAndModesFollowTheOptions)
{
    struct Quality
    {
        int quality;
        double transition, attenuation;
    };
    // The last two rows lie outside 0 to 4 and expect the values of quality 1, so an unknown
    // quality falls back to that setting.
    for (const auto& q : { Quality { 0, 0.5, 200 }, Quality { 1, 2, 200 }, Quality { 2, 8, 200 }, Quality { 3, 16, 200 },
                           Quality { 4, 16, 96 }, Quality { 5, 2, 200 }, Quality { -1, 2, 200 } })
    {
        EXPECT_EQ (OversamplingEngine::qualitySetting (q.quality).transitionBandPercent, q.transition) << q.quality;
        EXPECT_EQ (OversamplingEngine::qualitySetting (q.quality).attenuationDb, q.attenuation) << q.quality;
    }

    const auto spec = makeSpec (64);
    // The count before any engine exists is the baseline for checking that engines register and
    // unregister.
    const auto listenersBefore = spec->getNumListeners();
    {
        // factorLog2 0 forces mode 0 with pass-through oversamplers.
        OversamplingEngine passThrough (options (spec, 0, 2, 1));
        // The engine adds itself once, even with nothing to oversample.
        EXPECT_EQ (spec->getNumListeners(), listenersBefore + 1);
        EXPECT_EQ (passThrough.getMode(), 0);
        // The ASSERT stops the test before a null pointer is used on the next line.
        ASSERT_NE (passThrough.getStereoOversampler(), nullptr);
        EXPECT_EQ (passThrough.getStereoOversampler()->getFactorLog2(), 0);
        EXPECT_EQ (passThrough.getLatencyInSamples(), 0);
        // Mode 2 was requested, yet no resampler exists, because a factor of one overrides the
        // mode.
        EXPECT_EQ (passThrough.getUpResampler (0), nullptr);

        // Mode 2 builds resamplers in place of the oversamplers, so code that calls the
        // oversampler getters must be ready for null.
        OversamplingEngine resamplers (options (spec, 2, 2, 1));
        EXPECT_EQ (resamplers.getStereoOversampler(), nullptr);
        ASSERT_NE (resamplers.getUpResampler (1), nullptr);
        EXPECT_TRUE (resamplers.getUpResampler (0)->hasFixedLatency());

        // A mode the engine does not know builds nothing and leaves blocks at the host rate.
        OversamplingEngine unknown (options (spec, 2, 7, 1));
        std::vector<float> samples (8, 0.5f);
        float* channels[] = { samples.data() };
        // An empty view tells the caller to go on with its own block at the host rate, and the
        // zero latency below matches that.
        EXPECT_TRUE (unknown.processSamplesUp (DspBuffer (channels, 1, 8)).isEmpty());
        EXPECT_EQ (unknown.getLatencyInSamples(), 0);
    }
    // The three engines are gone at this point, and the spec outlives them. A listener left behind
    // would be notified after its destruction.
    EXPECT_EQ (spec->getNumListeners(), listenersBefore);
}

// One channel through an engine set up for two must take a path of its own and leave the second
// channel's state alone.
TEST (OversamplingEngine, AMonoBlockUsesTheMonoPathOnly)
{
    const auto spec = makeSpec (128);
    for (const int mode : { 0, 1 })
    {
        OversamplingEngine engine (options (spec, 2, mode, 1));
        std::vector<std::vector<float>> input (1, std::vector<float> (200));
        input[0][10] = 1.0f;
        const auto output = roundTrip (engine, input, { 128 });
        EXPECT_FALSE (engine.wasStereoUsed());
        // The delay expected here is that of the mono oversampler, since the stereo one was not
        // run. At 4x in mode 1 the latency is 6, so the peak is at sample 16.
        EXPECT_EQ (t2test::peakIndex (output[0]), 10 + engine.getMonoOversampler()->getLatencyInSamples());
    }

    OversamplingEngine engine (options (spec, 2, 2, 1));
    std::vector<std::vector<float>> input (1, std::vector<float> (static_cast<std::size_t> (engine.getLatencyInSamples() + 200)));
    input[0][10] = 1.0f;
    const auto output = roundTrip (engine, input, { 128 });
    EXPECT_EQ (t2test::peakIndex (output[0]), 10 + engine.getLatencyInSamples());
    // These two buffers must stay unused by a one-channel block. The write index is checked too,
    // because a fill of zero could also come from equal writes and reads.
    for (const int untouched : { 1, 3 })
    {
        EXPECT_EQ (engine.getFifo (untouched).getFill(), 0);
        EXPECT_EQ (engine.getFifo (untouched).getWriteIndex(), 0);
    }
}

TEST (OversamplingEngine, FollowsTheSpecToLargerBlocksAndOtherRates)
{
    const auto spec = makeSpec (64);
    for (const int mode : { 0, 1, 2 })
    {
        SCOPED_TRACE (testing::Message() << "mode " << mode);
        OversamplingEngine engine (options (spec, 1, mode, 1));
        // The change is made on the spec alone, and the engine has to follow it. Blocks of 300
        // would not fit the 64 it was built for.
        spec->prepare (300, 2, false, 96000.0);
        // The latency is read after the change, since the new rate may have altered it.
        std::vector<std::vector<float>> input (2, std::vector<float> (static_cast<std::size_t> (engine.getLatencyInSamples() + 900)));
        input[1][5] = 1.0f;
        const auto output = roundTrip (engine, input, { 300 });
        // Mode 1 still runs, and roundTrip checks its block sizes, but its peak position is not
        // tested because its phase is not linear.
        if (mode != 1)
        {
            EXPECT_EQ (t2test::peakIndex (output[1]), 5 + engine.getLatencyInSamples());
        }
        // Puts the small size back, so the engine of the next mode also starts at 64 and has to
        // grow.
        spec->prepare (64, 2, false, 48000.0);
    }
}

TEST (OversamplingEngine, ProcessingResetAndLatencyDoNotAllocate)
{
    const auto spec = makeSpec (256);
    struct Case
    {
        int factorLog2, mode;
    };
    // The cases cover pass-through, both oversampler modes, and the resamplers at two factors.
    for (const Case c : { Case { 0, 0 }, Case { 2, 0 }, Case { 2, 1 }, Case { 2, 2 }, Case { 3, 2 } })
    {
        OversamplingEngine engine (options (spec, c.factorLog2, c.mode, 1));
        std::vector<float> left (256, 0.1f), right (256, 0.2f);
        float* channels[] = { left.data(), right.data() };

        // Counting starts once the engine and buffers exist, so only the processing calls are
        // measured.
        t2test::AllocationCounter counter;
        for (const int n : { 256, 37, 1 })
            for (const int channelCount : { 2, 1 })
            {
                const auto view = engine.processSamplesUp (DspBuffer (channels, channelCount, n));
                // The view is written to only if it holds samples, since an empty one has no first
                // sample.
                if (! view.isEmpty())
                    view.getWritePointer (0)[0] += 0.1f;
                // The result goes back into the input arrays, the way a host processes a block in
                // place.
                engine.processSamplesDown (DspBuffer (channels, channelCount, n));
            }
        engine.reset();
        // The latency is asked for while the counter is running, because a host may query it from
        // the audio thread.
        [[maybe_unused]] const int latency = engine.getLatencyInSamples();
        EXPECT_EQ (counter.allocations(), 0u) << "factor " << (1 << c.factorLog2) << " mode " << c.mode;
        EXPECT_EQ (counter.deallocations(), 0u);
    }
}

} // namespace oversampling_oversampling_engine_test
