#pragma once

#include "dsp/filters/DspBuffer.h"
#include "legacy/core/SpecListener.h"
#include "legacy/core/dsp/PeakAnalyzer.h"

#include <array>
#include <cstdint>

namespace tessel2_legacy_tessel
{
/** The first edition's look-ahead limiter: the signal is delayed by the look-ahead and its gain
    moves in straight lines from local peak to local peak, each channel on its own. This file holds
    its fields, spec change and reset.

    Registered with an empty name; its `PeakAnalyzer` registers after it. `specChanged` and `reset`
    run on the prepare thread (reset also from the engine's reset). */
template <typename T, int Channels>
class Climiter : public tessel2_legacy_core::SpecListener
{
    static_assert (Channels >= 1);

public:
    Climiter (std::shared_ptr<tessel2_legacy_core::SpecWrapper> specToUse, float lookAheadMsToUse)
        : tessel2_legacy_core::SpecListener (std::move (specToUse), ""),
          lookAheadMs (lookAheadMsToUse),
          ring (makeRing()),
          analyzer (spec, ring)
    {
        Climiter::specChanged();
    }

    /** Look-ahead and ring length for the spec; ring resized and cleared, gain state at rest. */
    void specChanged() override
    {
        const auto& s = getSpec();
        const double samples = static_cast<double> (lookAheadMs) * s.samplesPerMs;
        lookAheadSamples = samples > 0.0 ? static_cast<std::uint64_t> (samples) : 0;
        ringLength = lookAheadSamples + static_cast<std::uint64_t> (std::max (s.maxBlockSize, 0)) + 4;
        ring.setSize (Channels, static_cast<int> (ringLength));
        ring.clear();
        writeIndex = 0;
        resetGains();
    }

    /** Clears the ring without resizing it, rewinds the write index and puts the gains at rest. */
    void reset() noexcept
    {
        ring.clear();
        writeIndex = 0;
        resetGains();
    }

    float minGain = 1.0f;
    float lookAheadMs;
    std::uint64_t lookAheadSamples = 1;
    std::uint64_t writeIndex = 0;
    std::uint64_t ringLength = 0;
    float ceiling = 1.0f;
    std::array<T, Channels> base {}, delta {}, ramp {}, lastGain {}, step {};
    core::dsp::DspBuffer ring;
    tessel2_legacy_core::dsp::PeakAnalyzer<T> analyzer;

private:
    static core::dsp::DspBuffer makeRing()
    {
        core::dsp::DspBuffer b;
        b.setSize (Channels, 100);
        b.clear();
        return b;
    }

    void resetGains() noexcept
    {
        base.fill (T (1));
        delta.fill (T (0));
        ramp.fill (T (1));
        lastGain.fill (T (1));
        step.fill (T (0));
    }
};
} // namespace tessel2_legacy_tessel
