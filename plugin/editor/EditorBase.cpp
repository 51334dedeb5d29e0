/*
 * Keeps the window and the size stored in the session state in step, in both directions. A resize
 * of the window goes through resized into the record and the preferences; a size written to the
 * record by other code is found by followScreenState and applied by applyScreenState.
 * lastAppliedSize lets the poll tell whether there is anything to apply. Without an attached state
 * the window still works, but nothing is stored or followed.
 */
#include "plugin/editor/EditorBase.h"

#include "plugin/state/StateBase.h"

#include <mutex>

namespace plugins
{
EditorBase::EditorBase (core::SoundEngineeringPlugin& ownerPlugin)
    : juce::AudioProcessorEditor (ownerPlugin),
      plugin (ownerPlugin),
      lastAppliedSize ([&ownerPlugin] {
          // Runs before screenListener is constructed, since lastAppliedSize is declared first, so
          // the poll has a size to compare with from its first tick.
          auto* state = ownerPlugin.getState();
          if (state == nullptr)
              return WindowSize {};
          const std::scoped_lock lock (state->gui.mutex);
          return state->gui.currentSize;
      }()),
      screenListener ([this] { followScreenState(); })
{
}

EditorBase::~EditorBase()
{
    if (auto* state = plugin.getState())
    {
        auto& gui = state->gui;
        const std::scoped_lock lock (gui.mutex);
        // The division needs the old factor, so the factor is cleared afterwards: a height of 900
        // with a factor of 0.5 is stored as 600.
        gui.currentSize.height = roundWindowSide (gui.currentSize.height / (1.0 + gui.extraHeightFactor));
        gui.extraHeightFactor = 0.0;
    }
}

void EditorBase::paint (juce::Graphics& g) { g.fillAll (juce::Colour (0xFF000000)); }

bool EditorBase::keyPressed (const juce::KeyPress&) { return true; }

void EditorBase::resized()
{
    auto* state = plugin.getState();
    if (state == nullptr)
        return;

    PluginPrefs* preferences = nullptr;
    {
        auto& gui = state->gui;
        const std::scoped_lock lock (gui.mutex);
        // lastAppliedSize is not updated here, so after the user drags the window the next poll
        // sees a difference and applies the size the window already has.
        gui.currentSize = { getWidth(), getHeight() };
        preferences = gui.preferences.get();
        if (preferences != nullptr)
            preferences->defaultSize = { getWidth(), roundWindowSide (getHeight() / (1.0 + gui.extraHeightFactor)) };
    }
    // Called after the block above has released the mutex, so listeners do not run while the
    // record is locked.
    if (preferences != nullptr)
        preferences->broadcaster.notify();
}

void EditorBase::followScreenState()
{
    auto* state = plugin.getState();
    if (state == nullptr)
        return;
    {
        const std::scoped_lock lock (state->gui.mutex);
        if (state->gui.currentSize == lastAppliedSize)
            return;
        // Noted under the same lock as the comparison, so later polls stay idle until the record
        // changes again.
        lastAppliedSize = state->gui.currentSize;
    }
    applyScreenState();
}

void EditorBase::applyScreenState()
{
    auto* state = plugin.getState();
    if (state == nullptr)
        return;

    double extraHeight = 0.0;
    WindowSize minimum, initial, current;
    {
        auto& gui = state->gui;
        const std::scoped_lock lock (gui.mutex);
        extraHeight = gui.extraHeightFactor;
        minimum = gui.minimumSize;
        initial = gui.initialSize;
        current = gui.currentSize;
    }

    if (auto* constrainer = getConstrainer())
    {
        // An initial size of 1000 by 500 with an extra height of 0.25 gives 2 / 1.25 = 1.6, which
        // fits a window of 1000 by 625. An initial height of 0 gives 0, which JUCE takes as no
        // fixed ratio.
        const double ratio = initial.height != 0
                                 ? (static_cast<double> (initial.width) / initial.height) / (1.0 + extraHeight)
                                 : 0.0;
        constrainer->setFixedAspectRatio (ratio > 0.0 ? ratio : 0.0);
        constrainer->setMinimumWidth (minimum.width);
        constrainer->setMinimumHeight (minimum.height);
    }
    // A changed size makes JUCE call resized at once, and that locks the same mutex, so the values
    // were copied out and the lock released first.
    setBounds (getX(), getY(), current.width, current.height);
}
} // namespace plugins
