// Our meters against independent references: the test signals of EBU Tech 3341 that can be made
// from their description, and libebur128 on noise, programme-like and gated material.

#include "metering/MultichannelLoudness.h"
#include "metering/RollingLoudness.h"

#include "tests/metering/LoudnessTestSupport.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace loudness_reference_test
{

using core::dsp::lufs::MultichannelLoudness;
using core::dsp::lufs::RollingLoudness;
using namespace t2test::loudness;

namespace
{
#ifdef T2_SANITIZED
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

std::size_t samplesOf (const Signal& signal, double seconds)
{
    return static_cast<std::size_t> (std::llround (seconds * signal.sampleRate));
}

struct Tech3341Case
{
    const char* name;
    std::vector<std::pair<double, double>> levelsAndSeconds; // stereo 1 kHz sine pieces
    double momentary, shortTerm, integrated;                 // at the end; NAN where not checked
};
} // namespace

// EBU Tech 3341 cases 1 to 5: stereo 1 kHz sine sequences, ±0.1 LU. Cases 3 to 5 need both
// gates: a plain average over the whole sequence would read 1 to 2 LU lower.
TEST (LoudnessReference, Tech3341SineSequencesReadWithinATenthOfALoudnessUnit)
{
    const std::vector<Tech3341Case> cases {
        { "case 1", { { -23.0, 20.0 } }, -23.0, -23.0, -23.0 },
        { "case 2", { { -33.0, 20.0 } }, -33.0, -33.0, -33.0 },
        { "case 3", { { -36.0, 10.0 }, { -23.0, 60.0 }, { -36.0, 10.0 } }, -36.0, -36.0, -23.0 },
        { "case 4", { { -72.0, 10.0 }, { -36.0, 10.0 }, { -23.0, 60.0 }, { -36.0, 10.0 }, { -72.0, 10.0 } }, -72.0, -72.0, -23.0 },
        { "case 5", { { -26.0, 20.0 }, { -20.0, 20.1 }, { -26.0, 20.0 } }, -26.0, -26.0, -23.0 },
    };
    const double rates[] = { 44100.0, 48000.0, 96000.0 };
    for (const double& rate : rates)
        for (const auto& c : cases)
        {
            // Under the sanitizers each case is read at one of the rates, in turn, so every
            // case and every rate still runs.
            if (sanitized && (&c - cases.data()) % 3 != &rate - rates)
                continue;
            auto signal = sineSequence (rate, 2, c.levelsAndSeconds);
            MultichannelLoudness meter;
            meter.prepareStereo (2, 512, rate);
            feed (signal, 0, signal.numSamples(), 512, [&] (const auto& block) { meter.process (block); });
            EXPECT_NEAR (meter.momentaryLufs, c.momentary, 0.1) << c.name << " at " << rate;
            EXPECT_NEAR (meter.shortTermLufs, c.shortTerm, 0.1) << c.name << " at " << rate;
            EXPECT_NEAR (meter.integratedLufs, c.integrated, 0.1) << c.name << " at " << rate;

            if (c.levelsAndSeconds.size() == 1)
            {
                RollingLoudness rolling;
                rolling.prepare (2, rate);
                feed (signal, 0, signal.numSamples(), 512, [&] (const auto& block) { rolling.process (block); });
                EXPECT_NEAR (rolling.loudnessLufs, c.integrated, 0.1) << c.name << " at " << rate << ", rolling";
            }
        }
}

// EBU Tech 3341 case 6: five channels, L and R at −28 dBFS, C at −24, Ls and Rs at −30 weighted 1.41.
TEST (LoudnessReference, Tech3341FiveChannelSineReadsMinus23)
{
    const std::vector<std::uint32_t> roles { 0, 0, 0, 1, 1 };
    const double levels[5] { -28.0, -28.0, -24.0, -30.0, -30.0 };
    Signal signal;
    signal.sampleRate = 48000.0;
    for (const double level : levels)
        signal.channels.push_back (sineSequence (48000.0, 1, { { level, 20.0 } }).channels[0]);

    MultichannelLoudness meter;
    meter.prepare (roles, 512, 48000.0);
    feed (signal, 0, signal.numSamples(), 512, [&] (const auto& block) { meter.process (block); });
    EXPECT_NEAR (meter.integratedLufs, -23.0, 0.1);
    EXPECT_NEAR (meter.momentaryLufs, -23.0, 0.1);
    EXPECT_NEAR (meter.shortTermLufs, -23.0, 0.1);
}

// EBU Tech 3341 cases 9 and 12: a sine alternating between −20 and −30 dBFS with the period of
// the window (1.34 s + 1.66 s for short-term, 0.18 s + 0.22 s for momentary) reads a constant
// −23 LUFS once the window is full, whatever the phase.
TEST (LoudnessReference, Tech3341AlternatingSinesReadAConstantMinus23)
{
    struct Case { const char* name; double loud, quiet, settle; bool shortTerm; };
    for (const auto& c : { Case { "case 9 (short-term)", 1.34, 1.66, 3.0, true },
                           Case { "case 12 (momentary)", 0.18, 0.22, 1.0, false } })
    {
        std::vector<std::pair<double, double>> pieces;
        for (int i = 0; i < 7; ++i)
        {
            pieces.emplace_back (-20.0, c.loud);
            pieces.emplace_back (-30.0, c.quiet);
        }
        auto signal = sineSequence (48000.0, 2, pieces);
        MultichannelLoudness meter;
        const auto step = samplesOf (signal, 0.01);
        double lowest = 1000.0, highest = -1000.0;
        for (std::size_t position = 0; position + step <= signal.numSamples(); position += step)
        {
            feed (signal, position, position + step, 480, [&] (const auto& block) { meter.process (block); });
            if (static_cast<double> (position + step) / signal.sampleRate < c.settle)
                continue;
            const double reading = c.shortTerm ? meter.shortTermLufs : meter.momentaryLufs;
            lowest = std::min (lowest, reading);
            highest = std::max (highest, reading);
        }
        EXPECT_NEAR (lowest, -23.0, 0.1) << c.name;
        EXPECT_NEAR (highest, -23.0, 0.1) << c.name;
    }
}

namespace
{
struct Material
{
    const char* name;
    Signal (*make) (double rate);
};

const Material materials[] {
    { "noise", [] (double rate) { return noise (rate, 2, 12.0, -21.0, 1); } },
    { "music-like", [] (double rate) { return musicLike (rate, 15.0, 2); } },
    { "gated sections", [] (double rate) { return gatedSections (rate, 3); } },
};

// Far below anything audible (a filter tail fading after digital silence began) the two meters
// only need to agree that there is practically nothing; there ours flushes its filter state to
// zero and reads −300 where libebur128 keeps a vanishing tail.
void expectAgreement (double ours, double reference, double tolerance, const std::string& what)
{
    const double comparable = asComparable (reference);
    if (comparable < -120.0)
        EXPECT_LT (ours, -120.0) << what << " (reference " << reference << ")";
    else
        EXPECT_NEAR (ours, comparable, tolerance) << what;
}
} // namespace

/** The mean square of the last 4 s from libebur128: ten back-to-back 400 ms momentary readings
    tile the window exactly. */
class FourSecondReference
{
public:
    void addMomentary (double lufs)
    {
        powers.push_back (std::isfinite (lufs) ? std::pow (10.0, (lufs + 0.691) / 10.0) : 0.0);
    }
    [[nodiscard]] bool isFull() const { return powers.size() >= 10; }
    [[nodiscard]] double lufs() const
    {
        double sum = 0.0;
        for (std::size_t i = powers.size() - 10; i < powers.size(); ++i)
            sum += powers[i];
        return sum > 0.0 ? -0.691 + 10.0 * std::log10 (sum / 10.0) : -HUGE_VAL;
    }

private:
    std::vector<double> powers;
};

// Both meters read what libebur128 reads on the same blocks, compared every 400 ms once the
// windows are full and, for integrated loudness, at the end.
TEST (LoudnessReference, AgreesWithLibebur128)
{
    const double rates[] = { 44100.0, 48000.0, 96000.0 };
    for (const double& rate : rates)
        for (const auto& material : materials)
        {
            // Under the sanitizers each material at one rate: every material and rate once.
            if (sanitized && &material - materials != &rate - rates)
                continue;
            auto signal = material.make (rate);
            const std::string label = std::string (material.name) + " at " + std::to_string (static_cast<int> (rate));

            MultichannelLoudness meter;
            meter.prepareStereo (2, 512, rate);
            RollingLoudness rolling;
            rolling.prepare (2, rate);
            Ebur128Reference reference (2, rate, EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I);
            FourSecondReference fourSeconds;

            const auto step = samplesOf (signal, 0.4);
            for (std::size_t position = 0; position + step <= signal.numSamples(); position += step)
            {
                feed (signal, position, position + step, 512, [&] (const auto& block) {
                    meter.process (block);
                    rolling.process (block);
                    reference.add (block);
                });
                const double seconds = static_cast<double> (position + step) / rate;
                const auto at = label + ", " + std::to_string (seconds) + " s";
                fourSeconds.addMomentary (reference.momentary());
                expectAgreement (meter.momentaryLufs, reference.momentary(), 0.05, "momentary, " + at);
                if (seconds >= 3.0)
                    expectAgreement (meter.shortTermLufs, reference.shortTerm(), 0.05, "short-term, " + at);
                if (fourSeconds.isFull())
                    expectAgreement (rolling.loudnessLufs, fourSeconds.lufs(), 0.05, "rolling 4 s, " + at);
            }
            expectAgreement (meter.integratedLufs, reference.integrated(), 0.05, "integrated, " + label);
        }
}

// Five channels with their weights, and mono meters, against libebur128's channel map.
TEST (LoudnessReference, AgreesWithLibebur128OnOtherLayouts)
{
    const double rate = 44100.0;
    auto surround = noise (rate, 5, 8.0, -24.0, 17);
    for (std::size_t i = 0; i < surround.numSamples(); ++i) // the surrounds fade in and out
    {
        const auto gain = static_cast<float> (0.5 + 0.5 * std::sin (static_cast<double> (i) / rate));
        surround.channels[3][i] *= gain;
        surround.channels[4][i] *= 1.0f - gain;
    }
    const std::vector<std::uint32_t> roles { 0, 0, 0, 1, 1 };
    MultichannelLoudness meter;
    meter.prepare (roles, 1024, rate);
    Ebur128Reference reference (5, rate, EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I,
                                { EBUR128_LEFT, EBUR128_RIGHT, EBUR128_CENTER, EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND });
    feed (surround, 0, surround.numSamples(), 1024, [&] (const auto& block) {
        meter.process (block);
        reference.add (block);
    });
    // The last block ends on a sub-block boundary: 8 s.
    expectAgreement (meter.momentaryLufs, reference.momentary(), 0.05, "five channels, momentary");
    expectAgreement (meter.shortTermLufs, reference.shortTerm(), 0.05, "five channels, short-term");
    expectAgreement (meter.integratedLufs, reference.integrated(), 0.05, "five channels, integrated");

    auto mono = musicLike (rate, 8.0, 5);
    mono.channels.pop_back();
    MultichannelLoudness monoMeter;
    monoMeter.prepareStereo (1, 512, rate);
    RollingLoudness rolling;
    rolling.prepare (1, rate);
    Ebur128Reference monoReference (1, rate, EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I);
    FourSecondReference fourSeconds;
    const auto step = samplesOf (mono, 0.4);
    for (std::size_t position = 0; position + step <= mono.numSamples(); position += step)
    {
        feed (mono, position, position + step, 512, [&] (const auto& block) {
            monoMeter.process (block);
            rolling.process (block);
            monoReference.add (block);
        });
        fourSeconds.addMomentary (monoReference.momentary());
    }
    expectAgreement (monoMeter.shortTermLufs, monoReference.shortTerm(), 0.05, "mono, short-term");
    expectAgreement (monoMeter.integratedLufs, monoReference.integrated(), 0.05, "mono, integrated");
    expectAgreement (rolling.loudnessLufs, fourSeconds.lufs(), 0.05, "mono, rolling");
}

// Sub-block boundaries depend only on the sample count, so any block size gives the same
// readings, checked at whole seconds and at the end.
TEST (LoudnessReference, ReadingsDoNotDependOnTheBlockSize)
{
    struct Trace
    {
        std::vector<float> values;
    };
    for (const double rate : { 44100.0, 48000.0 })
    {
        auto signal = gatedSections (rate, 8);
        signal.append (musicLike (rate, 5.0, 9));
        const auto second = samplesOf (signal, 1.0);

        std::vector<Trace> traces;
        for (const int blockSize : { 1, 17, 512, 4096 })
        {
            MultichannelLoudness meter;
            meter.prepareStereo (2, blockSize, rate);
            RollingLoudness rolling;
            rolling.prepare (2, rate);
            Trace trace;
            for (std::size_t position = 0; position < signal.numSamples(); position += second)
            {
                const auto end = std::min (signal.numSamples(), position + second);
                feed (signal, position, end, blockSize, [&] (const auto& block) {
                    meter.process (block);
                    rolling.process (block);
                });
                trace.values.insert (trace.values.end(), { meter.momentaryLufs, meter.shortTermLufs, meter.integratedLufs,
                                                           meter.channelMomentaryLufs[0], meter.channelMomentaryLufs[1],
                                                           rolling.loudnessLufs });
            }
            traces.push_back (std::move (trace));
        }
        for (std::size_t t = 1; t < traces.size(); ++t)
        {
            ASSERT_EQ (traces[t].values.size(), traces[0].values.size());
            for (std::size_t i = 0; i < traces[0].values.size(); ++i)
                ASSERT_FLOAT_EQ (traces[t].values[i], traces[0].values[i]) << "block size case " << t << ", reading " << i
                                                                         << " at " << rate;
        }
    }
}

} // namespace loudness_reference_test
