// The analysis input: channel averages, the exact output length and time alignment through both
// converters (the fixed-latency cascade for powers of two, libsoxr for other ratios), the
// aliases left behind and the format checks.

#include "reference/analysis/MonoResampling.h"

#include "tests/reference/analysis/AnalysisTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

namespace mono_resampling_test
{

namespace
{
using se::inference::Error;
using se::inference::ErrorCode;

// Returns the error's text so that callers can compare it. A run that does not throw returns "no
// error", which fails that comparison, and a wrong code is recorded here while the text is still
// returned. Other exception types pass through to the test framework.
std::string failure (const std::function<void()>& run, ErrorCode expectedCode)
{
    try
    {
        run();
    }
    catch (const Error& e)
    {
        EXPECT_EQ (e.code, expectedCode) << e.what();
        return e.what();
    }
    return "no error";
}

TEST (MonoResampling, OneSecondAt44100GivesExactly22050Samples)
{
    const auto pcm = t2test::analysis::tonePcm (44100, 2, 44100.0, { { 1000.0, 0.5 } });
    EXPECT_EQ (se::bar::mono22050 (pcm.data(), 44100, 2, 44100.0, {}).size(), 22050u);
}

TEST (MonoResampling, EqualRatesPassTheAverageThrough)
{
    std::vector<float> pcm;
    // The three channels differ, so a mistake in the interleaving or a skipped channel would
    // change the average.
    for (int i = 0; i < 10000; ++i)
    {
        pcm.push_back (static_cast<float> (i) * 1e-4f);
        pcm.push_back (0.25f - static_cast<float> (i % 7) * 0.01f);
        pcm.push_back (-0.5f);
    }
    const auto mono = se::bar::mono22050 (pcm.data(), 10000, 3, 22050.0, {});
    ASSERT_EQ (mono.size(), 10000u);
    for (std::size_t i = 0; i < mono.size(); ++i)
    {
        const float* frame = pcm.data() + 3 * i;
        // Exact equality shows that no filter touches the samples when the rates match. The
        // expected value adds the channels from left to right in float, because another order
        // could round differently.
        ASSERT_EQ (mono[i], ((frame[0] + frame[1]) + frame[2]) / 3.0f) << i;
    }
}

TEST (MonoResampling, OneFrameAt48kHzGivesNoSamplesAndStillReports)
{
    // One frame at 48 kHz is 22050 / 48000 = 0.459 of an output sample, which rounds to none.
    const float frame[2] { 0.5f, -0.25f };
    std::vector<std::pair<std::string, double>> reports;
    const auto mono = se::bar::mono22050 (frame, 1, 2, 48000.0, [&] (const char* stage, double fraction) {
        reports.emplace_back (stage, fraction);
        return true;
    });
    EXPECT_TRUE (mono.empty());
    // At least two reports are needed so that the start and the end are separate calls. The check
    // also stops the test before front and back would read an empty vector.
    ASSERT_GE (reports.size(), 2u);
    EXPECT_EQ (reports.front(), (std::pair<std::string, double> { "resample", 0.0 }));
    EXPECT_EQ (reports.back(), (std::pair<std::string, double> { "resample", 1.0 }));
}

TEST (MonoResampling, TinyInputsGiveTheirExactLengthThroughBothConverters)
{
    for (const double source : { 11025.0, 44100.0, 88200.0, 176400.0, 48000.0, 96000.0, 8000.0 })
        for (const std::uint64_t frames : { 1u, 2u, 3u, 4097u })
        {
            const std::vector<float> pcm (static_cast<std::size_t> (frames), 0.25f);
            const auto mono = se::bar::mono22050 (pcm.data(), frames, 1, source, {});
            // The length is rounded to the nearest sample, with halves going up: one frame at 44.1
            // kHz gives 0.5 and so one sample, one at 88.2 kHz gives 0.25 and so none, and three
            // at 44.1 kHz give 1.5 and so two.
            EXPECT_EQ (mono.size(), static_cast<std::size_t> (std::floor (static_cast<double> (frames) * 22050.0 / source + 0.5)))
                << frames << " frames at " << source << " Hz";
        }
}

TEST (MonoResampling, ChannelAverages)
{
    const float opposite[2] { 1.0f, -1.0f };
    EXPECT_EQ (se::bar::detail::channelAverage (opposite, 2), 0.0f);

    const float inf = std::numeric_limits<float>::infinity();
    const float withInfinity[2] { 0.0f, inf };
    EXPECT_EQ (failure ([&] { (void) se::bar::detail::channelAverage (withInfinity, 2); }, ErrorCode::invalidInput),
               "PCM contains a nonfinite sample");
    const float withNan[3] { 0.0f, 1.0f, std::numeric_limits<float>::quiet_NaN() };
    // Here the NaN goes in through the public function at equal rates, so the check is shown to
    // hold even where no conversion is needed.
    EXPECT_EQ (failure ([&] { (void) se::bar::mono22050 (withNan, 1, 3, 22050.0, {}); }, ErrorCode::invalidInput),
               "PCM contains a nonfinite sample");
    // Both samples are finite and their average would fit in a float, but their sum of 6e38 passes
    // the float maximum of about 3.4e38. The error therefore concerns the sum.
    const float loud[2] { 3.0e38f, 3.0e38f };
    EXPECT_EQ (failure ([&] { (void) se::bar::detail::channelAverage (loud, 2); }, ErrorCode::invalidInput),
               "PCM channel average overflows");
}

TEST (MonoResampling, RejectsBadFormatsAndSettings)
{
    // Room for 16 frames of 65 channels, so even the case with too many channels describes storage
    // that exists.
    std::vector<float> pcm (65 * 16, 0.1f);
    const auto run = [&] (std::uint64_t frames, std::uint64_t channels, double source, double target,
                          se::bar::detail::ResamplingSettings settings) {
        // Returns the call for failure to run inside its try block. The arguments are captured by
        // value because they are gone once run returns, while pcm is captured by reference and
        // outlives every use in this test.
        return [=, &pcm] {
            (void) se::bar::detail::monoResampleWithSettings (pcm.data(), frames, channels, source, target, settings, {});
        };
    };
    const se::bar::detail::ResamplingSettings defaults;
    EXPECT_EQ (failure (run (16, 65, 44100.0, 22050.0, defaults), ErrorCode::invalidInput),
               "PCM requires between 1 and 64 channels");
    EXPECT_EQ (failure (run (16, 0, 44100.0, 22050.0, defaults), ErrorCode::invalidInput),
               "PCM requires between 1 and 64 channels");
    EXPECT_EQ (failure (run (16, 2, 999.0, 22050.0, defaults), ErrorCode::invalidInput),
               "PCM sample rate must be between 1000 and 768000 Hz");
    EXPECT_EQ (failure (run (16, 2, 768001.0, 22050.0, defaults), ErrorCode::invalidInput),
               "PCM sample rate must be between 1000 and 768000 Hz");
    EXPECT_EQ (failure (run (16, 2, 44100.0, 999.0, defaults), ErrorCode::invalidInput),
               "PCM sample rate must be between 1000 and 768000 Hz");
    // A NaN compares false with both limits, so a range check written as "below or above" would
    // let it through.
    EXPECT_EQ (failure (run (16, 2, 44100.0, std::numeric_limits<double>::quiet_NaN(), defaults), ErrorCode::invalidInput),
               "PCM sample rate must be between 1000 and 768000 Hz");
    // Each pair moves one field away from 4.95 and 132, first below or above its range and finally
    // to NaN, so a rejection can be traced to that field.
    for (const auto settings : { se::bar::detail::ResamplingSettings { 0.4, 132.0 }, se::bar::detail::ResamplingSettings { 4.95, 230.0 },
                                 se::bar::detail::ResamplingSettings { 45.1, 132.0 }, se::bar::detail::ResamplingSettings { 4.95, 48.0 },
                                 se::bar::detail::ResamplingSettings { std::numeric_limits<double>::quiet_NaN(), 132.0 } })
        EXPECT_EQ (failure (run (16, 2, 44100.0, 22050.0, settings), ErrorCode::invalidInput),
                   "Unsupported resampler transition band or attenuation");
    EXPECT_EQ (failure (run (0, 2, 44100.0, 22050.0, defaults), ErrorCode::invalidInput), "PCM must not be empty");
    // A null pointer with a nonzero frame count gets the same answer as zero frames.
    EXPECT_EQ (failure ([] { (void) se::bar::mono22050 (nullptr, 16, 2, 44100.0, {}); }, ErrorCode::invalidInput),
               "PCM must not be empty");
    // Sizes that no memory holds fail before a sample is read.
    EXPECT_EQ (failure (run (std::uint64_t { 1 } << 60, 2, 44100.0, 22050.0, defaults), ErrorCode::resourceLimit),
               "PCM dimensions exceed addressable storage");
    // This is 2^63 frames of 2 channels. Their product is 2^64, which wraps to 0 in 64 bits, so a
    // check made after multiplying would see an empty input.
    EXPECT_EQ (failure (run (std::numeric_limits<std::uint64_t>::max() / 2 + 1, 2, 44100.0, 22050.0, defaults),
                        ErrorCode::resourceLimit),
               "PCM dimensions exceed addressable storage");
    // The input size passes here, since 2^60 - 1 mono floats take just under 2^62 bytes. Going
    // from 1 to 768 kHz multiplies the length by 768, and it is the output that no longer fits.
    EXPECT_EQ (failure (run ((std::uint64_t { 1 } << 60) - 1, 1, 1000.0, 768000.0, defaults), ErrorCode::resourceLimit),
               "Resampled PCM exceeds addressable storage");
}

TEST (MonoResampling, ACallbackThatAnswersFalseCancels)
{
    const auto pcm = t2test::analysis::tonePcm (20000, 1, 48000.0, { { 100.0, 0.5 } });
    // The callback answers true twice and false on the third report. The final count of 3 shows
    // that no further report follows the refusal, and also that an input this short reports at
    // least three times.
    int reports = 0;
    EXPECT_EQ (failure ([&] {
                   (void) se::bar::mono22050 (pcm.data(), 20000, 1, 48000.0, [&] (const char*, double) { return ++reports < 3; });
               },
                        ErrorCode::cancelled),
               "Analysis cancelled");
    EXPECT_EQ (reports, 3);
}

// Frequency in Hz, peak amplitude, and phase in radians at sample 0.
struct Tone
{
    double frequency, amplitude, phase;
};

/** Mono input: the tones sampled at `rate`. */
std::vector<float> tones (std::uint64_t frames, double rate, const std::vector<Tone>& list)
{
    std::vector<float> pcm (static_cast<std::size_t> (frames));
    for (std::uint64_t i = 0; i < frames; ++i)
    {
        // The sum is built in double and narrowed once, so the signal's own error is a single
        // float rounding, far below the limits tested with it.
        double value = 0.0;
        for (const auto& t : list)
            value += t.amplitude * std::sin (2.0 * std::numbers::pi * t.frequency * static_cast<double> (i) / rate + t.phase);
        pcm[static_cast<std::size_t> (i)] = static_cast<float> (value);
    }
    return pcm;
}

// The sources of both converters: 11.025, 44.1 and 88.2 kHz are powers of two away from
// 22.05 kHz (the fixed-latency cascade, up and down), 48 and 96 kHz are not (libsoxr).
const double sources[] { 11025.0, 44100.0, 88200.0, 48000.0, 96000.0 };

TEST (MonoResampling, PassBandTonesArriveOnTimeAndWhole)
{
    for (const double source : sources)
    {
        SCOPED_TRACE (source);
        // The highest tone lies at 90% of the lower of the two Nyquist frequencies: 4961.25 Hz for
        // the 11.025 kHz source and 9922.5 Hz for the others.
        const double top = 0.9 * std::min (source, 22050.0) / 2.0;
        const std::vector<Tone> list { { 0.05 * top, 0.3, 0.1 }, { 0.37 * top, 0.2, 1.3 }, { 0.71 * top, 0.15, 2.2 },
                                       { top, 0.1, 0.7 } };
        // The 17 extra frames keep the length from being a round fraction of a second, so the
        // rounding of the output length is tested as well.
        const auto frames = static_cast<std::uint64_t> (source * 1.5) + 17;
        const auto pcm = tones (frames, source, list);
        const auto mono = se::bar::mono22050 (pcm.data(), frames, 1, source, {});
        const auto expectedLength = static_cast<std::size_t> (std::floor (static_cast<long double> (frames) * 22050.0L / source + 0.5L));
        ASSERT_EQ (mono.size(), expectedLength);

        // Away from the ends, where the filters see the signal start and stop, the output is the
        // same tones sampled at 22,050 Hz: a delay left in the output would show as a residual.
        const auto analytic = tones (mono.size(), 22050.0, list);
        double signal = 0.0, residual = 0.0;
        // Adding to i rather than subtracting from the unsigned size avoids a wrap if the output
        // were shorter than 2048 samples.
        for (std::size_t i = 2048; i + 2048 < mono.size(); ++i)
        {
            signal += static_cast<double> (analytic[i]) * analytic[i];
            const double d = static_cast<double> (mono[i]) - analytic[i];
            residual += d * d;
        }
        // At -60 dB the residual holds less than a millionth of the signal's energy. A delay of
        // one output sample would already turn the 9922.5 Hz tone by 0.9 pi and fail clearly.
        EXPECT_LT (10.0 * std::log10 (residual / signal), -60.0);
    }
}

/** A Kaiser window of n points. */
std::vector<double> kaiser (std::size_t n, double beta)
{
    std::vector<double> w (n);
    const double norm = std::cyl_bessel_i (0.0, beta);
    for (std::size_t i = 0; i < n; ++i)
    {
        // Maps the points onto -1 to 1, which needs n to be at least 2. The window peaks in the
        // middle and falls towards both ends, and a larger beta lowers its side lobes.
        const double x = 2.0 * static_cast<double> (i) / static_cast<double> (n - 1) - 1.0;
        // The max keeps a rounding error near the ends from putting a negative number under the
        // root, which would give NaN.
        w[i] = std::cyl_bessel_i (0.0, beta * std::sqrt (std::max (0.0, 1.0 - x * x))) / norm;
    }
    return w;
}

TEST (MonoResampling, ToneAboveTheTargetNyquistFrequencyAliasFarDown)
{
    const auto window = kaiser (16384, 20.0);
    double windowEnergy = 0.0;
    for (const double w : window)
        windowEnergy += w * w;
    // The 11.025 kHz source is left out because its own Nyquist frequency is 5512.5 Hz, so it
    // cannot carry a tone above the target's 11025 Hz.
    for (const double source : { 44100.0, 88200.0, 48000.0, 96000.0 })
        for (const double share : { 0.005, 0.3, 0.7, 0.98 })
        {
            // The share runs from the target's Nyquist frequency to the source's. At 44.1 kHz a
            // share of 0.3 gives 11025 + 0.3 * 11025 = 14332.5 Hz, and 0.005 lies just above the
            // edge, where a filter has had little room to fall.
            const double frequency = 11025.0 + share * (source / 2.0 - 11025.0);
            SCOPED_TRACE (std::to_string (source) + " Hz source, tone at " + std::to_string (frequency) + " Hz");
            const auto frames = static_cast<std::uint64_t> (source); // one second
            const auto pcm = tones (frames, source, { { frequency, 1.0, 0.4 } });
            const auto mono = se::bar::mono22050 (pcm.data(), frames, 1, source, {});
            // The window starts 2048 samples in, past the filter's onset, so 18432 samples are
            // needed. One second gives about 22050.
            ASSERT_GE (mono.size(), 2048u + window.size());
            // Every component left in the windowed output, by Parseval, against a unit tone's.
            double energy = 0.0;
            for (std::size_t i = 0; i < window.size(); ++i)
            {
                const double v = window[i] * static_cast<double> (mono[2048 + i]);
                energy += v * v;
            }
            // A unit sine has a mean power of 0.5, so half the window's energy is what an
            // unfiltered tone would leave. The limit of -132 dB is an amplitude of about 2.5e-7,
            // and the tiny addend keeps the logarithm finite for a silent output.
            EXPECT_LT (10.0 * std::log10 (energy / (0.5 * windowEnergy) + 1e-300), -132.0);
        }
}
} // namespace

} // namespace mono_resampling_test
