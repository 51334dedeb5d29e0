/*
 * Feeds a limiter whole multichannel signals in uneven blocks and collects its output and gain, so
 * that both can be compared with a reference model. One Config drives both sides: apply pushes it
 * into the limiter, and modelSettings turns it into the model's settings. The limiter comes first
 * in that order, because modelSettings reads the look-ahead and several coefficients back from it.
 * The signal makers build repeatable input from a seed, and signals are indexed by channel, then
 * sample.
 */
#pragma once

// Shared helpers of the limiter's tests: making a spec, running a limiter over whole signals in
// blocks, and test signals.

#include "dsp/dynamics/climiter/Climiter.h"
#include "dsp/filters/SpecWrapper.h"

#include "tests/dsp/dynamics/climiter/ClimiterModel.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

namespace climiter_test
{
using Limiter = Brontal::Climiter<float, 2, 4>;
using Signal = std::vector<std::vector<float>>;

// The constructor takes the block length first and the rate last, the reverse of this function's
// order. The 2 is fixed and doesn't follow Config's channels.
inline std::shared_ptr<core::SpecWrapper> makeSpec (double rate, int maxBlock)
{
    auto spec = std::make_shared<core::SpecWrapper> (maxBlock, 2, rate);
    spec->bufferPools->addBlockPool();
    return spec;
}

struct Result
{
    Signal out;
    Signal gain;
};

/** Runs the whole signal through the limiter in blocks of the given lengths (cycling), in place,
    with a gain buffer when asked. */
inline Result run (Limiter& limiter, const Signal& in, const std::vector<int>& blocks, bool applyGain = true,
                   bool withGainBuffer = true)
{
    // The signal needs at least one channel, and the first channel's length is used for the rest.
    // Only process is called on the limiter, so preparing and configuring it must be done
    // beforehand.
    const int channels = static_cast<int> (in.size());
    const auto total = in[0].size();
    const int longest = *std::max_element (blocks.begin(), blocks.end());
    core::dsp::DspBuffer block, gain;
    block.setSize (channels, longest);
    gain.setSize (channels, longest);

    // Gain starts at -1 as a marker, and stays there throughout when no gain buffer is passed.
    Result result { Signal (in.size(), std::vector<float> (total)), Signal (in.size(), std::vector<float> (total, -1.0f)) };
    std::size_t pos = 0;
    for (std::size_t b = 0; pos < total; ++b)
    {
        // The last block is cut to what remains: 10 samples with the pattern 4, 3 run as 4, 3, 3.
        const int n = std::min (blocks[b % blocks.size()], static_cast<int> (total - pos));
        for (int c = 0; c < channels; ++c)
            std::copy_n (in[static_cast<std::size_t> (c)].begin() + static_cast<std::ptrdiff_t> (pos), n,
                         block.getWritePointer (c));
        const auto view = block.getSubRange (0, n);
        const auto gainView = gain.getSubRange (0, n);
        // Refilled before each block, so a gain sample the limiter doesn't write shows up as -1
        // and not as a leftover from the block before.
        for (int c = 0; c < channels; ++c)
            std::fill_n (gainView.getWritePointer (c), n, -1.0f);
        limiter.process (view, applyGain, withGainBuffer ? &gainView : nullptr);
        for (int c = 0; c < channels; ++c)
        {
            std::copy_n (view.getReadPointer (c), n, result.out[static_cast<std::size_t> (c)].begin() + static_cast<std::ptrdiff_t> (pos));
            std::copy_n (gainView.getReadPointer (c), n,
                         result.gain[static_cast<std::size_t> (c)].begin() + static_cast<std::ptrdiff_t> (pos));
        }
        pos += static_cast<std::size_t> (n);
    }
    return result;
}

/** The input delayed by d samples, silence before it. */
inline Signal delayed (const Signal& in, std::size_t d)
{
    // The length stays the same, so the last d samples drop off: 1, 2, 3, 4 delayed by 2 gives 0,
    // 0, 1, 2. A delay of the full length or more gives silence.
    Signal out (in.size(), std::vector<float> (in[0].size(), 0.0f));
    for (std::size_t c = 0; c < in.size(); ++c)
        for (std::size_t i = d; i < in[c].size(); ++i)
            out[c][i] = in[c][i - d];
    return out;
}

/** Programme-like material: a few partials under slow random envelopes, noise bursts and
    drum-like hits, short silent gaps, with peaks up to about `peak`. */
inline Signal programme (std::size_t n, int channels, unsigned seed, double rate, float peak)
{
    std::mt19937 generator (seed);
    std::uniform_real_distribution<double> unit (0.0, 1.0);
    Signal out (static_cast<std::size_t> (channels), std::vector<float> (n, 0.0f));
    for (int c = 0; c < channels; ++c)
    {
        double f[3], ph[3];
        for (int k = 0; k < 3; ++k)
        {
            // Multiplying two draws favours low frequencies within 40 to 4040 Hz; draws of 0.5 and
            // 0.5 give 1040 Hz.
            f[k] = 40.0 + 4000.0 * unit (generator) * unit (generator);
            ph[k] = unit (generator) * 6.28;
        }
        double envelope = 0.3, envelopeTarget = 0.6;
        std::normal_distribution<double> noise (0.0, 1.0);
        for (std::size_t i = 0; i < n; ++i)
        {
            // About one target in ten is zero, which makes the gaps. The envelope covers some 98%
            // of the way to its target in 2000 samples, so it fades without a step.
            if (i % 2000 == 0)
                envelopeTarget = unit (generator) < 0.1 ? 0.0 : unit (generator);
            envelope += (envelopeTarget - envelope) * 0.002;
            double v = 0.0;
            for (int k = 0; k < 3; ++k)
                v += std::sin (ph[k] + 2.0 * std::numbers::pi * f[k] * static_cast<double> (i) / rate) / 3.0;
            v *= envelope;
            // Each burst fades linearly over 200 samples; halfway through, the noise is scaled by
            // 0.25.
            if (i % 3000 < 200)
                v += 0.5 * noise (generator) * (1.0 - static_cast<double> (i % 3000) / 200.0);
            if (i % 4700 == 100)
                v += (unit (generator) < 0.5 ? -1.0 : 1.0) * 1.5;
            // A lone hit of 1.5 lands exactly on peak; partials or noise under it can push the sum
            // somewhat beyond.
            out[static_cast<std::size_t> (c)][i] = static_cast<float> (v * peak / 1.5);
        }
    }
    return out;
}

/** A block pattern of random lengths from 1 to maxBlock, including the extremes. */
inline std::vector<int> randomBlocks (int maxBlock, unsigned seed)
{
    std::mt19937 generator (seed);
    std::uniform_int_distribution<int> length (1, maxBlock);
    // The fixed 2 and 3 go in unchecked, so maxBlock should be at least 3.
    std::vector<int> blocks { maxBlock, 1, 2, 3, maxBlock - 1 };
    for (int i = 0; i < 40; ++i)
        blocks.push_back (length (generator));
    return blocks;
}

/** Everything a test may set on a limiter, applied the same way to the limiter and the model. */
struct Config
{
    const char* name = "";
    double rate = 48000.0;
    float lookAheadMs = 25.0f;
    int channels = 2;
    bool link = false;
    bool clip = true;
    float threshold = 1.0f;
    float gainFloor = 0.0f;
    double q = 0.75;
    double attack = 1.0;
    bool alwaysSmooth = false;
    double gcThreshold = 0.0;
    double gcRatio = 1.0;
    bool secondComputer = false;
    double maxChangeDb = 100.0;
    double releaseDepthDb = 10.0;
    int attackForm = 0;
    float curveAmount = 1.0f;
    float releaseMs = 0.0f;
    float releaseShape = 0.0f;
    float busy = 0.0f;
};

// The rate, look-ahead and channel count aren't passed on here; the test has to use them when it
// prepares the limiter.
inline void apply (const Config& c, Limiter& limiter)
{
    limiter.setStereoLink (c.link);
    limiter.setClipMode (c.clip);
    limiter.setThreshold (c.threshold);
    limiter.setGainFloor (c.gainFloor);
    limiter.setAttackRelease (c.q, c.attack);
    limiter.setAlwaysSmoothRelease (c.alwaysSmooth);
    limiter.setGainComputerThreshold (c.gcThreshold);
    limiter.setGainComputerRatio (c.gcRatio);
    limiter.setUseSecondGainComputer (c.secondComputer);
    limiter.setMaxChangeDb (c.maxChangeDb);
    limiter.setReleaseDepthDb (c.releaseDepthDb);
    limiter.setAttackForm (c.attackForm);
    limiter.setAttackCurveAmount (c.curveAmount);
    limiter.setReleaseMs (c.releaseMs);
    limiter.setReleaseShape (c.releaseShape);
    limiter.setBusyRelease (c.busy);
}

inline climiter_model::Settings modelSettings (const Config& c, Limiter& limiter)
{
    climiter_model::Settings s;
    s.lookAhead = static_cast<int> (limiter.getLookAheadSamples());
    s.clipMode = c.clip;
    // Linking needs two channels, so the model ignores the link flag for any other count.
    s.linked = c.link && c.channels == 2;
    s.threshold = c.threshold;
    s.gainFloor = c.gainFloor;
    s.attackFactor = c.attack;
    s.releaseSmoothing = c.q;
    s.alwaysSmoothRelease = c.alwaysSmooth;
    s.maxChangeDb = c.maxChangeDb;
    s.releaseDepthDb = c.releaseDepthDb;
    auto& computer = c.secondComputer ? limiter.getGainComputer2() : limiter.getGainComputer1();
    // The gain computer's threshold and ratio reach the model only through this call. The lambda
    // refers to the limiter's own computer, so the limiter must outlive the settings, and later
    // changes to that computer show in the model too.
    s.gainChangeDb = [&computer] (double x) { return computer.gainChangeDb (x); };
    s.attackForm = c.attackForm;
    s.curveAmount = c.curveAmount;
    // At 48000 Hz the glide is 1440 samples; a curve amount of exactly 1 turns it off.
    s.glideLength = c.curveAmount != 1.0f ? static_cast<int> (std::floor (c.rate * 0.03)) : 0;
    s.releaseMs = c.releaseMs;
    s.samplesPerMs = c.rate * 0.001;
    s.releaseShape = c.releaseShape;
    s.releaseShapeCoefficient = limiter.getReleaseShapeCoefficient();
    s.busyRelease = c.busy;
    s.busyCoefficient = limiter.getBusyCoefficient();
    return s;
}
} // namespace climiter_test
