// The first edition's engine end to end: an impulse comes out of its block exactly as late as the
// latency it reports, at every factor and host rate, with Loud and true peak on and off (and
// stays finite at low rates); and a bypassed engine gives back its input delayed by that latency
// once the crossfade is over.

#include "tests/legacy/tessel/LegacyStageEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace engine_latency_test
{

namespace
{
using t2test::legacy::Engine;
using t2test::legacy::setSwitch;

/** The engine's output (channel 0, and channel 1 appended behind it) for an impulse of `level` at
    sample 0 on both channels, `total` samples long, in blocks of `block`. */
std::vector<float> impulseResponse (tessel2_legacy_tessel::Processors& e, int block, int total, float level)
{
    core::dsp::DspBuffer audio;
    audio.setSize (2, block);
    std::vector<float> left, right;
    for (int start = 0; start < total; start += block)
    {
        audio.clear();
        if (start == 0)
            audio.getWritePointer (0)[0] = audio.getWritePointer (1)[0] = level;
        e.process (audio, nullptr, nullptr);
        left.insert (left.end(), audio.getReadPointer (0), audio.getReadPointer (0) + block);
        right.insert (right.end(), audio.getReadPointer (1), audio.getReadPointer (1) + block);
    }
    left.insert (left.end(), right.begin(), right.end());
    return left;
}

int peakIndex (const float* begin, const float* end)
{
    return static_cast<int> (std::max_element (begin, end, [] (float a, float b) { return std::abs (a) < std::abs (b); }) - begin);
}

struct LatencyCase
{
    double rate;
    std::uint64_t factorLog2;
};

class LegacyEngineEndToEndLatency : public ::testing::TestWithParam<LatencyCase>
{
};

TEST_P (LegacyEngineEndToEndLatency, AnImpulseComesOutExactlyTheReportedLatencyLate)
{
    const auto [rate, factorLog2] = GetParam();
    constexpr int block = 512;
    Engine e (factorLog2);
    e.at (rate, block);
    const int latency = e->latencySamples;
    ASSERT_GT (latency, 0);
    const int total = (latency / block + 2) * block;
    // -20 dBFS: well inside every limiter and clipper, so only the delay shows.
    constexpr float level = 0.1f;
    struct Switches
    {
        bool loud, truePeak;
    };
#if defined(T2_SANITIZED)
    const std::vector<Switches> switches { { true, false }, { false, true } };
#else
    const std::vector<Switches> switches { { true, false }, { true, true }, { false, false }, { false, true } };
#endif
    for (const auto [loud, truePeak] : switches)
    {
        SCOPED_TRACE (testing::Message() << (loud ? "Loud on" : "Loud off") << (truePeak ? ", true peak on" : ", true peak off"));
        setSwitch (*e.parameters.loudOn, loud);
        setSwitch (*e.parameters.truePeak, truePeak);
        // The reset applies the ducked Loud switch at once and starts every state from silence.
        e->reset();
        ASSERT_EQ (e->latencySamples, latency);
        const auto out = impulseResponse (*e, block, total, level);
        for (int ch = 0; ch < 2; ++ch)
        {
            const float* samples = out.data() + ch * total;
            const int at = peakIndex (samples, samples + total);
            EXPECT_EQ (at, latency) << "channel " << ch;
            // The voicing filters and the resamplers shape the impulse, but it stays an impulse.
            EXPECT_GT (samples[at], 0.3f * level) << "channel " << ch;
        }
    }
}

std::vector<LatencyCase> latencyCases()
{
#if defined(T2_SANITIZED)
    const std::vector<double> rates { 44100.0, 192000.0 };
#else
    const std::vector<double> rates { 32000.0, 44100.0, 48000.0, 96000.0, 192000.0 };
#endif
    std::vector<LatencyCase> cases;
    for (const double rate : rates)
        for (const std::uint64_t factorLog2 : { 0u, 1u, 2u, 3u })
            cases.push_back ({ rate, factorLog2 });
    return cases;
}

INSTANTIATE_TEST_SUITE_P (Table, LegacyEngineEndToEndLatency, ::testing::ValuesIn (latencyCases()),
                          [] (const testing::TestParamInfo<LatencyCase>& info) {
                              return std::to_string (static_cast<int> (info.param.rate)) + "Hz_factorLog2_"
                                     + std::to_string (info.param.factorLog2);
                          });

TEST (LegacyEngineEndToEnd, AtLowRatesTheFixedDesignsAboveHalfTheRateStayFinite)
{
    // The 17.5 kHz low-pass with Calm at 32 kHz, the High EQ's 32323 Hz bell at 2 x 32 kHz and
    // at 4 x 16 kHz, the tape EQ's 40 kHz low-pass at 4 x 16 kHz: each above half its rate.
    struct Case
    {
        double rate;
        std::uint64_t factorLog2;
        bool calm, tape;
    };
    for (const auto c : { Case { 32000.0, 0, true, false }, Case { 32000.0, 1, false, false }, Case { 16000.0, 2, false, true } })
    {
        SCOPED_TRACE (testing::Message() << c.rate << " Hz, factorLog2 " << c.factorLog2);
        Engine e (c.factorLog2);
        e.at (c.rate, 256);
        setSwitch (*e.parameters.calm, c.calm);
        setSwitch (*e.parameters.tapeOn, c.tape);
        e->reset();
        const int latency = e->latencySamples;
        const int total = (latency / 256 + 2) * 256;
        const auto out = impulseResponse (*e, 256, total, 0.1f);
        for (std::size_t i = 0; i < out.size(); ++i)
            ASSERT_TRUE (std::isfinite (out[i])) << i;
        for (int ch = 0; ch < 2; ++ch)
        {
            const float* samples = out.data() + ch * total;
            const int at = peakIndex (samples, samples + total);
            EXPECT_EQ (at, latency);
            EXPECT_GT (samples[at], 0.03f);
            EXPECT_LT (samples[at], 0.2f);
        }
    }
}

TEST (LegacyEngineBypass, TenMillisecondsAfterTheSwitchTheOutputIsTheInputDelayedByTheLatency)
{
    constexpr double rate = 44100.0;
    constexpr int block = 256;
    // Programme-like material at up to +3 dBFS, so that every limiter and the clipper act on the
    // processed side.
    const auto input = [] (int ch, long t) {
        const double x = static_cast<double> (t) / rate;
        return static_cast<float> (0.8 * std::sin (2.0 * std::numbers::pi * 110.0 * x + ch) + 0.4 * std::sin (2.0 * std::numbers::pi * 2630.0 * x)
                                   + 0.2 * std::sin (2.0 * std::numbers::pi * 9170.0 * x + 0.5 * ch));
    };
#if defined(T2_SANITIZED)
    const std::vector<bool> truePeakCases { true };
#else
    const std::vector<bool> truePeakCases { false, true };
#endif
    for (const std::uint64_t factorLog2 : { 0u, 2u, 3u })
        for (const bool truePeak : truePeakCases)
        {
            SCOPED_TRACE (testing::Message() << "factorLog2 " << factorLog2 << (truePeak ? ", true peak on" : ", true peak off"));
            Engine e (factorLog2);
            e.at (rate, block);
            setSwitch (*e.parameters.truePeak, truePeak);
            t2test::legacy::setPlain (*e.parameters.peakLevel, 6.0f);
            e->reset();
            const int latency = e->latencySamples;
            const long switchAt = latency + 4 * block + 17;
            const long settled = switchAt + static_cast<long> (std::ceil (0.01 * rate));
            const long total = settled + latency + 4 * block;
            core::dsp::DspBuffer audio;
            audio.setSize (2, block);
            double worst = 0.0;
            bool differedBeforeTheSwitch = false;
            for (long start = 0; start < total; start += block)
            {
                // The switch acts at block boundaries: the block holding `switchAt` starts the fade.
                const bool pass = start + block > switchAt;
                setSwitch (*e.parameters.pass, pass);
                for (int ch = 0; ch < 2; ++ch)
                    for (int i = 0; i < block; ++i)
                        audio.getWritePointer (ch)[i] = input (ch, start + i);
                e->process (audio, nullptr, nullptr);
                for (int ch = 0; ch < 2; ++ch)
                    for (int i = 0; i < block; ++i)
                    {
                        const long t = start + i;
                        const double dry = t < latency ? 0.0 : input (ch, t - latency);
                        const double difference = std::abs (audio.getReadPointer (ch)[i] - dry);
                        if (t >= settled)
                            worst = std::max (worst, difference);
                        else if (t >= latency && ! pass)
                            differedBeforeTheSwitch |= difference > 0.01;
                    }
            }
            // The processed side is not the input (the limiters and the clipper act on it), so the
            // crossfade really moved to the dry side.
            EXPECT_TRUE (differedBeforeTheSwitch);
            EXPECT_LT (20.0 * std::log10 (std::max (worst, 1.0e-30)), -120.0);
        }
}
} // namespace

} // namespace engine_latency_test
