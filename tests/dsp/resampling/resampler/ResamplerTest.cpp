#include "dsp/resampling/resampler/MultiChannelResampler.h"
#include "dsp/resampling/resampler/Resampler.h"

#include "tests/dsp/resampling/oversampling/SpectrumProbe.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <vector>

namespace resampler_test
{

namespace
{
// Runs `input` through the resampler in blocks of the given sizes (cycling) and collects the
// output; checks the fixed-latency count of every call when `exactCounts` is set.
std::vector<double> runThrough (r8brain::Resampler& resampler, const std::vector<double>& input,
                                const std::vector<int>& blocks, int factorLog2, bool exactCounts)
{
    std::vector<double> output;
    std::size_t position = 0, b = 0;
    while (position < input.size())
    {
        const int n = std::min<int> (blocks[b++ % blocks.size()], static_cast<int> (input.size() - position));
        const double* out = nullptr;
        const int count = resampler.process (input.data() + position, n, out);
        if (exactCounts)
        {
            EXPECT_EQ (count, factorLog2 > 0 ? n << factorLog2 : n >> -factorLog2);
        }
        output.insert (output.end(), out, out + count);
        position += static_cast<std::size_t> (n);
    }
    return output;
}
} // namespace

TEST (Resampler, PowersOfTwoConvertEveryBlockAtOnceWithTheirWholeDelayInsideTheOutput)
{
    struct Case
    {
        int factorLog2; // positive up, negative down
        double transitionPercent;
        double attenuationDb;
    };
    const Case cases[] = { { 1, 2.0, 200.0 }, { 2, 2.0, 200.0 }, { 3, 0.5, 200.0 }, { 4, 16.0, 96.0 },
                           { -1, 2.0, 200.0 }, { -2, 2.0, 200.0 }, { -3, 8.0, 200.0 } };
    const double baseRate = 48000.0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "factorLog2 " << c.factorLog2 << ", " << c.transitionPercent << " %");
        const int factor = 1 << std::abs (c.factorLog2);
        const double source = c.factorLog2 > 0 ? baseRate : baseRate * factor;
        const double target = c.factorLog2 > 0 ? baseRate * factor : baseRate;
        const int maxIn = c.factorLog2 > 0 ? 256 : 256 * factor;
        r8brain::Resampler resampler (maxIn, source, target, c.transitionPercent, c.attenuationDb);
        ASSERT_TRUE (resampler.hasFixedLatency());
        EXPECT_EQ (resampler.getInLenBeforeOutStart(), 0);

        const double inputDelay = resampler.getLatencyInInputSamples();
        const double outputDelay = resampler.getLatencyInOutputSamples();
        EXPECT_EQ (inputDelay, std::round (inputDelay));
        EXPECT_EQ (outputDelay, std::round (outputDelay));
        EXPECT_EQ (c.factorLog2 > 0 ? outputDelay : inputDelay, (c.factorLog2 > 0 ? inputDelay : outputDelay) * factor);

        // An impulse on a sample of the lower rate's grid comes out centred on the reported delay,
        // symmetric about it. Blocks of uneven sizes (multiples of the factor when decimating).
        const int impulseAt = 3 * factor;
        std::vector<double> input (static_cast<std::size_t> (impulseAt + 2 * static_cast<int> (inputDelay) + 64 * factor), 0.0);
        input[static_cast<std::size_t> (impulseAt)] = 1.0;
        const std::vector<int> blocks = c.factorLog2 > 0 ? std::vector<int> { 1, 7, 256, 100 }
                                                         : std::vector<int> { factor, 7 * factor, maxIn, 3 * factor };
        const auto output = runThrough (resampler, input, blocks, c.factorLog2, true);

        const double expectedPeak = (c.factorLog2 > 0 ? impulseAt * factor : impulseAt / factor) + outputDelay;
        const int peak = t2test::peakIndex (output);
        EXPECT_EQ (peak, static_cast<int> (expectedPeak));
        for (int d = 1; d < 40 && peak + d < static_cast<int> (output.size()); ++d)
            ASSERT_NEAR (output[static_cast<std::size_t> (peak - d)], output[static_cast<std::size_t> (peak + d)], 1e-12) << d;
    }
}

TEST (Resampler, AnUpAndADownCascadeMakeAWholeSampleRoundTrip)
{
    for (const int k : { 1, 2, 3 })
    {
        SCOPED_TRACE (testing::Message() << "factor " << (1 << k));
        const int factor = 1 << k;
        r8brain::Resampler up (64, 44100.0, 44100.0 * factor, 2.0, 200.0);
        r8brain::Resampler down (64 * factor, 44100.0 * factor, 44100.0, 2.0, 200.0);
        const auto expected = static_cast<int> (up.getLatencyInInputSamples() + down.getLatencyInOutputSamples());

        std::vector<double> input (static_cast<std::size_t> (2 * expected + 200), 0.0);
        input[10] = 1.0;
        const auto high = runThrough (up, input, { 64, 13 }, k, true);
        const auto back = runThrough (down, high, { 64 * factor, 13 * factor }, -k, true);
        ASSERT_EQ (back.size(), input.size());
        EXPECT_EQ (t2test::peakIndex (back), 10 + expected);
        EXPECT_GT (back[static_cast<std::size_t> (10 + expected)], 0.95); // the share of the band passed
    }
}

TEST (Resampler, OtherRatiosGoThroughLibsoxrTimeAlignedWithTheirInput)
{
    for (const auto& [source, target] : { std::pair { 44100.0, 48000.0 }, std::pair { 48000.0, 44100.0 }, std::pair { 48000.0, 16000.0 } })
    {
        SCOPED_TRACE (testing::Message() << source << " -> " << target);
        r8brain::Resampler resampler (1024, source, target, 2.0, 180.15);
        EXPECT_FALSE (resampler.hasFixedLatency());
        EXPECT_GT (resampler.getInLenBeforeOutStart(), 0);
        EXPECT_EQ (resampler.getLatencyInOutputSamples(), 0.0);
        EXPECT_GE (resampler.getMaxOutLen (1024), static_cast<int> (std::ceil (1024 * target / source)));

        // A 1 kHz sine: the output holds the same tone, at the same level, starting at time 0.
        const int length = 1 << 16;
        std::vector<double> input (static_cast<std::size_t> (length + resampler.getInLenBeforeOutStart() + 4096), 0.0);
        for (int i = 0; i < length; ++i)
            input[static_cast<std::size_t> (i)] = 0.5 * std::sin (2.0 * std::numbers::pi * 1000.0 * i / source);
        std::vector<double> output;
        for (std::size_t p = 0; p < input.size(); p += 1024)
        {
            const double* out = nullptr;
            const int count = resampler.process (input.data() + p, static_cast<int> (std::min<std::size_t> (1024, input.size() - p)), out);
            ASSERT_LE (count, resampler.getMaxOutLen (1024));
            output.insert (output.end(), out, out + count);
        }
        const int expectedLength = static_cast<int> (length * target / source);
        ASSERT_GE (static_cast<int> (output.size()), expectedLength);

        // Phase at a few points of the output against the sine's own, and the level over a window
        // of whole cycles away from both ends.
        for (const int i : { 4000, 20000, expectedLength - 4000 })
            EXPECT_NEAR (output[static_cast<std::size_t> (i)], 0.5 * std::sin (2.0 * std::numbers::pi * 1000.0 * i / target), 1e-6) << i;
        const int window = static_cast<int> (target / 1000.0) * 20;
        EXPECT_NEAR (t2test::toneAmplitude (output.data() + 8000, window, 1000.0 / target), 0.5, 1e-4);

        // clear() starts over: the same input gives the same output.
        resampler.clear();
        const double* again = nullptr;
        std::vector<double> repeated;
        for (std::size_t p = 0; p < input.size() && repeated.size() < 5000; p += 1024)
        {
            const int count = resampler.process (input.data() + p, 1024, again);
            repeated.insert (repeated.end(), again, again + count);
        }
        ASSERT_GE (repeated.size(), 5000u);
        for (int i = 0; i < 5000; i += 97)
            EXPECT_EQ (repeated[static_cast<std::size_t> (i)], output[static_cast<std::size_t> (i)]);
    }
}

TEST (Resampler, EqualRatesPassThroughAndBadRatesAreRefused)
{
    r8brain::Resampler same (16, 48000.0, 48000.0, 2.0, 200.0);
    const double input[3] = { 1.0, -2.0, 3.0 };
    const double* out = nullptr;
    ASSERT_EQ (same.process (input, 3, out), 3);
    EXPECT_EQ (out[0], 1.0);
    EXPECT_EQ (out[2], 3.0);
    EXPECT_EQ (same.getLatencyInInputSamples(), 0.0);

    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    for (const auto& [source, target] : { std::pair { 0.0, 48000.0 }, std::pair { 48000.0, -1.0 }, std::pair { inf, 48000.0 },
                                         std::pair { 48000.0, nan } })
    {
        try
        {
            r8brain::Resampler refused (16, source, target, 2.0, 200.0);
            ADD_FAILURE() << source << " -> " << target << " was accepted";
        }
        catch (const std::invalid_argument& e)
        {
            EXPECT_STREQ (e.what(), "Resampler rates must be positive and finite");
        }
    }
}

TEST (MultiChannelResampler, PreparationRefusesBadSettingsAndKeepsWhatItHad)
{
    MultiChannelResampler resampler;
    resampler.prepare (44100.0, 48000.0, 2);
    const int latency = resampler.getLatency();
    ASSERT_GT (latency, 0);

    struct Case
    {
        double source, target;
        int channels;
        const char* message;
        bool lengthError;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        { 0.0, 48000.0, 2, "Resampler rates must be positive and finite", false },
        { 48000.0, -48000.0, 2, "Resampler rates must be positive and finite", false },
        { nan, 48000.0, 2, "Resampler rates must be positive and finite", false },
        { 48000.0, inf, 2, "Resampler rates must be positive and finite", false },
        { 44100.0, 48000.0, 0, "Invalid resampler preparation settings", false },
        { 1.0, 3.0e6, 1, "Resampled audio exceeds buffer capacity", true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.message);
        try
        {
            resampler.prepare (c.source, c.target, c.channels);
            ADD_FAILURE() << "accepted";
        }
        catch (const std::length_error& e)
        {
            EXPECT_TRUE (c.lengthError);
            EXPECT_STREQ (e.what(), c.message);
        }
        catch (const std::invalid_argument& e)
        {
            EXPECT_FALSE (c.lengthError);
            EXPECT_STREQ (e.what(), c.message);
        }
        EXPECT_EQ (resampler.getNumChannels(), 2);
        EXPECT_EQ (resampler.getLatency(), latency);
    }

    resampler.prepare (48000.0, 48000.0, 3);
    EXPECT_TRUE (resampler.isPassThrough());
    EXPECT_EQ (resampler.getLatency(), 0);
    EXPECT_EQ (resampler.getMaxOutputLength(), 1024);
    EXPECT_TRUE (resampler.getResamplers().empty());
}

TEST (MultiChannelResampler, OutputIsTimeAlignedWithTheInputForEveryKindOfRatio)
{
    // libsoxr (44.1k -> 48k, 48k -> 32k), the fixed-latency cascade (48k -> 96k, 96k -> 48k), and
    // a pass-through: an impulse at source frame 300 lands where its time says.
    for (const auto& [source, target] : { std::pair { 44100.0, 48000.0 }, std::pair { 48000.0, 32000.0 },
                                         std::pair { 48000.0, 96000.0 }, std::pair { 96000.0, 48000.0 },
                                         std::pair { 48000.0, 48000.0 } })
    {
        SCOPED_TRACE (testing::Message() << source << " -> " << target);
        MultiChannelResampler resampler;
        resampler.prepare (source, target, 2);

        const int impulseAt = 300;
        const int frames = impulseAt + resampler.getLatency() + 2 * MultiChannelResampler::blockSize;
        std::vector<float> left, right;
        std::vector<float> readLeft (static_cast<std::size_t> (resampler.getMaxOutputLength())), readRight (readLeft.size());
        float* const destination[] = { readLeft.data(), readRight.data() };
        for (int start = 0; start < frames; start += MultiChannelResampler::blockSize)
        {
            const auto& in = resampler.getInputBlock();
            for (int i = 0; i < MultiChannelResampler::blockSize; ++i)
            {
                in.getWritePointer (0)[i] = start + i == impulseAt ? 1.0f : 0.0f;
                in.getWritePointer (1)[i] = start + i == impulseAt ? -0.5f : 0.0f;
            }
            resampler.convertInputBlock (MultiChannelResampler::blockSize);
            // Read in two pieces, as a consumer draining the pending output does.
            for (const int piece : { 100, resampler.getMaxOutputLength() })
            {
                const int got = resampler.readOutput (destination, piece);
                left.insert (left.end(), readLeft.begin(), readLeft.begin() + got);
                right.insert (right.end(), readRight.begin(), readRight.begin() + got);
            }
            EXPECT_EQ (resampler.getOutputReadPosition(), resampler.getPendingOutput());
        }

        const double expected = impulseAt * target / source;
        ASSERT_GT (static_cast<double> (left.size()), expected + 10.0);
        EXPECT_NEAR (t2test::peakIndex (left), expected, 1.0);
        EXPECT_EQ (t2test::peakIndex (right), t2test::peakIndex (left));
    }
}

} // namespace resampler_test
