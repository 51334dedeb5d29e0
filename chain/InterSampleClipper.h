#pragma once

#include "dsp/dynamics/crossfader/CrossfadeNodeTables.h"
#include "dsp/dynamics/crossfader/FullBlockChainCrossfader.h"
#include "dsp/filters/DspBuffer.h"

#include <array>
#include <cstdint>
#include <memory>

namespace Tessel2
{
/** The chain's inter-sample clipper: holds the waveform's peaks between samples to the clip
    level L (0 dBFS) by estimating, from a cubic Lagrange interpolation of the last four samples
    at nine Chebyshev-spaced nodes, how much of the segment lies beyond L, and subtracting that
    average overshoot from the sample two steps back. A run that lies wholly beyond L on one side
    comes out at exactly +-L. With the kernel disabled the signal is only delayed by the same two
    samples, so switching the kernel never shifts the signal in time.

    The switch between the two settings runs on a `core::FullBlockChainCrossfader` (1 ms of
    warm-up, then a 25 ms linear crossfade); both settings keep their own state, since both run
    during a transition.

    Threads: construction on the chain's building thread (the transition sizes its buffers, and
    the node tables are filled); everything else on the audio thread, without allocation. The
    transition's change notification is a plain call on the audio thread. */
class InterSampleClipper
{
public:
    static constexpr int maxChannels = 2;
    static constexpr int delaySamples = 2;
    /** The transition's warm-up in seconds (its crossfade is the crossfader's 25 ms). */
    static constexpr double warmUpSeconds = 0.001;
    /** The two settings, as the transition names them. */
    static constexpr int disabledSetting = 0;
    static constexpr int enabledSetting = 1;

    /** [building thread] A clipper on `spec` with level 1, its tables filled and `firstUse` set. */
    explicit InterSampleClipper (std::shared_ptr<core::SpecWrapper> spec);

    InterSampleClipper (const InterSampleClipper&) = delete;
    InterSampleClipper& operator= (const InterSampleClipper&) = delete;

    /** [audio thread] The per-sample kernel in place on up to two channels of `view`, with the
        kernel on (`enabled`) or as its plain 2-sample delay. */
    void processKernel (const core::dsp::DspBuffer& view, bool enabled) noexcept;

    /** [audio thread] Runs `block` in place with the setting `enabled`: the first call after
        construction or `rearm` takes the setting at once; later changes run the transition. */
    void process (const core::dsp::DspBuffer& block, bool enabled) noexcept;

    /** [audio thread] Zeroes the per-channel state of both settings (windows, corrections,
        sides, delay lines) and sets `firstUse`, so that the next block adopts its setting
        without a transition. */
    void rearm() noexcept;

    /** Per channel: the last four inputs x[n-3] .. x[n], the previous correction and side of the
        enabled kernel, and the disabled kernel's shift state. */
    struct ChannelState
    {
        std::array<float, 4> window {};
        float correction = 0.0f;
        int side = 0;
        std::array<float, 4> delayLine {};
    };

    /** Cubic Lagrange weights of the four window samples at the nine nodes, and the nodes'
        quadrature weights. */
    core::CrossfadeNodeTables tables;
    /** The clip level L. */
    float level = 1.0f;
    std::array<ChannelState, maxChannels> channels {};
    bool firstUse = true;
    core::FullBlockChainCrossfader transition;

    /** Transitions that ran to their end (counted by the change notification). */
    [[nodiscard]] std::uint64_t getCompletedTransitions() const noexcept { return completedTransitions; }

private:
    std::uint64_t completedTransitions = 0;
};
} // namespace Tessel2
