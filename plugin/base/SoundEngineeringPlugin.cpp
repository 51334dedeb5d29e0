/*
 * Joins host parameters, their GUI counterparts and the session state into one processor. The
 * derived class first fills parameterIdMap, binds parameterDescriptions and attaches the state;
 * createGuiParameters then pairs descriptions with host parameters by ID, and randomizeParameters
 * works on the pairs it made. Saving and restoring pass the state through JSON and the XML blob,
 * and both catch every exception before it reaches the host. Until a state is attached they do
 * nothing.
 */
#include "plugin/base/SoundEngineeringPlugin.h"

#include "plugin/base/PluginStateBlob.h"
#include "plugin/params/GUIParameter.h"
#include "plugin/params/ThreadRandom.h"
#include "plugin/state/StateBase.h"
#include "plugin/update/InfoHolder.h"
#include "runtime/core/UncaughtExceptions.h"
#include "runtime/reflect/SerializingReflector.h"
#include "runtime/xml/XmlWriter.h"

#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

namespace core
{
namespace
{
void reportIgnoredState (std::string_view reason) noexcept
{
    // The precision argument bounds the print, since a string_view need not end in a NUL; printf
    // takes it as an int.
    std::fprintf (stderr, "[t2] Ignoring a plug-in state that %.*s; the previous state is kept.\n",
                  static_cast<int> (reason.size()), reason.data());
    std::fflush (stderr);
}
} // namespace

SoundEngineeringPlugin::SoundEngineeringPlugin (const BusesProperties& buses)
    : ProcessorBase (buses),
      parametersTree ("PARAMETERS"),
      rootTree ("ROOT"),
      infoHolder (product::InfoHolder::getInstance()),
      latencyReporter (*this)
{
    jassert (infoHolder != nullptr);
    // A juce::ValueTree is a reference to a shared node, so a change made through parametersTree
    // is also seen under rootTree. The null argument means that no undo manager records the step.
    rootTree.appendChild (parametersTree, nullptr);
    tempTree = juce::ValueTree ("PLUG_TEMP");
}

// Defined here, where GUIParameter.h is included: the header only forward-declares
// GenericGUIParameter, and the map's unique_ptrs need the complete type to delete it.
SoundEngineeringPlugin::~SoundEngineeringPlugin() = default;

const juce::String SoundEngineeringPlugin::getName() const { return "Tessel 2"; }

void SoundEngineeringPlugin::getStateInformation (juce::MemoryBlock& destData)
{
    if (state == nullptr)
        return;
    try
    {
        Miro::Json::Value document;
        serializing::Reflector writer (document, serializing::Reflector::write, 1);
        state->serialize (writer);

        // The text is complete before destData is touched, so an exception while serializing or
        // converting leaves the block unchanged. The closing NUL counts in text.size() and is
        // stored too; parseStateXml stops at it.
        auto text = Miro::Xml::toString (jsonToXmlElement (document, stateRootName));
        text.push_back ('\0');
        destData.append (text.data(), text.size());
    }
    catch (...)
    {
        logUncaughtException ("saving the plug-in state (nothing was written)");
    }
}

void SoundEngineeringPlugin::setStateInformation (const void* data, int sizeInBytes)
{
    // A negative size must be refused before the cast below, which would turn it into a huge
    // unsigned one.
    if (state == nullptr || data == nullptr || sizeInBytes <= 0)
        return;
    try
    {
        const auto root = parseStateXml (data, static_cast<std::size_t> (sizeInBytes));
        if (! root)
        {
            reportIgnoredState ("is not well-formed XML");
            return;
        }
        // This has to come before the conversion, because xmlElementToJson accepts an element of
        // any name and would hand foreign XML to the state.
        if (! isPluginStateRoot (*root))
        {
            reportIgnoredState ("is XML of another kind");
            return;
        }
        // No copy of the old state is taken here, so keeping it after a failure rests on restore
        // itself.
        state->restore (xmlElementToJson (*root), 1);
    }
    catch (...)
    {
        logUncaughtException ("restoring the plug-in state (the previous state is kept)");
    }
}

// Replaces the base rule, including its exemption for MIDI effects: a layout with a disabled main
// bus is refused whatever isMidiEffect answers.
bool SoundEngineeringPlugin::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto input = layouts.getMainInputChannelSet();
    const auto output = layouts.getMainOutputChannelSet();
    if (input.isDisabled() || output.isDisabled())
        return false;
    return input == output && (output == juce::AudioChannelSet::mono() || output == juce::AudioChannelSet::stereo());
}

void SoundEngineeringPlugin::checkPoint() { history.checkPoint(); }

// Works in two passes: the first picks a GUI parameter class from the widget kind and, for some
// kinds, the type code; the second copies the randomisation settings. The ID map and the
// descriptions must be in place before the call, or nothing is created.
void SoundEngineeringPlugin::createGuiParameters()
{
    if (parameterDescriptions == nullptr)
        return;

    using ::plugins::ParameterType;
    using ::plugins::WidgetKind;
    for (auto& [id, description] : *parameterDescriptions)
    {
        // A description whose ID is not registered, or whose parameter is not a ranged one, is
        // skipped without an error.
        const auto found = parameterIdMap.find (id);
        auto* parameter = found == parameterIdMap.end() ? nullptr : dynamic_cast<juce::RangedAudioParameter*> (found->second);
        if (parameter == nullptr)
            continue;

        const auto kind = description.widgetKind;
        const bool isChoice = description.typeCode == ParameterType::Choice;
        const bool isFloat = description.typeCode == ParameterType::Float;
        std::unique_ptr<util::GenericGUIParameter> gui;
        switch (kind)
        {
            case WidgetKind::PillButton:
            case WidgetKind::VortaqButton:
            case WidgetKind::Toggle:
            case WidgetKind::PowerButton:
            case WidgetKind::TextToggle:
                gui = std::make_unique<util::BoolButtonParameter> (*this, parameter);
                break;
            case WidgetKind::ButtonBar:
            case WidgetKind::VortaqButtonBar:
            case WidgetKind::VortaqButtonBarVertical:
            case WidgetKind::IncrementControl:
                // These widgets serve two types: a Choice gets a choice box, any other type a bool
                // button. The sliders below split the same way, Float against everything else.
                if (isChoice)
                    gui = std::make_unique<util::ChoiceBoxParameter> (*this, parameter);
                else
                    gui = std::make_unique<util::BoolButtonParameter> (*this, parameter);
                break;
            case WidgetKind::Knob:
            case WidgetKind::VortaqSlider:
            case WidgetKind::MultiRangeSlider:
            case WidgetKind::DualRangeSlider:
                if (isFloat)
                    gui = std::make_unique<util::FloatSliderParameter> (*this, parameter);
                else
                    gui = std::make_unique<util::IntSliderParameter> (*this, parameter);
                break;
            case WidgetKind::SnappingSlider:
                gui = std::make_unique<util::FloatSliderParameter> (*this, parameter);
                break;
            case WidgetKind::Dropdown:
                gui = std::make_unique<util::ChoiceBoxParameter> (*this, parameter);
                break;
            // Other kinds leave `gui` null, so no entry is made for them.
            default:
                break;
        }
        // A repeated call replaces the entry and destroys the earlier object, so pointers to it
        // must not be kept across calls.
        if (gui != nullptr)
            guiParameterMap[id] = std::move (gui);
    }

    for (auto& [id, gui] : guiParameterMap)
    {
        const auto& description = (*parameterDescriptions)[id];
        gui->randomizable = description.randomizable;
        gui->randomRangeStart = description.randomRange.start;
        gui->randomRangeEnd = description.randomRange.end;
        // For a range of 0.2 to 0.8 this gives 0.3 + 0.2 = 0.5, the threshold randomizeParameters
        // uses for bool parameters.
        gui->randomMidpoint = (description.randomRange.end - description.randomRange.start) / 2.0f + description.randomRange.start;
    }
}

void SoundEngineeringPlugin::onParameterChangedFromEditor (const juce::String&) {}

void SoundEngineeringPlugin::onParameterResetFromEditor (const juce::String&) {}

void SoundEngineeringPlugin::onPresetLoaded (const juce::ValueTree&) {}

juce::RangedAudioParameter* SoundEngineeringPlugin::getParameter (std::string_view parameterId) const
{
    // The length is passed on because the view need not end in a NUL.
    const auto found = parameterIdMap.find (juce::String::fromUTF8 (parameterId.data(), static_cast<int> (parameterId.size())));
    if (found == parameterIdMap.end())
        throw std::out_of_range ("unordered_map::at: key not found");
    return dynamic_cast<juce::RangedAudioParameter*> (found->second);
}

void SoundEngineeringPlugin::randomizeParameters()
{
    auto& random = util::threadRandom();
    for (auto& [id, gui] : guiParameterMap)
    {
        auto* parameter = gui->getParameter();
        if (! gui->randomizable || parameter == nullptr)
            continue;

        float value = 0.0f;
        // Either way the value has to be normalised, 0 to 1, as setValueNotifyingHost expects.
        // With a range of 0.2 to 0.8, a draw of 0.5 gives 0.2 + 0.6 * 0.5 = 0.5.
        if (gui->customRandomiser)
            value = gui->customRandomiser (random);
        else
            value = gui->randomRangeStart + (gui->randomRangeEnd - gui->randomRangeStart) * random.nextFloat();
        // A bool snaps to one end: with a midpoint of 0.5, 0.7 becomes 1 and 0.5 itself becomes 0.
        if (dynamic_cast<juce::AudioParameterBool*> (parameter) != nullptr)
            value = gui->randomMidpoint < value ? 1.0f : 0.0f;

        // The gesture tells the host that the change is one complete edit, which it needs for
        // recording automation.
        parameter->beginChangeGesture();
        parameter->setValueNotifyingHost (value);
        parameter->endChangeGesture();
    }
    // Placed after the loop so that a single undo step covers all the changes; it runs even when
    // no parameter was randomizable.
    checkPoint();
}

std::vector<std::pair<juce::String, float>> SoundEngineeringPlugin::getLinkedParameterChanges (const juce::String&)
{
    return {};
}
} // namespace core
