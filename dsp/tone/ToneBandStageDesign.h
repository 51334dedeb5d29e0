#pragma once

#include "dsp/filters/design/FilterDesignSpec.h"
#include "dsp/filters/svf/SvfNonlinearConfig.h"
#include "dsp/tone/SectionConversion.h"
#include "dsp/tone/ToneBandSettings.h"

#include <cstdint>

/** The steps of a tone band's mode-1 design (Tessel2::designStages, ToneBandDesignApi.h): the
    conversions of a band design into the general section designer's request and into the
    per-section conversion's request, and the character values a stage derives from its
    character, its mode and its coefficient kind. Pure functions; any thread. */
namespace Tessel2::tone_design
{
/** The character record as the nonlinear configuration reads it (the same nine fields). */
[[nodiscard]] core::dsp::modern_filter_detail::SvfNonlinearSettings toNonlinearSettings (const ToneBandCharacter& character) noexcept;

/** A band design as the general section designer's request: each field to its counterpart, every
    other field at its default. */
[[nodiscard]] core::dsp::modern_filter_detail::FilterDesignSpec toFilterDesignSpec (const ToneBandDesign& design) noexcept;

/** What the per-section conversion reads of a band design. */
[[nodiscard]] SectionConversionRequest toConversionRequest (const ToneBandDesign& design) noexcept;

/** The derived character values of a stage whose set is of `structureKind`. */
struct StageCharacterValues
{
    core::dsp::modern_filter_detail::SvfNonlinearConfig config {};
    bool oversampled = false; ///< run the stage at twice the rate
};

[[nodiscard]] StageCharacterValues deriveStageCharacter (const ToneBandCharacter& character, std::int32_t characterMode,
                                                         std::int32_t structureKind) noexcept;
} // namespace Tessel2::tone_design
