#pragma once

#include <cstdint>
#include <limits>

namespace Tessel2
{
/** The revisions the publisher last wrote of the processor's own records. They belong to the
    processor, so that a new editor of the same processor does not re-send an unchanged
    spectrum; only the publisher touches them (message thread). */
struct PublishedRevisions
{
    /** What a cleared revision holds: no producer reaches it, so the next record is written. */
    static constexpr std::uint64_t none = std::numeric_limits<std::uint64_t>::max();

    std::uint64_t lastMeterSequence = 0;
    std::uint64_t lastSpectrumRevision = 0;
    std::uint64_t lastReferenceSpectrumRevision = 0;
    std::uint64_t lastSaturationRevision = 0;
};
} // namespace Tessel2
