#pragma once

#include <juce_core/juce_core.h>

/* The names under which the plug-in's value trees ("ROOT" and "PARAMETERS" of
   core::SoundEngineeringPlugin) and the GUI parameters keep their properties. They are inline
   constants: every translation unit that includes this header shares one object per name,
   created by whichever unit's initialiser needs it first, so that a static of another unit may
   already use them. JUCE's string pool behind them is itself created on first use. */

namespace core::ids
{
/** Child type of the "PARAMETERS" tree: one child per GUI parameter. */
inline const juce::Identifier parameter { "PARAMETER" };
/** Property of a "PARAMETER" child: the bound parameter's ID. */
inline const juce::Identifier id { "id" };

// Properties of the "ROOT" tree.
/** The text of the selected preset; kept with every undo step. */
inline const juce::Identifier selectedPatchText { "selectedPatchText" };
/** The name of the preset saved last. */
inline const juce::Identifier presetName { "presetName" };
/** The ID of the parameter under the mouse, or empty. */
inline const juce::Identifier mouseOverParamId { "mouseOverParamId" };
/** The name of the parameter under the mouse. */
inline const juce::Identifier helpLabel { "helpLabel" };
/** The help text of the parameter under the mouse. */
inline const juce::Identifier helpMessage { "helpMessage" };
/** Whether help is shown. */
inline const juce::Identifier displayHelp { "displayHelp" };
/** The ID of the parameter clicked last. */
inline const juce::Identifier lastClickParamId { "lastClickParamId" };
/** True when a double click asks to edit the clicked parameter's value as text. */
inline const juce::Identifier actionEditParam { "actionEditParam" };
/** The ID of the parameter being dragged or wheeled. */
inline const juce::Identifier mouseDraggedOnParam { "mouseDraggedOnParam" };
/** A fresh random number on every mouse release, so that each release notifies. */
inline const juce::Identifier actionMouseUpParam { "actionMouseUpParam" };
} // namespace core::ids
