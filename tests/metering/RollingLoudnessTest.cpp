/*
 * Checks the 10 ms sub-block arithmetic, the conversion from power to LUFS, and a meter that reads
 * loudness over the last 4 s. The meter tests generate a signal, push it through process() in
 * consecutive blocks and then read loudnessLufs. A successful prepare() has to come first for
 * blocks to count, and -300 is the reading when there is nothing measurable. Some tests run a
 * second meter beside the one under test, so the expected reading comes from an undisturbed run
 * and not from a hand-computed number.
 */
#include "metering/LoudnessMath.h"
#include "metering/RollingLoudness.h"

#include "tests/metering/LoudnessTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

namespace rolling_loudness_test
{

using core::dsp::lufs::LoudnessMath;
using core::dsp::lufs::RollingLoudness;
using namespace t2test::loudness;

namespace
{
// Does not reset the meter, so successive calls continue one stream; the silence test relies on
// this to push a burst out of the window.
void feedAll (RollingLoudness& meter, Signal& signal, int blockSize = 512)
{
    feed (signal, 0, signal.numSamples(), blockSize, [&] (const auto& block) { meter.process (block); });
}

// Turns the outcome of a call into text, so one comparison checks both that std::invalid_argument
// was thrown and what it says. An exception of another type is not caught here and fails the test
// in gtest.
std::string invalidArgumentMessage (const std::function<void()>& call)
{
    try
    {
        call();
    }
    catch (const std::invalid_argument& e)
    {
        return e.what();
    }
    return "(nothing thrown)";
}
} // namespace

TEST (LoudnessMath, SubBlocksEndAtTenMillisecondsRoundedHalfUpWithoutDrift)
{
    struct Case { std::uint64_t rate, k, end; };
    // The expected end is k * rate / 100 rounded half up: 22050 Hz gives 220.5 -> 221, 441 and
    // 661.5 -> 662, while 11025 Hz gives 110.25 -> 110. Adding a rounded length of 221 three times
    // would drift to 663.
    for (const auto& c : { Case { 44100, 1, 441 }, Case { 44100, 400, 176400 }, Case { 22050, 1, 221 }, Case { 22050, 2, 441 },
                           Case { 22050, 3, 662 }, Case { 11025, 1, 110 }, Case { 11025, 2, 221 }, Case { 48000, 100, 48000 },
                           Case { 8000, 1, 80 }, Case { 768000, 7, 53760 },
                           Case { 44100, 360000000, 158760000000ull } /* 1000 hours */ })
        EXPECT_EQ (LoudnessMath::subBlockEnd (c.k, c.rate), c.end) << c.rate << " Hz, sub-block " << c.k;
}

TEST (LoudnessMath, PowerToLufs)
{
    EXPECT_DOUBLE_EQ (LoudnessMath::lufsFromPower (1.0), -0.691);
    EXPECT_NEAR (LoudnessMath::lufsFromPower (LoudnessMath::absoluteGatePower), -70.0, 1e-12);
    // Powers without a usable logarithm take the floor instead of giving NaN or infinity.
    for (const double p : { 0.0, -1.0, std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity() })
        EXPECT_EQ (LoudnessMath::lufsFromPower (p), -300.0) << p;
    // 1e-40 is positive and finite, but 10 * log10 of it is -400, so the lower clamp decides here.
    EXPECT_EQ (LoudnessMath::lufsFromPower (1e-40), -300.0) << "clamped below";
}

// Without prepare() there is no layout to match, so stereo and mono blocks are both ignored.
TEST (RollingLoudness, ANeverPreparedMeterIgnoresEveryBlock)
{
    RollingLoudness meter;
    auto signal = sineSequence (48000.0, 2, { { -10.0, 5.0 } });
    feedAll (meter, signal);
    EXPECT_FALSE (meter.isPrepared());
    EXPECT_EQ (meter.loudnessLufs, -300.0f);

    auto mono = sineSequence (48000.0, 1, { { -10.0, 5.0 } });
    feedAll (meter, mono);
    EXPECT_EQ (meter.loudnessLufs, -300.0f);
}

// The window is the full 4 s from the start, so the reading rises as it fills.
TEST (RollingLoudness, ReadingRisesWhileTheFourSecondWindowFills)
{
    for (const int channels : { 1, 2 })
    {
        RollingLoudness meter;
        meter.prepare (channels, 48000.0);
        // A stereo 1 kHz sine at −23 dBFS reads −23 LUFS; one channel alone is 3 dB less.
        const double full = channels == 2 ? -23.0 : -23.0 - 10.0 * std::log10 (2.0);
        auto signal = sineSequence (48000.0, channels, { { -23.0, 8.0 } });
        std::size_t position = 0;
        for (const double seconds : { 0.5, 1.0, 2.0, 4.0, 6.0, 8.0 })
        {
            const auto until = static_cast<std::size_t> (seconds * 48000.0);
            // 333 samples do not divide the 480-sample sub-block of 48 kHz, so block edges fall
            // inside sub-blocks.
            feed (signal, position, until, 333, [&] (const auto& block) { meter.process (block); });
            position = until;
            // After t seconds the window holds t/4 of its full energy. At 0.5 s that is 10 * log10
            // (0.125) = -9.03 dB, so stereo reads about -32.03 LUFS. From 4 s on, min() keeps the
            // offset at 0.
            EXPECT_NEAR (meter.loudnessLufs, full + 10.0 * std::log10 (std::min (seconds, 4.0) / 4.0), 0.02)
                << channels << " channels after " << seconds << " s";
        }
    }
}

TEST (RollingLoudness, SilenceReadsMinus300)
{
    RollingLoudness meter;
    meter.prepare (2, 44100.0);
    Signal silence;
    // Five seconds outlast the window, so the second pass over this signal removes the burst
    // completely.
    silence.channels.assign (2, std::vector<float> (5 * 44100, 0.0f));
    feedAll (meter, silence);
    EXPECT_EQ (meter.loudnessLufs, -300.0f);

    // A loud passage that has gone: once it has left the window, digital silence reads -300
    // again, not the rounding residue of the running sum.
    auto burst = noise (44100.0, 2, 1.0, -3.0, 4);
    feedAll (meter, burst);
    EXPECT_GT (meter.loudnessLufs, -10.0f);
    feedAll (meter, silence);
    EXPECT_EQ (meter.loudnessLufs, -300.0f);
}

TEST (RollingLoudness, ABlockOfTheWrongLayoutIsIgnoredEntirely)
{
    auto stereo = noise (48000.0, 2, 1.3, -20.0, 7);
    auto mono = noise (48000.0, 1, 5.0, -20.0, 8);

    RollingLoudness reference, meter;
    reference.prepare (1, 48000.0);
    meter.prepare (1, 48000.0);
    // A reading of -300 alone would not show that the stereo samples left no trace, hence the
    // later comparison with a meter that never saw them.
    feedAll (meter, stereo);
    EXPECT_EQ (meter.loudnessLufs, -300.0f);
    std::vector<float*> table;
    meter.process (mono.view (0, 0, table)); // an empty block counts for nothing either

    feedAll (meter, mono);
    feedAll (reference, mono);
    EXPECT_EQ (meter.loudnessLufs, reference.loudnessLufs) << "no sample of the ignored block was counted";
}

TEST (RollingLoudness, RefusesBadRatesAndLayoutsAndKeepsWhatItHad)
{
    struct Case { int channels; double rate; const char* message; };
    const std::string rateMessage = "Loudness requires an integer sample rate in [8000, 768000]";
    const std::string layoutMessage = "Invalid rolling loudness layout/window";
    // The last case has a bad layout and a bad rate and expects the rate message, so prepare()
    // must test the rate first.
    for (const auto& c : { Case { 2, 44100.5, rateMessage.c_str() }, Case { 2, 7999.0, rateMessage.c_str() },
                           Case { 2, 768001.0, rateMessage.c_str() }, Case { 2, 0.0, rateMessage.c_str() },
                           Case { 2, -48000.0, rateMessage.c_str() },
                           Case { 2, std::numeric_limits<double>::quiet_NaN(), rateMessage.c_str() },
                           Case { 2, std::numeric_limits<double>::infinity(), rateMessage.c_str() },
                           Case { 0, 48000.0, layoutMessage.c_str() }, Case { 3, 48000.0, layoutMessage.c_str() },
                           Case { -1, 48000.0, layoutMessage.c_str() }, Case { 3, 1.5, rateMessage.c_str() } })
    {
        auto signal = noise (48000.0, 2, 6.0, -18.0, 3);
        RollingLoudness reference, meter;
        reference.prepare (2, 48000.0);
        meter.prepare (2, 48000.0);
        const auto half = signal.numSamples() / 2;
        feed (signal, 0, half, 512, [&] (const auto& b) { meter.process (b); reference.process (b); });

        const float before = meter.loudnessLufs;
        EXPECT_EQ (invalidArgumentMessage ([&] { meter.prepare (c.channels, c.rate); }), c.message)
            << c.channels << " channels at " << c.rate << " Hz";
        EXPECT_EQ (meter.loudnessLufs, before);
        EXPECT_EQ (meter.getNumChannels(), 2);
        EXPECT_EQ (meter.getSampleRate(), 48000.0);

        // Feeding on after the refusal shows that the window contents survived too. Exact equality
        // is fair because both meters received identical blocks.
        feed (signal, half, signal.numSamples(), 512, [&] (const auto& b) { meter.process (b); reference.process (b); });
        EXPECT_EQ (meter.loudnessLufs, reference.loudnessLufs);
    }

    for (const double rate : { 8000.0, 768000.0 })
    {
        RollingLoudness meter;
        EXPECT_NO_THROW (meter.prepare (1, rate)) << rate;
    }
}

TEST (RollingLoudness, ResetStartsAfresh)
{
    auto signal = musicLike (44100.0, 6.0, 11);
    RollingLoudness fresh, reused;
    fresh.prepare (2, 44100.0);
    // Another channel count and rate, followed by a signal, leave state behind that prepare() and
    // reset() have to clear.
    reused.prepare (1, 96000.0);
    auto other = noise (96000.0, 1, 2.5, -10.0, 2);
    feedAll (reused, other);
    reused.prepare (2, 44100.0);
    feedAll (reused, signal, 1000);
    reused.reset();
    EXPECT_EQ (reused.loudnessLufs, -300.0f);

    // Blocks of 64 and 4096 samples cut the same signal differently, so this also checks that the
    // reading does not depend on block size. EXPECT_FLOAT_EQ allows a few units in the last place.
    feedAll (fresh, signal, 64);
    feedAll (reused, signal, 4096);
    EXPECT_FLOAT_EQ (reused.loudnessLufs, fresh.loudnessLufs);
}

// One non-finite sample upstream must not silence the meter until its next reset: the reading is
// −300 while the bad sample lies in the 4 s window and returns once it has left it.
TEST (RollingLoudness, RecoversOnceANonFiniteSampleHasLeftTheWindow)
{
    for (const float bad : { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity() })
    {
        RollingLoudness meter;
        meter.prepare (2, 48000.0);
        auto signal = sineSequence (48000.0, 2, { { -23.0, 12.0 } });
        // Channel 1 only, 17 samples after the 5 s mark. The window read at 9.0 s starts at 5.0 s
        // and still contains the sample; the one read at 9.5 s starts at 5.5 s and does not.
        signal.channels[1][5 * 48000 + 17] = bad;
        std::size_t position = 0;
        for (const double seconds : { 5.0, 6.0, 9.0, 9.5, 12.0 })
        {
            const auto until = static_cast<std::size_t> (seconds * 48000.0);
            feed (signal, position, until, 512, [&] (const auto& block) { meter.process (block); });
            position = until;
            if (seconds > 5.0 && seconds <= 9.0)
                EXPECT_EQ (meter.loudnessLufs, -300.0f) << seconds;
            else
                EXPECT_NEAR (meter.loudnessLufs, -23.0, 0.1) << seconds;
        }
    }
}

} // namespace rolling_loudness_test
