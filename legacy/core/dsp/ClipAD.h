#pragma once

#include <array>

namespace tessel2_legacy_core::dsp
{
/** An antiderivative-antialiased clipper's state, reset by its owner. */
class ClipAD
{
public:
    virtual void reset() noexcept = 0;
    virtual ~ClipAD() = default;
};

/** The state of the first edition's second-order antiderivative clipper (hard clip at full scale),
    two channels. The engine owns one, resets it with the engine and zeroes it when its latency
    changes. Used on the audio thread only. */
class ClipAD2 : public ClipAD
{
public:
    ClipAD2() noexcept = default;

    /** Zeroes both state blocks; the epsilon stays. */
    void reset() noexcept override
    {
        firstOrder.fill (0.0);
        secondOrder.fill (0.0);
    }

    /** Per channel: previous input and its first antiderivative. */
    std::array<double, 4> firstOrder {};
    /** The single-precision 1e-5 widened: below this input step the clip is taken at the mean. */
    double epsilon = static_cast<double> (1.0e-5f);
    /** Per channel: x1, x2, F2 of x1 (held twice) and the previous first divided difference. */
    std::array<double, 8> secondOrder {};
};
} // namespace tessel2_legacy_core::dsp
