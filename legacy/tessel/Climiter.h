#pragma once

#include "dsp/filters/DspBuffer.h"
#include "legacy/core/SpecListener.h"
#include "legacy/core/dsp/PeakAnalyzer.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

namespace tessel2_legacy_tessel
{
/** The first edition's look-ahead limiter: the signal is delayed by the look-ahead and its gain
    moves in straight lines from local peak to local peak, each channel on its own. This file holds
    its fields, spec change, reset and block processing.

    The gain moves from the sample after a peak toward ceiling / max(1, |next peak|) by
    1 / distance of the way per sample, so at the next peak it has covered (distance - 1) /
    distance of the way and a peak can pass above the ceiling; the first peak of a run is never
    anybody's successor and passes unchanged. The stages after the limiter (clipper, true-peak
    stage) catch what it lets through. Latency: `lookAheadSamples` + 4 samples.

    Registered with an empty name; its `PeakAnalyzer` registers after it. `specChanged` and `reset`
    run on the prepare thread (reset also from the engine's reset); `process` on the audio thread. */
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

    /** [audio thread] Limits the first two channels of `block` in place (further channels are
        left alone). A block longer than the spec's largest block is misuse: it asserts, and is
        processed in pieces of that size. A limiter without a ring (never prepared) asserts and
        leaves the block undelayed. */
    void process (const core::dsp::DspBuffer& block) noexcept { processBlock (block, nullptr); }

    /** [audio thread] The same, writing every applied gain into `gains` (the block's channels and
        samples; channels or samples it lacks are not written). */
    void process (const core::dsp::DspBuffer& block, const core::dsp::DspBuffer& gains) noexcept { processBlock (block, &gains); }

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
    void processBlock (const core::dsp::DspBuffer& block, const core::dsp::DspBuffer* gains) noexcept
    {
        minGain = 1.0f;
        const int n = block.getNumSamples();
        const int channels = std::min (block.getNumChannels(), Channels);
        if (n <= 0 || channels <= 0)
            return;
        if (ringLength == 0 || ring.getNumSamples() != static_cast<int> (ringLength))
        {
            jassertfalse; // processed before its preparation
            return;
        }
        const int largest = std::max (getSpec().maxBlockSize, 1);
        jassert (n <= largest); // the engine never hands over more than its prepared block
        for (int start = 0; start < n; start += largest)
        {
            const int length = std::min (largest, n - start);
            const auto piece = block.getSubRange (start, length);
            if (gains != nullptr)
            {
                const auto gainPiece = gains->getSubRange (std::min (start, gains->getNumSamples()),
                                                           std::clamp (gains->getNumSamples() - start, 0, length));
                processPiece (piece, &gainPiece, channels);
            }
            else
            {
                processPiece (piece, nullptr, channels);
            }
        }
    }

    void processPiece (const core::dsp::DspBuffer& block, const core::dsp::DspBuffer* gains, int channels) noexcept
    {
        using Analyzer = tessel2_legacy_core::dsp::PeakAnalyzer<T>;
        const int n = block.getNumSamples();
        const std::uint64_t length = ringLength;
        const std::uint64_t w = writeIndex;

        // Into the ring in at most two pieces per channel.
        for (int ch = 0; ch < channels; ++ch)
        {
            float* const r = ring.getWritePointer (ch);
            const float* in = block.getReadPointer (ch);
            const auto first = static_cast<std::size_t> (std::min<std::uint64_t> (static_cast<std::uint64_t> (n), length - w));
            std::memcpy (r + w, in, first * sizeof (float));
            std::memcpy (r, in + first, (static_cast<std::size_t> (n) - first) * sizeof (float));
        }
        writeIndex = (w + static_cast<std::uint64_t> (n)) % length;

        const std::uint64_t readPosition = (w + static_cast<std::uint64_t> (std::max (getSpec().maxBlockSize, 0))) % length;
        analyzer.analyse (readPosition, n, channels, lookAheadSamples);

        const int gainChannels = gains != nullptr ? gains->getNumChannels() : 0;
        const int gainSamples = gains != nullptr ? std::min (gains->getNumSamples(), n) : 0;
        float smallest = minGain;
        for (int ch = 0; ch < channels; ++ch)
        {
            const auto c = static_cast<std::size_t> (ch);
            const T* const records = analyzer.analysis.getReadPointer (ch);
            float* const out = block.getWritePointer (ch);
            float* const gainOut = ch < gainChannels ? gains->getWritePointer (ch) : nullptr;
            const int gainCount = gainOut != nullptr ? gainSamples : 0;
            T b = base[c], dl = delta[c], rp = ramp[c], st = step[c], g = lastGain[c];
            for (int j = 0; j < n; ++j)
            {
                const T* const record = records + Analyzer::recordSize * j;
                g = rp < T (1) ? b + dl * rp : b + dl;
                out[j] = static_cast<float> (record[Analyzer::sampleField] * g);
                if (j < gainCount)
                    gainOut[j] = static_cast<float> (g);
                smallest = std::min (smallest, static_cast<float> (g));
                const T next = record[Analyzer::nextPeakField];
                if (! (next == T (0))) // a NaN counts as a peak
                {
                    const T v = std::max (T (1), std::abs (next));
                    dl = static_cast<T> (ceiling) / v - g;
                    rp = T (0);
                    const auto d = static_cast<std::int64_t> (record[Analyzer::distanceField]);
                    st = T (1) / static_cast<T> (d < 2 ? 1 : d);
                    b = g;
                }
                else
                {
                    rp = rp < T (1) ? rp + st : T (1);
                }
            }
            base[c] = b;
            delta[c] = dl;
            ramp[c] = rp;
            step[c] = st;
            lastGain[c] = g;
        }
        minGain = smallest;
    }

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
