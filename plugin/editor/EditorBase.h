#pragma once

#include "plugin/base/SoundEngineeringPlugin.h"
#include "runtime/events/SharedTimer.h"
#include "runtime/prefs/PluginPrefs.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace plugins
{
/** The framework's plug-in window. It keeps its size in the session state's GUI record, so that
    the size survives closing and reopening and travels with the host session, and it follows
    sizes that other code writes into the record: a 10 ms poll compares the record's current size
    with the one it applied last and, when they differ, resizes the window and updates the
    resize limits. Every read and write of the record holds the state's mutex, which is released
    before JUCE layout code runs or the preferences notify. Message thread. */
class EditorBase : public juce::AudioProcessorEditor
{
public:
    /** Remembers the record's current size as applied; sizing the window is left to the
        derived editor. */
    explicit EditorBase (core::SoundEngineeringPlugin& plugin);

    /** Stores the base height (without the extra height) as the current size and clears the
        extra-height factor. */
    ~EditorBase() override;

    /** Opaque black. */
    void paint (juce::Graphics& g) override;
    /** Consumes every key press. */
    bool keyPressed (const juce::KeyPress& key) override;
    /** Records the window's size as the current size, and its base size as the preferred
        default size ("default_size"), then notifies the preferences. */
    void resized() override;

    /** Applies the record: the fixed aspect ratio of the initial size over the extra height, the
        minimum size, and the current size as the window's size. */
    void applyScreenState();

protected:
    core::SoundEngineeringPlugin& plugin;

private:
    void followScreenState();

    WindowSize lastAppliedSize;
    core::events::SharedTimerCallback screenListener;
};
} // namespace plugins
