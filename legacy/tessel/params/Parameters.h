#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace tessel2_legacy_tessel::params
{
/** The ids of the first edition's parameters, spelled as its projects store them ("MultiCompH"
    with a capital M beside "multiCompL" and "multiCompM"). */
namespace ids
{
inline constexpr const char* saturationMix = "saturationMix";
inline constexpr const char* satFilter = "satFilter";
inline constexpr const char* wide = "wide";
inline constexpr const char* highEq = "highEq";
inline constexpr const char* midEq = "midEq";
inline constexpr const char* lowEq = "lowEq";
inline constexpr const char* peakLevel = "peakLevel";
inline constexpr const char* tapeOn = "tapeOn";
inline constexpr const char* tapeMix = "tapeMix";
inline constexpr const char* outputGain = "outputGain";
inline constexpr const char* inputGain = "inputGain";
inline constexpr const char* pass = "pass";
inline constexpr const char* unity = "unity";
inline constexpr const char* monitorMode = "monitorMode";
inline constexpr const char* midEqSelect = "midEqSelect";
inline constexpr const char* calm = "calm";
inline constexpr const char* calm2 = "calm2";
inline constexpr const char* calmMix = "calmMix";
inline constexpr const char* smooth = "smooth";
inline constexpr const char* smoothAmount = "smoothAmount";
inline constexpr const char* multiCompOn = "multiCompOn";
inline constexpr const char* multiCompL = "multiCompL";
inline constexpr const char* multiCompM = "multiCompM";
inline constexpr const char* MultiCompH = "MultiCompH";
inline constexpr const char* clean = "clean";
inline constexpr const char* cleanMix = "cleanMix";
inline constexpr const char* thick = "thick";
inline constexpr const char* thickMix = "thickMix";
inline constexpr const char* lowOn = "lowOn";
inline constexpr const char* midOn = "midOn";
inline constexpr const char* highOn = "highOn";
inline constexpr const char* loudOn = "loudOn";
inline constexpr const char* wideOn = "wideOn";
inline constexpr const char* truePeak = "truePeak";
} // namespace ids

/** One control of the first edition's window: images, frames, rectangle, kind (0 knob or fader,
    3 button, 5 label, 7 selector) and help text. Descriptive only. */
struct LegacyControlInfo
{
    std::string image;
    std::string imageAlt;
    std::int64_t frameCount = 0;
    std::int64_t frameSize = 0;
    std::array<std::int32_t, 4> bounds {};
    std::int32_t kind = 0;
    std::string helpText;
};

/** The first edition's own 34 parameters, which its engine reads. One set per legacy chain; never
    added to a processor and without listeners: the wrapper writes the host-visible twins' values
    into it before every block. Readers and writers use the members, never a search by id.

    Built and destroyed on the thread that builds the chain; afterwards only the audio thread
    touches it (the values live in the parameters' own atomics). */
class Parameters
{
public:
    Parameters();
    ~Parameters();
    Parameters (const Parameters&) = delete;
    Parameters& operator= (const Parameters&) = delete;

    /** The text-to-value function of `wide`: the number read minus 1, the inverse of its display;
        the parameter's range clamps it. */
    [[nodiscard]] static float wideValueFromText (const juce::String& text);

    /** The control of an id, or null for the ids without one. */
    [[nodiscard]] const LegacyControlInfo* findControl (const std::string& id) const;

    /** Every parameter, in the order of the members. */
    [[nodiscard]] std::array<juce::RangedAudioParameter*, 34> all() const noexcept;

    std::unordered_map<std::string, LegacyControlInfo> controlLayout;

    std::unique_ptr<juce::AudioParameterFloat> saturationMix;
    std::unique_ptr<juce::AudioParameterFloat> satFilter;
    std::unique_ptr<juce::AudioParameterFloat> wide;
    std::unique_ptr<juce::AudioParameterFloat> highEq;
    std::unique_ptr<juce::AudioParameterFloat> midEq;
    std::unique_ptr<juce::AudioParameterFloat> lowEq;
    std::unique_ptr<juce::AudioParameterFloat> peakLevel;
    std::unique_ptr<juce::AudioParameterBool> tapeOn;
    std::unique_ptr<juce::AudioParameterFloat> tapeMix;
    std::unique_ptr<juce::AudioParameterFloat> outputGain;
    std::unique_ptr<juce::AudioParameterFloat> inputGain;
    std::unique_ptr<juce::AudioParameterBool> pass;
    std::unique_ptr<juce::AudioParameterBool> unity;
    std::unique_ptr<juce::AudioParameterChoice> monitorMode;
    std::unique_ptr<juce::AudioParameterChoice> midEqSelect;
    std::unique_ptr<juce::AudioParameterBool> calm;
    std::unique_ptr<juce::AudioParameterBool> calm2;
    std::unique_ptr<juce::AudioParameterFloat> calmMix;
    std::unique_ptr<juce::AudioParameterBool> smooth;
    std::unique_ptr<juce::AudioParameterFloat> smoothAmount;
    std::unique_ptr<juce::AudioParameterBool> multiCompOn;
    std::unique_ptr<juce::AudioParameterFloat> multiCompL;
    std::unique_ptr<juce::AudioParameterFloat> multiCompM;
    std::unique_ptr<juce::AudioParameterFloat> MultiCompH;
    std::unique_ptr<juce::AudioParameterBool> clean;
    std::unique_ptr<juce::AudioParameterFloat> cleanMix;
    std::unique_ptr<juce::AudioParameterBool> thick;
    std::unique_ptr<juce::AudioParameterFloat> thickMix;
    std::unique_ptr<juce::AudioParameterBool> lowOn;
    std::unique_ptr<juce::AudioParameterBool> midOn;
    std::unique_ptr<juce::AudioParameterBool> highOn;
    std::unique_ptr<juce::AudioParameterBool> loudOn;
    std::unique_ptr<juce::AudioParameterBool> wideOn;
    std::unique_ptr<juce::AudioParameterBool> truePeak;
};
} // namespace tessel2_legacy_tessel::params
