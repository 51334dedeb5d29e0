#pragma once

#include "dsp/resampling/resampler/FirLowpassKernel.h"

#include <cstddef>
#include <memory>

namespace core::dsp::resampling
{
/** The process-wide store of low-pass designs, so that equal requests share one kernel: the up
    and down paths of an oversampler, both channels, and successive engines built for the same
    settings. Any thread that builds filters uses it (loader threads, preparation paths); one
    lock guards it, and a design is computed outside the lock.

    It keeps the most recently used designs (at most `capacity`); a kernel stays alive as long as
    a filter holds it, whether or not the cache still lists it. */
class FirFilterCache
{
public:
    static constexpr std::size_t capacity = 32;

    /** The kernel for the request, designed on first use. Throws std::bad_alloc. */
    [[nodiscard]] static std::shared_ptr<const FirLowpassKernel> getLowpass (const FirLowpassSpec& spec);

    /** How many designs the cache lists now. */
    [[nodiscard]] static std::size_t size();

    /** Forgets every design (filters keep theirs). */
    static void clear();
};
} // namespace core::dsp::resampling
