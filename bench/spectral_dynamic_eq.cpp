// The spectral dynamic EQ's cost per second of 48 kHz stereo audio, for each quality row at the
// chain's fixed blocks (Normal and Pristine 64 samples, Fast 16), with every band idle (input
// below the analysis floor) and on pink noise with resonances that engage the bands. A second
// benchmark reports the coefficient worker's CPU time per second of wall time while three chains'
// 96 idle band kernels are registered with it.

#include "bench/StereoBlockBench.h"
#include "chain/SpectralDynamicEq.h"
#include "dsp/filters/SpecWrapper.h"

#include <benchmark/benchmark.h>
#include <juce_audio_basics/juce_audio_basics.h>

#include <chrono>
#include <cmath>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
constexpr double sampleRate = 48000.0;
using Eq = Tessel2::SpectralDynamicEq;

Eq::Settings chainSettings (int quality, float depthDb)
{
    Eq::Settings s;
    s.bandKind = 4; s.mode = 1; s.segmentOctaves = 1.0f; s.depthDb = depthDb; s.rangeDb = 48.0f; s.kindMix = 1.0f;
    s.sensitivity = 0.25f; s.focus = 0.55f; s.qScale = 2.1f; s.qMin = 4.0f; s.qMax = 25.0f; s.speed = 0.35f;
    s.attackScale = 6.0f; s.harmonicPenalty = 0.25f; s.transientPenalty = 0.9f; s.duckLowHz = 2000.0f;
    s.duckHighHz = 17000.0f; s.qAdapt = 1.0f; s.glide = 1.0f; s.splitHz = 2500.0f; s.useLowSegment = 0;
    s.broadConfirm = 1.0f; s.topSplitHz = 12000.0f; s.topCount = 2; s.seriesWeight = 1.0f; s.minHz = 1000.0f;
    s.maxHz = 17000.0f;
    if (quality == 0) { s.frameSize = 1024; s.hopSize = 128; s.windowKind = 1; s.lookahead = 0; }
    else if (quality == 1) { s.frameSize = 2048; s.hopSize = 256; s.windowKind = 1; s.lookahead = 1024; }
    else { s.frameSize = 8192; s.hopSize = 1024; s.windowKind = 2; s.lookahead = 4096; }
    s.controlInterval = 16; // nearest integer to 48000 / 3000
    return s;
}

/** Four seconds of stereo pink noise (Kellet's filter) with three drifting resonances, at `rms`. */
std::vector<std::vector<float>> makeInput (float rms, bool resonances)
{
    const auto n = static_cast<std::size_t> (4 * sampleRate);
    std::vector<std::vector<float>> out (2, std::vector<float> (n));
    std::mt19937 rng (7);
    std::normal_distribution<float> white (0.0f, 1.0f);
    for (auto& channel : out)
    {
        float b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
        for (std::size_t i = 0; i < n; ++i)
        {
            const float w = white (rng);
            b0 = 0.99886f * b0 + w * 0.0555179f; b1 = 0.99332f * b1 + w * 0.0750759f; b2 = 0.96900f * b2 + w * 0.1538520f;
            b3 = 0.86650f * b3 + w * 0.3104856f; b4 = 0.55000f * b4 + w * 0.5329522f; b5 = -0.7616f * b5 - w * 0.0168980f;
            channel[i] = 0.11f * rms * (b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362f);
            b6 = w * 0.115926f;
            if (resonances)
                for (const double hz : { 3100.0, 6300.0, 13500.0 })
                    channel[i] += static_cast<float> (2.0 * rms * std::sin (2.0 * std::numbers::pi * hz * (1.0 + 0.01 * std::sin (i * 1e-5)) * i / sampleRate));
        }
    }
    return out;
}

// state.range (0): quality (0 Fast, 1 Normal, 2 Pristine); state.range (1): 1 resonances, 0 idle.
void spectralDynamicEq (benchmark::State& state)
{
    const int quality = static_cast<int> (state.range (0));
    const bool engaged = state.range (1) != 0;
    const int block = quality == 0 ? 16 : 64;
    juce::ScopedNoDenormals noDenormals;

    Eq eq (std::make_shared<core::SpecWrapper> (block, 2, sampleRate));
    const auto settings = chainSettings (quality, 20.0f);
    eq.setSettings (settings);
    eq.prepare (sampleRate, block);

    const auto input = makeInput (engaged ? 0.1f : 1e-5f, engaged);
    const auto length = input[0].size();
    core::dsp::DspBuffer buffer;
    buffer.setSize (2, block);
    std::size_t position = 0;
    const auto step = [&] {
        for (int c = 0; c < 2; ++c) // fresh input every block
            std::copy_n (input[static_cast<std::size_t> (c)].data() + position, block, buffer.getWritePointer (c));
        position = (position + static_cast<std::size_t> (block)) % (length - static_cast<std::size_t> (block));
        eq.setSettings (settings); // the Calm stage hands the settings over before every block
        eq.process (buffer);
    };
    for (int i = 0; i < static_cast<int> (sampleRate) / block; ++i) // one second to settle the bands
        step();
    for (auto _ : state)
    {
        step();
        benchmark::ClobberMemory();
    }
    int bands = 0;
    for (const auto& band : eq.bands)
        bands += band.engaged;
    state.counters["engaged_bands"] = bands;
    t2bench::countStereoFrames (state, block, sampleRate);
}

/** CPU seconds (user + system) the named thread of this process has used so far; -1 when absent. */
double threadCpuSeconds (const std::string& namePrefix)
{
    DIR* dir = opendir ("/proc/self/task");
    if (dir == nullptr)
        return -1.0;
    double seconds = -1.0;
    while (auto* entry = readdir (dir))
    {
        const std::string tid = entry->d_name;
        if (tid == "." || tid == "..")
            continue;
        std::ifstream commFile ("/proc/self/task/" + tid + "/comm");
        std::string comm;
        std::getline (commFile, comm);
        if (comm.rfind (namePrefix, 0) != 0)
            continue;
        std::ifstream statFile ("/proc/self/task/" + tid + "/stat");
        std::string stat;
        std::getline (statFile, stat);
        std::istringstream fields (stat.substr (stat.rfind (')') + 2));
        std::string field;
        long ticks = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i)
            if (i == 14 || i == 15)
                ticks += std::stol (field);
        seconds = static_cast<double> (ticks) / static_cast<double> (sysconf (_SC_CLK_TCK));
    }
    closedir (dir);
    return seconds;
}

void coefficientWorkerWithIdleBands (benchmark::State& state)
{
    std::vector<std::unique_ptr<Eq>> chains;
    for (int i = 0; i < 3; ++i)
    {
        chains.push_back (std::make_unique<Eq> (std::make_shared<core::SpecWrapper> (64, 2, sampleRate)));
        chains.back()->setSettings (chainSettings (1, 0.0f));
        chains.back()->prepare (sampleRate, 64);
    }
    double cpu = 0.0, wall = 0.0;
    for (auto _ : state)
    {
        const double before = threadCpuSeconds ("Modern Sarkka");
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for (std::chrono::seconds (2));
        wall += std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        cpu += threadCpuSeconds ("Modern Sarkka") - before;
    }
    state.counters["worker_cpu_per_second"] = wall > 0.0 ? cpu / wall : 0.0;
    state.counters["registered_bands"] = 3 * Eq::numBands;
    state.SetLabel ("worker thread CPU seconds per wall second (clock-tick resolution)");
}
} // namespace

BENCHMARK (spectralDynamicEq)->ArgNames ({ "quality", "engaged" })
    ->Args ({ 0, 0 })->Args ({ 0, 1 })->Args ({ 1, 0 })->Args ({ 1, 1 })->Args ({ 2, 0 })->Args ({ 2, 1 });
BENCHMARK (coefficientWorkerWithIdleBands)->Iterations (3)->Unit (benchmark::kSecond)->UseRealTime();
