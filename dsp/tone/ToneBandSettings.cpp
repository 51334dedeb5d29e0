/*
 * Decides whether two tone band settings are close enough to count as the same. Settings are first
 * compared on their common fields, then only on the fields that belong to the active type, with
 * nested designs handed to their own comparison. Integers, flags and modes must match exactly,
 * while floats go through one shared tolerance test.
 */
#include "dsp/tone/ToneBandSettings.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace Tessel2
{
// Identical bit patterns match first, so a NaN or infinity equals an exact copy of itself, while
// any other non-finite pairing fails. The relation is not transitive: many small steps can each
// match yet add up to a difference, so it does not suit sorting or hashing.
bool toneBandValuesMatch (const float a, const float b) noexcept
{
    if (std::bit_cast<std::uint32_t> (a) == std::bit_cast<std::uint32_t> (b))
        return true;
    if (! std::isfinite (a) || ! std::isfinite (b))
        return false;
    // Working in double keeps the difference of two huge floats of opposite sign from overflowing.
    const double da = a, db = b;
    // The tolerance is relative above magnitude 1 and flat below it: about 0.001 at 1000, and
    // 1.1e-6 for anything up to 1. This also lets +0 and -0 match.
    const double tolerance = std::max ({ std::abs (da), std::abs (db), 1.0 }) * 1e-6 + 1e-7;
    return std::abs (da - db) <= tolerance;
}

bool ToneBandDesign::approximatelyEquals (const ToneBandDesign& a, const ToneBandDesign& b) noexcept
{
    const auto& ca = a.character;
    const auto& cb = b.character;
    if (a.responseType != b.responseType || a.prototype != b.prototype || a.method != b.method
        || a.structure != b.structure || a.characterMode != b.characterMode || ca.kind != cb.kind)
        return false;

    // This list and the next must keep the same order and length, because the loop takes its bound
    // from this one and indexes both.
    const float characterA[] { ca.drive, ca.amount, ca.laneDrive[0], ca.laneDrive[1], ca.laneDrive[2], ca.laneDrive[3],
                               ca.amountFloor, ca.secondAmount, ca.bias };
    const float characterB[] { cb.drive, cb.amount, cb.laneDrive[0], cb.laneDrive[1], cb.laneDrive[2], cb.laneDrive[3],
                               cb.amountFloor, cb.secondAmount, cb.bias };
    for (std::size_t i = 0; i < std::size (characterA); ++i)
        if (! toneBandValuesMatch (characterA[i], characterB[i]))
            return false;

    // A field added to the design has to be added here too, or a change to it alone will compare
    // as equal.
    return ca.oversample == cb.oversample
           && a.order == b.order
           && toneBandValuesMatch (a.rippleDb, b.rippleDb)
           && toneBandValuesMatch (a.stopbandDb, b.stopbandDb)
           && toneBandValuesMatch (a.selectivity, b.selectivity)
           && a.besselScaling == b.besselScaling
           && toneBandValuesMatch (a.prototypeWarp, b.prototypeWarp)
           && toneBandValuesMatch (a.frequencyHz, b.frequencyHz)
           && toneBandValuesMatch (a.q, b.q)
           && toneBandValuesMatch (a.gainDb, b.gainDb)
           && toneBandValuesMatch (a.warpConstant, b.warpConstant)
           && toneBandValuesMatch (a.secondGainDb, b.secondGainDb)
           && a.warpMode == b.warpMode
           && a.matchedVariant == b.matchedVariant;
}

bool ToneBandSettings::approximatelyEquals (const ToneBandSettings& a, const ToneBandSettings& b) noexcept
{
    if (a.type != b.type || a.gainCompensation != b.gainCompensation || a.identity != b.identity)
        return false;

    // Fields of inactive types are ignored on purpose of the result: with type 1, a different
    // shelf gain still compares equal.
    switch (a.type)
    {
        case 0:
            return true;
        case 1:
            return ToneBandDesign::approximatelyEquals (a.designA, b.designA);
        // Type 2 reads designB, whereas type 1 reads designA, so a change in the other design goes
        // unnoticed in each.
        case 2:
            return a.dynamicSection == b.dynamicSection
                   && a.sectionStructure == b.sectionStructure
                   && a.qCorrection == b.qCorrection
                   && toneBandValuesMatch (a.bandwidthHz, b.bandwidthHz)
                   && toneBandValuesMatch (a.sectionX, b.sectionX)
                   && toneBandValuesMatch (a.sectionShape, b.sectionShape)
                   && ToneBandDesign::approximatelyEquals (a.designB, b.designB);
        case 3:
            return a.shelf.isHigh == b.shelf.isHigh
                   && a.shelf.order == b.shelf.order
                   && toneBandValuesMatch (a.shelf.frequencyHz, b.shelf.frequencyHz)
                   && toneBandValuesMatch (a.shelf.gainDb, b.shelf.gainDb)
                   && toneBandValuesMatch (a.shelf.slope, b.shelf.slope);
        case 4:
            return toneBandValuesMatch (a.semCutoffHz, b.semCutoffHz)
                   && toneBandValuesMatch (a.semResonance, b.semResonance)
                   && toneBandValuesMatch (a.semAmount, b.semAmount)
                   && toneBandValuesMatch (a.semSecondAmount, b.semSecondAmount)
                   && toneBandValuesMatch (a.semBias, b.semBias)
                   && toneBandValuesMatch (a.semDrive, b.semDrive)
                   && toneBandValuesMatch (a.semMorph, b.semMorph)
                   && a.semCharacter == b.semCharacter
                   && a.semTap == b.semTap
                   && a.semNormalise == b.semNormalise;
        default:
            // Modes 5, 6 and 7 skip unchanged work in their own application steps.
            return false;
    }
}
} // namespace Tessel2
