#pragma once

#include "runtime/reflect/SerializingReflector.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>
#include <map>
#include <memory>

namespace plugins
{
/** The value type of a parameter, from its "type" text. */
enum class ParameterType : std::int32_t
{
    Int = 0,
    Float = 1,
    Choice = 2,
    Bool = 3
};

/** The widget a parameter asks for, from its "guiType" text. Code 5 has no text. */
enum class WidgetKind : std::int32_t
{
    Slider = 0,
    Revealer = 1,
    ButtonTwoState = 2,
    ButtonInvisibleWhenOff = 3,
    ButtonInvisibleWhenOn = 4,
    Unnamed = 5,
    ButtonText = 6,
    PillButton = 7,
    ButtonBar = 8,
    Knob = 9,
    VortaqSlider = 10,
    MultiRangeSlider = 11,
    DualRangeSlider = 12,
    SnappingSlider = 13,
    VortaqButton = 14,
    VortaqButtonBar = 15,
    VortaqButtonBarVertical = 16,
    XY = 17,
    Dropdown = 18,
    Toggle = 19,
    PowerButton = 20,
    TextToggle = 21,
    IncrementControl = 22,
    ColorIncrementer = 23
};

/** "INT" 0, "FLOAT" 1, "CHOICE" 2, "BOOL" 3; any other text (case matters) is FLOAT. */
[[nodiscard]] ParameterType parameterTypeFromText (const juce::String& text) noexcept;
/** The exact widget text; any other text is a slider (0). */
[[nodiscard]] WidgetKind widgetKindFromText (const juce::String& text) noexcept;

/** Placement of a widget; carried with the description, used by no code. */
struct WidgetBounds
{
    std::int32_t x = 0, y = 0, w = 0, h = 0;
    friend bool operator== (const WidgetBounds&, const WidgetBounds&) = default;
};

/** A closed interval; readers keep end at or above start. */
struct ValueInterval
{
    float start = 0.0f, end = 1.0f;
    friend bool operator== (const ValueInterval&, const ValueInterval&) = default;
};

/** How one host parameter is declared in the parameter table: its type, name, range and
    shape, default, value texts, choices and flags. The processor reads the table into a map of
    these once, on the constructing thread, creates the parameters from them and keeps the map
    for lookups by ID. */
struct ParameterDescription
{
    ParameterDescription() = default;

    /** Reads the description from, or writes it to, the reflector's object. Absent keys keep
        their fields. Reading raises std::invalid_argument "Invalid conversion: <text>" for a
        string that does not convert to a number or bool, and Miro::Json::AccessError for
        "choices" that are not an array of strings or range elements that are not numbers. */
    void serialize (serializing::Reflector& reflector);

    juce::String type = "FLOAT";
    ParameterType typeCode = ParameterType::Float;
    juce::String name;
    /** The map key; set before the parameter is created. */
    juce::String id;
    std::int32_t version = 1;
    /** Range shape of a float parameter ("SQUARE", "LOG_RATIO", ...; else linear). */
    juce::String shape;
    /** Unit attribute of a float parameter ("DB", "PCT", "SEC", "SAT_COLOR"; else none). */
    juce::String attributes;
    juce::StringArray choices;
    WidgetBounds bounds;
    juce::String guiType;
    WidgetKind widgetKind = WidgetKind::Slider;
    juce::String helpText = "NO HELP PROVIDED YET";
    ValueInterval range;
    /** In real units; a choice index for choices, 0 or 1 for bools. */
    float defaultValue = 0.0f;
    bool isMeta = false;
    bool randomizable = false;
    /** Normalised interval that randomisation draws from. */
    ValueInterval randomRange;
    /** Shown to the host (true) or kept off its list (false). */
    bool automatable = true;
    /** Saved with presets (state mode 0). */
    bool preset = true;
    /** Saved with the host session and undo steps (state mode 1). */
    bool session = true;
    /** The host parameter created from this description; not owned here. */
    juce::RangedAudioParameter* parameter = nullptr;
};

using ParameterDescriptions = std::map<juce::String, ParameterDescription>;

/** Throws std::invalid_argument, naming the parameter, when a float or int description's range
    cannot make a host parameter: an end not above the start (zero width divides by zero in the
    conversions to 0..1), a bound that is not finite, or a "FILTERBANK_Q" range that does not
    hold 1 strictly inside. Bool and choice descriptions carry no range and always pass. */
void checkParameterRange (const ParameterDescription& description);

/** The host parameter for a description: a juce::AudioParameterInt, AudioParameterFloat,
    AudioParameterChoice or AudioParameterBool by its type, with ID (id, version), its name,
    range, default and value texts. Checks the range first (checkParameterRange). */
[[nodiscard]] std::unique_ptr<juce::RangedAudioParameter> createParameter (const ParameterDescription& description);

/** Reading (direction read): when the reflector's value is an object of ID -> entry, the map is
    rebuilt from it; then, whatever the value, every description gets its ID and a newly created
    parameter in its `parameter` field (earlier pointers are replaced, not deleted). Ownership
    of the new parameters passes to the caller, who registers them with a processor. When any
    description cannot make a parameter, nothing is created and the error is raised.
    Writing (direction write): each description goes into the reflector's object under its ID;
    nothing is created. */
void serializeParameterDescriptions (ParameterDescriptions& descriptions, serializing::Reflector& reflector);
} // namespace plugins
