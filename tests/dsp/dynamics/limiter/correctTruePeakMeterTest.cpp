#include "dsp/dynamics/limiter/TruePeakInterpolator.h"
#include "dsp/dynamics/limiter/correctTruePeakMeter.h"
#include "dsp/filters/SpecWrapper.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

namespace correct_true_peak_meter_test
{

namespace
{
/** One second of a stereo sine at 48 kHz, measured after a settling half second is discarded. */
void measureSine (Tessel2::correctTruePeakMeter& meter, double cyclesPerSample, double phaseDegrees, double amplitude)
{
    core::dsp::DspBuffer block;
    block.setSize (2, 512);
    for (int start = 0; start < 48000; start += 512)
    {
        if (start == 24064)
            meter.resetPeaks();
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 512; ++i)
                block.getWritePointer (c)[i] = static_cast<float> (
                    amplitude * std::sin (2.0 * std::numbers::pi * cyclesPerSample * (start + i) + phaseDegrees * std::numbers::pi / 180.0));
        meter.process (block);
    }
}
} // namespace

// EBU Tech 3341 (2016), true-peak cases 15 to 19 at 48 kHz: a true-peak meter reads each within
// +0.2 / -0.4 dB of the stated level, whatever the sample values show.
TEST (correctTruePeakMeter, ReadsTheTech3341TruePeakCasesWithinTheirTolerance)
{
    struct Case { int number; double cyclesPerSample, phaseDegrees, amplitude, expectedDb, samplePeakDb; };
    const Case cases[] = {
        { 15, 1.0 / 4.0, 0.0, 0.5, -6.0, -6.02 },
        { 16, 1.0 / 4.0, 45.0, 0.5, -6.0, -9.03 },
        { 17, 1.0 / 6.0, 60.0, 0.5, -6.0, -7.27 },
        { 18, 1.0 / 8.0, 67.5, 0.5, -6.0, -6.71 },
        { 19, 1.0 / 4.0, 45.0, std::numbers::sqrt2, 3.0, 0.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.number);
        auto spec = std::make_shared<core::SpecWrapper> (512, 2, 48000.0);
        Tessel2::correctTruePeakMeter meter (spec);
        measureSine (meter, c.cyclesPerSample, c.phaseDegrees, c.amplitude);
        for (int ch = 0; ch < 2; ++ch)
        {
            const double readingDb = 20.0 * std::log10 (meter.getTruePeak (ch));
            EXPECT_LE (readingDb, c.expectedDb + 0.2) << "channel " << ch;
            EXPECT_GE (readingDb, c.expectedDb - 0.4) << "channel " << ch;
            EXPECT_NEAR (20.0 * std::log10 (meter.getSamplePeak (ch)), c.samplePeakDb, 0.01) << "channel " << ch;
        }
        EXPECT_NEAR (meter.getTruePeakDb(), 20.0 * std::log10 (meter.getTruePeak (0)), 1e-4);
    }
}

// The limiter's histories live in the last 96 floats; the meter's own measurement never touches
// them, and both a spec change and clearState zero the whole state.
TEST (correctTruePeakMeter, KeepsTheLimiterHistoriesApartFromItsOwnMeasurement)
{
    auto spec = std::make_shared<core::SpecWrapper> (64, 2, 48000.0);
    Tessel2::correctTruePeakMeter meter (spec);
    const auto state = meter.getState();
    ASSERT_EQ (state.size(), 356u);
    EXPECT_EQ (meter.getLimiterHistory (0), state.data() + 260);
    EXPECT_EQ (meter.getLimiterHistory (1), state.data() + 308);
    for (int i = 0; i < 48; ++i)
    {
        meter.getLimiterHistory (0)[i] = 0.25f;
        meter.getLimiterHistory (1)[i] = -0.25f;
    }

    core::dsp::DspBuffer block;
    block.setSize (3, 64);
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 64; ++i)
            block.getWritePointer (c)[i] = c == 2 ? 5.0f : 0.5f * std::sin (0.3f * static_cast<float> (i));
    {
        t2test::AllocationCounter counter;
        meter.process (block);
        EXPECT_EQ (counter.allocations(), 0u);
    }
    EXPECT_GT (meter.getTruePeak (0), 0.45f);
    EXPECT_LT (meter.getTruePeak (0), 0.55f); // the third channel is not measured
    for (int i = 0; i < 48; ++i)
    {
        ASSERT_EQ (meter.getLimiterHistory (0)[i], 0.25f);
        ASSERT_EQ (meter.getLimiterHistory (1)[i], -0.25f);
    }

    meter.resetPeaks();
    EXPECT_EQ (meter.getTruePeak (0), 0.0f);
    EXPECT_FLOAT_EQ (meter.getTruePeakDb(), -120.0f);

    spec->prepare (64, 2, true, 48000.0);
    for (const float v : meter.getState())
        ASSERT_EQ (v, 0.0f);
}

namespace
{
/** The meter's measurement done the plain way, as a reference: pieces of 64 samples joined to
    the 48 before them, each interpolated whole. */
struct PlainTruePeak
{
    std::array<float, 48> history {};
    float truePeak = 0.0f, samplePeak = 0.0f;

    void process (const float* samples, int n)
    {
        for (int start = 0; start < n; start += 64)
        {
            const int m = std::min (64, n - start);
            std::vector<float> joined (history.begin(), history.end());
            joined.insert (joined.end(), samples + start, samples + start + m);
            std::vector<float> up (4 * joined.size());
            Brontal::TruePeakInterpolator::upsample (joined.data(), 48 + m, up.data());
            for (int e = 192; e < 4 * (48 + m); ++e)
                truePeak = std::max (truePeak, std::fabs (up[static_cast<std::size_t> (e)]));
            for (int i = 0; i < m; ++i)
            {
                samplePeak = std::max (samplePeak, std::fabs (samples[start + i]));
                truePeak = std::max (truePeak, std::fabs (samples[start + i]));
            }
            std::copy (joined.end() - 48, joined.end(), history.begin());
        }
    }
};
} // namespace

// Blocks of every awkward length, the history carried across them and the holds cleared now and
// then: the readings equal the plain piece-by-piece measurement bit for bit.
TEST (correctTruePeakMeter, ReadsExactlyWhatThePlainPieceByPieceMeasurementReads)
{
    auto spec = std::make_shared<core::SpecWrapper> (4096, 2, 48000.0);
    Tessel2::correctTruePeakMeter meter (spec);
    PlainTruePeak plain[2];
    std::mt19937 generator (21);
    std::normal_distribution<float> gauss (0.0f, 0.3f);
    const int lengths[] = { 1, 7, 47, 48, 49, 64, 65, 100, 512, 1000, 3, 2049, 8, 56 };
    core::dsp::DspBuffer block;
    int round = 0;
    for (const int n : lengths)
    {
        block.setSize (2, n);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < n; ++i)
                block.getWritePointer (c)[i] = gauss (generator) * (i % 97 == 5 ? 4.0f : 1.0f);
        meter.process (block);
        for (int c = 0; c < 2; ++c)
        {
            plain[c].process (block.getReadPointer (c), n);
            EXPECT_EQ (meter.getTruePeak (c), plain[c].truePeak) << "block of " << n << ", channel " << c;
            EXPECT_EQ (meter.getSamplePeak (c), plain[c].samplePeak) << "block of " << n << ", channel " << c;
        }
        if (++round % 3 == 0)
        {
            meter.resetPeaks();
            for (auto& p : plain)
                p.truePeak = p.samplePeak = 0.0f;
        }
    }
}

} // namespace correct_true_peak_meter_test
