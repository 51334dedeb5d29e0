#pragma once

#include "dsp/filters/design/ShelfDesigns.h"

#include <array>
#include <cstdint>

namespace Tessel2
{
/** The tone bands' rule for "the same value" in settings snapshots: identical bits; otherwise
    never when either value is infinite or NaN; otherwise within max(|a|, |b|, 1) * 1e-6 + 1e-7.
    Any thread. */
[[nodiscard]] bool toneBandValuesMatch (float a, float b) noexcept;

/** The nonlinear character of the mode-1 stages: copied whole into every stage of a design. */
struct ToneBandCharacter
{
    std::int32_t kind = 0;             ///< 0 none; 4 selects the solver path
    float drive = 0.0f;                ///< the character is off unless drive > 0
    float amount = 0.0f;               ///< 0 .. 1
    std::array<float, 4> laneDrive {}; ///< per-lane drive weights
    float amountFloor = 0.0f;          ///< 0 .. 1, lower bound of the blend
    float secondAmount = 0.0f;         ///< 0 .. 1
    float bias = 0.0f;                 ///< -1 .. 1
    std::uint8_t oversample = 0;       ///< 1: run a nonlinear stage at twice the rate
};

/** The six prototype words a design hands to the section designer, in this order. */
struct ToneBandPrototypeParams
{
    std::int32_t order = 2;
    float rippleDb = 0.1f;
    float stopbandDb = 80.0f;
    float selectivity = 2.0f;
    std::int32_t besselScaling = 0;
    float prototypeWarp = 0.15f;
};

/** One design of a tone band: the stage cascade of mode 1 (designA) or the section cascade of
    mode 2 (designB). A plain value record. */
struct ToneBandDesign
{
    std::int32_t responseType = 0; ///< 0 low-pass (and anything outside 1..9), 1 high-pass, 2/9 band-pass, 3 notch, 4/5 bell, 6/7 shelves, 8 all-pass
    std::int32_t prototype = 0;    ///< 0 plain second-order design; else the prototype family
    std::int32_t method = 0;
    std::int32_t structure = 0;    ///< also picks the gain compensation's offset (2, 3, 4)
    std::int32_t characterMode = 0;
    ToneBandCharacter character {};
    // The six prototype words (see prototypeParams()).
    std::int32_t order = 2;
    float rippleDb = 0.1f;
    float stopbandDb = 80.0f;
    float selectivity = 2.0f;
    std::int32_t besselScaling = 0;
    float prototypeWarp = 0.15f;
    float frequencyHz = 1000.0f;
    float q = 0.70710677f;
    float gainDb = 0.0f;
    float warpConstant = 0.15f;
    float secondGainDb = 0.0f;
    std::int32_t warpMode = 0;
    std::int32_t matchedVariant = 0;

    [[nodiscard]] ToneBandPrototypeParams prototypeParams() const noexcept
    {
        return { order, rippleDb, stopbandDb, selectivity, besselScaling, prototypeWarp };
    }

    /** Ints equal, floats by toneBandValuesMatch. */
    [[nodiscard]] static bool approximatelyEquals (const ToneBandDesign& a, const ToneBandDesign& b) noexcept;
};

/** Mode 5's live values and ladder parameters. */
struct ToneBandLadderSettings
{
    float cutoffHz = 1000.0f;
    float resonance = 0.0f;
    std::int32_t response = 3; ///< output response code 0..5
    std::int32_t shaperMode = 0;
    float drive = 0.0f;
    float amount = 0.0f;
    float inputAmount = 1.0f;
    float stageAmount = 1.0f;
    float feedbackAmount = 0.0f;
    float character = 0.0f;
    std::int32_t solveMode = 0;
};

/** Mode 6's live values and coupled-ladder parameters. */
struct ToneBandCoupledLadderSettings
{
    float cutoffHz = 1000.0f;
    float resonance = 0.0f;
    std::int32_t tap = 3;
    std::int32_t saturationMode = 0;
    float drive = 0.0f;
    float amount = 0.0f;
    float inputAmount = 0.0f;
    float feedbackAmount = 0.0f;
    float stageAmount = 0.0f;
    float character = 0.0f;
    bool auxFlag = false;
};

/** Mode 7's EQ band request of the state-space kernel. */
struct ToneBandKernelBand
{
    std::int32_t response = 5;
    std::int32_t family = 0;
    std::int32_t order = 2;
    float rippleDb = 0.1f;
    float stopbandDb = 80.0f;
    float selectivity = 2.0f;
    std::int32_t besselScaling = 0;
    float designWarp = 0.15f;
    float frequencyHz = 1000.0f;
    float q = 0.70710677f;
    float gainDb = 0.0f;
    std::int32_t tapHalfWidth = 12;
    std::int32_t integrationSteps = 10;
    std::int32_t warpMode = 0;
    float warpConstant = 0.15f;
};

/** The value snapshot that selects a tone band's mode and designs it. Owners start from the
    defaults and fill in their own values; the band compares snapshots with approximatelyEquals
    and re-applies only what changed. A plain value record, copied whole. */
struct ToneBandSettings
{
    std::int32_t type = 0;             ///< band mode 1..7; anything else filters nothing
    std::int32_t gainCompensation = 0; ///< 1: automatic output gain for modes 1, 2, 4, 5, 6
    std::array<std::int32_t, 4> identity {}; ///< the owner's tag, compared bit for bit
    ToneBandDesign designA {};         ///< mode 1
    ToneBandDesign designB {};         ///< mode 2
    std::int32_t sectionStructure = 1; ///< mode 2: 2 state-matrix form, 1 coupled form, else plain form
    float sectionX = 0.1f;
    float sectionShape = 2.5650997f;   ///< pi * sqrt (2 / 3)
    std::int32_t dynamicSection = 0;   ///< mode 2: 1 = one allpass-based bell
    std::int32_t qCorrection = 0;
    float bandwidthHz = 200.0f;        ///< mode 2 allpass bell
    core::dsp::modern_filter_detail::ShelfDesignInput shelf {}; ///< mode 3
    float semCutoffHz = 1000.0f;       ///< mode 4 ...
    float semResonance = 0.71f;
    float semAmount = 0.0f;
    float semSecondAmount = 0.0f;
    float semBias = 0.0f;
    float semDrive = 1.0f;
    float semMorph = 0.5f;
    std::int32_t semCharacter = 6;
    std::int32_t semTap = 0;
    bool semNormalise = true;
    ToneBandLadderSettings ladder {};               ///< mode 5
    ToneBandCoupledLadderSettings coupledLadder {}; ///< mode 6
    ToneBandKernelBand kernelBand {};               ///< mode 7 ...
    std::int32_t kernelPreferPrepared = 0;
    bool kernelDirect = false;

    /** Whether applying b after a would change nothing: type, gain compensation and tag equal,
        then the fields of the mode. Snapshots of modes 5, 6 and 7 never compare equal. */
    [[nodiscard]] static bool approximatelyEquals (const ToneBandSettings& a, const ToneBandSettings& b) noexcept;
};
} // namespace Tessel2
