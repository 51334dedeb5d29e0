#pragma once

#include "dsp/filters/BufferPoolCollection.h"

#include <memory>
#include <mutex>
#include <vector>

namespace core
{
class SpecListener;

/** The processing spec shared by a group of DSP blocks: sample rate, largest block and channel
    count, four values derived from the rate, the blocks that listen to it and the named scratch
    pools they borrow from. Always held by std::shared_ptr (every listener keeps it alive).

    `prepare` and `update` run on prepare paths (the message thread, a preparation thread), never
    while a block of the same spec is processing on another thread. The recursive mutex guards
    the listener list only, so a block may be built inside another block's `specChanged`. The
    numbers are plain fields that the audio thread reads between updates. */
class SpecWrapper
{
public:
    SpecWrapper (int maxBlockSize, int numChannels, double sampleRate);
    ~SpecWrapper();

    SpecWrapper (const SpecWrapper&) = delete;
    SpecWrapper& operator= (const SpecWrapper&) = delete;

    /** Stores the values, then runs `update` when forced or when any of them changed (a NaN
        rate on either side counts as a change). Rethrows what `update` reports. */
    void prepare (int newMaxBlockSize, int newNumChannels, bool force, double newSampleRate);

    /** Resizes the pools, then calls `specChanged` on every listener in registration order.
        A listener (or a pool) that throws does not stop the others: every listener is notified,
        the mutex is released, and the first exception is rethrown afterwards. */
    void update();

    /** Stores the rate and the values derived from it, for owners that write the numbers
        themselves before calling `update`. */
    void setSampleRate (double newSampleRate) noexcept;

    [[nodiscard]] std::size_t getNumListeners() const;

    double sampleRate = 0.0;
    int maxBlockSize = 0;
    int numChannels = 0;

    const std::unique_ptr<dsp::BufferPoolCollection> bufferPools;

    double halfSampleRate = 0.0;
    double inverseSampleRate = 0.0;
    double inverseHalfSampleRate = 0.0;
    double samplesPerMillisecond = 0.0;

private:
    friend class SpecListener;
    void addListener (SpecListener& listener);
    void removeListener (SpecListener& listener) noexcept;

    mutable std::recursive_mutex mutex;
    std::vector<SpecListener*> listeners;
};
} // namespace core
