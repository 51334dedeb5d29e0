#pragma once

#include "reference/ReferenceAudio.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace Tessel2
{
/** Decodes a whole reference file in one pass of 4096-frame blocks: the source, its mono mix
    (for the beat analysis) and the waveform overview of 4096 [min, max] pairs (for the page).
    Pure computation on the caller's thread (the reference's loader worker); takes no lock. */
class ReferenceDecoder
{
public:
    static constexpr int overviewBins = 4096;
    static constexpr int blockFrames = 4096;
    static constexpr std::int64_t maxSamples = 67'108'864;
    static constexpr double maxSeconds = 1800.0;

    struct Result
    {
        std::shared_ptr<ReferenceAudio::Source> source;
        std::vector<float> monoMix;
        /** Every pair starts as [0, 0]; frame f of N widens bin floor(4096 f / N). */
        std::vector<std::pair<float, float>> overview;
    };

    /** Checks the reader's format against the limits before reading anything, then reads,
        checks and summarises every frame. `keepGoing` is asked before each block; when it
        answers false the decode stops and returns an empty result. Throws std::runtime_error
        with the page's texts: "Could not decode a mono or stereo audio file.", "Audio exceeds
        the 30 minute or 256 MB decoded audio limit.", "Could not read audio samples.", "Audio
        contains invalid samples."; std::bad_alloc. */
    [[nodiscard]] static Result decode (ReferenceAudio::DecodeReader& reader, std::uint64_t generation,
                                        const std::function<bool()>& keepGoing);
};
} // namespace Tessel2
