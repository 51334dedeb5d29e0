#pragma once

#include "reference/analysis/AnalysisRecords.h"
#include "reference/analysis/BeatBackendLayer.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

namespace t2test::analysis
{
/** The logit a stub model gives a frame: a function of that frame's features alone, so that
    stitching can be checked against the whole matrix. */
inline float stubBeat (const float* frame) noexcept { return frame[0] + 0.25f * frame[127]; }
inline float stubDownbeat (const float* frame) noexcept { return frame[1] - frame[64]; }

/** A beat model that computes stubBeat and stubDownbeat per frame (or, with pulseEvery, a
    regular pulse), reports "model" 0 and 1 and records what it was given. */
class StubModel : public se::bar::IBeatLogitModel
{
public:
    [[nodiscard]] const char* identity() const override { return "stub model"; }
    [[nodiscard]] std::uint64_t workingMemoryBytes (std::uint64_t) const override { return workingBytes; }
    [[nodiscard]] se::bar::Logits infer (const float* features, std::uint64_t frames,
                                         const se::bar::ProgressCallback& progress) const override
    {
        ++calls;
        receivedCallback = static_cast<bool> (progress);
        se::bar::detail::reportProgress (progress, "model", 0.0);
        if (failure)
            failure();
        se::bar::Logits logits;
        const std::uint64_t count = frames - static_cast<std::uint64_t> (shortBy);
        for (std::uint64_t f = 0; f < count; ++f)
        {
            logits.beat.push_back (stubBeat (features + f * 128));
            logits.downbeat.push_back (stubDownbeat (features + f * 128));
        }
        if (pulseEvery > 0)
            for (std::uint64_t f = 0; f < count; ++f)
            {
                // A single chunk starts 6 frames before the track.
                const auto frame = static_cast<std::int64_t> (f) - 6;
                const bool beat = frame >= 0 && frame % pulseEvery == 0;
                logits.beat[static_cast<std::size_t> (f)] = beat ? 6.0f : -6.0f;
                logits.downbeat[static_cast<std::size_t> (f)] = beat && frame % (4 * pulseEvery) == 0 ? 6.0f : -6.0f;
            }
        if (poisonFrame >= 0 && static_cast<std::uint64_t> (poisonFrame) < count)
            logits.beat[static_cast<std::size_t> (poisonFrame)] = std::numeric_limits<float>::quiet_NaN();
        se::bar::detail::reportProgress (progress, "model", 1.0);
        return logits;
    }

    std::uint64_t workingBytes = 0;
    int shortBy = 0;                // return this many logits too few
    std::int64_t poisonFrame = -1;  // a chunk frame whose beat logit is NaN
    std::int64_t pulseEvery = 0;    // > 0: beat logits +6 on every such track frame of a one-chunk
                                    // input from frame 0, downbeats on every fourth, -6 elsewhere
    std::function<void()> failure; // called in every infer, may throw
    mutable int calls = 0;
    mutable bool receivedCallback = false;
};

/** Puts a backend layer in place for the test's lifetime and restores the previous one. */
class ScopedBackendLayer
{
public:
    explicit ScopedBackendLayer (se::bar::BeatBackendLayer layer) : previous (se::bar::replaceBeatBackendLayer (std::move (layer))) {}
    ~ScopedBackendLayer() { se::bar::replaceBeatBackendLayer (std::move (previous)); }
    ScopedBackendLayer (const ScopedBackendLayer&) = delete;
    ScopedBackendLayer& operator= (const ScopedBackendLayer&) = delete;

private:
    se::bar::BeatBackendLayer previous;
};

/** Interleaved frames of a sum of sines, the same in every channel. */
inline std::vector<float> tonePcm (std::uint64_t frames, std::uint64_t channels, double rate,
                                   const std::vector<std::pair<double, double>>& tones)
{
    std::vector<float> pcm (static_cast<std::size_t> (frames * channels));
    for (std::uint64_t i = 0; i < frames; ++i)
    {
        double value = 0.0;
        for (const auto& [frequency, amplitude] : tones)
            value += amplitude * std::sin (2.0 * std::numbers::pi * frequency * static_cast<double> (i) / rate);
        for (std::uint64_t c = 0; c < channels; ++c)
            pcm[static_cast<std::size_t> (i * channels + c)] = static_cast<float> (value);
    }
    return pcm;
}
} // namespace t2test::analysis
