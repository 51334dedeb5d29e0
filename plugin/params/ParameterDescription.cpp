/*
 * Reads and writes a table of parameter descriptions as JSON and, on reading, creates the JUCE
 * parameters they describe. serializeParameterDescriptions fills each entry through
 * ParameterDescription::serialize, then assigns the ids and checks the ranges, then creates the
 * parameters, and hands them to the descriptions only once all exist. Writing returns before any
 * of that and creates nothing. A range that cannot make a parameter raises std::invalid_argument,
 * and the order of these steps keeps such a failure from leaving some descriptions with new
 * parameters and others without.
 */
#include "plugin/params/ParameterDescription.h"

#include "plugin/params/ParamHelpers.h"
#include "plugin/params/ParameterRanges.h"

#include <algorithm>
#include <cmath>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace plugins
{
namespace
{
/** A range element: a bool as 0 or 1, a number narrowed to float; any other kind raises the
    value's access error. */
float elementAsFloat (const Miro::Json::Value& element)
{
    if (element.isBool())
        return element.asBool() ? 1.0f : 0.0f;
    return element.asFloat();
}

/** An array gives start and end from its first two elements, as far as it has them; an object
    gives "start" and "end". The end is then raised to the start. */
void reflectInterval (serializing::Reflector& reflector, std::string_view key, ValueInterval& interval)
{
    // Writing uses the object form whatever was read, so an interval read from an array is written
    // back with "start" and "end".
    if (reflector.isWriting())
    {
        serializing::reflectObjectMember (reflector, key, [&] (serializing::Reflector& member) {
            member.reflect ("start", interval.start);
            member.reflect ("end", interval.end);
        });
        return;
    }

    auto* member = reflector.target().find (key);
    // A missing key leaves the interval as it was, without the correction of the end below.
    if (member == nullptr)
        return;
    if (member->isArray())
    {
        const auto& elements = member->asArray();
        if (elements.size() > 0)
            interval.start = elementAsFloat (elements[0]);
        if (elements.size() > 1)
            interval.end = elementAsFloat (elements[1]);
    }
    else
    {
        serializing::Reflector child (*member, reflector.direction(), reflector.mode());
        child.reflect ("start", interval.start);
        child.reflect ("end", interval.end);
    }
    // Repairs a reversed or half-given interval: [5] read over 0 to 1 first gives 5 to 1, then 5
    // to 5. Such an empty interval is accepted here; for a float or int parameter's own range,
    // checkParameterRange refuses it later. NaN compares false and passes through unchanged.
    if (interval.end < interval.start)
        interval.end = interval.start;
}

void reflectBounds (serializing::Reflector& reflector, WidgetBounds& bounds)
{
    if (reflector.isWriting())
    {
        serializing::reflectObjectMember (reflector, "bounds", [&] (serializing::Reflector& member) {
            member.reflect ("x", bounds.x);
            member.reflect ("y", bounds.y);
            member.reflect ("w", bounds.w);
            member.reflect ("h", bounds.h);
        });
        return;
    }

    auto* member = reflector.target().find ("bounds");
    if (member == nullptr)
        return;
    if (member->isArray())
    {
        // A short array sets only the fields it has.
        std::int32_t* fields[] { &bounds.x, &bounds.y, &bounds.w, &bounds.h };
        const auto& elements = member->asArray();
        // Elements after the fourth are ignored, and fields without an element keep their values.
        for (std::size_t i = 0; i < 4 && i < elements.size(); ++i)
            *fields[i] = serializing::jsonToInt (elements[i]);
        return;
    }
    serializing::Reflector child (*member, reflector.direction(), reflector.mode());
    child.reflect ("x", bounds.x);
    child.reflect ("y", bounds.y);
    child.reflect ("w", bounds.w);
    child.reflect ("h", bounds.h);
}

void reflectChoices (serializing::Reflector& reflector, juce::StringArray& choices)
{
    if (reflector.isWriting())
    {
        Miro::Json::Array items;
        items.reserve (static_cast<std::size_t> (choices.size()));
        for (const auto& choice : choices)
            items.emplace_back (choice.toStdString());
        reflector.target().ensureObject()["choices"] = std::move (items);
        return;
    }

    const auto* member = reflector.target().find ("choices");
    if (member == nullptr)
        return;
    // Cleared only once the key is known to exist, so an entry without choices keeps the list it
    // had, while one with choices replaces it rather than adding to it.
    choices.clear();
    for (const auto& item : member->asArray())
        choices.add (serializing::juceStringFromUtf8 (item.asString()));
}

std::string numberText (float value)
{
    std::ostringstream text;
    // A new stream takes the global locale, which could print a decimal comma or group digits; the
    // classic one keeps the message the same everywhere.
    text.imbue (std::locale::classic());
    text << value;
    return text.str();
}

[[noreturn]] void refuseRange (const ParameterDescription& d, const std::string& reason)
{
    // The message names the parameter by its id, so the id must be set before a range is checked.
    throw std::invalid_argument ("Parameter \"" + d.id.toStdString() + "\" cannot be created: its range from "
                                 + numberText (d.range.start) + " to " + numberText (d.range.end) + " " + reason + ".");
}

juce::NormalisableRange<float> floatRangeOf (const ParameterDescription& d)
{
    const auto s = d.range.start, e = d.range.end;
    // Shapes are matched exactly, and any other text falls through to the linear range at the end.
    // The two delay shapes take fixed break points and ignore the description's start and end.
    if (d.shape == "SQUARE")
        return core::dsp::getSquareRange (s, e);
    if (d.shape == "CUBIC")
        return core::dsp::getCubicRange (s, e);
    if (d.shape == "QUARTIC")
        return core::dsp::getQuarticRange (s, e);
    if (d.shape == "LOGARITHMIC")
        return core::dsp::getLogRange (s, e);
    if (d.shape == "LOG_RATIO")
        return core::dsp::getLogRatioRange (s, e);
    if (d.shape == "FILTERBANK_Q")
        return core::dsp::getFilterbankQRange (s, e);
    if (d.shape == "DELAY_HIGH_CUT")
        return core::dsp::getPiecewiseLogRange (core::dsp::delayHighCutBreakPoints);
    if (d.shape == "DELAY_LOW_CUT")
        return core::dsp::getPiecewiseLogRange (core::dsp::delayLowCutBreakPoints);
    return { s, e };
}

bool usesItsOwnRange (const ParameterDescription& d)
{
    // Must name the same shapes that floatRangeOf builds from fixed break points. A new shape of
    // that kind left out here would have its unused start and end checked, and could be refused
    // because of them.
    return d.shape == "DELAY_HIGH_CUT" || d.shape == "DELAY_LOW_CUT";
}
} // namespace

ParameterType parameterTypeFromText (const juce::String& text) noexcept
{
    if (text == "INT")
        return ParameterType::Int;
    if (text == "CHOICE")
        return ParameterType::Choice;
    if (text == "BOOL")
        return ParameterType::Bool;
    // Unknown text is not an error: "int" in lower case gives a float parameter, just as "FLOAT"
    // does.
    return ParameterType::Float;
}

WidgetKind widgetKindFromText (const juce::String& text) noexcept
{
    // Searched from top to bottom for an exact match. Two texts share the Knob kind, so code that
    // has to tell them apart needs guiType, not widgetKind.
    static constexpr std::pair<const char*, WidgetKind> kinds[] {
        { "SLIDER", WidgetKind::Slider },
        { "REVEALER", WidgetKind::Revealer },
        { "BUTTON_TWO_STATE", WidgetKind::ButtonTwoState },
        { "BUTTON_INVISIBLE_WHEN_OFF", WidgetKind::ButtonInvisibleWhenOff },
        { "BUTTON_INVISIBLE_WHEN_ON", WidgetKind::ButtonInvisibleWhenOn },
        { "BUTTON_TEXT", WidgetKind::ButtonText },
        { "PILL_BUTTON", WidgetKind::PillButton },
        { "BUTTON_BAR", WidgetKind::ButtonBar },
        { "VORTAQ_KNOB", WidgetKind::Knob },
        { "COLOR_KNOB", WidgetKind::Knob },
        { "VORTAQ_SLIDER", WidgetKind::VortaqSlider },
        { "VORTAQ_MULTI_RANGE_SLIDER", WidgetKind::MultiRangeSlider },
        { "VORTAQ_DUAL_RANGE_SLIDER", WidgetKind::DualRangeSlider },
        { "VORTAQ_SNAPPING_SLIDER", WidgetKind::SnappingSlider },
        { "VORTAQ_BUTTON", WidgetKind::VortaqButton },
        { "VORTAQ_BUTTONBAR", WidgetKind::VortaqButtonBar },
        { "VORTAQ_BUTTONBAR_VERTICAL", WidgetKind::VortaqButtonBarVertical },
        { "VORTAQ_XY", WidgetKind::XY },
        { "VORTAQ_DROPDOWN", WidgetKind::Dropdown },
        { "VORTAQ_TOGGLE", WidgetKind::Toggle },
        { "POWER_BUTTON", WidgetKind::PowerButton },
        { "TEXT_TOGGLE", WidgetKind::TextToggle },
        { "INCREMENT_CONTROL", WidgetKind::IncrementControl },
        { "COLOR_INCREMENTER", WidgetKind::ColorIncrementer },
    };
    for (const auto& [name, kind] : kinds)
        if (text == name)
            return kind;
    // A misspelt kind is not reported; it shows up as a slider.
    return WidgetKind::Slider;
}

void ParameterDescription::serialize (serializing::Reflector& reflector)
{
    // The order in which keys are visited decides which error a faulty entry raises first.
    reflector.reflect ("type", type);
    reflector.reflect ("name", name);
    reflector.reflect ("version", version);
    reflectChoices (reflector, choices);
    reflector.reflect ("randomizable", randomizable);
    reflectInterval (reflector, "randomRange", randomRange);
    reflector.reflect ("guiType", guiType);
    reflector.reflect ("helpText", helpText);
    reflectBounds (reflector, bounds);
    reflector.reflect ("shape", shape);
    reflector.reflect ("default", defaultValue);
    reflectInterval (reflector, "range", range);
    reflector.reflect ("attributes", attributes);
    reflector.reflect ("isMeta", isMeta);
    reflector.reflect ("preset", preset);
    reflector.reflect ("automatable", automatable);
    reflector.reflect ("session", session);

    // Both codes are derived from texts read above, so this must stay after them. Only the texts
    // are written out, which lets an unknown kind survive reading and writing. Code that changes
    // type or guiType in memory must also update the code, since createParameter looks at typeCode
    // alone.
    if (reflector.isReading())
    {
        widgetKind = widgetKindFromText (guiType);
        typeCode = parameterTypeFromText (type);
    }
}

void checkParameterRange (const ParameterDescription& d)
{
    const bool isFloat = d.typeCode == ParameterType::Float;
    if (! isFloat && d.typeCode != ParameterType::Int)
        return;
    if (isFloat && usesItsOwnRange (d))
        return;

    // Tested before the widths, because a range from 0 to infinity would pass the comparison of
    // end and start.
    if (! std::isfinite (d.range.start) || ! std::isfinite (d.range.end))
        refuseRange (d, "is not finite");

    if (isFloat)
    {
        // A reversed range ends up here too: 10 to 2 has been raised to 10 to 10 while it was
        // read.
        if (! (d.range.end > d.range.start))
            refuseRange (d, "has no width; its end must lie above its start");
        // Both comparisons are strict, so a range that starts or ends exactly at 1 is refused: 0.1
        // to 10 passes, 1 to 10 does not.
        if (d.shape == "FILTERBANK_Q" && ! (d.range.start < 1.0f && d.range.end > 1.0f))
            refuseRange (d, "does not hold the centre 1; a FILTERBANK_Q range needs a start below 1 and an end above 1");
        return;
    }

    // The int range is the truncated bounds.
    if (! (std::trunc (d.range.end) > std::trunc (d.range.start)))
        refuseRange (d, "holds a single integer; its end must lie above its start");
    // The limit is a power of two and exact as a float, which 2147483647 is not. The largest float
    // below it is 2147483520, so any bound that passes converts to int without overflow.
    if (std::abs (d.range.start) >= 2147483648.0f || std::abs (d.range.end) >= 2147483648.0f)
        refuseRange (d, "does not fit a 32-bit integer");
}

// The caller owns the result. The typeCode picks the JUCE class, and only the float branch uses
// the shape and the unit attributes.
std::unique_ptr<juce::RangedAudioParameter> createParameter (const ParameterDescription& d)
{
    // Checked again although the table reader has done so, since this function can also be called
    // with a description that never went through it.
    checkParameterRange (d);
    const juce::ParameterID parameterId { d.id, d.version };
    // Truncates toward zero, so -2.7 gives -2; NaN and the infinities give 0. Int bounds have
    // passed the check above, so the clamp leaves them alone and matters for defaults.
    const auto truncated = [] (float value) {
        // Defaults and choice indices outside the int range would make the cast undefined.
        const double t = std::isfinite (value) ? std::trunc (static_cast<double> (value)) : 0.0;
        return static_cast<int> (std::clamp (t, -2147483648.0, 2147483647.0));
    };

    switch (d.typeCode)
    {
        case ParameterType::Int:
            return std::make_unique<juce::AudioParameterInt> (parameterId, d.name, truncated (d.range.start),
                                                              truncated (d.range.end), truncated (d.defaultValue));
        case ParameterType::Choice:
            return std::make_unique<juce::AudioParameterChoice> (
                parameterId, d.name, d.choices, truncated (d.defaultValue),
                juce::AudioParameterChoiceAttributes().withMeta (d.isMeta).withAutomatable (true).withInverted (false));
        case ParameterType::Bool:
            // Any default other than 0 switches the parameter on, 0.1 included.
            return std::make_unique<juce::AudioParameterBool> (parameterId, d.name, d.defaultValue != 0.0f);
        case ParameterType::Float:
            break;
    }
    return std::make_unique<juce::AudioParameterFloat> (parameterId, d.name, floatRangeOf (d), d.defaultValue,
                                                         core::gui::paramHelpers::getFloatAttrs (d.attributes, d.isMeta));
}

void serializeParameterDescriptions (ParameterDescriptions& descriptions, serializing::Reflector& reflector)
{
    auto& target = reflector.target();

    if (reflector.isWriting())
    {
        auto& object = target.ensureObject();
        for (auto& [id, description] : descriptions)
        {
            // Each entry is filled on its own and then moved into the object under its id. The id
            // is stored as the key and is not repeated inside the entry.
            Miro::Json::Value entry;
            serializing::Reflector entryReflector (entry, reflector.direction(), reflector.mode());
            description.serialize (entryReflector);
            object[id.toStdString()] = std::move (entry);
        }
        return;
    }

    // Any other kind of value leaves the table as it was, yet the steps below still run and create
    // parameters for the descriptions already in it.
    if (target.isObject())
    {
        // Reading replaces the whole table, so descriptions whose ids are absent from the new
        // object disappear.
        descriptions.clear();
        for (auto& [key, value] : target.asObject())
        {
            // The lookup creates a default description for a new id, and keys missing from the
            // entry keep those defaults.
            auto& description = descriptions[serializing::juceStringFromUtf8 (key)];
            serializing::Reflector entryReflector (value, reflector.direction(), reflector.mode());
            description.serialize (entryReflector);
        }
    }

    // Every description is checked before any parameter exists, so that a faulty table leaves
    // nothing half-created behind.
    for (auto& [id, description] : descriptions)
    {
        // The id comes from the table key and is set before the check, whose error message quotes
        // it.
        description.id = id;
        checkParameterRange (description);
    }

    // Holds the new parameters while more are being made: if creating one throws, those before it
    // are destroyed and no description has been given a pointer.
    std::vector<std::unique_ptr<juce::RangedAudioParameter>> created;
    created.reserve (descriptions.size());
    for (auto& [id, description] : descriptions)
        created.push_back (createParameter (description));

    // The table is not changed between the two walks, so both visit it in the same order and the
    // nth parameter belongs to the nth description. Releasing cannot throw, so the handover is not
    // left half done. Afterwards the vector no longer deletes the parameters, and whoever takes
    // them from the descriptions must see to their lifetime.
    auto next = created.begin();
    for (auto& [id, description] : descriptions)
        description.parameter = (next++)->release();
}
} // namespace plugins
