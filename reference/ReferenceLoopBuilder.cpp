/*
 * Cuts a stretch of the source, converts it to the host rate and blends its ends so that it
 * repeats without a jump. build fills a work buffer laid out as pre-roll, loop, then fade tail,
 * drawing on readSource either directly or through the resampler. It copies the middle out as the
 * loop, and applySeam then rewrites both ends of that copy from the untouched work buffer.
 * Positions may run past either end of the source, where readSource supplies silence.
 */
#include "reference/ReferenceLoopBuilder.h"

#include "dsp/resampling/resampler/MultiChannelResampler.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>
#include <stdexcept>

namespace Tessel2
{
namespace
{
// Equal to the resampler's block size, so that one chunk of source fills its input block exactly.
constexpr int chunkFrames = MultiChannelResampler::blockSize;
} // namespace

double ReferenceLoopBuilder::roundHalfAway (double x) noexcept
{
    return std::round (x);
}

double ReferenceLoopBuilder::roundHalfEven (double x) noexcept
{
    const double down = std::floor (x);
    const double fraction = x - down;
    if (fraction < 0.5)
        return down;
    if (fraction > 0.5)
        return down + 1.0;
    return std::fmod (down, 2.0) == 0.0 ? down : down + 1.0;
}

// Six milliseconds, at least one frame: 44100 Hz gives 264.6, hence 265. The cap at half the loop
// keeps the rewritten head and tail from overlapping; a loop of one frame gets 0.
int ReferenceLoopBuilder::seamFadeFrames (double hostRate, std::int64_t frames) noexcept
{
    const double fade = std::max (1.0, roundHalfEven (0.006 * hostRate));
    return static_cast<int> (std::min (fade, static_cast<double> (frames / 2)));
}

// Fills the block from the given source position and moves the position on by the block's length,
// even where there was nothing to copy. With position -100 and 512 frames, source frames 0 to 411
// land at offset 100 and the first 100 stay silent. Block channels beyond the source's repeat its
// last channel.
void ReferenceLoopBuilder::readSource (const ReferenceAudio::Source& source, std::int64_t& position,
                                       const core::dsp::DspBuffer& block) noexcept
{
    block.clear();
    const int n = block.getNumSamples();
    const std::int64_t frames = source.numFrames();
    const std::int64_t first = std::max<std::int64_t> (position, 0);
    // Compares before adding, since position + n could overflow near the top of the range.
    const std::int64_t last = position > std::numeric_limits<std::int64_t>::max() - n
                                  ? frames
                                  : std::min<std::int64_t> (position + n, frames);
    if (first < last)
    {
        const int sourceChannels = source.numChannels();
        for (int ch = 0; ch < block.getNumChannels(); ++ch)
        {
            const float* from = source.audio.getReadPointer (std::min (ch, sourceChannels - 1));
            std::copy (from + first, from + last, block.getWritePointer (ch) + (first - position));
        }
    }
    position = position > std::numeric_limits<std::int64_t>::max() - n ? std::numeric_limits<std::int64_t>::max()
                                                                      : position + n;
}

std::shared_ptr<ReferenceAudio::Loop> ReferenceLoopBuilder::build (const ReferenceAudio::Source& source, double hostRate,
                                                                  double start, double end, std::uint64_t id,
                                                                  const std::function<bool()>& keepGoing)
{
    const double h = hostRate;
    const double s = source.sampleRate;
    const int channels = source.numChannels();

    const double length = roundHalfAway ((end - start) * h);
    // Written as a negated range so that a NaN length is refused too; this must come before the
    // cast to int.
    if (! (length >= 1.0 && length <= static_cast<double> (maxLoopFrames)))
        throw std::runtime_error ("Selected loop is too long.");
    const int frames = static_cast<int> (length);

    auto loop = std::make_shared<ReferenceAudio::Loop>();
    loop->samples.setSize (channels, frames);
    loop->startSeconds = start;
    loop->sampleRate = h;
    loop->id = id;

    const int fade = seamFadeFrames (h, frames);
    const auto startFrame = static_cast<std::int64_t> (roundHalfAway (start * s));

    MultiChannelResampler resampler;
    resampler.prepare (s, h, channels);
    const bool passThrough = resampler.isPassThrough();

    // The pre-roll covers the seam's fade-in and, through a converter, the filter's reach into
    // the past, so that the frames from the fade-in on carry no start transient.
    const auto fadeInSource = static_cast<std::int64_t> (std::ceil (s * fade / h));
    // For 44100 to 48000 Hz with a fade of 288 frames, the fade-in needs 264.6 source frames,
    // rounded up to 265; the converter's latency plus one chunk replaces that if larger.
    std::int64_t preroll = passThrough ? fadeInSource
                                       : std::max<std::int64_t> (fadeInSource, resampler.getLatency() + chunkFrames);
    auto prerollOut = static_cast<std::int64_t> (roundHalfAway (static_cast<double> (preroll) * h / s));
    // With whole-number rates the pre-roll is made a whole number of frames at both rates, so
    // that loop frame i is the source at s0 / S + i / H exactly; otherwise rounding P' would
    // shift the whole loop by up to half a host frame.
    if (! passThrough && s == std::floor (s) && h == std::floor (h) && s <= 1.0e9 && h <= 1.0e9)
    {
        // Example for 44100 to 48000: the common divisor is 300, so the steps are 147 and 160. A
        // pre-roll of 1000 rounds up to 1029 source frames, which is 7 steps and exactly 1120 host
        // frames.
        const auto si = static_cast<std::int64_t> (s), hi = static_cast<std::int64_t> (h);
        const std::int64_t common = std::gcd (si, hi);
        const std::int64_t sourceStep = si / common, hostStep = hi / common;
        preroll = (preroll + sourceStep - 1) / sourceStep * sourceStep;
        prerollOut = preroll / sourceStep * hostStep;
    }

    core::dsp::DspBuffer work;
    // Summed in 64 bits and checked before it is narrowed. Loop frame 0 sits at index prerollOut,
    // with the fade's extra frames after the loop's end.
    const std::int64_t workFrames = static_cast<std::int64_t> (frames) + fade + prerollOut;
    if (workFrames > std::numeric_limits<int>::max())
        throw std::runtime_error ("Selected loop is too long.");
    const auto prerollFrames = static_cast<int> (prerollOut);
    work.setSize (channels, static_cast<int> (workFrames));
    const int total = static_cast<int> (workFrames);

    // Negative when the loop starts closer to the file's beginning than the pre-roll is long; the
    // missing frames are read as silence.
    std::int64_t position = startFrame - preroll;
    if (passThrough)
    {
        for (int filled = 0; filled < total;)
        {
            if (! keepGoing())
                return nullptr;
            const int n = std::min (chunkFrames, total - filled);
            readSource (source, position, work.getSubRange (filled, n));
            filled += n;
        }
    }
    else
    {
        // However long the converter holds its first output back, it must deliver the whole work
        // buffer from this much input; more would mean a fault in the converter.
        const double inputNeeded = static_cast<double> (total) * s / h + resampler.getLatency() + 4.0 * chunkFrames;
        std::int64_t inputLeft = static_cast<std::int64_t> (std::ceil (inputNeeded));
        const auto& input = resampler.getInputBlock();
        // Two slots, so a converted source may have at most two channels.
        std::array<float*, 2> destinations {};
        for (int filled = 0; filled < total;)
        {
            if (! keepGoing())
                return nullptr;
            const int n = std::min (chunkFrames, total - filled);
            int copied = 0;
            while (copied < n)
            {
                // New input is converted only once the pending output is used up. The loop then
                // tests again, because a conversion may leave nothing to read while the filter is
                // still filling.
                if (resampler.getOutputReadPosition() >= resampler.getPendingOutput())
                {
                    if (inputLeft <= 0)
                        throw std::runtime_error ("Could not resample the reference loop.");
                    // Past the source's end this feeds silence, which pushes the last real frames
                    // out of the converter.
                    readSource (source, position, input.getSubRange (0, chunkFrames));
                    inputLeft -= chunkFrames;
                    (void) resampler.convertInputBlock (chunkFrames);
                    continue;
                }
                for (int c = 0; c < channels; ++c)
                    destinations[static_cast<std::size_t> (c)] = work.getWritePointer (c) + filled + copied;
                // May deliver fewer frames than asked for, so the destinations are worked out anew
                // from copied on each turn.
                copied += resampler.readOutput (destinations.data(), n - copied);
            }
            filled += n;
        }
    }

    for (int c = 0; c < channels; ++c)
        std::copy_n (work.getReadPointer (c) + prerollFrames, frames, loop->samples.getWritePointer (c));

    // Two frames or more mean a fade of at least 1, which keeps the divisors in applySeam above
    // zero.
    if (frames >= 2)
        applySeam (loop->samples, work, prerollFrames, fade, source.duration(), start, end, h);
    return loop;
}

// Crossfades over 2X frames centred on the wrap: the audio around the loop's end fades out while
// the audio around its start fades in. The work buffer must therefore hold X frames before the
// loop and X after it.
void ReferenceLoopBuilder::applySeam (core::dsp::DspBuffer& loop, const core::dsp::DspBuffer& work, int prerollFrames,
                                      int seamFrames, double sourceDuration, double start, double end,
                                      double hostRate) noexcept
{
    const int x = seamFrames;
    const int frames = loop.getNumSamples();
    // The real audio after the loop's end and before its start, at most X frames each; the
    // floor of a negative difference counts as X.
    auto room = [x] (double seconds) {
        // Limiting to X while still a double keeps the cast in range for long sources.
        const double f = std::floor (seconds);
        if (! (f >= 0.0))
            return x;
        return static_cast<int> (std::min (f, static_cast<double> (x)));
    };
    // With X frames of room on both sides the two weights add up to 1 and are both 0.5 at the
    // wrap. With no audio after the end, the fade-out reaches 0 at the wrap; with none before the
    // start, the fade-in begins there.
    const int tail = room ((sourceDuration - end) * hostRate);
    const int head = room (start * hostRate);

    for (int m = 0; m < 2 * x; ++m)
    {
        const int k = m - x;
        const double fadeOut = 0.5 + 0.5 * std::cos (std::numbers::pi * std::min (1.0, static_cast<double> (m) / (x + tail)));
        const double fadeIn = k + head < 0
                                  ? 0.0
                                  : 0.5 - 0.5 * std::cos (std::numbers::pi * std::min (1.0, static_cast<double> (k + head) / (x + head)));
        const auto a = static_cast<float> (fadeOut);
        const auto b = static_cast<float> (fadeIn);
        // Negative k is the loop's tail and the rest its head. With X = 288 and 96000 frames, m
        // runs through frames 95712 to 95999 and then 0 to 287, in the order they are heard.
        const int target = k < 0 ? frames + k : k;
        for (int c = 0; c < loop.getNumChannels(); ++c)
        {
            const float* w = work.getReadPointer (c);
            // Both are read from the work buffer, not the loop, so frames already blended never
            // feed into later ones.
            const float before = w[prerollFrames + k];
            const float after = w[prerollFrames + frames + k];
            loop.getWritePointer (c)[target] = b * before + a * after;
        }
    }
}
} // namespace Tessel2
