#pragma once

#include "dsp/filters/DspBuffer.h"
#include "legacy/core/SpecListener.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace tessel2_legacy_core::dsp
{
/** The peak finder of the first edition's limiter: per channel and sample of one block it keeps a
    record {sample, distance to the next peak, next peak's value}, read from the limiter's ring.
    Registered as "PeakAnalyzer" on the limiter's spec, after the limiter, so that its buffers
    follow the ring's new size. `specChanged` runs on the prepare thread. */
template <typename T>
class PeakAnalyzer : public SpecListener
{
public:
    /** Floats per record: sample, distance, next peak. */
    static constexpr int recordSize = 3;

    PeakAnalyzer (std::shared_ptr<SpecWrapper> specToUse, const core::dsp::DspBuffer& ringToRead)
        : SpecListener (std::move (specToUse), "PeakAnalyzer"), ring (&ringToRead)
    {
        PeakAnalyzer::specChanged();
    }

    /** Record fields, in the order they are stored. */
    static constexpr int sampleField = 0;
    static constexpr int distanceField = 1;
    static constexpr int nextPeakField = 2;

    /** Analysis buffer of the ring's channel count by 3 x block floats (cleared), one pending-peak
        entry per channel. */
    void specChanged() override
    {
        const int channels = ring->getNumChannels();
        analysis.setSize (channels, 3 * getSpec().maxBlockSize);
        analysis.clear();
        pendingPeaks.assign (static_cast<std::size_t> (std::max (channels, 0)), -1);
    }

    /** [audio thread] Fills the first `n` records of each of the first `channels` channels from
        the ring, starting at ring position `readPosition`: the delayed sample, and at each local
        peak the distance to the next peak and that peak's signed value. A position is a peak when
        its magnitude is at least its successor's and above its predecessor's. The last peak of the
        block looks for its successor in up to `lookAhead` ring samples after the block; when none
        is a peak it takes the distance `lookAhead` and the last candidate's value. The caller
        keeps n within the prepared block and the ring long enough for the look-ahead. */
    void analyse (std::uint64_t readPosition, int n, int channels, std::uint64_t lookAhead) noexcept
    {
        const auto length = static_cast<std::uint64_t> (ring->getNumSamples());
        if (length == 0 || n <= 0)
            return;
        channels = std::min ({ channels, ring->getNumChannels(), analysis.getNumChannels(), static_cast<int> (pendingPeaks.size()) });
        const auto wrap = [length] (std::uint64_t p) { return p >= length ? p - length : p; };
        readPosition %= length;

        for (int ch = 0; ch < channels; ++ch)
        {
            const float* const x = ring->getReadPointer (ch);
            T* const records = analysis.getWritePointer (ch);
            std::fill_n (records, static_cast<std::size_t> (recordSize) * static_cast<std::size_t> (n), T (0));

            int pending = -1;
            std::uint64_t p = readPosition;
            T previous = x[readPosition == 0 ? length - 1 : readPosition - 1];
            T current = x[p];
            for (int k = 0; k < n; ++k)
            {
                const std::uint64_t nextPosition = wrap (p + 1);
                const T next = x[nextPosition];
                records[recordSize * k + sampleField] = current;
                if (std::abs (current) >= std::abs (next) && std::abs (current) > std::abs (previous))
                {
                    if (pending >= 0)
                    {
                        records[recordSize * pending + distanceField] = static_cast<T> (k - pending);
                        records[recordSize * pending + nextPeakField] = current;
                    }
                    pending = k;
                }
                previous = current;
                current = next;
                p = nextPosition;
            }
            pendingPeaks[static_cast<std::size_t> (ch)] = pending;
            if (pending < 0)
                continue;

            T* const record = records + recordSize * pending;
            if (lookAhead == 0)
            {
                record[distanceField] = T (0);
                record[nextPeakField] = records[recordSize * (n - 1) + sampleField];
                continue;
            }
            // p is the first position after the block; previous is the block's last sample.
            T candidate = current;
            bool found = false;
            for (std::uint64_t i = 0; i < lookAhead; ++i)
            {
                candidate = x[p];
                const std::uint64_t nextPosition = wrap (p + 1);
                const T successor = x[nextPosition];
                if (std::abs (candidate) > std::abs (previous) && std::abs (candidate) >= std::abs (successor))
                {
                    record[distanceField] = static_cast<T> (static_cast<std::uint64_t> (n - pending) + i);
                    record[nextPeakField] = candidate;
                    found = true;
                    break;
                }
                previous = candidate;
                p = nextPosition;
            }
            if (! found)
            {
                record[distanceField] = static_cast<T> (lookAhead);
                record[nextPeakField] = candidate;
            }
        }
    }

    const core::dsp::DspBuffer* ring;
    core::dsp::DspBuffer analysis;
    std::vector<int> pendingPeaks;
};
} // namespace tessel2_legacy_core::dsp
