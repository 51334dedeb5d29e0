/*
 * Supplies what tests of the spectral dynamic EQ share: settings, a prepared object, test signals
 * and a way to run them. chainSettings fills a settings record, makePrepared builds an object from
 * it, and run passes signals made with pinkNoise and addSine through that object block by block,
 * overwriting them with the result. The object keeps its state between calls of run, so a signal
 * can be continued or a fresh object made for independent results. runPython stands apart and lets
 * a test compare with numbers computed by a script.
 */
#pragma once

#include "chain/SpectralDynamicEq.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

namespace sdeqtest
{
using Eq = Tessel2::SpectralDynamicEq;

// Decides frame, hop, window and lookahead in chainSettings and the block length in chainBlock;
// the remaining settings are the same for all three.
enum class Quality { Fast, Normal, Pristine };

/** The settings the chain's Calm stage gives, with the cut depth `depthDb`. */
inline Eq::Settings chainSettings (Quality quality, double sampleRate, float depthDb = 0.0f)
{
    Eq::Settings s;
    s.bandKind = 4;
    s.mode = 1;
    s.segmentOctaves = 1.0f;
    s.depthDb = depthDb;
    s.rangeDb = 48.0f;
    s.kindMix = 1.0f;
    s.sensitivity = 0.25f;
    s.focus = 0.55f;
    s.qScale = 2.1f;
    s.qMin = 4.0f;
    s.qMax = 25.0f;
    s.speed = 0.35f;
    s.attackScale = 6.0f;
    s.harmonicPenalty = 0.25f;
    s.transientPenalty = 0.9f;
    s.duckLowHz = 2000.0f;
    s.duckHighHz = 17000.0f;
    s.qAdapt = 1.0f;
    s.glide = 1.0f;
    s.splitHz = 2500.0f;
    s.useLowSegment = 0;
    s.broadConfirm = 1.0f;
    s.topSplitHz = 12000.0f;
    s.topCount = 2;
    s.seriesWeight = 1.0f;
    s.minHz = 1000.0f;
    s.maxHz = 17000.0f;
    // The hop is an eighth of the frame in each case. Lookahead is half the frame, the most that
    // Eq::validated lets through, except for Fast, which has none.
    switch (quality)
    {
        case Quality::Normal:   s.frameSize = 2048; s.hopSize = 256;  s.windowKind = 1; s.lookahead = 1024; break;
        case Quality::Pristine: s.frameSize = 8192; s.hopSize = 1024; s.windowKind = 2; s.lookahead = 4096; break;
        case Quality::Fast:     s.frameSize = 1024; s.hopSize = 128;  s.windowKind = 1; s.lookahead = 0; break;
    }
    // nearbyint follows the current rounding mode, which by default sends ties to even; std::round
    // would turn 2.5 into 3 instead of 2.
    s.controlInterval = std::max (1, static_cast<int> (std::nearbyint (sampleRate / 3000.0)));
    return s;
}

// Both lengths fit the default maximumBlock of 64 in makePrepared.
inline int chainBlock (Quality quality) { return quality == Quality::Fast ? 16 : 64; }

/** An object prepared as the chain build prepares it, with band filters on their own spec. */
inline std::unique_ptr<Eq> makePrepared (const Eq::Settings& s, double sampleRate, int maximumBlock = 64)
{
    auto eq = std::make_unique<Eq> (std::make_shared<core::SpecWrapper> (maximumBlock, 2, sampleRate));
    // The settings go in before prepare, so preparation can already start from them.
    eq->setSettings (s);
    eq->prepare (sampleRate, maximumBlock);
    return eq;
}

/** Pink noise (Kellet's filter over white noise), reproducible, at roughly `rms`. */
inline std::vector<float> pinkNoise (std::size_t n, float rms, std::uint32_t seed)
{
    // The generator's sequence is fixed by the C++ standard, but the algorithm of
    // normal_distribution is not. A seed therefore repeats its signal with one standard library,
    // while another may give different samples.
    std::mt19937 rng (seed);
    std::normal_distribution<double> white (0.0, 1.0);
    double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
    std::vector<double> out (n);
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i)
    {
        const double w = white (rng);
        b0 = 0.99886 * b0 + w * 0.0555179;
        b1 = 0.99332 * b1 + w * 0.0750759;
        b2 = 0.96900 * b2 + w * 0.1538520;
        b3 = 0.86650 * b3 + w * 0.3104856;
        b4 = 0.55000 * b4 + w * 0.5329522;
        b5 = -0.7616 * b5 - w * 0.0168980;
        out[i] = b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362;
        // Stored after out[i] has been computed, so b6 contributes the previous white sample.
        // Moving this line up would remove that one-sample delay and change the spectrum.
        b6 = w * 0.115926;
        sum += out[i] * out[i];
    }
    // Scales by the measured level of the whole vector, so the result depends on n as well as on
    // the seed. The lower limit of 1 avoids 0 / 0 for an empty request, whose scale is then never
    // applied.
    const double scale = rms / std::sqrt (sum / static_cast<double> (std::max<std::size_t> (n, 1)));
    std::vector<float> result (n);
    for (std::size_t i = 0; i < n; ++i)
        result[i] = static_cast<float> (out[i] * scale);
    return result;
}

// Mixes into what is already in x. The phase is computed from the index rather than accumulated,
// so it does not drift, and separate calls share the same time origin.
inline void addSine (std::vector<float>& x, double hz, double amplitude, double sampleRate, double phase = 0.0)
{
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] += static_cast<float> (amplitude * std::sin (2.0 * std::numbers::pi * hz * static_cast<double> (i) / sampleRate + phase));
}

/** Runs channels through the object in place, in blocks of `block`, with an optional sidechain
    of one channel (same length as the input); `afterBlock` is called after each block. */
template <typename AfterBlock>
void run (Eq& eq, std::vector<float>& left, std::vector<float>* right, int block, const std::vector<float>* sidechain,
          AfterBlock&& afterBlock)
{
    // The last block may be shorter: 1000 samples in blocks of 64 give 15 full blocks and one of
    // 40. The left channel sets the length, so right and sidechain must be at least as long, and
    // block must be positive for the loop to advance.
    for (std::size_t start = 0; start < left.size(); start += static_cast<std::size_t> (block))
    {
        const int n = static_cast<int> (std::min<std::size_t> (static_cast<std::size_t> (block), left.size() - start));
        float* table[] { left.data() + start, right != nullptr ? right->data() + start : nullptr };
        core::dsp::DspBuffer view (table, right != nullptr ? 2 : 1, n);
        if (sidechain != nullptr)
        {
            // The view takes writable pointers, so const is cast away just to build it.
            float* side[] { const_cast<float*> (sidechain->data()) + start };
            core::dsp::DspBuffer sideView (side, 1, n);
            eq.process (view, &sideView);
        }
        else
            eq.process (view);
        // Passes the number of samples finished so far, which is the exclusive end of the block:
        // 64, 128 and so on for blocks of 64.
        afterBlock (start + static_cast<std::size_t> (n));
    }
}

inline void run (Eq& eq, std::vector<float>& left, std::vector<float>* right, int block)
{
    run (eq, left, right, block, nullptr, [] (std::size_t) {});
}
} // namespace sdeqtest

#include <juce_core/juce_core.h>

namespace sdeqtest
{
/** Runs `/usr/bin/python3 -c script` with the file `input` as its argument and returns what it
    prints; an empty text when python3 (with numpy and scipy) cannot run. */
inline std::string runPython (const std::string& script, const std::string& input)
{
    const auto file = juce::File::createTempFile (".txt");
    file.replaceWithText (juce::String (input), false, false, nullptr);
    juce::ChildProcess python;
    // The arguments are passed as a list with no shell in between, so quotes and line breaks in
    // the script need no escaping. The script finds the file path in sys.argv[1].
    const juce::StringArray command { "/usr/bin/python3", "-c", juce::String (script), file.getFullPathName() };
    std::string output;
    if (python.start (command))
    {
        // Reading comes before waiting: a script that prints more than the pipe holds would
        // otherwise block while this side waits for it to end.
        output = python.readAllProcessOutput().toStdString();
        python.waitForProcessToFinish (60000);
        // By default the captured output includes the error stream, so a failing script leaves its
        // traceback here; clearing it keeps that from being parsed as results.
        if (python.getExitCode() != 0)
            output.clear();
    }
    file.deleteFile();
    return output;
}
} // namespace sdeqtest
