#pragma once

// What the reference playback tests share: loops made from a function of (channel, frame),
// constant blocks and the share of the reference during the 15 ms mix ramp.

#include "reference/ReferenceAudio.h"

#include "dsp/filters/DspBuffer.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>

namespace t2test::playback
{
using Loop = Tessel2::ReferenceAudio::Loop;

/** A loop of `frames` at `rate` whose sample at (channel, frame) is `sample`; it starts 1.5 s into
    its source. */
inline std::shared_ptr<const Loop> makeLoop (int channels, int frames, double rate, std::uint64_t id,
                                             const std::function<float (int, int)>& sample)
{
    auto loop = std::make_shared<Loop>();
    loop->samples.setSize (channels, frames);
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < frames; ++i)
            loop->samples.getWritePointer (ch)[i] = sample (ch, i);
    loop->sampleRate = rate;
    loop->id = id;
    loop->startSeconds = 1.5;
    return loop;
}

inline std::shared_ptr<const Loop> constantLoop (float value, double rate = 48000.0, std::uint64_t id = 1)
{
    return makeLoop (2, 4800, rate, id, [value] (int, int) { return value; });
}

inline core::dsp::DspBuffer filled (int channels, int frames, float value)
{
    core::dsp::DspBuffer buffer;
    buffer.setSize (channels, frames);
    for (int ch = 0; ch < channels; ++ch)
        std::fill_n (buffer.getWritePointer (ch), frames, value);
    return buffer;
}

/** The share of the reference after frame i of comparing at 48 kHz: 15 ms = 720 frames. */
inline double expectedMix (int i)
{
    return std::min (1.0, (i + 1) / 720.0);
}
} // namespace t2test::playback
