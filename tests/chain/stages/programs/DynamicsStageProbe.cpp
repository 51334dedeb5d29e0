// Runs the Glow and Smooth stages on signals a script sends, for comparison with its numpy
// transcriptions of their laws. One request a line, answered on stdout:
//   wet <count> <percent>...                  -> one line: the Glow wet gain of each percentage
//   gate <rate> <channels> <block> <engine> <n>, then n lines of <channels> samples
//                                              -> per block: envelope, gate gain and gate state
//                                                 after its last sample (glow at 100 %)
//   smooth <rate> <amount> <n>, then n lines "left right"
//                                              -> n lines: the stage's output, in blocks of 16
// Samples travel as decimal text with nine significant digits, which float keeps exactly.

#include "chain/GlowReverbStage.h"
#include "chain/SmoothStage.h"
#include "dsp/filters/SpecWrapper.h"

#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace
{
bool readSamples (int n, int channels, std::vector<std::vector<float>>& signal)
{
    signal.assign (static_cast<std::size_t> (channels), std::vector<float> (static_cast<std::size_t> (n)));
    for (int i = 0; i < n; ++i)
        for (int c = 0; c < channels; ++c)
            if (! (std::cin >> signal[static_cast<std::size_t> (c)][static_cast<std::size_t> (i)]))
                return false;
    return true;
}

void runGate (double rate, int channels, int block, bool engine, int n)
{
    std::vector<std::vector<float>> signal;
    if (channels < 1 || channels > 2 || block < 1 || ! readSamples (n, channels, signal))
    {
        std::printf ("error: bad gate request\n");
        return;
    }
    auto spec = std::make_shared<core::SpecWrapper> (block, channels, rate);
    Tessel2::GlowReverbStage stage (spec, engine);
    stage.prepareBuffers (channels, block);
    stage.resetGlowStage();
    for (int start = 0; start < n; start += block)
    {
        const int count = std::min (block, n - start);
        float* table[2] { signal[0].data() + start, signal[static_cast<std::size_t> (channels - 1)].data() + start };
        stage.processGlow (core::dsp::DspBuffer (table, channels, count), 100.0f);
        std::printf ("%.9g %.9g %d\n", static_cast<double> (stage.glowState.envelope), static_cast<double> (stage.glowState.gateGain),
                     stage.glowState.gateOpen ? 1 : 0);
    }
}

void runSmooth (double rate, float amount, int n)
{
    constexpr int block = 16;
    std::vector<std::vector<float>> signal;
    if (! readSamples (n, 2, signal))
    {
        std::printf ("error: bad smooth request\n");
        return;
    }
    auto spec = std::make_shared<core::SpecWrapper> (block, 2, rate);
    core::dsp::Compressor<float> compressor (spec);
    Tessel2::ChainTelemetry telemetry;
    for (int start = 0; start < n; start += block)
    {
        const int count = std::min (block, n - start);
        float* table[2] { signal[0].data() + start, signal[1].data() + start };
        Tessel2::processSmooth (compressor, core::dsp::DspBuffer (table, 2, count), 1.0f, amount, telemetry, false, 0);
    }
    for (int i = 0; i < n; ++i)
        std::printf ("%.9g %.9g\n", static_cast<double> (signal[0][static_cast<std::size_t> (i)]),
                     static_cast<double> (signal[1][static_cast<std::size_t> (i)]));
}
} // namespace

int main()
{
    std::string command;
    while (std::cin >> command)
    {
        if (command == "wet")
        {
            int count = 0;
            std::cin >> count;
            for (int i = 0; i < count; ++i)
            {
                float percent = 0.0f;
                std::cin >> percent;
                std::printf (i == 0 ? "%.9g" : " %.9g", static_cast<double> (Tessel2::GlowReverbStage::wetGain (percent)));
            }
            std::printf ("\n");
        }
        else if (command == "gate")
        {
            double rate = 0.0;
            int channels = 0, block = 0, engine = 0, n = 0;
            std::cin >> rate >> channels >> block >> engine >> n;
            runGate (rate, channels, block, engine != 0, n);
        }
        else if (command == "smooth")
        {
            double rate = 0.0;
            float amount = 0.0f;
            int n = 0;
            std::cin >> rate >> amount >> n;
            runSmooth (rate, amount, n);
        }
        else
        {
            std::printf ("error: unknown request '%s'\n", command.c_str());
            return 1;
        }
        std::fflush (stdout);
    }
    return 0;
}
