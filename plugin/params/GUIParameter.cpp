/*
 * Reports mouse activity on a parameter's widget as properties of the plug-in's root tree, and
 * passes parameter changes on to callbacks. The mouse overrides near the end only forward to
 * handlers that take no event, and these write the tree. A change of a watched or linked parameter
 * enters through parameterValueChanged, which may copy it to the bound parameter, calls the value
 * callback at once and leaves the update callback to the asynchronous update.
 */
#include "plugin/params/GUIParameter.h"

#include "plugin/base/SoundEngineeringPlugin.h"
#include "plugin/params/PluginIdentifiers.h"
#include "plugin/params/ThreadRandom.h"

namespace core::util
{
void setPropertyAndNotify (juce::ValueTree& tree, const juce::Identifier& name, const juce::var& value, bool forced)
{
    // The message goes out before the write, so a listener reading the property during it still
    // sees the old value. Forcing true over false notifies twice, first with false and then with
    // true; forcing true over true notifies once.
    if (forced)
        tree.sendPropertyChangeMessage (name); // the tree's listeners and those of its parents
    tree.setProperty (name, value, nullptr);
}

GenericGUIParameter::GenericGUIParameter (SoundEngineeringPlugin& owner, juce::RangedAudioParameter* boundParameter)
    : parameter (boundParameter), plugin (owner)
{
}

GenericGUIParameter::~GenericGUIParameter()
{
    // Parameters hold this object as a plain listener pointer, so each one must still exist here
    // to be told to forget it.
    for (auto* watched : watchedParameters)
        watched->removeListener (this);
    if (linkedParameter != nullptr)
        linkedParameter->removeListener (this);
    // Cancelled after the listeners are removed, since a change arriving between the two steps
    // could otherwise queue another update.
    cancelPendingUpdate();
}

void GenericGUIParameter::watch (juce::AudioProcessorParameter& other)
{
    other.addListener (this);
    watchedParameters.push_back (&other);
}

void GenericGUIParameter::setLinkedParameter (juce::AudioProcessorParameter* other)
{
    // The former link is dropped first, or its changes would go on reaching the callbacks.
    if (linkedParameter != nullptr)
        linkedParameter->removeListener (this);
    linkedParameter = other;
    if (linkedParameter != nullptr)
        linkedParameter->addListener (this);
}

void GenericGUIParameter::parameterValueChanged (int parameterIndex, float newValue)
{
    // Watched and linked parameters report through this same method, so the index tells whether
    // the change is one to copy. The value is JUCE's normalised one: 0.5 on a linear 0 to 10 link
    // puts a linear 0 to 100 parameter at 50, not at 5.
    if (linkedParameter != nullptr && parameter != nullptr && linkedParameter->getParameterIndex() == parameterIndex)
    {
        parameter->beginChangeGesture();
        parameter->setValueNotifyingHost (newValue);
        parameter->endChangeGesture();
    }
    // Called after the copy, so the callback finds the bound parameter already updated.
    if (valueCallback)
        valueCallback (*this, parameterIndex, newValue);
    triggerAsyncUpdate();
}

void GenericGUIParameter::parameterGestureChanged (int, bool) {}

void GenericGUIParameter::handleAsyncUpdate()
{
    if (updateCallback)
        updateCallback (*this);
}

juce::ValueTree GenericGUIParameter::rootTree() const { return plugin.rootTree; }

juce::String GenericGUIParameter::parameterId() const { return parameter != nullptr ? parameter->getParameterID() : juce::String(); }

void GenericGUIParameter::pointerEntered()
{
    if (parameter == nullptr)
        return;
    auto root = rootTree();
    const auto id = parameterId();
    root.setProperty (ids::helpLabel, parameter->getName (100), nullptr);

    juce::String help = "No help found";
    if (plugin.helpTable != nullptr)
        if (const auto found = plugin.helpTable->find (id); found != plugin.helpTable->end())
            help = found->second;
    root.setProperty (ids::helpMessage, help, nullptr);
    // Written last, so that a listener reacting to the id finds the label and message of the same
    // parameter in place.
    root.setProperty (ids::mouseOverParamId, id, nullptr);
}

void GenericGUIParameter::pointerExited()
{
    auto root = rootTree();
    root.setProperty (ids::mouseOverParamId, juce::String(), nullptr);
    root.setProperty (ids::displayHelp, false, nullptr);
}

void GenericGUIParameter::pressed (int numberOfClicks)
{
    if (parameter == nullptr)
        return;
    auto root = rootTree();
    root.setProperty (ids::lastClickParamId, parameterId(), nullptr);
    // On a continuous parameter a double click gives false for the press with count 1, nothing for
    // the press with count 2, and true from doubleClicked. A discrete parameter gets false on
    // every press and is never opened for text editing.
    if (parameter->isDiscrete() || numberOfClicks == 1)
        setPropertyAndNotify (root, ids::actionEditParam, false, true);
}

void GenericGUIParameter::doubleClicked()
{
    if (parameter == nullptr)
        return;
    auto root = rootTree();
    root.setProperty (ids::lastClickParamId, parameterId(), nullptr);
    if (! parameter->isDiscrete())
        setPropertyAndNotify (root, ids::actionEditParam, true, true);
}

void GenericGUIParameter::draggedOrWheeled()
{
    if (parameter == nullptr)
        return;
    auto root = rootTree();
    // Forced because the id stays the same throughout a drag, and each movement still has to
    // notify.
    setPropertyAndNotify (root, ids::mouseDraggedOnParam, parameterId(), true);
}

void GenericGUIParameter::released()
{
    auto root = rootTree();
    // A fresh number every time, so that each release changes the property and notifies.
    root.setProperty (ids::actionMouseUpParam, static_cast<double> (threadRandom().nextFloat()), nullptr);
}

void GenericGUIParameter::mouseDrag (const juce::MouseEvent&) { draggedOrWheeled(); }
void GenericGUIParameter::mouseUp (const juce::MouseEvent&) { released(); }
void GenericGUIParameter::mouseDown (const juce::MouseEvent& event) { pressed (event.getNumberOfClicks()); }
void GenericGUIParameter::mouseEnter (const juce::MouseEvent&) { pointerEntered(); }
void GenericGUIParameter::mouseExit (const juce::MouseEvent&) { pointerExited(); }
void GenericGUIParameter::mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) { draggedOrWheeled(); }
void GenericGUIParameter::mouseDoubleClick (const juce::MouseEvent&) { doubleClicked(); }

// These match the extern template declarations in the header. A pairing declared there but not
// instantiated here can leave its members undefined at link time.
template class GUIParameter<juce::AudioParameterFloat, juce::SliderParameterAttachment, juce::Slider>;
template class GUIParameter<juce::AudioParameterInt, juce::SliderParameterAttachment, juce::Slider>;
template class GUIParameter<juce::AudioParameterBool, juce::ButtonParameterAttachment, juce::Button>;
template class GUIParameter<juce::AudioParameterChoice, juce::ComboBoxParameterAttachment, juce::ComboBox>;
} // namespace core::util
