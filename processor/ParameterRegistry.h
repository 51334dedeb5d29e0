#pragma once

#include "plugin/base/ProcessorBase.h"
#include "plugin/params/ParameterDescription.h"
#include "plugin/state/ParamHolder.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <string_view>
#include <unordered_map>

namespace core
{
class SoundEngineeringPlugin;
}

namespace Tessel2
{
class Processor;

/** The product's parameter holders: one typed holder per host parameter, declared in the order
    in which the host sees the parameters (grouped by engine: the engine selector, the first
    edition's 29, the normal engine's 41, then the 3 both engines share). The state reads and
    writes parameter values through them, the processor takes its parameter pointers from them.

    The table "common/Parameters.json" describes exactly these 74 IDs with the holders' types.
    The processor reads it (`readEmbeddedDescriptions`) and binds the holders to the parameters it
    created (`bind`), once, on the constructing thread; afterwards the holders and the description
    map are only read, from any thread. */
class ParameterRegistry : public plugins::ParamHolderRegistry
{
public:
    ParameterRegistry();
    ~ParameterRegistry();

    ParameterRegistry (const ParameterRegistry&) = delete;
    ParameterRegistry& operator= (const ParameterRegistry&) = delete;

    /** The descriptions of a parameter table's text, each with a newly created parameter that the
        caller must hand to `bind` (or delete). Text that does not parse reads as an empty table;
        the "parameters" member is taken when the text is an object that has it as an object, the
        whole document otherwise. Errors of the descriptions themselves (a range that cannot make
        a parameter, "Invalid conversion: ...", a malformed "choices") are raised, and then no
        parameter exists. */
    [[nodiscard]] static plugins::ParameterDescriptions readDescriptions (std::string_view tableText);

    /** `readDescriptions` over the embedded "common/Parameters.json" (an empty text when the
        plug-in lacks it). */
    [[nodiscard]] static plugins::ParameterDescriptions readEmbeddedDescriptions();

    /** Takes the descriptions and binds every holder, in registry order, to the parameter its
        description created, copying the description's automatable, preset and session flags.
        Automatable parameters are added to the plug-in, so the host lists them in registry
        order; the others to `hiddenParameterOwner`. Every bound parameter enters the plug-in's
        parameter-ID map, and the plug-in gets the description map and the help table.

        Created parameters that no holder takes (an ID no holder has, or a type other than the
        holder's) are deleted. When a holder is left unbound, std::runtime_error names every such
        ID after the others have been bound: the table does not fit this product. */
    void bind (plugins::ParameterDescriptions newDescriptions, core::SoundEngineeringPlugin& plugin);

    /** Set by the processor after the state is wired. */
    Processor* owner = nullptr;
    /** Parameter ID -> description, moved in by `bind`. */
    plugins::ParameterDescriptions descriptions;
    /** Parameter ID -> native help text, for hover help of GUI parameters; nothing fills it in
        this product (the page shows the table's own help texts). */
    std::unordered_map<juce::String, juce::String> helpTable;
    /** Owns the parameters that are not shown to the host; no parameter of the product's table. */
    core::plugins::ProcessorBase hiddenParameterOwner;

    // Engine selector.
    plugins::ParamHolder<juce::AudioParameterBool> legacyMode { "legacy_mode", *this };

    // The first edition's engine.
    plugins::ParamHolder<juce::AudioParameterFloat> ts1Wide { "ts1_wide", *this };
    plugins::ParamHolder<juce::AudioParameterFloat> ts1PeakLevel { "ts1_peakLevel", *this };
    plugins::ParamHolder<juce::AudioParameterBool> ts1TapeOn { "ts1_tapeOn", *this };
    plugins::ParamHolder<juce::AudioParameterFloat> ts1TapeMix { "ts1_tapeMix", *this };
    plugins::ParamHolder<juce::AudioParameterFloat> ts1OutputGain { "ts1_outputGain", *this };
    plugins::ParamHolder<juce::AudioParameterFloat> ts1InputGain { "ts1_inputGain", *this };
    plugins::ParamHolder<juce::AudioParameterBool> ts1Calm { "ts1_calm", *this };
    plugins::ParamHolder<juce::AudioParameterBool> ts1Calm2 { "ts1_calm2", *this };
    plugins::ParamHolder<juce::AudioParameterFloat> ts1CalmMix { "ts1_calmMix", *this };
    plugins::ParamHolder<juce::AudioParameterBool> ts1Clean { "ts1_clean", *this };
    plugins::ParamHolder<juce::AudioParameterFloat> ts1CleanMix { "ts1_cleanMix", *this };
    plugins::ParamHolder<juce::AudioParameterChoice> ts1MonitorMode { "ts1_monitorMode", *this };
    plugins::ParamHolder<juce::AudioParameterBool> ts1Thick { "ts1_thick", *this };
    plugins::ParamHolder<juce::AudioParameterFloat> ts1ThickMix { "ts1_thickMix", *this };
    plugins::ParamHolder<juce::AudioParameterFloat> ts1HighEq { "ts1_highEq", *this };
    plugins::ParamHolder<juce::AudioParameterFloat> ts1MidEq { "ts1_midEq", *this };
    plugins::ParamHolder<juce::AudioParameterFloat> ts1LowEq { "ts1_lowEq", *this };
    plugins::ParamHolder<juce::AudioParameterBool> ts1Smooth { "ts1_smooth", *this };
    plugins::ParamHolder<juce::AudioParameterFloat> ts1SmoothAmount { "ts1_smoothAmount", *this };
    plugins::ParamHolder<juce::AudioParameterBool> ts1MultiCompOn { "ts1_multiCompOn", *this };
    plugins::ParamHolder<juce::AudioParameterFloat> ts1MultiCompL { "ts1_multiCompL", *this };
    plugins::ParamHolder<juce::AudioParameterFloat> ts1MultiCompM { "ts1_multiCompM", *this };
    plugins::ParamHolder<juce::AudioParameterFloat> ts1MultiCompH { "ts1_MultiCompH", *this };
    plugins::ParamHolder<juce::AudioParameterBool> ts1LowOn { "ts1_lowOn", *this };
    plugins::ParamHolder<juce::AudioParameterBool> ts1MidOn { "ts1_midOn", *this };
    plugins::ParamHolder<juce::AudioParameterBool> ts1HighOn { "ts1_highOn", *this };
    plugins::ParamHolder<juce::AudioParameterBool> ts1LoudOn { "ts1_loudOn", *this };
    plugins::ParamHolder<juce::AudioParameterBool> ts1WideOn { "ts1_wideOn", *this };
    plugins::ParamHolder<juce::AudioParameterChoice> ts1MidEqSelect { "ts1_midEqSelect", *this };

    // The normal engine.
    plugins::ParamHolder<juce::AudioParameterBool> normalPass { "normal_pass", *this };
    plugins::ParamHolder<juce::AudioParameterBool> stereoLink { "stereo_link", *this };
    plugins::ParamHolder<juce::AudioParameterBool> dcFilter { "dc_filter", *this };
    plugins::ParamHolder<juce::AudioParameterFloat> inGain { "in_gain", *this };
    plugins::ParamHolder<juce::AudioParameterFloat> outGain { "out_gain", *this };
    plugins::ParamHolder<juce::AudioParameterFloat> limit { "limit", *this };
    plugins::ParamHolder<juce::AudioParameterBool> bodyOn { "body_on", *this };
    plugins::ParamHolder<juce::AudioParameterFloat> body { "body", *this };
    plugins::ParamHolder<juce::AudioParameterFloat> releaseHold { "release_hold", *this };
    plugins::ParamHolder<juce::AudioParameterFloat> wide { "wide", *this };
    plugins::ParamHolder<juce::AudioParameterChoice> silk { "silk", *this };
    plugins::ParamHolder<juce::AudioParameterFloat> low { "low", *this };
    plugins::ParamHolder<juce::AudioParameterFloat> mid { "mid", *this };
    plugins::ParamHolder<juce::AudioParameterFloat> high { "high", *this };
    plugins::ParamHolder<juce::AudioParameterBool> lowOn { "low_on", *this };
    plugins::ParamHolder<juce::AudioParameterBool> midOn { "mid_on", *this };
    plugins::ParamHolder<juce::AudioParameterBool> highOn { "high_on", *this };
    plugins::ParamHolder<juce::AudioParameterBool> wideOn { "wide_on", *this };
    plugins::ParamHolder<juce::AudioParameterBool> loudOn { "loud_on", *this };
    plugins::ParamHolder<juce::AudioParameterFloat> midEqSelect { "midEqSelect", *this };
    plugins::ParamHolder<juce::AudioParameterChoice> monitorMode { "monitor_mode", *this };
    plugins::ParamHolder<juce::AudioParameterBool> toneOn { "tone_on", *this };
    plugins::ParamHolder<juce::AudioParameterFloat> boxTone { "box_tone", *this };
    plugins::ParamHolder<juce::AudioParameterBool> clean { "clean", *this };
    plugins::ParamHolder<juce::AudioParameterFloat> cleanMix { "clean_mix", *this };
    plugins::ParamHolder<juce::AudioParameterBool> calm { "calm", *this };
    plugins::ParamHolder<juce::AudioParameterFloat> calmMix { "calm_mix", *this };
    plugins::ParamHolder<juce::AudioParameterFloat> multiL { "multi_l", *this };
    plugins::ParamHolder<juce::AudioParameterFloat> multiM { "multi_m", *this };
    plugins::ParamHolder<juce::AudioParameterFloat> multiH { "multi_h", *this };
    plugins::ParamHolder<juce::AudioParameterBool> smooth { "smooth", *this };
    plugins::ParamHolder<juce::AudioParameterFloat> smoothAmount { "smooth_amount", *this };
    plugins::ParamHolder<juce::AudioParameterBool> tape { "tape", *this };
    plugins::ParamHolder<juce::AudioParameterFloat> tapeStyle { "tape_style", *this };
    plugins::ParamHolder<juce::AudioParameterFloat> tapeAmount { "tape_amount", *this };
    plugins::ParamHolder<juce::AudioParameterBool> thickOn { "thick_on", *this };
    plugins::ParamHolder<juce::AudioParameterFloat> thickMood { "thick_mood", *this };
    plugins::ParamHolder<juce::AudioParameterFloat> thickDrive { "thick_drive", *this };
    plugins::ParamHolder<juce::AudioParameterFloat> thickTone { "thick_tone", *this };
    plugins::ParamHolder<juce::AudioParameterBool> glowOn { "glow_on", *this };
    plugins::ParamHolder<juce::AudioParameterFloat> glow { "glow", *this };

    // Both engines.
    plugins::ParamHolder<juce::AudioParameterChoice> snapshotMode { "snapshot_mode", *this };
    plugins::ParamHolder<juce::AudioParameterFloat> referenceGain { "reference_gain", *this };
    plugins::ParamHolder<juce::AudioParameterBool> unity { "unity", *this };
};
} // namespace Tessel2
