/*
 * Builds the legacy engine's parameters, with their ranges, defaults and text conversions, plus a
 * separate table describing the window's controls. The constructor does all the work: it fills the
 * table, then creates one JUCE parameter object for each pointer member, so none is null
 * afterwards. The two halves share only their keys, the constants in `ids`, and neither reads the
 * other. A parameter's range and its percent text are given separately, so a changed range needs
 * the same change in its attributes.
 */
#include "legacy/tessel/params/Parameters.h"

#include "legacy/core/dsp/SquareRange.h"
#include "legacy/tessel/params/ValueText.h"

namespace tessel2_legacy_tessel::params
{
namespace
{
// Interval 0 means no snapping to steps and skew 1 keeps the mapping straight: on 0..24, a
// normalised position of 0.25 gives 6.
juce::NormalisableRange<float> linear (float start, float end)
{
    return { start, end, 0.0f, 1.0f, false };
}

// Adds 31 entries for the 34 parameters; saturationMix, satFilter and smoothAmount get none.
// Bounds are left, top, width and height.
void addControls (std::unordered_map<std::string, LegacyControlInfo>& map)
{
    const auto add = [&map] (const char* id, const char* image, const char* imageAlt, std::int64_t frameSize,
                             std::array<std::int32_t, 4> bounds, std::int32_t kind, const char* helpText) {
        // emplace keeps the entry already there, so a second line with the same id would be
        // dropped silently. The frame count is 129 for every control, buttons and labels included.
        map.emplace (id, LegacyControlInfo { image, imageAlt, 129, frameSize, bounds, kind, helpText });
    };
    // For the knobs the frame size equals the side of the square rectangle, here 130.
    add (ids::inputGain, "Knob_In_130x130_png", "Knob_In_130x130_129_m_png", 130, { 45, 48, 130, 130 }, 0, "Adjust the gain into the circuit. Lower if it's clipping.");
    add (ids::outputGain, "Knob_Out_130x130_png", "Knob_Out_130x130_129_m_png", 130, { 1705, 48, 130, 130 }, 0, "Output level. True Peak Mastering at -1dB, or boldly push higher.");
    add (ids::peakLevel, "Knob_Loud_404x404_png", "Knob_Loud_404x404_129_m_png", 404, { 741, 200, 404, 404 }, 0, "Increase loudness with a special limiter/clipper circuit.");
    add (ids::lowEq, "Knob_Low_150x150_png", "Knob_Low_150x150_129_m_png", 150, { 165, 456, 150, 150 }, 0, "Gently add or remove warmth and low-end.");
    add (ids::highEq, "Knob_High_150x150_png", "Knob_High_150x150_129_m_png", 150, { 427, 456, 150, 150 }, 0, "Gently add or remove air and crisp, high-end.");
    add (ids::midEq, "Knob_Mid_150x150_png", "Knob_Mid_150x150_129_m_png", 150, { 300, 222, 150, 150 }, 0, "Gently add or remove mid-band frequencies.");
    add (ids::wide, "Knob_Wide_270x270_png", "Knob_Wide_270x270_129_m_png", 270, { 1296, 264, 270, 270 }, 0, "Enhance stereo without making the sound feel far away.");
    add (ids::thick, "Button_1_Thick_150x90_png", "Button_1_Thick_150x90_m_png", 150, { 166, 688, 150, 90 }, 3, "Enable an additional saturation circuit.");
    add (ids::clean, "Button_2_Clean_150x90_png", "Button_2_Clean_150x90_m_png", 150, { 425, 688, 150, 90 }, 3, "Remove a build up of sound in the low-mids (muddiness).");
    add (ids::multiCompOn, "Button_3_Multi_150x90_png", "Button_3_Multi_150x90_m_png", 150, { 685, 688, 150, 90 }, 3, "Enable multiband compression.");
    add (ids::smooth, "Button_4_Smooth_150x90_png", "Button_4_Smooth_150x90_m_png", 150, { 1043, 688, 150, 90 }, 3, "Very gentle compression that smooths the overall sound.");
    add (ids::calm, "Button_5_Calm_150x90_png", "Button_5_Calm_150x90_m_png", 150, { 1320, 688, 150, 90 }, 3, "Reduce harshness that builds up during in-the-box processing.");
    add (ids::unity, "ButtonUnity_146x46_1_png", "ButtonUnity_146x46_m_1_png", 150, { 1480, 130, 146, 46 }, 3, "Gain match with the dry signal. Disable before mix down.");
    add (ids::pass, "ButtonBypass_146x46_1_png", "ButtonBypass_146x46_m_1_png", 150, { 1480, 49, 146, 46 }, 3, "Bypass with the same delay as the wet signal. Disable before bouncing!");
    add (ids::truePeak, "ButtonTruePeak_146x46_1_png", "ButtonTruePeak_146x46_m_1_png", 150, { 1480, 89, 146, 46 }, 3, "Enable true-peak-aware processing.");
    add (ids::calm2, "Button_6_Calm2_150x90_png", "Button_6_Calm2_150x90_m_png", 150, { 1469, 688, 150, 90 }, 3, "When calm is enabled, doubles the amount of frequencies affected by calm.");
    add (ids::tapeOn, "Button_7_Tape_150x90_png", "Button_7_Tape_150x90_m_png", 150, { 1667, 688, 150, 90 }, 3, "Enable analog tape physical modeling (hysteresis, head bump, high roll-off).");
    // The labels have no alternative image, so code reading imageAlt must accept an empty name.
    add (ids::loudOn, "LabelLoud_76x34Dark_png", "", 150, { 901, 612, 76, 34 }, 5, "Bypass/enable the loud circuit.");
    add (ids::wideOn, "Label_Wide_76x34Dark_png", "", 150, { 1395, 534, 76, 34 }, 5, "Bypass/enable the wide circuit.");
    add (ids::lowOn, "LabelLow_76x34Dark_png", "", 150, { 201, 612, 76, 34 }, 5, "Bypass/enable the low EQ circuit.");
    add (ids::midOn, "LabelMid_76x34Dark_png", "", 150, { 335, 382, 76, 34 }, 5, "Bypass/enable the mid EQ circuit.");
    add (ids::highOn, "LabelHigh_76x34Dark_png", "", 150, { 461, 612, 76, 34 }, 5, "Bypass/enable the high EQ circuit.");
    // For the faders the frame size is the height of the rectangle: 28 for these horizontal ones,
    // 92 for the vertical multiband ones.
    add (ids::thickMix, "Fader_1_130x28_png", "Fader_1_130x28_m_png", 28, { 176, 791, 130, 28 }, 0, "Increase or decrease additional saturation.");
    add (ids::cleanMix, "Fader_2_130x28_png", "Fader_2_130x28_m_png", 28, { 436, 791, 130, 28 }, 0, "Control the intensity of the clean processing.");
    add (ids::calmMix, "Fader_3_130x28_png", "Fader_3_130x28_m_png", 28, { 1336, 791, 130, 28 }, 0, "The amount of the calm effect. Higher values reduce harshness more.");
    // Uses the same two images as calmMix; only the rectangle and the help text differ, so an
    // image name does not identify a control.
    add (ids::tapeMix, "Fader_3_130x28_png", "Fader_3_130x28_m_png", 28, { 1681, 791, 130, 28 }, 0, "Tight bass on the left, warm glow on the right.");
    add (ids::multiCompL, "Fader_Multi_24x92_png", "Fader_Multi_24x92_m_png", 92, { 906, 673, 24, 92 }, 0, "The amount of compression on the lows.");
    add (ids::multiCompM, "Fader_Multi_24x92_png", "Fader_Multi_24x92_m_png", 92, { 943, 673, 24, 92 }, 0, "The amount of compression on the mids.");
    add (ids::MultiCompH, "Fader_Multi_24x92_png", "Fader_Multi_24x92_m_png", 92, { 979, 673, 24, 92 }, 0, "The amount of compression on the highs.");
    // The two selectors name the multiband fader's images but have rectangles of their own, 110 by
    // 260 here against 24 by 92, so the size cannot be taken from the image.
    add (ids::monitorMode, "Fader_Multi_24x92_png", "Fader_Multi_24x92_m_png", 92, { 1635, 273, 110, 260 }, 7, "Evaluate the master through various playback systems. Disable before mix down.");
    add (ids::midEqSelect, "Fader_Multi_24x92_png", "Fader_Multi_24x92_m_png", 92, { 466, 226, 68, 138 }, 7, "Select the frequency range for the mid-band EQ.");
}
} // namespace

// The display adds 1, so the stored 0..1 appears as 1.00x to 2.00x, and typing "1.50x" gives 0.5.
// Text without a number reads as 0 and gives -1, which the range brings back to 0.
float Parameters::wideValueFromText (const juce::String& text)
{
    return readNumber (text) - 1.0f;
}

Parameters::Parameters()
{
    // The load factor has to be set before reserve, which uses it to work out the bucket count.
    // With 1.0, the 31 entries then go in without a rehash; keep the number in step with
    // addControls.
    controlLayout.max_load_factor (1.0f);
    controlLayout.reserve (31);
    addControls (controlLayout);

    // The label function takes the offset 1, but the reading function is a separate one, because
    // doubleDigitValue would add its offset again instead of removing it.
    const auto wideAttrs = juce::AudioParameterFloatAttributes()
                               .withLabel ("x")
                               .withStringFromValueFunction (doubleDigitLabel ("x", 1.0f))
                               .withValueFromStringFunction (&Parameters::wideValueFromText);

    // The second ParameterID argument is JUCE's version hint, not part of the id string. The
    // percent text shows the position within the range, not the value: the default 0.659 appears
    // as (0.659 - 0.001) / 0.999, or 65.87%.
    saturationMix = std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { ids::saturationMix, 1 }, "Saturation", linear (0.001f, 1.0f), 0.659f, getPercentAttrs (0.001f, 1.0f));
    // The one range here that is not made by linear(). Its text still uses the straight position
    // between 0.6 and 2, so the default 1.16 reads 0.56 / 1.4, or 40.00%, whatever normalised
    // position the square range gives it.
    satFilter = std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { ids::satFilter, 1 }, "complexity", tessel2_legacy_core::dsp::getSquareRange (0.6f, 2.0f), 1.16f, getPercentAttrs (0.6f, 2.0f));
    wide = std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { ids::wide, 1 }, "Wide", linear (0.0f, 1.0f), 0.0f, wideAttrs);
    // High EQ spans 8 dB each way, the mid and low bands only 6, so a value cannot be carried from
    // one band to another without clamping.
    highEq = std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { ids::highEq, 1 }, "High EQ", linear (-8.0f, 8.0f), 0.0f, getDbAttrs());
    midEq = std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { ids::midEq, 2 }, "Mid EQ", linear (-6.0f, 6.0f), 0.0f, getDbAttrs());
    lowEq = std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { ids::lowEq, 1 }, "Low EQ", linear (-6.0f, 6.0f), 0.0f, getDbAttrs());
    peakLevel = std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { ids::peakLevel, 1 }, "Loud", linear (0.0f, 24.0f), 0.0f, getDbAttrs());
    tapeOn = std::make_unique<juce::AudioParameterBool> (juce::ParameterID { ids::tapeOn, 1 }, "Tape", false);
    // The default 0.5 is shown as "50% tight, 50% warm".
    tapeMix = std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { ids::tapeMix, 1 }, "Tape Character", linear (0.0f, 1.0f), 0.5f, getTapeAttrs());
    // The default is also the upper end, so the output gain never reaches 0 dB: a typed "0" is
    // clamped to -0.1.
    outputGain = std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { ids::outputGain, 1 }, "Output Gain", linear (-12.0f, -0.1f), -0.1f, getDbAttrs());
    inputGain = std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { ids::inputGain, 1 }, "Input Gain", linear (-6.0f, 6.0f), 0.0f, getDbAttrs());
    pass = std::make_unique<juce::AudioParameterBool> (juce::ParameterID { ids::pass, 1 }, "BYPASS", false);
    unity = std::make_unique<juce::AudioParameterBool> (juce::ParameterID { ids::unity, 1 }, "UNITY", false);
    // The value is the index into this list. UpsamplingStage takes index 1 as Dim and turns Loud
    // off for it, so the order of the names must stay; new modes belong at the end.
    monitorMode = std::make_unique<juce::AudioParameterChoice> (juce::ParameterID { ids::monitorMode, 2 }, "check", juce::StringArray { "Off", "Dim", "Mono", "Band", "Phone", "N-10" }, 0);
    // Starts at index 0, "L". As with the monitor mode, readers get the index, so reordering the
    // names would change which band a stored value selects.
    midEqSelect = std::make_unique<juce::AudioParameterChoice> (juce::ParameterID { ids::midEqSelect, 3 }, "Mid EQ Select", juce::StringArray { "L", "M", "H" }, 0);
    calm = std::make_unique<juce::AudioParameterBool> (juce::ParameterID { ids::calm, 1 }, "Calm", false);
    calm2 = std::make_unique<juce::AudioParameterBool> (juce::ParameterID { ids::calm2, 1 }, "Calm x2", false);
    // The percentage is again a position, so the default 1.5 on 0..3 shows 50.00% and 100% stands
    // for the value 3.
    calmMix = std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { ids::calmMix, 1 }, "Calm Amount", linear (0.0f, 3.0f), 1.5f, getPercentAttrs (0.0f, 3.0f));
    smooth = std::make_unique<juce::AudioParameterBool> (juce::ParameterID { ids::smooth, 1 }, "Smooth", false);
    // Default attributes leave the text conversion to JUCE, so this value shows neither a percent
    // sign nor the two decimals of the other texts.
    smoothAmount = std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { ids::smoothAmount, 1 }, "Smooth Amount", linear (0.0f, 1.0f), 0.5f, juce::AudioParameterFloatAttributes());
    multiCompOn = std::make_unique<juce::AudioParameterBool> (juce::ParameterID { ids::multiCompOn, 1 }, "Multiband Compressor", false);
    // The three multiband amounts start at 0, so switching the compressor on does not by itself
    // bring in a non-zero amount.
    multiCompL = std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { ids::multiCompL, 1 }, "MultiBand L", linear (0.0f, 6.0f), 0.0f, getDbAttrs());
    multiCompM = std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { ids::multiCompM, 1 }, "MultiBand M", linear (0.0f, 6.0f), 0.0f, getDbAttrs());
    MultiCompH = std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { ids::MultiCompH, 1 }, "MultiBand H", linear (0.0f, 6.0f), 0.0f, getDbAttrs());
    clean = std::make_unique<juce::AudioParameterBool> (juce::ParameterID { ids::clean, 1 }, "Clean", false);
    // The lower end is 0.1, so 0% still means a value of 0.1. The default 1.0 shows 0.9 / 1.9, or
    // 47.37%, and typing "50%" gives 0.1 + 1.9 * 0.5 = 1.05.
    cleanMix = std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { ids::cleanMix, 1 }, "Clean Mix", linear (0.1f, 2.0f), 1.0f, getPercentAttrs (0.1f, 2.0f));
    thick = std::make_unique<juce::AudioParameterBool> (juce::ParameterID { ids::thick, 1 }, "Thick", false);
    // The range goes past 1, so 100% means 1.2; the default 0.156 shows as 13.00%.
    thickMix = std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { ids::thickMix, 1 }, "Thick Mix", linear (0.0f, 1.2f), 0.156f, getPercentAttrs (0.0f, 1.2f));
    // The section switches start on, unlike the effect buttons such as Thick and Calm. The gains
    // and amounts they belong to start at 0.
    lowOn = std::make_unique<juce::AudioParameterBool> (juce::ParameterID { ids::lowOn, 2 }, "Low On", true);
    midOn = std::make_unique<juce::AudioParameterBool> (juce::ParameterID { ids::midOn, 2 }, "Mid On", true);
    highOn = std::make_unique<juce::AudioParameterBool> (juce::ParameterID { ids::highOn, 2 }, "High On", true);
    loudOn = std::make_unique<juce::AudioParameterBool> (juce::ParameterID { ids::loudOn, 2 }, "Loud On", true);
    wideOn = std::make_unique<juce::AudioParameterBool> (juce::ParameterID { ids::wideOn, 2 }, "Wide On", true);
    truePeak = std::make_unique<juce::AudioParameterBool> (juce::ParameterID { ids::truePeak, 3 }, "TRUE PEAK", false);
}

Parameters::~Parameters() = default;

// The match is exact and case-sensitive: "MultiCompH" is found, "multiCompH" is not. The pointer
// belongs to the map and stays valid through a rehash, but not after its entry is erased.
const LegacyControlInfo* Parameters::findControl (const std::string& id) const
{
    const auto it = controlLayout.find (id);
    return it != controlLayout.end() ? &it->second : nullptr;
}

// The pointers are borrowed and last as long as this object. The list is written by hand: a new
// parameter needs a larger array size here and in the header and an entry in member order. If only
// the size grows, the missing last slot is silently null.
std::array<juce::RangedAudioParameter*, 34> Parameters::all() const noexcept
{
    return { saturationMix.get(), satFilter.get(), wide.get(), highEq.get(), midEq.get(), lowEq.get(), peakLevel.get(), tapeOn.get(), tapeMix.get(), outputGain.get(), inputGain.get(), pass.get(), unity.get(), monitorMode.get(), midEqSelect.get(), calm.get(), calm2.get(), calmMix.get(), smooth.get(), smoothAmount.get(), multiCompOn.get(), multiCompL.get(), multiCompM.get(), MultiCompH.get(), clean.get(), cleanMix.get(), thick.get(), thickMix.get(), lowOn.get(), midOn.get(), highOn.get(), loudOn.get(), wideOn.get(), truePeak.get() };
}
} // namespace tessel2_legacy_tessel::params
