// The reference object's source and plug-in loudness meters follow every preparation's rate,
// rounded to whole hertz, and stay unprepared (reading their floor) at a rate they cannot
// measure at, instead of measuring at the rate of an earlier preparation. Compared with
// libebur128 on the same samples.

#include "tests/processor/ProcessorTestSupport.h"

#include <ebur128.h>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace reference_loudness_rate_test
{

namespace
{
using t2test::makeProcessor;

/** A steady 1 kHz sine at -20 dBFS in both channels, as `seconds` of blocks of 480 samples,
    through a meter and through libebur128 at `referenceRate`; returns the two readings. */
std::pair<double, double> measure (core::dsp::lufs::RollingLoudness& meter, double signalRate, unsigned long referenceRate,
                                   double seconds, double phase)
{
    ebur128_state* state = ebur128_init (2, referenceRate, EBUR128_MODE_S);
    const int block = 480;
    std::vector<float> left (block), right (block), interleaved (2 * block);
    float* channels[2] = { left.data(), right.data() };
    const core::dsp::DspBuffer view (channels, 2, block);
    const double amplitude = std::pow (10.0, -20.0 / 20.0);
    const int blocks = static_cast<int> (seconds * signalRate) / block;
    for (int b = 0; b < blocks; ++b)
    {
        for (int i = 0; i < block; ++i)
        {
            const auto n = static_cast<double> (b * block + i);
            left[static_cast<std::size_t> (i)] = right[static_cast<std::size_t> (i)]
                = static_cast<float> (amplitude * std::sin (2.0 * M_PI * 1000.0 * n / signalRate + phase));
            interleaved[static_cast<std::size_t> (2 * i)] = interleaved[static_cast<std::size_t> (2 * i + 1)] = left[static_cast<std::size_t> (i)];
        }
        meter.process (view);
        ebur128_add_frames_float (state, interleaved.data(), static_cast<std::size_t> (block));
    }
    double lufs = 0.0;
    EXPECT_EQ (ebur128_loudness_window (state, 3000, &lufs), EBUR128_SUCCESS);
    ebur128_destroy (&state);
    return { meter.loudnessLufs, lufs };
}
} // namespace

TEST (ReferenceLoudnessRate, TheMetersMeasureAtTheHostRateRoundedToWholeHertz)
{
    auto processor = makeProcessor();
    auto& reference = processor->getReferenceAudio();
    struct Case
    {
        double hostRate;
        double meterRate;
    };
    // A fractional host rate, then a change of rate after a first preparation.
    for (const auto& c : { Case { 44100.4, 44100.0 }, Case { 48000.0, 48000.0 }, Case { 47999.6, 48000.0 } })
    {
        SCOPED_TRACE (c.hostRate);
        processor->prepareToPlay (c.hostRate, 512);
        for (auto* meter : { &reference.sourceLoudness, &reference.pluginLoudness })
        {
            ASSERT_TRUE (meter->isPrepared());
            EXPECT_EQ (meter->getSampleRate(), c.meterRate);
            const auto [ours, theirs] = measure (*meter, c.meterRate, static_cast<unsigned long> (c.meterRate), 4.5,
                                                 meter == &reference.sourceLoudness ? 0.0 : 0.7);
            EXPECT_NEAR (ours, theirs, 0.1);
            // Two channels of a 1 kHz sine peaking at -20 dBFS (each 3 dB below that in power):
            // about -20 LUFS.
            EXPECT_NEAR (ours, -20.0, 0.2);
        }
    }
    processor->releaseResources();
}

TEST (ReferenceLoudnessRate, ARateTheMetersCannotMeasureAtLeavesThemReadingNothing)
{
    auto processor = makeProcessor();
    auto& reference = processor->getReferenceAudio();
    processor->prepareToPlay (48000.0, 512);
    ASSERT_TRUE (reference.sourceLoudness.isPrepared());
    for (const double rate : { 1.0e6, 7999.4 })
    {
        SCOPED_TRACE (rate);
        // The reference object alone: a whole processor at 1 MHz prepares far more.
        reference.prepare (rate, 2, 512);
        for (auto* meter : { &reference.sourceLoudness, &reference.pluginLoudness })
        {
            EXPECT_FALSE (meter->isPrepared());
            EXPECT_EQ (meter->loudnessLufs, -300.0f);
            (void) measure (*meter, rate, 48000, 0.5, 0.0);
            EXPECT_EQ (meter->loudnessLufs, -300.0f);
        }
    }
    // A rate of 0 or less (and one that is not finite) measures at 44.1 kHz.
    for (const double rate : { 0.0, -1.0, std::nan ("") })
    {
        reference.prepare (rate, 2, 512);
        EXPECT_TRUE (reference.sourceLoudness.isPrepared());
        EXPECT_EQ (reference.sourceLoudness.getSampleRate(), 44100.0);
    }
    processor->releaseResources();
}

} // namespace reference_loudness_rate_test
