#pragma once

#include "dsp/filters/design/FilterDesignSpec.h"
#include "dsp/filters/design/SvfCoefficients.h"
#include "dsp/filters/svf/SvfCoefficientBank.h"
#include "dsp/filters/svf/SvfNonlinearConfig.h"
#include "dsp/tone/ToneBandSettings.h"

#include <array>
#include <cstdint>
#include <vector>

namespace Tessel2
{
/** The 2x memory of one lane of an oversampled stage: the previous input, and the stage's last
    five results at twice the rate (newest first) that the (1 4 6 4 1) / 16 decimator reads. */
struct ToneBandOversamplingMemory
{
    float previousInput = 0.0f;
    std::array<float, 5> history {};
};

/** One mode-1 stage of a tone band: its coefficient set (with the set a glide would end on), the
    lane copies the pair step reads, its character and the derived character values, and its
    running state, kept apart for the one-channel step and for the two lanes of the pair step.
    The stage design writes the coefficients and the character; the stage steps run it. Owned and
    run by the band's thread. */
struct ToneBandStage
{
    using Coefficients = core::dsp::modern_filter_detail::SvfCoefficients;

    /** Every coefficient field zero: the increments of a glide that is not running. */
    [[nodiscard]] static constexpr Coefficients zeroCoefficients() noexcept
    {
        Coefficients c {};
        c.g = c.d = c.gkd = c.mixLow = c.mixHigh = 0.0f;
        c.discreteForm = {};
        return c;
    }

    Coefficients current = Coefficients::passThrough();
    Coefficients target = Coefficients::passThrough();
    Coefficients glide = zeroCoefficients();

    /** g, k, h, gkh, mLP, mBP, mHP of `current`, each in four lanes; both blocks the same. */
    std::array<std::array<std::array<float, 4>, 7>, 2> laneCoefficients {};
    /** The same values as the vectors the pair ticks of kind 0 read. */
    core::dsp::modern_filter_detail::SvfCoefficientBank bank =
        core::dsp::modern_filter_detail::SvfCoefficientBank::broadcast (Coefficients::passThrough());

    /** One-channel state: kinds 0..3 use the first two (s1, s2 or t1, t2), kind 4 all four. */
    std::array<float, 4> monoState {};
    /** The pair step's states, one row per lane. */
    std::array<std::array<float, 4>, 2> pairState {};

    ToneBandCharacter character {};
    std::int32_t characterMode = 0;
    std::array<std::uint8_t, 4> nonlinearFlags {}; ///< active, oversampled, solverPath, drivenPath
    std::array<std::uint8_t, 3> laneActive {};     ///< driven lanes 0, 1, 2 switched on
    std::int32_t solverVariant = 2;                ///< 1 or 2
    std::array<float, 4> laneAmount {};
    float blend = 0.0f;
    std::array<float, 4> shaping {};
    float secondWeight = 0.0f;
    float biasClamped = 0.0f;
    /** The character as the kind-0 and kind-1 ticks read it, and the configuration derived from
        it for the installed kind (the fields above are its parts). */
    core::dsp::modern_filter_detail::SvfNonlinearSettings nonlinearSettings {};
    core::dsp::modern_filter_detail::SvfNonlinearConfig config {};

    /** Further states of the nonlinear steps (one-channel, then the two lanes). */
    std::array<float, 4> monoNonlinearState {};
    std::array<std::array<float, 4>, 2> pairNonlinearState {};

    // Glide bookkeeping: nothing starts a glide, so these keep their initial values.
    std::int64_t glideLength = 1;
    std::int64_t glideCounter = 0;
    std::uint8_t pendingUpdate = 0;

    ToneBandOversamplingMemory monoOversampling {};
    std::array<ToneBandOversamplingMemory, 2> pairOversampling {};

    [[nodiscard]] bool isOversampled() const noexcept { return nonlinearFlags[1] != 0; }

    /** What the band's reset clears: states, the pending flag and the oversampling memories. */
    void clearState() noexcept
    {
        monoState = {};
        pairState = {};
        monoNonlinearState = {};
        pairNonlinearState = {};
        pendingUpdate = 0;
        monoOversampling = {};
        pairOversampling = {};
    }
};

/** Mode 5: the four-stage ladder low-pass family. Owned and run by the band's thread. */
struct ToneBandLadder
{
    float inputDrive = 1.2f;
    float inputLevel = 1.008f;
    float feedbackDrive = 0.7673045f;
    float feedbackLevel = 0.9878863f;
    float compensation = 0.5f;
    /** Five floats per channel; holds two records from construction on. */
    std::vector<std::array<float, 5>> channelStates;
    /** Output weights of S0, y1 .. y4 (already times 1.2). */
    std::array<float, 5> tapGains { 0.0f, 0.0f, 1.2f, 0.0f, 0.0f };
    float cutoffFactor = -6.2831855f / 1000.0f;
    std::int32_t response = 0;
    std::int32_t shaperMode = 0;
    float drive = 0.0f;
    float amount = 0.0f;
    float inputAmount = 1.0f;
    float stageAmount = 1.0f;
    float feedbackAmount = 0.0f;
    float character = 0.0f;
    std::int32_t solveMode = 0;
};

/** Mode 6: the four-pole coupled ladder. Owned and run by the band's thread. */
struct ToneBandCoupledLadder
{
    /** Eight floats per channel; holds two records from construction on. */
    std::vector<std::array<float, 8>> channelStates;
    float sampleRate = 44100.0f;
    std::int32_t tap = 3;
    std::array<float, 4> tapGains { 0.125f, 0.3f, 0.6f, 1.2f };
    std::int32_t saturationMode = 0;
    float drive = 0.0f;
    float amount = 0.0f;
    float inputAmount = 0.0f;
    float feedbackAmount = 0.0f;
    float stageAmount = 0.0f;
    float character = 0.0f;
    bool auxFlag = false;
};
} // namespace Tessel2
