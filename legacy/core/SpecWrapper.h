#pragma once

#include <atomic>
#include <memory>
#include <vector>

namespace tessel2_legacy_core
{
class SpecListener;
namespace dsp
{
class BufferPoolCollection;
}

/** The first edition's shared processing spec: rate, maximum block size and channel count, the
    values derived from them, the blocks that listen to it and (on a base spec) its named buffer
    pools. Kept apart from the normal engine's spec on purpose: it notifies only when one of the
    three values changes, it takes no lock, and its listeners carry fixed names.

    Held by shared pointer; every listener that is not owned by the spec keeps a copy. Updated only
    on the thread that prepares the chain, while the chain is not processing. */
class SpecWrapper
{
public:
    /** A spec before its first update: 400 Hz, 512 samples, two channels. */
    SpecWrapper() noexcept;
    ~SpecWrapper();

    SpecWrapper (const SpecWrapper&) = delete;
    SpecWrapper& operator= (const SpecWrapper&) = delete;

    /** [prepare thread] Stores the values and the derived ones; when any of the three differs
        from before, tells every listener in registration order. A rate that is not a positive
        finite number counts as 44.1 kHz. Should a listener throw, the spec keeps its new values,
        `updating` is cleared and the exception goes on to the caller. */
    void update (double newSampleRate, int newMaxBlockSize, int newNumChannels);

    double sampleRate = 400.0;
    int maxBlockSize = 512;
    int numChannels = 2;
    /** The base spec's pools; null on a spec without pools (the oversampled one). */
    std::unique_ptr<dsp::BufferPoolCollection> pools;
    /** Not owned, in registration order. */
    std::vector<SpecListener*> listeners;
    double nyquist = 200.0;
    double invSampleRate = 0.0025;
    double twoOverSampleRate = 0.005;
    double samplesPerMs = 0.4;
    /** True while listeners are being told of a change. */
    std::atomic<bool> updating { false };

private:
    void deriveValues() noexcept;
};
} // namespace tessel2_legacy_core
