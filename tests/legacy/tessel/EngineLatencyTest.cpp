// The first edition's engine end to end: a bypassed engine gives back its input delayed by the
// latency it reports once the crossfade is over.

#include "tests/legacy/tessel/LegacyStageEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace
{
using t2test::legacy::Engine;
using t2test::legacy::setSwitch;

TEST (LegacyEngineBypass, TenMillisecondsAfterTheSwitchTheOutputIsTheInputDelayedByTheLatency)
{
    constexpr double rate = 44100.0;
    constexpr int block = 256;
    // Programme-like material at up to +3 dBFS, so that every limiter and the clipper act on the
    // processed side.
    const auto input = [] (int ch, long t) {
        const double x = static_cast<double> (t) / rate;
        return static_cast<float> (0.8 * std::sin (2.0 * 3.141592653589793 * 110.0 * x + ch) + 0.4 * std::sin (2.0 * 3.141592653589793 * 2630.0 * x)
                                   + 0.2 * std::sin (2.0 * 3.141592653589793 * 9170.0 * x + 0.5 * ch));
    };
    for (const std::uint64_t factorLog2 : { 0u, 2u, 3u })
        for (const bool truePeak : { false, true })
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
