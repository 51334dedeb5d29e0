#pragma once

#include "dsp/dynamics/transient/TransientShaper.h"
#include "dsp/filters/SpecWrapper.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace t2test::transient
{
inline std::shared_ptr<core::SpecWrapper> makeSpec (double rate, int maxBlock = 512)
{
    return std::make_shared<core::SpecWrapper> (maxBlock, 2, rate);
}

/** Direct convolution, the reference for the moving-average cascade. */
inline std::vector<double> convolve (const std::vector<double>& a, const std::vector<double>& b)
{
    std::vector<double> out (a.size() + b.size() - 1, 0.0);
    for (std::size_t i = 0; i < a.size(); ++i)
        for (std::size_t j = 0; j < b.size(); ++j)
            out[i + j] += a[i] * b[j];
    return out;
}

/** The impulse response of the shaper's smoother: its moving averages convolved. */
inline std::vector<double> smootherResponse (const core::TransientShaper& shaper)
{
    std::vector<double> h { 1.0 };
    for (std::size_t s = 0; s < shaper.getNumSmootherStages(); ++s)
    {
        const int length = shaper.getSmootherStageLength (s);
        h = convolve (h, std::vector<double> (static_cast<std::size_t> (length), 1.0 / length));
    }
    return h;
}

/** Runs a signal through the shaper and records the samples at which a lock-out began. */
struct Detection
{
    std::vector<float> output;
    std::vector<std::size_t> triggers;
};

inline Detection run (core::TransientShaper& shaper, const std::vector<float>& input)
{
    Detection result;
    result.output.reserve (input.size());
    bool wasLocked = shaper.isLockedOut();
    for (std::size_t i = 0; i < input.size(); ++i)
    {
        result.output.push_back (shaper.processSample (input[i]));
        const bool locked = shaper.isLockedOut();
        if (locked && ! wasLocked)
            result.triggers.push_back (i);
        wasLocked = locked;
    }
    return result;
}
} // namespace t2test::transient
