/*
 * Checks how designStages turns a ToneBandDesign into the cascade of stages a band runs. Stage
 * sets are compared with the general designer, fed through toFilterDesignSpec, or judged by the
 * product of their frequency responses. Other tests follow the character values from
 * deriveStageCharacter into the stages, and the running state that a redesign keeps or clears. The
 * band also owns a scratch cache that elliptic designs reuse, so results depend on earlier calls
 * on the same band. The last test shows mode 2 using the same prototypes for its sections, with a
 * different fallback when a design fails.
 */
#include "dsp/filters/design/SectionDesigner.h"
#include "dsp/filters/design/SvfConversions.h"
#include "dsp/tone/ToneBand.h"
#include "dsp/tone/ToneBandDesignApi.h"
#include "dsp/tone/ToneBandStageDesign.h"

#include "ToneDesignTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <numbers>

namespace tone_band_stage_design_test
{

using namespace Tessel2;
using namespace Tessel2::tone_design;
using namespace tone_test;
namespace mfd = core::dsp::modern_filter_detail;

namespace
{
constexpr double fs = 48000.0;

std::unique_ptr<ToneBand> makeBand()
{
    auto band = std::make_unique<ToneBand> (std::make_shared<core::SpecWrapper> (512, 2, fs));
    // The rate is written by hand because the tests call designStages and applySettings directly,
    // and neither takes a sample rate.
    band->sampleRate = fs;
    return band;
}

// Fields without a parameter, such as q, ripple and selectivity, keep their defaults; tests that
// depend on them set them afterwards.
ToneBandDesign design (std::int32_t type, std::int32_t prototype, std::int32_t method, std::int32_t structure, int order,
                       float hz = 1000.0f, float gainDb = 0.0f)
{
    ToneBandDesign d;
    d.responseType = type;
    d.prototype = prototype;
    d.method = method;
    d.structure = structure;
    d.order = order;
    d.frequencyHz = hz;
    d.gainDb = gainDb;
    return d;
}

/** The cascade of the band's stages at w, from their sets. */
cd cascade (const ToneBand& band, const double w)
{
    cd h (1.0, 0.0);
    // Only the first stageCount stages belong to the cascade. Later entries can still hold sets
    // from an earlier design and must not enter the product.
    for (std::size_t i = 0; i < band.stageCount; ++i)
        h *= setResponse (band.stages[i].current, w);
    return h;
}

// Leaves nonzero values in the one-channel, pair, nonlinear and oversampling memories, so that a
// redesign which clears only some of them is caught.
void dirty (ToneBandStage& stage)
{
    stage.monoState = { 1, 2, 3, 4 };
    stage.pairState[1] = { 5, 6, 7, 8 };
    stage.monoNonlinearState[0] = 9;
    stage.pairOversampling[0].history[2] = 10;
    stage.monoOversampling.previousInput = 11;
}

// True only if every compared memory is at its initial value. A false result therefore means that
// something survived, not that everything did.
bool isClean (const ToneBandStage& stage)
{
    const ToneBandStage fresh;
    return stage.monoState == fresh.monoState && stage.pairState == fresh.pairState && stage.monoNonlinearState == fresh.monoNonlinearState
           && stage.pairNonlinearState == fresh.pairNonlinearState && stage.pairOversampling[0].history == fresh.pairOversampling[0].history
           && stage.monoOversampling.previousInput == 0.0f;
}

ToneBandCharacter activeCharacter()
{
    ToneBandCharacter c;
    c.kind = 1;
    c.drive = 2.0f;
    c.amount = 0.6f;
    // With amount 0.6 the lanes come to 0.6, 0.3, 0 and 1.2, the last clamped to 1. One character
    // thus covers driven lanes, a lane that is off and a clamped one.
    c.laneDrive = { 1.0f, 0.5f, 0.0f, 2.0f };
    c.amountFloor = 0.1f;
    c.secondAmount = 0.3f;
    c.bias = 0.2f;
    return c;
}
} // namespace

TEST (ToneBandStageDesign, NonlinearStructuresAlwaysGiveOnePlainStage)
{
    auto band = makeBand();
    for (const std::int32_t structure : { 2, 3, 4 })
        for (const std::int32_t method : { 0, 1, 2, 3 })
            for (const std::int32_t prototype : { 0, 1, 5 })
            {
                SCOPED_TRACE ("structure " + std::to_string (structure) + ", method " + std::to_string (method) + ", prototype "
                              + std::to_string (prototype));
                const auto d = design (0, prototype, method, structure, 6);
                designStages (*band, d);
                ASSERT_EQ (band->stageCount, 1u);
                // Order 6 would take three second-order sections in a prototype cascade. Here
                // neither order, method nor prototype may split the design, and the single set has
                // to equal the general designer's exactly.
                EXPECT_EQ (band->stages[0].current, mfd::designSections (toFilterDesignSpec (d), nullptr, fs));
                EXPECT_EQ (band->stages[0].current.structureKind, structure);
            }
}

TEST (ToneBandStageDesign, PlainStagesShareTheGain)
{
    auto band = makeBand();
    struct Case
    {
        std::int32_t method, type;
        int order;
        std::size_t stages;
        float stageGainDb;
    };
    // Type 4 splits its gain in dB evenly, so that the stages multiply back to the full gain: 6 dB
    // over two stages is 3 dB each. Method 1 takes one stage per two orders, rounded up and capped
    // at four, so orders 9 and 12 both give 4 * 1.5 dB. Method 3 already gives type 4 two stages
    // at order 2. Type 0 is split as well, but its gain field is passed on undivided.
    for (const auto c : { Case { 1, 4, 4, 2, 3.0f }, Case { 1, 4, 9, 4, 1.5f }, Case { 1, 4, 12, 4, 1.5f }, Case { 1, 0, 5, 3, 6.0f },
                          Case { 3, 4, 2, 2, 3.0f }, Case { 3, 4, 1, 1, 6.0f }, Case { 3, 6, 5, 1, 6.0f }, Case { 3, 7, 2, 1, 6.0f },
                          Case { 3, 0, 4, 2, 6.0f } })
    {
        SCOPED_TRACE ("method " + std::to_string (c.method) + ", type " + std::to_string (c.type) + ", order " + std::to_string (c.order));
        auto d = design (c.type, 0, c.method, 0, c.order, 1000.0f, 6.0f);
        designStages (*band, d);
        ASSERT_EQ (band->stageCount, c.stages);
        // Only the gain is replaced, so each stage must match the complete design in every other
        // field, including the original order.
        d.gainDb = c.stageGainDb;
        const auto expected = mfd::designSections (toFilterDesignSpec (d), nullptr, fs);
        for (std::size_t i = 0; i < c.stages; ++i)
            EXPECT_EQ (band->stages[i].current, expected);
    }

    // Method 1 with a prototype and a band-pass: one stage of the general designer.
    auto d = design (2, 1, 1, 0, 6);
    designStages (*band, d);
    ASSERT_EQ (band->stageCount, 1u);
    EXPECT_EQ (band->stages[0].current, mfd::designSections (toFilterDesignSpec (d), nullptr, fs));
}

TEST (ToneBandStageDesign, PrototypeStagesGiveTheirResponses)
{
    auto band = makeBand();
    const double w = 2.0 * std::numbers::pi * 1000.0 / fs;
    for (const std::int32_t method : { 1, 2, 3 })
        for (const std::int32_t structure : { 0, 1 })
        {
            SCOPED_TRACE ("method " + std::to_string (method) + ", structure " + std::to_string (structure));
            // An order-5 Butterworth lowpass: unity at DC, -3 dB at the cutoff (the magnitude-
            // matched and transformed methods keep the analog magnitude there as well).
            designStages (*band, design (0, 1, method, structure, 5));
            // Order 5 splits into two second-order sections and one first-order section.
            ASSERT_EQ (band->stageCount, 3u);
            EXPECT_NEAR (std::abs (cascade (*band, 1.0e-4)), 1.0, 1.0e-4);
            EXPECT_NEAR (db (std::abs (cascade (*band, w))), -3.0103, method == 2 ? 0.001 : 0.05);
            // The analog filter is down by about 100 * log10 (4) = 60.2 dB at four times the
            // cutoff, so the limit leaves some 5 dB for the difference between the methods.
            EXPECT_LT (db (std::abs (cascade (*band, 4.0 * w))), -55.0);
            for (std::size_t i = 0; i < 3; ++i)
            {
                const auto kind = band->stages[i].current.structureKind;
                // The methods path converts second-order sections through biquads (kind 0) and
                // only first-order sections by structure.
                EXPECT_TRUE (kind == (method == 2 ? structure : 0) || kind == structure);
                // A state-space set carries matrices derived from its other coefficients. They
                // have to be recomputed for the final set, or the stage would run a different
                // filter from the one its g, k and mix values describe.
                if (kind == 1)
                {
                    EXPECT_EQ (band->stages[i].current.stateSpace, mfd::computeSvfStateSpace (band->stages[i].current));
                }
                EXPECT_EQ (band->stages[i].target, band->stages[i].current);
                // Two spot checks of the per-lane copies, at different outer and last indices. The
                // middle index selects the coefficient: 0 is g and 6 is mixHigh.
                EXPECT_EQ (band->stages[i].laneCoefficients[1][0][3], band->stages[i].current.g);
                EXPECT_EQ (band->stages[i].laneCoefficients[0][6][2], band->stages[i].current.mixHigh);
            }
        }

    // Method 3 with an elliptic prototype runs the zero matching: the notches stay where the
    // prototype put them (the smallest one at twice the -3 dB frequency, mapped linearly).
    auto d = design (0, 5, 3, 0, 4, 1000.0f);
    d.selectivity = 2.0f;
    designStages (*band, d);
    ASSERT_EQ (band->stageCount, 2u);
    EXPECT_NEAR (db (std::abs (cascade (*band, w))), -3.0103, 0.05);
    EXPECT_LT (std::abs (cascade (*band, 2.0 * w)), 1.0e-4);
}

TEST (ToneBandStageDesign, FailedSectionDesignsLeaveNoStage)
{
    auto band = makeBand();
    designStages (*band, design (0, 1, 2, 0, 4));
    ASSERT_EQ (band->stageCount, 2u);
    const auto before = band->stages[0].current;
    designStages (*band, design (2, 6, 2, 0, 4)); // cascaded pairs have no band-pass
    // A failed design sets the count to zero but leaves the old set in place, so stageCount has to
    // be consulted before a stage's contents are used.
    EXPECT_EQ (band->stageCount, 0u);
    EXPECT_EQ (band->stages[0].current, before);
    designStages (*band, design (2, 6, 3, 0, 4));
    EXPECT_EQ (band->stageCount, 0u);
}

TEST (ToneBandStageDesign, RunningStateSurvivesOnlyWhatKeepsTheCharacter)
{
    auto band = makeBand();
    auto d = design (0, 0, 0, 0, 2);
    d.characterMode = 1;
    d.character = activeCharacter();
    designStages (*band, d);
    ASSERT_EQ (band->stageCount, 1u);
    auto& stage = band->stages[0];

    dirty (stage);
    d.character.drive = 3.5f;
    designStages (*band, d);
    EXPECT_FALSE (isClean (stage)) << "a drive change keeps the states";
    EXPECT_FLOAT_EQ (stage.character.drive, 3.5f);

    // The design is carried from one pass to the next, so each pass differs from the one before in
    // a single field: kind 1 to 4, then mode 1 to 2, then oversampling on. The stage is made dirty
    // again each time, because the previous pass cleared it.
    for (int change = 0; change < 3; ++change)
    {
        SCOPED_TRACE ("change " + std::to_string (change));
        dirty (stage);
        if (change == 0)
            d.character.kind = d.character.kind == 1 ? 4 : 1;
        else if (change == 1)
            d.characterMode = d.characterMode == 1 ? 2 : 1;
        else
            d.character.oversample = 1;
        designStages (*band, d);
        EXPECT_TRUE (isClean (stage));
    }

    // A redesign into another set kind clears the states even with the same character.
    auto s = design (0, 1, 2, 0, 2);
    // This first call absorbs the change away from the earlier character. Only then is the stage
    // made dirty, so the next two calls test the same design and the structure change in
    // isolation.
    designStages (*band, s);
    dirty (band->stages[0]);
    designStages (*band, s);
    EXPECT_FALSE (isClean (band->stages[0]));
    s.structure = 1;
    designStages (*band, s);
    EXPECT_EQ (band->stages[0].current.structureKind, 1);
    EXPECT_TRUE (isClean (band->stages[0]));

    // A design takes effect at once: no glide, nothing pending.
    band->stages[0].pendingUpdate = 1;
    band->stages[0].glide.g = 0.5f;
    // The design equals the previous one, so the glide and the pending flag must be dropped even
    // when nothing has changed.
    designStages (*band, s);
    EXPECT_EQ (band->stages[0].pendingUpdate, 0);
    EXPECT_EQ (band->stages[0].glide, ToneBandStage::zeroCoefficients());
}

TEST (ToneBandStageDesign, CharacterValuesFollowTheirDefinitions)
{
    // The derived values written out from their definitions, on a table of characters, modes and
    // set kinds.
    const auto clamp = [] (float v, float lo, float hi) { return std::min (std::max (v, lo), hi); };
    // The entries cover an ordinary character, kind 4 with oversampling, zero drive, zero amounts,
    // values out of range and kind 0. For the first one in mode 1 on a linear set, the blend is
    // 0.6, curve[0] is (0.5 + 2.7) * 2 = 6.4, curve[3] is (0.25 + 0.825) * 2 = 2.15 and the
    // secondary mix is 0.24.
    std::vector<ToneBandCharacter> characters;
    characters.push_back (activeCharacter());
    auto c = activeCharacter();
    c.kind = 4;
    c.oversample = 1;
    characters.push_back (c);
    c = activeCharacter();
    c.drive = 0.0f;
    characters.push_back (c);
    c = activeCharacter();
    c.amount = 0.0f;
    c.amountFloor = 0.0f;
    c.secondAmount = 0.0f;
    characters.push_back (c);
    c = activeCharacter();
    // The amount is clamped before it scales the lanes, so lane 0 gives 0.2 * 1 = 0.2 and not 0.2
    // * 1.7 = 0.34.
    c.amount = 1.7f;
    c.bias = -3.0f;
    c.secondAmount = 2.0f;
    c.laneDrive = { 0.2f, 0.0f, 3.0f, 0.5f };
    c.oversample = 1;
    characters.push_back (c);
    c = activeCharacter();
    c.kind = 0;
    characters.push_back (c);

    for (std::size_t ci = 0; ci < characters.size(); ++ci)
        for (const std::int32_t mode : { 0, 1, 2, 3 })
            for (const std::int32_t kind : { 0, 1, 2, 3, 4 })
            {
                SCOPED_TRACE ("character " + std::to_string (ci) + ", mode " + std::to_string (mode) + ", kind " + std::to_string (kind));
                const auto& ch = characters[ci];
                const bool nonlinearKind = kind >= 2;
                // Kinds 2 to 4 know only off and mode 2: modes 1 and 3 both turn into 2.
                const int m = nonlinearKind && mode != 0 ? 2 : mode;
                const float a = clamp (ch.amount, 0, 1), f = clamp (ch.amountFloor, 0, 1), e = clamp (ch.secondAmount, 0, 1);
                const float dr = std::max (ch.drive, 0.0f);
                // One positive amount is enough, whether it is the main amount, the floor or the
                // second amount; zero drive or kind 0 switches the character off regardless.
                const bool active = m != 0 && ch.kind != 0 && ch.drive > 0.0f && std::max ({ a, f, e }) > 0.0f;
                // An active character takes exactly one of two paths. Kind 4 or an effective mode
                // of 2 or 3 selects the solver; what remains is mode 1 with another kind, which
                // drives the lanes directly. Oversampling applies only to the solver path, and
                // only on kinds 0 and 1.
                const bool solver = active && (ch.kind == 4 || m == 2 || m == 3);
                const bool driven = active && ! solver;
                const bool oversampled = active && ! nonlinearKind && ch.oversample == 1 && (ch.kind == 4 || m == 2 || m == 3);
                const float blend = std::max (a, f);

                const auto v = deriveStageCharacter (ch, mode, kind);
                EXPECT_EQ (v.config.isActive(), active);
                EXPECT_EQ ((v.config.flags & mfd::SvfNonlinearFlags::feedbackStyle) != 0, solver);
                EXPECT_EQ ((v.config.flags & mfd::SvfNonlinearFlags::stageDrive) != 0, driven);
                EXPECT_EQ (v.oversampled, oversampled);
                // The amounts and curves are checked for inactive characters too, since they are
                // derived whether or not a flag is set.
                for (std::size_t i = 0; i < 4; ++i)
                    EXPECT_FLOAT_EQ (v.config.stageAmounts[i], clamp (ch.laneDrive[i] * a, 0, 1));
                EXPECT_EQ (v.config.driveInput, driven && clamp (ch.laneDrive[0] * a, 0, 1) > 0);
                EXPECT_EQ (v.config.driveState1, driven && clamp (ch.laneDrive[1] * a, 0, 1) > 0);
                EXPECT_EQ (v.config.driveState2, driven && clamp (ch.laneDrive[2] * a, 0, 1) > 0);
                EXPECT_EQ (v.config.newtonIterations, m == 2 ? 1 : 2);
                EXPECT_FLOAT_EQ (v.config.effectiveAmount, blend);
                EXPECT_FLOAT_EQ (v.config.curve[0], (0.5f + 4.5f * blend) * dr);
                EXPECT_FLOAT_EQ (v.config.curve[1], std::min (0.95f * blend, 0.95f));
                EXPECT_FLOAT_EQ (v.config.curve[2], 0.08f * blend * blend);
                EXPECT_FLOAT_EQ (v.config.curve[3], (0.25f + 2.75f * e) * dr);
                EXPECT_FLOAT_EQ (v.config.secondaryMix, std::min (0.8f * e, 0.8f));
                EXPECT_FLOAT_EQ (v.config.bias, clamp (ch.bias, -1, 1));
            }
}

TEST (ToneBandStageDesign, StagesCarryTheDerivedCharacter)
{
    auto band = makeBand();
    auto d = design (0, 0, 0, 3, 2);
    d.characterMode = 3;
    d.character = activeCharacter();
    designStages (*band, d);
    ASSERT_EQ (band->stageCount, 1u);
    // This refers to the stage inside the band, so the later designs show through it without
    // fetching it again.
    const auto& s = band->stages[0];
    EXPECT_EQ (s.current.structureKind, 3);
    EXPECT_EQ (s.solverVariant, 1) << "structure 3 turns mode 3 into mode 2";
    // Taken with the cases below, the flags read as active, oversampled, solver and driven, in
    // that order.
    EXPECT_EQ (s.nonlinearFlags, (std::array<std::uint8_t, 4> { 1, 0, 1, 0 }));

    // Drive 0: no flag, but the shaping and lane amounts are written.
    d = design (0, 0, 0, 0, 2);
    d.characterMode = 1;
    d.character = activeCharacter();
    d.character.drive = 0.0f;
    designStages (*band, d);
    EXPECT_EQ (s.nonlinearFlags, (std::array<std::uint8_t, 4> { 0, 0, 0, 0 }));
    EXPECT_EQ (s.laneActive, (std::array<std::uint8_t, 3> { 0, 0, 0 }));
    // Lane 0 is 1 * 0.6; lane 3 is 2 * 0.6 = 1.2, clamped to 1. Shaping values 0 and 3 carry drive
    // as a factor and vanish with it, while 1 and 2 depend on the blend alone.
    EXPECT_FLOAT_EQ (s.laneAmount[0], 0.6f);
    EXPECT_FLOAT_EQ (s.laneAmount[3], 1.0f);
    EXPECT_FLOAT_EQ (s.shaping[0], 0.0f);
    EXPECT_FLOAT_EQ (s.shaping[1], 0.57f);
    EXPECT_FLOAT_EQ (s.shaping[2], 0.08f * 0.36f);
    EXPECT_FLOAT_EQ (s.shaping[3], 0.0f);
    EXPECT_FLOAT_EQ (s.biasClamped, 0.2f);

    // Active and driven, every stage of a cascade alike.
    d = design (0, 1, 2, 0, 6);
    d.characterMode = 1;
    d.character = activeCharacter();
    d.character.oversample = 1;
    designStages (*band, d);
    ASSERT_EQ (band->stageCount, 3u);
    for (std::size_t i = 0; i < 3; ++i)
    {
        // Oversampling is requested, yet its flag stays 0 because mode 1 with this kind does not
        // use the solver. The third lane is inactive since its drive is 0.
        EXPECT_EQ (band->stages[i].nonlinearFlags, (std::array<std::uint8_t, 4> { 1, 0, 0, 1 }));
        EXPECT_EQ (band->stages[i].laneActive, (std::array<std::uint8_t, 3> { 1, 1, 0 }));
        EXPECT_EQ (band->stages[i].solverVariant, 2);
    }
    // Mode 2 on a linear set: solver path, oversampled.
    d.characterMode = 2;
    designStages (*band, d);
    EXPECT_EQ (band->stages[2].nonlinearFlags, (std::array<std::uint8_t, 4> { 1, 1, 1, 0 }));
}

// Several fields change their name on the way, for example secondGainDb to shelfEdgeGainDb and
// warpMode to compressAngle. The whole spec is compared, so a dropped or swapped value shows up. A
// new design field needs a line in both halves of this test.
TEST (ToneBandStageDesign, TheGeneralDesignerGetsEveryFieldOfTheDesign)
{
    ToneBandDesign d;
    d.responseType = 7;
    d.prototype = 3;
    d.method = 2;
    d.structure = 1;
    d.characterMode = 2;
    d.character = { 4, 1.5f, 0.25f, { 0.1f, 0.2f, 0.3f, 0.4f }, 0.05f, 0.6f, -0.4f, 1 };
    d.order = 5;
    d.rippleDb = 0.7f;
    d.stopbandDb = 55.0f;
    d.selectivity = 1.8f;
    d.besselScaling = 1;
    d.prototypeWarp = 0.22f;
    d.frequencyHz = 1234.0f;
    d.q = 2.5f;
    d.gainDb = -4.0f;
    d.warpConstant = 0.33f;
    d.secondGainDb = 1.25f;
    d.warpMode = 1;
    d.matchedVariant = 1;

    const auto s = toFilterDesignSpec (d);
    mfd::FilterDesignSpec expected;
    expected.responseType = 7;
    expected.family = 3;
    expected.method = 2;
    expected.structureKind = 1;
    expected.nonlinearMode = 2;
    expected.nonlinear = { 4, 1.5f, 0.25f, { 0.1f, 0.2f, 0.3f, 0.4f }, 0.05f, 0.6f, -0.4f, true };
    expected.order = 5;
    expected.passbandRippleDb = 0.7f;
    expected.stopbandAttenuationDb = 55.0f;
    expected.selectivity = 1.8f;
    expected.besselDelayNormalised = 1;
    expected.prewarpConstant = 0.22f;
    expected.frequencyHz = 1234.0f;
    expected.q = 2.5f;
    expected.gainDb = -4.0f;
    expected.warpConstant = 0.33f;
    expected.compressAngle = 1;
    expected.matchedVariant = 1;
    expected.shelfEdgeGainDb = 1.25f;
    EXPECT_EQ (s, expected);
    EXPECT_EQ (s.shelfEdgeMode, 0) << "the edge gain is carried but not read";
}

TEST (ToneBandStageDesign, AnUnchangedEllipticDesignSkipsTheModulusSearch)
{
    auto band = makeBand();
    auto d = design (0, 5, 2, 0, 6, 1000.0f);
    designStages (*band, d);
    ASSERT_EQ (band->sectionDesignScratch.valid, 1);

    // A separate band supplies the reference at 1500 Hz, so computing it does not touch the cache
    // under test.
    auto fresh = makeBand();
    d.frequencyHz = 1500.0f;
    designStages (*fresh, d);
    const auto expected = fresh->stages[0].current;

    // Only the frequency changed: the (marked) cache entry is used as it is.
    band->sectionDesignScratch.poles[0] *= 1.01f;
    band->sectionDesignScratch.poles[1] *= 1.01f;
    designStages (*band, d);
    EXPECT_NE (band->stages[0].current, expected);
    band->sectionDesignScratch.valid = 0;
    designStages (*band, d);
    EXPECT_EQ (band->stages[0].current, expected);
}

TEST (ToneBandStageDesign, ApplyingModeOneSnapshotsAllocatesNothing)
{
    auto band = makeBand();
    ToneBandSettings s;
    s.type = 1;
    // Warm-up outside the count (the band's first apply may size nothing, but be safe).
    band->applySettings (s);

    // Counting starts after the warm-up and covers 7 * 4 * 8 = 224 designs.
    t2test::AllocationCounter counter;
    int n = 0;
    for (const std::int32_t prototype : { 0, 1, 2, 3, 4, 5, 6 })
        for (const std::int32_t method : { 0, 1, 2, 3 })
            for (const std::int32_t type : { 0, 1, 2, 3, 4, 6, 7, 8 })
            {
                // The running index varies the order from 1 to 8, the structure and the frequency,
                // which ends at 200 + 37 * 223 = 8451 Hz and so stays below Nyquist. Together with
                // the changing selectivity this makes successive designs differ.
                s.designA = design (type, prototype, method, n % 5 == 0 ? 1 : 0, 1 + n % 8, 200.0f + 37.0f * float (n), 3.0f);
                s.designA.characterMode = n % 4;
                s.designA.character = activeCharacter();
                s.designA.selectivity = 1.5f + 0.01f * float (n % 3);
                band->applySettings (s);
                ++n;
            }
    EXPECT_EQ (counter.allocations(), 0u);
    EXPECT_EQ (counter.deallocations(), 0u);
}

TEST (ToneBandStageDesign, MagnitudeMatchedNotchCascadesFollowTheAnalogSections)
{
    // Method 3 with Chebyshev II and elliptic prototypes (the zero matching): the digital cascade
    // follows the analog sections, mapped linearly (w T / wc), wherever the response is above
    // -30 dB, for designs well below Nyquist.
    constexpr double pi = std::numbers::pi;
    auto band = makeBand();
    for (const double hz : { 50.0, 1000.0 })
        for (const std::int32_t prototype : { 4, 5 })
            for (const std::int32_t type : { 0, 1, 2, 3 })
                for (const int order : { 3, 5, 8 })
                {
                    SCOPED_TRACE (std::to_string (hz) + " Hz, prototype " + std::to_string (prototype) + ", type " + std::to_string (type)
                                  + ", order " + std::to_string (order));
                    auto d = design (type, prototype, 3, 0, order, float (hz));
                    d.rippleDb = 0.5f;
                    d.stopbandDb = 40.0f;
                    d.q = 1.0f;
                    designStages (*band, d);

                    std::array<mfd::AnalogSection, 4> analog {};
                    // The reference uses its own empty cache, so it does not depend on what the
                    // band has stored.
                    ToneBandEllipticPrototypeCache cache {};
                    auto parameters = d.prototypeParams();
                    const auto count = designAnalogSections (type, prototype, parameters, cache, analog, 2, d.frequencyHz, 0.0f, fs, d.q);
                    ASSERT_EQ (band->stageCount, count);

                    // The analog sections have their cutoff at the prewarped value t. The factor t
                    // / wc maps the digital cutoff onto it: at 1000 Hz wc is about 0.1309 and t
                    // about 0.1311.
                    const double wc = 2.0 * pi * hz / fs, t = 2.0 * std::tan (wc / 2.0);
                    for (int i = 0; i < 120; ++i)
                    {
                        // The exponent runs from -1.5 to 1, so the 120 points go from about 0.03
                        // to 10 times the cutoff, which is 10 kHz at most.
                        const double w = wc * std::pow (10.0, -1.5 + 2.5 * i / 119.0);
                        cd expected (1.0, 0.0);
                        for (std::size_t k = 0; k < count; ++k)
                            expected *= sectionResponse (analog[k], cd (0.0, w * t / wc));
                        // Close to a notch a tiny absolute error becomes a large one in dB, so
                        // those points are left out.
                        if (db (std::abs (expected)) < -30.0)
                            continue;
                        EXPECT_NEAR (db (std::abs (cascade (*band, w))), db (std::abs (expected)), 0.1) << "at " << w / wc << " fc";
                    }
                }
}

TEST (ToneBandStageDesign, ModeTwoPrototypeDesignsGetTheirSections)
{
    // The section cascade of mode 2 takes its sections from the same designer.
    auto band = makeBand();
    ToneBandSettings s;
    s.type = 2;
    s.designB = design (0, 1, 0, 0, 6);
    band->applySettings (s);
    EXPECT_EQ (band->sectionCount, 3u);
    EXPECT_EQ (band->activeSectionCount, 3u);
    s.designB = design (1, 5, 0, 0, 4);
    band->applySettings (s);
    EXPECT_EQ (band->sectionCount, 2u);
    // Here mode 2 differs from designStages: the same kind of failed design leaves no stage there,
    // but one fallback section here.
    s.designB = design (2, 6, 0, 0, 4); // no design: one section from the musical parameters
    band->applySettings (s);
    EXPECT_EQ (band->sectionCount, 1u);
}

} // namespace tone_band_stage_design_test
