#pragma once

#include "reference/ReferenceAudio.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace Tessel2
{
/** Makes a reference loop: a stretch of the source, resampled once to the host rate, whose last
    and first frames are crossfaded over up to 2 x 6 ms with the audio around the stretch, so that
    it repeats without a click.

    Pure computation on the caller's thread (the reference's loader worker); it allocates the
    loop and its work buffers and takes no lock. */
class ReferenceLoopBuilder
{
public:
    /** The longest loop, in host-rate frames (2^25). */
    static constexpr std::int64_t maxLoopFrames = 33'554'432;

    /** Nearest integer, halves away from zero. */
    [[nodiscard]] static double roundHalfAway (double x) noexcept;
    /** Nearest integer, halves to the even neighbour. */
    [[nodiscard]] static double roundHalfEven (double x) noexcept;

    /** The seam fade X of a loop of `frames` frames at the host rate: 6 ms rounded half to even,
        at least 1, at most half the loop. */
    [[nodiscard]] static int seamFadeFrames (double hostRate, std::int64_t frames) noexcept;

    /** Copies source frames [position, position + n) into the block (n = its length), silence
        outside the source; a mono source fills every channel, destination channel c takes
        source channel min(c, C - 1). Advances the position by n, saturating. */
    static void readSource (const ReferenceAudio::Source& source, std::int64_t& position,
                            const core::dsp::DspBuffer& block) noexcept;

    /** Builds the loop [start, end] of the source at `hostRate`, tagged `id`. `keepGoing` is asked
        before each chunk of 1024 frames; when it answers false the build stops and returns null.
        Throws std::runtime_error "Selected loop is too long." for fewer than 1 or more than 2^25
        frames, the resampler's preparation errors, and std::bad_alloc. */
    [[nodiscard]] static std::shared_ptr<ReferenceAudio::Loop> build (const ReferenceAudio::Source& source, double hostRate,
                                                                     double start, double end, std::uint64_t id,
                                                                     const std::function<bool()>& keepGoing);

    /** The seam crossfade over the loop's last and first X frames, from the work buffer `work`
        (the source at the host rate, loop frame i at work frame prerollFrames + i, with at least
        X frames on both sides). Weights in double, mixing in float. */
    static void applySeam (core::dsp::DspBuffer& loop, const core::dsp::DspBuffer& work, int prerollFrames, int seamFrames,
                           double sourceDuration, double start, double end, double hostRate) noexcept;
};
} // namespace Tessel2
