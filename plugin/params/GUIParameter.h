#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <vector>

namespace core
{
class SoundEngineeringPlugin;
}

namespace core::util
{
/** Sets a property of a value tree. Forced, the property-changed message for the name first goes
    to the listeners of the tree and of each of its parents whatever the value, so that repeating
    the same value still notifies; then the property is set, which notifies again when the value
    changed. Unforced, it is JUCE's setProperty without an undo manager. Message thread. */
void setPropertyAndNotify (juce::ValueTree& tree, const juce::Identifier& name, const juce::var& value, bool forced);

/** Binds one host parameter to a native widget and reports what the user does with the mouse on
    that widget as properties of the plug-in's "ROOT" tree (hover help, clicks, drags, requests to
    edit the value as text), where an editor listens for them. It also carries the parameter's
    randomisation settings, and can copy a linked parameter's changes onto its own.

    Made and owned by the plug-in (its GUI parameter map). The mouse handlers, the update callback
    and every tree write run on the message thread; parameterValueChanged runs on whichever thread
    changed a watched or linked parameter (the audio thread for host automation) and only forwards
    the value, calls the value callback and triggers the asynchronous update. */
class GenericGUIParameter : public juce::AudioProcessorParameter::Listener,
                            public juce::AsyncUpdater,
                            public juce::MouseListener
{
public:
    using UpdateCallback = std::function<void (GenericGUIParameter&)>;
    using ValueCallback = std::function<void (GenericGUIParameter&, int parameterIndex, float newValue)>;
    using Randomiser = std::function<float (juce::Random&)>;

    GenericGUIParameter (SoundEngineeringPlugin& plugin, juce::RangedAudioParameter* parameter);
    ~GenericGUIParameter() override;

    GenericGUIParameter (const GenericGUIParameter&) = delete;
    GenericGUIParameter& operator= (const GenericGUIParameter&) = delete;

    /** Listens to a further parameter; its changes reach the callbacks. */
    void watch (juce::AudioProcessorParameter& other);
    /** Copies every change of `other` onto the bound parameter, inside a change gesture; null
        stops copying. */
    void setLinkedParameter (juce::AudioProcessorParameter* other);

    void parameterValueChanged (int parameterIndex, float newValue) override;
    void parameterGestureChanged (int parameterIndex, bool gestureIsStarting) override;
    void handleAsyncUpdate() override;

    void mouseDrag (const juce::MouseEvent& event) override;
    void mouseUp (const juce::MouseEvent& event) override;
    void mouseDown (const juce::MouseEvent& event) override;
    void mouseEnter (const juce::MouseEvent& event) override;
    void mouseExit (const juce::MouseEvent& event) override;
    void mouseWheelMove (const juce::MouseEvent& event, const juce::MouseWheelDetails& wheel) override;
    void mouseDoubleClick (const juce::MouseEvent& event) override;

    // What each mouse handler does, without the event it carries.
    void pointerEntered();
    void pointerExited();
    void pressed (int numberOfClicks);
    void doubleClicked();
    void draggedOrWheeled();
    void released();

    [[nodiscard]] juce::RangedAudioParameter* getParameter() const noexcept { return parameter; }
    [[nodiscard]] juce::AudioProcessorParameter* getLinkedParameter() const noexcept { return linkedParameter; }

    /** Takes part in randomisation; overwritten from the description by the plug-in. */
    bool randomizable = true;
    /** Decides booleans: a drawn value above it sets them on. */
    float randomMidpoint = 0.5f;
    /** Normalised interval that randomisation draws from. */
    float randomRangeStart = 0.0f, randomRangeEnd = 1.0f;
    /** Replaces the uniform draw when set. */
    Randomiser customRandomiser;
    /** Runs on the message thread after watched values changed; several changes give one call. */
    UpdateCallback updateCallback;
    /** Runs at once, on the thread that reported the change. */
    ValueCallback valueCallback;

protected:
    /** The widget whose mouse events this object hears, or null. */
    juce::Component::SafePointer<juce::Component> widget;

private:
    [[nodiscard]] juce::ValueTree rootTree() const;
    [[nodiscard]] juce::String parameterId() const;

    juce::AudioProcessorParameter* linkedParameter = nullptr;
    juce::RangedAudioParameter* parameter;
    std::vector<juce::AudioProcessorParameter*> watchedParameters;
    SoundEngineeringPlugin& plugin;
};

/** A GUI parameter of one JUCE parameter type bound to one widget type through JUCE's attachment
    for it: float or int sliders, bool buttons, choice boxes. */
template <typename ParameterType, typename AttachmentType, typename WidgetType>
class GUIParameter final : public GenericGUIParameter
{
public:
    GUIParameter (SoundEngineeringPlugin& owner, juce::RangedAudioParameter* parameter)
        : GenericGUIParameter (owner, parameter), typedParameter (dynamic_cast<ParameterType*> (parameter))
    {
    }

    ~GUIParameter() override
    {
        if (widget != nullptr)
            widget->removeMouseListener (this);
        attachment.reset();
        attachments.clear();
    }

    /** Binds the widget: the attachment keeps widget and parameter in step, and the widget's mouse
        events (its children's included) reach this object. A widget attached before is released. */
    void attach (WidgetType& newWidget)
    {
        if (widget != nullptr)
            widget->removeMouseListener (this);
        attachment.reset();
        widget = &newWidget;
        newWidget.addMouseListener (this, true);
        if (typedParameter != nullptr)
            attachment = std::make_unique<AttachmentType> (*typedParameter, newWidget, nullptr);
    }

    /** Keeps a further attachment alive for as long as this object. */
    void keepAttachment (std::unique_ptr<AttachmentType> extra) { attachments.push_back (std::move (extra)); }

    /** The bound parameter as its own type, or null when it is of another class. */
    [[nodiscard]] ParameterType* getTypedParameter() const noexcept { return typedParameter; }

private:
    ParameterType* typedParameter;
    std::vector<std::unique_ptr<AttachmentType>> attachments;
    std::unique_ptr<AttachmentType> attachment;
};

using FloatSliderParameter = GUIParameter<juce::AudioParameterFloat, juce::SliderParameterAttachment, juce::Slider>;
using IntSliderParameter = GUIParameter<juce::AudioParameterInt, juce::SliderParameterAttachment, juce::Slider>;
using BoolButtonParameter = GUIParameter<juce::AudioParameterBool, juce::ButtonParameterAttachment, juce::Button>;
using ChoiceBoxParameter = GUIParameter<juce::AudioParameterChoice, juce::ComboBoxParameterAttachment, juce::ComboBox>;

extern template class GUIParameter<juce::AudioParameterFloat, juce::SliderParameterAttachment, juce::Slider>;
extern template class GUIParameter<juce::AudioParameterInt, juce::SliderParameterAttachment, juce::Slider>;
extern template class GUIParameter<juce::AudioParameterBool, juce::ButtonParameterAttachment, juce::Button>;
extern template class GUIParameter<juce::AudioParameterChoice, juce::ComboBoxParameterAttachment, juce::ComboBox>;
} // namespace core::util
