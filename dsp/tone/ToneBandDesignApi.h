#pragma once

#include "dsp/filters/design/AnalogSection.h"
#include "dsp/tone/ToneBandSettings.h"

#include <cstddef>
#include <span>

namespace Tessel2
{
class ToneBand;
struct ToneBandEllipticPrototypeCache;

/** The band's mode-1 design: turns `design` into the band's stage records at the band's
    sampleRate and sets its stageCount (0..4). Never fails: what cannot be designed becomes a
    pass-through stage or no stage. Band thread; no allocation. */
void designStages (ToneBand& band, const ToneBandDesign& design) noexcept;

/** The band's prototype section designer: a Butterworth, Bessel, Chebyshev, elliptic or related
    prototype of family `prototype` as at most four analog sections, in the analog variable of the
    unit-step bilinear transform (digital w maps to 2 tan (w / 2)). `warpMode` 2 is the plain
    prewarp. Returns the number of sections written (0 on failure, the slots then left as they
    were). Band thread; no allocation; `cache` keeps the last elliptic prototype. */
[[nodiscard]] std::size_t designAnalogSections (int responseType, int prototype, const ToneBandPrototypeParams& params,
                                                ToneBandEllipticPrototypeCache& cache,
                                                std::span<core::dsp::modern_filter_detail::AnalogSection, 4> sections,
                                                int warpMode, float frequencyHz, float gainDb, double sampleRate,
                                                float q) noexcept;

/** designAnalogSections() from its analog cutoff on: `w` is the cutoff in the unit-step analog
    variable, already prewarped (and compressed) by the caller. Band thread; no allocation. */
[[nodiscard]] std::size_t designAnalogSectionsAtCutoff (int responseType, int prototype, const ToneBandPrototypeParams& params,
                                                        ToneBandEllipticPrototypeCache& cache,
                                                        std::span<core::dsp::modern_filter_detail::AnalogSection, 4> sections,
                                                        float w, float gainDb, float q) noexcept;

/** Whether an order-2 analog section's numerator has a zero pair on the imaginary axis at +-jW,
    and W. Any thread; pure. */
struct ImaginaryZero
{
    bool found = false;
    float frequency = 0.0f;
};
[[nodiscard]] ImaginaryZero imaginaryZeroFrequency (const core::dsp::modern_filter_detail::AnalogSection& section) noexcept;
} // namespace Tessel2
