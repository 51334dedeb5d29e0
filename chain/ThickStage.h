#pragma once

#include "dsp/dynamics/crossfader/CrossfadeNodeTables.h"
#include "dsp/dynamics/saturation/JuiceSoftClipSaturator.h"
#include "dsp/dynamics/saturation/ZCurveSaturator.h"
#include "dsp/filters/DspBuffer.h"
#include "dsp/filters/SmoothValue.h"
#include "dsp/filters/crossover/ModernSimpleAllpassThreeWayCrossover.h"

#include <array>
#include <memory>
#include <vector>

namespace Tessel2
{
class GainReductionCapture;

/** The colours a "thick_mood" value selects: up to three (stage, weight) pairs, weights above
    1e-4. Stage 0 is "pure", 1 "dense", 2 "raise", 3 "juice"; the colour names sit at mood 0
    ("dense"), 0.25 ("pure"), 0.5 ("raise") and 0.75 ("juice"), and mood 1 is "dense" again. */
struct ThickColourList
{
    static constexpr int pure = 0;
    static constexpr int dense = 1;
    static constexpr int raise = 2;
    static constexpr int juice = 3;

    std::array<int, 3> stages {};
    std::array<float, 3> weights {};
    int count = 0;

    [[nodiscard]] bool contains (int stage) const noexcept;
    /** The weight of a stage, 0 when it is not listed. */
    [[nodiscard]] float weightOf (int stage) const noexcept;
};

/** The focus of one 32-sample sub-block: the pre focus band (f0 .. f1), the post focus band
    (f2 .. f3), both in Hz, and the blend s towards them. */
struct ThickFocusRecord
{
    float f0 = 20.0f;
    float f1 = 20000.0f;
    float f2 = 20.0f;
    float f3 = 20000.0f;
    float s = 0.0f;
};

/** What the colours of one block evaluate with, worked out once per block from the drive
    amount du (see `ThickStage::colourSettings`). */
struct ThickColourSettings
{
    ThickColourList list;
    /** The colours produce something: the list is not empty and du > 1e-6. */
    bool active = false;
    // "pure": cubic pre-emphasis, Z-curve drive and gain.
    float eh = 0.0f, cm = 1.0f, g0Gain = 1.0f;
    float kneeTarget = 1.0f;
    bool kneeActive = false;
    // "dense": curve steepness, drive, normaliser, mix, stage gain.
    float k = 0.0001f, gd = 1.0f, cd = 1.0f, mixD = 0.0f, g1 = 1.0f;
    // "raise": drive, mix, make-up, stage gain, and the polynomial's first four coefficients.
    float gr1 = 1.0f, m = 0.0f, gr = 1.0f, g2 = 1.0f;
    std::array<float, 4> p { 1.625f, -0.25f, -0.375f, 0.03515625f };
    // "juice": drive target, scale and stage gain.
    float juiceDrive = 1.0f, js = 1.0f, g3 = 1.0f;
};

/** The chain's Thick stage, driven by "thick_drive", coloured by "thick_mood", focused by
    "thick_tone", switched by "thick_on" and anti-aliased by quadrature while "smooth" is on.

    Per block: a copy W of the block is focused on a band (pre focus), every listed colour's
    contribution is summed per sample (the plain sum P); while the smooth ramp is above 0 the
    same sum is also integrated over the cubic interpolant of the last four samples at nine
    Chebyshev nodes (the anti-aliased sum Q, centred 1.5 samples back) and the ramp crossfades
    P, delayed by two samples, into the mean of the last two Q. That residual is focused again
    (post focus, a wider band), added to the block delayed by two samples, and the block is
    corrected by a ramped tone compensation gain. The stage therefore always delays the block by
    two samples. A sample that is not finite passes through the block and spoils the colours for
    a few samples at most: a focus crossover that it reached is cleared after its sub-block.

    All its DSP objects are registered with the spec it is built on (the chain's oversampled
    spec). Threads: construction and `prepare` on the chain's building thread; `process` and the
    two resets on the audio thread, without allocating. Blocks of one or two channels (further
    channels are left as they are). */
class ThickStage
{
public:
    static constexpr int preFocus = 0;
    static constexpr int postFocus = 1;
    static constexpr int subBlockLength = 32;
    static constexpr float juiceThreshold = 0.60255957f; // -4.4 dB

    /** The plain parameter values the stage reads once per block. */
    struct Parameters
    {
        float mood = 0.0f;  // "thick_mood"
        float drive = 0.0f; // "thick_drive", 0 .. 100
        float tone = 0.5f;  // "thick_tone"
        bool on = false;    // "thick_on"
        bool smooth = false; // "smooth"
    };

    /** Where the stage writes its power traces (the saturation traces of a gain-reduction
        capture), and how: `decimation` stage samples per capture sample, the traces written
        `offset` capture samples after the capture's position. */
    struct PowerCapture
    {
        GainReductionCapture* capture = nullptr;
        int decimation = 1;
        int offset = 0;
    };

    explicit ThickStage (std::shared_ptr<core::SpecWrapper> spec);

    /** [building thread] Sizes the work buffers and focus records for blocks of up to
        `maxSamples` (at least 1); longer blocks are processed in pieces of that length. Throws
        std::bad_alloc. */
    void prepare (int maxSamples);

    /** [audio thread] The stage in place on `block`. Nothing for a block without samples or
        channels. */
    void process (const core::dsp::DspBuffer& block, const Parameters& parameters, const PowerCapture& power) noexcept;

    /** [audio thread] Back to the state of a new block stream: the dry delay and the copy
        buffer zeroed, both focus crossovers cleared, the colours cleared
        (`clearSaturationFilterStage`), the tone smoother at `thickTone` (clamped to [0, 1]) and
        the gain smoother at 1.0, both without a ramp. */
    void resetSaturationToneStage (float thickTone) noexcept;

    /** [audio thread] Clears the colours: the wet buffer and the per-channel histories zeroed;
        the juice drive at 1.0 and threshold at 0.60255957, the Z-curve knees at their targets and
        the drive smoother at 0, all without a ramp; the smooth ramp jumps to its next target
        and the anti-aliased sum starts afresh. */
    void clearSaturationFilterStage() noexcept;

    //==============================================================================
    // The per-block maps, for the stage itself and its tests.

    [[nodiscard]] static ThickColourList colourList (float mood) noexcept;
    /** The focus of a smoothed "thick_tone" value u (clamped to [0, 1]). */
    [[nodiscard]] static ThickFocusRecord focusFor (float u) noexcept;
    /** The drive smoother's target for a block: "thick_drive" plus up to 20 points of tone
        distance from the centre, halved, as a fraction of 0.90000004. */
    [[nodiscard]] static float driveTarget (float drive, float tone, bool on) noexcept;
    /** The tone compensation in dB: up to +1.875 dB on the bright side, +1.125 dB on the dark. */
    [[nodiscard]] static float toneCompensationDb (float drive, float tone, bool on) noexcept;
    /** The colours' per-block values for the drive amount du and the block's colour list. */
    [[nodiscard]] static ThickColourSettings colourSettings (float du, const ThickColourList& list) noexcept;

    //==============================================================================
    /** Pre focus and post focus. */
    std::array<core::dsp::ModernSimpleAllpassThreeWayCrossover<2>, 2> thickToneCrossovers;

    /** The quadrature tables of the anti-aliased sum and the "raise" colour's six coefficients
        P0 .. P5, rewritten every block with colours to produce. */
    struct SaturationTables
    {
        core::CrossfadeNodeTables nodes;
        std::array<float, 6> raise { 1.625f, -0.25f, -0.375f, 0.03515625f, 0.0f, 1.0f };
    } saturationTables;

    core::dsp::JuiceSoftClipSaturator juiceSaturator;
    /** One Z-curve ("pure"'s knee) per channel. */
    std::array<std::unique_ptr<core::dsp::ZCurveSaturator>, 2> zCurveSaturators;

    struct ThickSmoothers
    {
        core::SmoothValue drive;  // 20 ms, the block's drive amount du
        core::SmoothValue smooth; // 25 ms, the 0/1 "smooth" ramp S
    } thickSmoothers;

    struct ThickState
    {
        /** The smooth ramp jumps to its next target (after a reset). */
        bool smoothJumpNext = true;
        /** The anti-aliased sum (re)starts: the previous Q is not valid yet. */
        bool antiAliasRestart = true;

        struct Channel
        {
            /** x[n-3], x[n-2], x[n-1], x[n]. */
            std::array<float, 4> history {};
            /** P[n-1], P[n-2]. */
            std::array<float, 2> plainSums {};
            /** Q[n-1]. */
            float previousAntiAliased = 0.0f;
            /** The dry block's two-sample delay line. */
            std::array<float, 2> dryDelay {};
        };
        std::array<Channel, 2> channels {};

        /** One record per 32-sample sub-block of the current block. */
        std::vector<ThickFocusRecord> focusRecords;
    } thickState;

    struct DriveSmoothers
    {
        core::SmoothValue tone; // 50 ms, "thick_tone", stepped once per sub-block
        core::SmoothValue gain; // 50 ms, the tone compensation gain
    } driveSmoothers;

    struct SaturationBuffers
    {
        core::dsp::DspBuffer copy;  // W: the block fed to the colours, then their residual
        core::dsp::DspBuffer wet;   // R: the colours' output
        core::dsp::DspBuffer power; // the two power rows, before and after the mix
    } saturationBuffers;

private:
    void processPiece (const core::dsp::DspBuffer& block, int channels, const Parameters& parameters, const PowerCapture& power,
                       int captureStart) noexcept;
    void runColours (int channels, int n, const ThickColourSettings& settings) noexcept;
    void writePower (const core::dsp::DspBuffer& block, int channels, int row) noexcept;
    [[nodiscard]] int capacity() const noexcept;
};
} // namespace Tessel2
