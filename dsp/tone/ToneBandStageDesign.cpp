/*
 * Turns one band design into the stages a tone band runs, choosing between three routes by method,
 * prototype and structure. Each route obtains coefficient sets from the general section designer
 * or by converting analog sections, then puts the design's character and one set into each stage
 * and sets the band's stage count. Installing also refreshes the copies of the coefficients and
 * character that the stage steps read. Running state survives an update unless the character's
 * kind, mode or oversampling, or the set's structure kind, changes. The conversions near the top
 * are pure; the installing code writes to the band.
 */
#include "dsp/tone/ToneBandStageDesign.h"

#include "dsp/filters/design/SectionDesigner.h"
#include "dsp/filters/design/SvfConversions.h"
#include "dsp/tone/ImaginaryZeroMatching.h"
#include "dsp/tone/PrototypeSectionDesign.h"
#include "dsp/tone/ToneBand.h"
#include "dsp/tone/ToneBandDesignApi.h"

#include <algorithm>
#include <array>

namespace Tessel2::tone_design
{
namespace mfd = core::dsp::modern_filter_detail;

mfd::SvfNonlinearSettings toNonlinearSettings (const ToneBandCharacter& c) noexcept
{
    mfd::SvfNonlinearSettings s {};
    s.shape = c.kind;
    s.drive = c.drive;
    s.amount = c.amount;
    s.stageWeights = c.laneDrive;
    s.amountFloor = c.amountFloor;
    s.secondaryAmount = c.secondAmount;
    s.bias = c.bias;
    s.feedbackFlag = c.oversample != 0;
    return s;
}

mfd::FilterDesignSpec toFilterDesignSpec (const ToneBandDesign& d) noexcept
{
    mfd::FilterDesignSpec s {};
    s.responseType = d.responseType;
    s.family = d.prototype;
    s.method = d.method;
    s.structureKind = d.structure;
    s.nonlinearMode = d.characterMode;
    s.nonlinear = toNonlinearSettings (d.character);
    s.order = d.order;
    s.passbandRippleDb = d.rippleDb;
    s.stopbandAttenuationDb = d.stopbandDb;
    s.selectivity = d.selectivity;
    s.besselDelayNormalised = d.besselScaling;
    // The two warp values stay apart: prototypeWarp goes to prewarpConstant here, warpConstant to
    // the field of the same name below.
    s.prewarpConstant = d.prototypeWarp;
    s.frequencyHz = d.frequencyHz;
    s.q = d.q;
    s.gainDb = d.gainDb;
    s.warpConstant = d.warpConstant;
    s.compressAngle = d.warpMode;
    s.matchedVariant = d.matchedVariant;
    s.shelfEdgeGainDb = d.secondGainDb;
    return s;
}

// The order and q are left out because designAnalogSections already receives them when it fills
// the slots that this request converts.
SectionConversionRequest toConversionRequest (const ToneBandDesign& d) noexcept
{
    SectionConversionRequest r;
    r.responseType = d.responseType;
    r.prototype = d.prototype;
    r.method = d.method;
    r.structure = d.structure;
    r.warpMode = d.warpMode;
    r.matchedVariant = d.matchedVariant;
    r.warpConstant = d.warpConstant;
    r.prototypeWarp = d.prototypeWarp;
    r.frequencyHz = d.frequencyHz;
    r.gainDb = d.gainDb;
    return r;
}

StageCharacterValues deriveStageCharacter (const ToneBandCharacter& character, const std::int32_t characterMode,
                                           const std::int32_t structureKind) noexcept
{
    StageCharacterValues v;
    v.config = mfd::deriveNonlinearConfig (toNonlinearSettings (character), characterMode, structureKind);
    const bool nonlinearKind = structureKind == 2 || structureKind == 3 || structureKind == 4;
    const std::int32_t mode = characterMode != 0 && nonlinearKind ? 2 : characterMode;
    // Exactly 1 requests oversampling, and kinds 2, 3 and 4 refuse it. An active character of kind
    // 1 in mode 1 on structure 0 stays at the base rate; in mode 2, or with character kind 4, it
    // runs at twice the rate.
    v.oversampled = v.config.isActive() && ! nonlinearKind && character.oversample == 1
                    && (character.kind == 4 || mode == 2 || mode == 3);
    return v;
}

namespace
{
    using Coefficients = mfd::SvfCoefficients;

    // Leaves the pending flag alone, unlike ToneBandStage::clearState; installSet resets that flag
    // itself.
    void clearRunningState (ToneBandStage& stage) noexcept
    {
        stage.monoState = {};
        stage.pairState = {};
        stage.monoNonlinearState = {};
        stage.pairNonlinearState = {};
        stage.monoOversampling = {};
        stage.pairOversampling = {};
    }

    // Reads the character and mode already stored in the stage, so both must be written before the
    // call. The kind-0 ticks read the config and settings while other steps read the character
    // directly, so all of them have to come from the same record.
    void writeCharacterValues (ToneBandStage& stage, const std::int32_t structureKind) noexcept
    {
        const auto v = deriveStageCharacter (stage.character, stage.characterMode, structureKind);
        const auto& c = v.config;
        stage.nonlinearFlags = { static_cast<std::uint8_t> (c.isActive()), static_cast<std::uint8_t> (v.oversampled),
                                 static_cast<std::uint8_t> ((c.flags & mfd::SvfNonlinearFlags::feedbackStyle) != 0),
                                 static_cast<std::uint8_t> ((c.flags & mfd::SvfNonlinearFlags::stageDrive) != 0) };
        stage.laneActive = { static_cast<std::uint8_t> (c.driveInput), static_cast<std::uint8_t> (c.driveState1),
                             static_cast<std::uint8_t> (c.driveState2) };
        stage.solverVariant = c.newtonIterations;
        stage.laneAmount = c.stageAmounts;
        stage.blend = c.effectiveAmount;
        stage.shaping = c.curve;
        stage.secondWeight = c.secondaryMix;
        stage.biasClamped = c.bias;
        stage.nonlinearSettings = toNonlinearSettings (stage.character);
        stage.config = c;
    }

    /** The design's character into one stage; the running state survives unless the character's
        kind, its mode or its oversampling changed. */
    void installCharacter (ToneBandStage& stage, const ToneBandDesign& d) noexcept
    {
        // Both comparisons must come before the stored character is overwritten. A change of
        // drive, amount or bias alone counts as the same character, so the filter keeps ringing
        // through it.
        const bool sameCharacter = stage.character.kind == d.character.kind && stage.characterMode == d.characterMode;
        const bool oversampleChanged = stage.character.oversample != d.character.oversample;
        stage.character = d.character;
        stage.characterMode = d.characterMode;
        // Derived for the kind still installed. installSet derives again only when the new set
        // changes that kind, so without this call a new character on an unchanged kind would not
        // take effect.
        writeCharacterValues (stage, stage.current.structureKind);
        if (! sameCharacter || oversampleChanged)
            clearRunningState (stage);
    }

    /** A set into one stage, at once: a running glide is abandoned. A change of the set's kind
        re-derives the character values and clears the running state. */
    void installSet (ToneBandStage& stage, const Coefficients& set) noexcept
    {
        // Read before the set is overwritten, since the test at the end needs the old kind.
        const std::int32_t previousKind = stage.current.structureKind;
        stage.current = set;
        // The kind-1 step reads only this matrix form of the coefficients, so it is computed
        // before target copies the set.
        if (stage.current.structureKind == mfd::StructureKind::linearStateSpace)
            stage.current.stateSpace = mfd::computeSvfStateSpace (stage.current);
        stage.target = stage.current;
        stage.glide = ToneBandStage::zeroCoefficients();

        const Coefficients& c = stage.current;
        // The order is fixed by laneCoefficients: g, k, h, gkh, then the low, band and high mix.
        const std::array<float, 7> values { c.g, c.k, c.d, c.gkd, c.mixLow, c.mixBand, c.mixHigh };
        for (auto& block : stage.laneCoefficients)
            for (std::size_t field = 0; field < values.size(); ++field)
                block[field].fill (values[field]);
        // The one-channel step reads current while the kind-0 pair step reads the bank; refreshing
        // one without the other would make them filter differently.
        stage.bank = mfd::SvfCoefficientBank::broadcast (c);

        // The state slots mean different things per kind, two values for most and four poles for
        // kind 4, so old contents cannot carry over.
        if (c.structureKind != previousKind)
        {
            writeCharacterValues (stage, c.structureKind);
            clearRunningState (stage);
        }
        stage.pendingUpdate = 0;
    }

    bool isPlainStructure (const std::int32_t s) noexcept { return s == 2 || s == 3 || s == 4; }

    using SectionSlots = std::array<mfd::AnalogSection, 4>;

    SectionSlots presetSlots() noexcept
    {
        SectionSlots slots {};
        for (auto& s : slots)
            s = mfd::makeSecondOrderSection (0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f);
        return slots;
    }

    void designMethodsPath (ToneBand& band, const ToneBandDesign& d) noexcept
    {
        const double fs = band.sampleRate;
        std::array<Coefficients, 4> sets {};
        std::size_t count = 0;
        const std::int32_t type = d.responseType;

        if (d.prototype == 0)
        {
            // One second-order stage per two orders, rounded up: order 5 gives (5 + 1) / 2 = 3.
            // Orders below 1 count as 1.
            const int n = std::max (1, d.order);
            int k = (n + 1) / 2;
            // Method 3 uses a single stage for shelves whatever the order; for other types, order
            // 2 gives two stages instead of one.
            if (d.method == 3 && (type == 6 || type == 7))
                k = 1;
            else if (d.method == 3 && d.order <= 2)
                k = n;
            // Capped by the four sets available: order 12 asks for 6 stages and gets 4.
            count = static_cast<std::size_t> (std::min (k, 4));
            ToneBandDesign share = d;
            if (k >= 2 && type >= 4 && type <= 7)
            {
                // Gains in dB add up along a cascade, so each stage takes an equal share: 12 dB at
                // order 6 becomes three stages of 4 dB.
                share.gainDb /= static_cast<float> (count);
                share.secondGainDb /= static_cast<float> (count);
            }
            const Coefficients set = mfd::designSections (toFilterDesignSpec (share), nullptr, fs);
            sets.fill (set);
        }
        else if (d.method == 1 && type != 0 && type != 1 && type != 8)
        {
            count = 1;
            sets[0] = mfd::designSections (toFilterDesignSpec (d), nullptr, fs);
        }
        else
        {
            SectionSlots slots = presetSlots();
            ToneBandPrototypeParams parameters = d.prototypeParams();
            // This route feeds warpConstant to the prototype design, whereas
            // designSectionDesignerPath keeps the design's own prototypeWarp.
            parameters.prototypeWarp = d.warpConstant;
            count = designAnalogSections (type, d.prototype, parameters, band.sectionDesignScratch, slots, plainPrewarp,
                                          d.frequencyHz, d.gainDb, fs, d.q);
            // Sorting precedes conversion, so the stages run in the sorted order. Only the filled
            // slots are passed, which keeps the preset ones out.
            if (d.method == 3 && d.warpMode != 1 && (d.prototype == 4 || d.prototype == 5) && type <= 3)
                sortAnalogSections (std::span<mfd::AnalogSection> (slots.data(), count));
            const SectionConversionRequest request = toConversionRequest (d);
            for (std::size_t i = 0; i < count; ++i)
                sets[i] = convertMethodsSection (slots[i], request, fs);
            // No sections means no stages: the count drops to zero and the stages keep their old
            // contents.
            if (count == 0)
            {
                band.stageCount = 0;
                return;
            }
        }

        band.stageCount = count;
        for (std::size_t i = 0; i < count; ++i)
        {
            installCharacter (band.stages[i], d);
            installSet (band.stages[i], sets[i]);
        }
    }

    void designSectionDesignerPath (ToneBand& band, const ToneBandDesign& d) noexcept
    {
        SectionSlots slots = presetSlots();
        const std::size_t count = designAnalogSections (d.responseType, d.prototype, d.prototypeParams(), band.sectionDesignScratch,
                                                        slots, d.method, d.frequencyHz, d.gainDb, band.sampleRate, d.q);
        // Zeroed first so that the early return leaves the band with no stages; the real count is
        // written after the last stage is installed.
        band.stageCount = 0;
        if (count == 0)
            return;
        const SectionConversionRequest request = toConversionRequest (d);
        for (std::size_t i = 0; i < count; ++i)
        {
            installCharacter (band.stages[i], d);
            installSet (band.stages[i], convertDesignerSection (slots[i], request));
        }
        band.stageCount = count;
    }

    void designPlainStage (ToneBand& band, const ToneBandDesign& d) noexcept
    {
        installCharacter (band.stages[0], d);
        installSet (band.stages[0], mfd::designSections (toFilterDesignSpec (d), nullptr, band.sampleRate));
        band.stageCount = 1;
    }
} // namespace
} // namespace Tessel2::tone_design

namespace Tessel2
{
// Structures 2, 3 and 4 get one plain stage whatever the method or prototype. Otherwise methods 1
// and 3 take the methods route even without a prototype, and the remaining methods need a non-zero
// prototype to reach the section designer. Method 0 with prototype 4 and structure 0 goes there;
// with structure 4 it becomes a plain stage.
void designStages (ToneBand& band, const ToneBandDesign& design) noexcept
{
    using namespace tone_design;
    const bool methods = design.method == 1 || design.method == 3;
    if (methods && ! isPlainStructure (design.structure))
        designMethodsPath (band, design);
    else if (design.prototype != 0 && ! isPlainStructure (design.structure))
        designSectionDesignerPath (band, design);
    else
        designPlainStage (band, design);
}
} // namespace Tessel2
