/*
 * Checks the half-band IIR design and the staged Oversampler by comparing reported delays,
 * coefficient counts and stop-band levels with values measured on signals. Longer signals go
 * through roundTrip, which cuts them into blocks, takes each block up to the fast rate, lets a
 * callback read or overwrite the view, and brings the block back down. An oversampler has to be
 * prepared before use, and a down call must follow an up call of the same block size, because the
 * fast-rate samples stay inside the object between the two. Filter state carries over from block
 * to block until reset.
 */
#include "dsp/resampling/oversampling/IirHalfBandFilter.h"
#include "dsp/resampling/oversampling/Oversampler.h"

#include "tests/dsp/resampling/oversampling/SpectrumProbe.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

namespace oversampler_test
{

namespace
{
using core::dsp::DspBuffer;
using core::dsp::Oversampler;

// These values pick the filter family in the Oversampler constructor. The engine's Options number
// their modes differently, with 0 for a linear-phase path and 1 for the IIR one, so these
// constants must not be passed there.
constexpr int firMode = 1;
constexpr int iirMode = 0;

// Runs whole signals (one vector per channel) through up and down in blocks of `block`, with
// `inPlace` applied to each oversampled view; returns the output channels.
template <typename Process>
std::vector<std::vector<float>> roundTrip (Oversampler& oversampler, const std::vector<std::vector<float>>& input, int block,
                                           Process&& inPlace)
{
    // Channel count and length are taken from the outer vector and its first channel, so the input
    // needs at least one channel and equal lengths throughout.
    const auto channels = static_cast<int> (input.size());
    const auto length = static_cast<int> (input.front().size());
    // The output is only as long as the input, so the delayed response to the last samples is cut
    // off. A caller that wants the full response has to extend the input by at least the latency.
    std::vector<std::vector<float>> output (input.size(), std::vector<float> (input.front().size()));
    std::vector<float*> in (input.size()), out (input.size());
    for (int start = 0; start < length; start += block)
    {
        // The last block takes whatever is left: 300 samples in blocks of 29 give ten full blocks
        // and one of 10.
        const int n = std::min (block, length - start);
        for (int c = 0; c < channels; ++c)
        {
            // DspBuffer is built from writable channel pointers, hence the cast on a signal that
            // is passed in as const.
            in[static_cast<std::size_t> (c)] = const_cast<float*> (input[static_cast<std::size_t> (c)].data()) + start;
            out[static_cast<std::size_t> (c)] = output[static_cast<std::size_t> (c)].data() + start;
        }
        const auto view = oversampler.processSamplesUp (DspBuffer (in.data(), channels, n));
        // The start position counts base-rate samples, so a callback that needs its place in the
        // fast-rate stream must multiply it by the factor.
        inPlace (view, start);
        // The view is not handed back here. The down path takes its input from the oversampler's
        // own storage, which is how changes made by the callback reach the output.
        oversampler.processSamplesDown (DspBuffer (out.data(), channels, n));
    }
    return output;
}

std::vector<std::vector<float>> roundTrip (Oversampler& oversampler, const std::vector<std::vector<float>>& input, int block)
{
    // An empty callback leaves the view as the up path made it, so the result shows the filters
    // alone.
    return roundTrip (oversampler, input, block, [] (const DspBuffer&, int) {});
}

// The low-frequency delay of a polyphase IIR half-band, evaluated from its coefficients: the
// group delay at DC of H(z) = (A0(z^2) + z^-1 A1(z^2)) / 2 with allpass sections
// (a + z^-2) / (1 + a z^-2), in samples of the faster rate.
std::complex<double> iirHalfBandResponse (const std::vector<double>& a, double cyclesPerSample)
{
    // Frequency is in cycles per sample of the faster rate, so 0.25 is the middle of the
    // half-band's transition and 0.5 the Nyquist frequency. Two samples of delay turn the phase
    // twice as far as one, hence 4 pi here and 2 pi below.
    const std::complex<double> z2 = std::polar (1.0, -4.0 * std::numbers::pi * cyclesPerSample); // z^-2
    const std::complex<double> z1 = std::polar (1.0, -2.0 * std::numbers::pi * cyclesPerSample);
    std::complex<double> branch[2] = { 1.0, 1.0 };
    // Even-indexed coefficients feed the first branch and odd-indexed ones the second. An allpass
    // section has magnitude one, so attenuation comes only from the branches cancelling: at 0.5,
    // z^-2 is 1 and z^-1 is -1, both branches are 1, and the sum is 0.
    for (std::size_t i = 0; i < a.size(); ++i)
        branch[i & 1] *= (a[i] + z2) / (1.0 + a[i] * z2);
    return 0.5 * (branch[0] + z1 * branch[1]);
}

// Transition widths are fractions of the stage's faster rate, centred on 0.25, and attenuations
// are in decibels.
struct StageTable
{
    double interpolatorTransition, interpolatorAttenuation, decimatorTransition, decimatorAttenuation;
};

// The expected values are written out here, independent of the class under test, so a change to
// its stages shows up as a failure.
StageTable stageTable (int s)
{
    if (s == 0)
        return { 0.05, 90.0, 0.06, 75.0 };
    // Each further stage gives up 10 dB: stage 1 has 80 dB up and 65 dB down, stage 2 has 70 and
    // 55. The widths stay the same from stage 1 on.
    return { 0.1, 90.0 - 10.0 * s, 0.12, 75.0 - 10.0 * s };
}
} // namespace

// Designs the filters straight from the table first, then asks an Oversampler for its own counts,
// which ties the class to the same table.
TEST (IirHalfBandDesign, CoefficientCountsAndStopBandsFollowTheStageTable)
{
    // Rows are stages, and columns are interpolator then decimator. The first row is the largest
    // because its transitions are the narrowest and its attenuations the highest.
    const int expectedCounts[4][2] = { { 7, 6 }, { 5, 4 }, { 4, 3 }, { 4, 3 } };
    for (int s = 0; s < 4; ++s)
    {
        const auto table = stageTable (s);
        const auto interpolator = core::dsp::designHalfBandIir (table.interpolatorAttenuation, table.interpolatorTransition);
        const auto decimator = core::dsp::designHalfBandIir (table.decimatorAttenuation, table.decimatorTransition);
        EXPECT_EQ (static_cast<int> (interpolator.size()), expectedCounts[s][0]) << "stage " << s;
        EXPECT_EQ (static_cast<int> (decimator.size()), expectedCounts[s][1]) << "stage " << s;

        // The response computed here from the coefficients: unity at DC, at least the table's
        // attenuation from 0.25 + t/2 of the faster rate up.
        for (const auto& [design, transition, attenuation] :
             { std::tuple { interpolator, table.interpolatorTransition, table.interpolatorAttenuation },
               std::tuple { decimator, table.decimatorTransition, table.decimatorAttenuation } })
        {
            // At DC an allpass section is (a + 1) / (1 + a) = 1, so only rounding can move the
            // response away from one.
            EXPECT_NEAR (std::abs (iirHalfBandResponse (design, 0.0)), 1.0, 1e-12);
            // Holds the largest magnitude found in the stop band. For a transition of 0.06 the
            // sweep starts at 0.28 and climbs to 0.5 in steps of 1e-4.
            double worst = 0.0;
            for (double f = 0.25 + transition / 2.0; f <= 0.5; f += 1e-4)
                worst = std::max (worst, std::abs (iirHalfBandResponse (design, f)));
            // The worst magnitude is below one and so negative in decibels; the sign is flipped to
            // compare it with a positive attenuation.
            EXPECT_GE (-t2test::decibels (worst), attenuation) << "stage " << s;
        }
    }

    // Four stages make a factor of 16, so one object covers all the rows. The flag selects the
    // interpolator when true and the decimator when false.
    Oversampler sixteen (2, 4, iirMode);
    sixteen.prepare (32);
    for (int s = 0; s < 4; ++s)
    {
        EXPECT_EQ (sixteen.getIirCoefficientCount (s, true), expectedCounts[s][0]);
        EXPECT_EQ (sixteen.getIirCoefficientCount (s, false), expectedCounts[s][1]);
    }
}

TEST (Oversampler, IirLatencyIsTheLowFrequencyDelayMadeWhole)
{
    // The total is the filters' own delay in base-rate samples, and the fraction is the extra
    // delay that makes it whole. The two add up to the latency in each row, as in 3.137321 +
    // 0.862679 = 4.
    struct Case
    {
        int factorLog2;
        double total;
        int latency;
        double fraction;
    };
    // The latency is not simply the total rounded up: at 4x, 4.432672 is 0.567328 short of 5, yet
    // the row expects 6 with an extra delay of 1.567328.
    const Case cases[] = { { 1, 3.137321, 4, 0.862679 }, { 2, 4.432672, 6, 1.567328 }, { 3, 4.951390, 6, 1.048610 },
                           { 4, 5.210749, 6, 0.789251 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "factor " << (1 << c.factorLog2));
        Oversampler oversampler (2, c.factorLog2, iirMode);
        oversampler.prepare (256);
        EXPECT_NEAR (oversampler.getFilterLatency(), c.total, 1e-6);
        EXPECT_EQ (oversampler.getLatencyInSamples(), c.latency);
        EXPECT_NEAR (oversampler.getCompensationDelay(), c.fraction, 1e-5);
        // The two shares must include the extra delay, since the filters alone add up to the
        // fractional total.
        EXPECT_DOUBLE_EQ (oversampler.getUpsamplingLatency() + oversampler.getDownsamplingLatency(), c.latency);

        // Measured: the phase delay of a low tone through the whole round trip.
        const int length = 1 << 14;
        // One period is 2048 samples, so a delay of a few samples is a tiny part of a cycle and
        // the measured phase cannot wrap.
        const double f = 8.0 / length; // whole cycles in the window
        std::vector<std::vector<float>> input (2, std::vector<float> (length));
        for (int i = 0; i < length; ++i)
            input[0][static_cast<std::size_t> (i)] = input[1][static_cast<std::size_t> (i)] =
                static_cast<float> (0.5 * std::sin (2.0 * std::numbers::pi * f * i));
        // Two copies of the window join without a step because it holds whole cycles. The filters
        // settle during the first copy, and the second is measured.
        std::vector<std::vector<float>> repeated (2, std::vector<float> (2 * length));
        for (int c2 = 0; c2 < 2; ++c2)
            for (int i = 0; i < 2 * length; ++i)
                repeated[static_cast<std::size_t> (c2)][static_cast<std::size_t> (i)] = input[0][static_cast<std::size_t> (i % length)];
        const auto output = roundTrip (oversampler, repeated, 256);
        const auto in = t2test::toneAt (repeated[0].data() + length, length, f);
        // Output channel 1 is compared with input channel 0. Both carry the same tone, so the
        // second channel gets covered as well.
        const auto out = t2test::toneAt (output[1].data() + length, length, f);
        // A delay of d samples turns the output's phase by -2 pi f d, so in / out has the angle +2
        // pi f d. Four samples give about 0.0123 radians here.
        const double delay = std::arg (in / out) / (2.0 * std::numbers::pi * f);
        EXPECT_NEAR (delay, c.latency, 0.02);
    }
}

TEST (Oversampler, FirRoundTripDelaysAnImpulseByExactlyItsLatency)
{
    for (const int k : { 1, 2, 3, 4 })
    {
        SCOPED_TRACE (testing::Message() << "factor " << (1 << k));
        Oversampler oversampler (2, k, firMode);
        oversampler.prepare (64);
        const int latency = oversampler.getLatencyInSamples();
        EXPECT_DOUBLE_EQ (oversampler.getUpsamplingLatency() + oversampler.getDownsamplingLatency(), latency);
        // A filter's delay can be padded but not shortened, so the compensation must not be
        // negative.
        EXPECT_GE (oversampler.getCompensationDelay(), 0.0);
        EXPECT_LE (oversampler.getCompensationDelay(), std::max (2, 1 << k));

        const int impulseAt = 17;
        // The symmetry loop below reads as far as impulseAt + 2 * latency - 1, which this length
        // keeps in range.
        std::vector<std::vector<float>> input (2, std::vector<float> (static_cast<std::size_t> (impulseAt + 2 * latency + 80)));
        input[0][impulseAt] = 1.0f;
        input[1][impulseAt] = -0.25f;

        // The up path's share: the oversampled view's peak sits at F (impulse + up latency).
        std::vector<float> view0;
        // Blocks of 37 are shorter than the prepared 64, and the response runs across block edges,
        // so lost filter state would shift or break the peak.
        const auto output = roundTrip (oversampler, input, 37, [&] (const DspBuffer& view, int) {
            view0.insert (view0.end(), view.getReadPointer (0), view.getReadPointer (0) + view.getNumSamples());
        });
        // The cast drops any fraction, so the up share times the factor has to be whole. A share
        // of 2.5 samples at 4x would put the peak at (17 + 2.5) * 4 = 78.
        EXPECT_EQ (t2test::peakIndex (view0), static_cast<int> ((impulseAt + oversampler.getUpsamplingLatency()) * (1 << k)));

        const int peak = t2test::peakIndex (output[0]);
        EXPECT_EQ (peak, impulseAt + latency);
        EXPECT_EQ (t2test::peakIndex (output[1]), impulseAt + latency);
        // A band-limited impulse: the peak is the share of the band the round trip passes.
        EXPECT_GT (output[0][static_cast<std::size_t> (peak)], 0.95f);
        EXPECT_LT (output[0][static_cast<std::size_t> (peak)], 1.0f);
        // A linear-phase response mirrors around its peak. The loop stops short of the latency,
        // where the left index would reach the impulse's own position, and the ASSERT ends the
        // test at the first mismatch.
        for (int d = 1; d < latency; ++d)
            ASSERT_NEAR (output[0][static_cast<std::size_t> (peak - d)], output[0][static_cast<std::size_t> (peak + d)], 1e-6f) << d;
    }
}

TEST (Oversampler, ImagesAndAliasesStayBelowTheStageAttenuations)
{
    // A tone at 0.1875 of the base rate, whole cycles in the window; images at m fs +- f0 in the
    // oversampled view; tones injected at those frequencies into the view alias back onto f0.
    const int length = 4096;
    const double f0 = 768.0 / length;
    for (const int mode : { firMode, iirMode })
        for (const int k : { 1, 2, 3 })
        {
            SCOPED_TRACE (testing::Message() << (mode == firMode ? "FIR" : "IIR") << " factor " << (1 << k));
            const int factor = 1 << k;
            double interpolatorFloor = 1e9, decimatorFloor = 1e9;
            for (int s = 0; s < k; ++s)
            {
                // The weakest stage limits the whole chain. At 8x the table gives 90, 80 and 70 dB
                // for the up path, so 70 is required, and 55 for the way down.
                interpolatorFloor = std::min (interpolatorFloor, stageTable (s).interpolatorAttenuation);
                decimatorFloor = std::min (decimatorFloor, mode == firMode ? std::max (49.0, stageTable (s).decimatorAttenuation)
                                                                           : stageTable (s).decimatorAttenuation);
            }

            Oversampler oversampler (1, k, mode);
            oversampler.prepare (512);
            // The signal is two windows long, one for the filters to settle and one to measure.
            std::vector<std::vector<float>> input (1, std::vector<float> (2 * length));
            for (int i = 0; i < 2 * length; ++i)
                input[0][static_cast<std::size_t> (i)] = static_cast<float> (0.9 * std::sin (2.0 * std::numbers::pi * f0 * i));

            std::vector<float> view;
            roundTrip (oversampler, input, 512, [&] (const DspBuffer& v, int) {
                view.insert (view.end(), v.getReadPointer (0), v.getReadPointer (0) + v.getNumSamples());
            });
            const float* settled = view.data() + length * factor;
            // View samples are closer together by the factor, so a base-rate frequency must be
            // divided by it.
            const double wanted = t2test::toneAmplitude (settled, length * factor, f0 / factor);
            EXPECT_NEAR (wanted, 0.9, 0.01);
            // At 4x this tests 0.8125, 1.1875 and 1.8125. Images from 2 upwards lie beyond the
            // view's Nyquist frequency and are skipped.
            for (int m = 1; m < factor; ++m)
                for (const double image : { m - f0, m + f0 })
                    if (image < factor / 2.0)
                    {
                        EXPECT_GE (t2test::decibels (wanted / t2test::toneAmplitude (settled, length * factor, image / factor)),
                                   interpolatorFloor)
                            << "image at " << image;
                    }

            for (int m = 1; m < factor; ++m)
                for (const double tone : { m - f0, m + f0 })
                {
                    if (tone >= factor / 2.0)
                        continue;
                    // Without the reset, the tail of the previous tone would still be in the
                    // filters at the start of this run.
                    oversampler.reset();
                    std::vector<std::vector<float>> silence (1, std::vector<float> (2 * length, 0.0f));
                    // The input is silent, so the output holds only what the injected tone leaves
                    // behind. Its phase comes from the absolute sample position, which keeps the
                    // tone continuous across blocks; restarting it would spread energy to other
                    // frequencies.
                    const auto output = roundTrip (oversampler, silence, 512, [&] (const DspBuffer& v, int start) {
                        for (int i = 0; i < v.getNumSamples(); ++i)
                            v.getWritePointer (0)[i] = static_cast<float> (
                                0.9 * std::sin (2.0 * std::numbers::pi * tone * (static_cast<double> (start) * factor + i) / factor));
                    });
                    // At the base rate a tone at m - f0 or m + f0 folds onto f0, so 0.8125 and
                    // 1.1875 both appear at 0.1875.
                    const double alias = t2test::toneAmplitude (output[0].data() + length, length, f0);
                    EXPECT_GE (t2test::decibels (0.9 / alias), decimatorFloor) << "tone at " << tone;
                }
        }
}

TEST (Oversampler, FactorOneCopiesTheBlockInAndOut)
{
    Oversampler oversampler (2, 0, firMode);
    oversampler.prepare (16);
    EXPECT_EQ (oversampler.getLatencyInSamples(), 0);
    std::vector<float> left { 1, 2, 3, 4, 5 }, right { -1, -2, -3, -4, -5 };
    float* in[] = { left.data(), right.data() };
    const auto view = oversampler.processSamplesUp (DspBuffer (in, 2, 5));
    ASSERT_EQ (view.getNumSamples(), 5);
    // The view must be separate memory, or editing it would change the caller's input.
    EXPECT_NE (view.getReadPointer (0), left.data());
    // One changed sample shows that the down path copies from the view and not from the original
    // block.
    view.getWritePointer (1)[4] = 9.0f;
    std::vector<float> outLeft (5), outRight (5);
    float* out[] = { outLeft.data(), outRight.data() };
    oversampler.processSamplesDown (DspBuffer (out, 2, 5));
    EXPECT_EQ (outLeft, left);
    EXPECT_EQ (outRight, (std::vector<float> { -1, -2, -3, -4, 9 }));
}

TEST (Oversampler, AnOddChannelInIirModeRunsAsBothHalvesOfItsPair)
{
    // Three channels against three one-channel oversamplers fed the same signals.
    const int length = 600;
    // Each channel gets its own sine frequency and its own click, at samples 50, 100 and 150, so a
    // mix-up between channels would show.
    std::vector<std::vector<float>> input (3, std::vector<float> (length));
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < length; ++i)
            input[static_cast<std::size_t> (c)][static_cast<std::size_t> (i)] =
                static_cast<float> (std::sin (0.01 * (c + 1) * i) + (i == 50 * (c + 1) ? 1.0 : 0.0));

    Oversampler three (3, 2, iirMode);
    three.prepare (128);
    const auto together = roundTrip (three, input, 128);
    for (int c = 0; c < 3; ++c)
    {
        Oversampler mono (1, 2, iirMode);
        mono.prepare (128);
        const auto alone = roundTrip (mono, { input[static_cast<std::size_t> (c)] }, 128);
        // The comparison is exact, so sharing a pair with another channel may not change even the
        // rounding.
        EXPECT_EQ (together[static_cast<std::size_t> (c)], alone[0]) << "channel " << c;
    }
}

TEST (Oversampler, ShorterBlocksWorkAndAfterResetSilenceStaysSilent)
{
    for (const int mode : { firMode, iirMode })
    {
        Oversampler oversampler (2, 3, mode);
        oversampler.prepare (64);
        std::vector<std::vector<float>> loud (2, std::vector<float> (300, 0.7f));
        // The loud run exists only to fill the filters with non-zero state, in blocks of 29
        // against a prepared size of 64.
        roundTrip (oversampler, loud, 29);

        oversampler.reset();
        std::vector<std::vector<float>> silence (2, std::vector<float> (300, 0.0f));
        // The view is checked as well as the output, so state left in the up path is told apart
        // from state left in the down path. The zero must be exact, with no decaying tail.
        bool viewSilent = true;
        const auto output = roundTrip (oversampler, silence, 64, [&] (const DspBuffer& v, int) {
            for (int i = 0; i < v.getNumSamples(); ++i)
                viewSilent = viewSilent && v.getReadPointer (0)[i] == 0.0f && v.getReadPointer (1)[i] == 0.0f;
        });
        EXPECT_TRUE (viewSilent);
        for (const auto& channel : output)
            EXPECT_TRUE (std::all_of (channel.begin(), channel.end(), [] (float v) { return v == 0.0f; }));
    }
}

TEST (Oversampler, MisuseLeavesTheAudioAloneInsteadOfEndingTheProcess)
{
    Oversampler oversampler (2, 2, firMode);
    oversampler.prepare (32);
    // The buffers hold ones, so an unwanted write of silence or filtered audio would be noticed.
    std::vector<float> left (64, 1.0f), right (64, 1.0f);
    float* channels[] = { left.data(), right.data() };

    // Longer than prepared, and the wrong channel count: no view.
    EXPECT_TRUE (oversampler.processSamplesUp (DspBuffer (channels, 2, 64)).isEmpty());
    EXPECT_TRUE (oversampler.processSamplesUp (DspBuffer (channels, 1, 16)).isEmpty());

    // Down without up, and with another length: the output is not touched.
    oversampler.processSamplesDown (DspBuffer (channels, 2, 16));
    EXPECT_TRUE (std::all_of (left.begin(), left.end(), [] (float v) { return v == 1.0f; }));
    // This up call is valid and leaves 16 samples waiting, so the down call for 8 is refused for
    // its length alone.
    [[maybe_unused]] const auto view = oversampler.processSamplesUp (DspBuffer (channels, 2, 16));
    oversampler.processSamplesDown (DspBuffer (channels, 2, 8));
    EXPECT_TRUE (std::all_of (left.begin(), left.end(), [] (float v) { return v == 1.0f; }));

    // Without prepare there is no room for even four samples, and the empty view tells the caller
    // so.
    Oversampler unprepared (1, 1, iirMode);
    EXPECT_TRUE (unprepared.processSamplesUp (DspBuffer (channels, 1, 4)).isEmpty());
}

TEST (Oversampler, ProcessingAndResetDoNotAllocate)
{
    for (const int mode : { firMode, iirMode })
        for (const int k : { 0, 1, 3 })
        {
            Oversampler oversampler (2, k, mode);
            oversampler.prepare (256);
            std::vector<float> left (256, 0.25f), right (256, -0.25f);
            float* channels[] = { left.data(), right.data() };

            // Counting starts after construction, prepare and the test buffers, which are free to
            // allocate.
            t2test::AllocationCounter counter;
            // The sizes run from the prepared maximum down to a single sample, so a buffer resized
            // to fit the block would be caught.
            for (const int n : { 256, 100, 1 })
            {
                const auto view = oversampler.processSamplesUp (DspBuffer (channels, 2, n));
                view.getWritePointer (0)[0] *= 0.5f;
                oversampler.processSamplesDown (DspBuffer (channels, 2, n));
            }
            oversampler.reset();
            EXPECT_EQ (counter.allocations(), 0u) << "mode " << mode << " factor " << (1 << k);
            EXPECT_EQ (counter.deallocations(), 0u);
        }
}

} // namespace oversampler_test
