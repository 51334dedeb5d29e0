#pragma once

#include "plugin/base/LatencyReporter.h"
#include "plugin/base/ProcessorBase.h"
#include "plugin/params/ParameterDescription.h"
#include "plugin/state/StateHistory.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_data_structures/juce_data_structures.h>

#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace plugins
{
class StateBase;
}

namespace product
{
class InfoHolder;
}

namespace core::util
{
class GenericGUIParameter;
}

namespace core
{
/** The maker's generic plug-in processor: what every plug-in of this framework shares. It owns
    the parameter trees "ROOT" and "PARAMETERS", the map from parameter ID to host parameter,
    the link to the process-wide update information and the latency reporting, and it saves and
    restores the session state (a `plugins::StateBase` the derived processor attaches) as the
    plug-in state blob.

    Constructed on the thread on which the host creates the plug-in; the state operations run on
    the host's threads and never let an exception reach the host. */
class SoundEngineeringPlugin : public plugins::ProcessorBase
{
public:
    explicit SoundEngineeringPlugin (const BusesProperties& buses);
    ~SoundEngineeringPlugin() override;

    const juce::String getName() const override;

    /** Appends the blob to the block (whatever it holds already). Without a state, or when the
        state cannot be written, the block is left as it was. */
    void getStateInformation (juce::MemoryBlock& destData) override;

    /** Reads a blob into the state. Data that is empty, not XML, or XML that is not a state of
        this plug-in (neither a "Root" element nor an old value-tree state) is ignored; a state
        that cannot be applied whole leaves the state as it was. Either way one line goes to the
        standard error stream and the call returns normally. */
    void setStateInformation (const void* data, int sizeInBytes) override;

    /** The main input and output are both mono or both stereo. */
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    // Hooks of the framework, in this order; apart from the first two the bodies do nothing.
    /** Records an undo step of the whole session state (see `history`). Message thread; raises
        Miro::Json::AccessError when the preset name cannot be represented as JSON. */
    virtual void checkPoint();
    /** Creates a GUI parameter for every described parameter whose widget kind asks for one
        (kinds 7 to 22) and copies the descriptions' randomisation settings into them. */
    virtual void createGuiParameters();
    /** Called while the web editor handles a parameter request. */
    virtual void onParameterChangedFromEditor (const juce::String& parameterId);
    /** Called by the web editor after it has set the parameter's value. */
    virtual void onParameterResetFromEditor (const juce::String& parameterId);
    /** Called by the web editor after it has loaded a preset. */
    virtual void onPresetLoaded (const juce::ValueTree& preset);
    /** The (parameter ID, normalised value) pairs that change together with the parameter. */
    [[nodiscard]] virtual std::vector<std::pair<juce::String, float>> getLinkedParameterChanges (const juce::String& parameterId);

    /** The ranged parameter registered under the ID (UTF-8), or null when it is none. An ID that
        was never registered raises std::out_of_range "unordered_map::at: key not found"; IDs
        compare exactly. Any thread, once the constructor has filled the map. */
    [[nodiscard]] juce::RangedAudioParameter* getParameter (std::string_view parameterId) const;

    /** Sets every randomizable GUI parameter to a value drawn from its random range (or from its
        own randomiser), each inside a change gesture, then records one undo step for all of them.
        Message thread. */
    void randomizeParameters();

    /** The session state, or null before the derived processor attaches it. */
    [[nodiscard]] ::plugins::StateBase* getState() const noexcept { return state; }
    /** Attaches the state (not owned); done once by the derived processor's constructor. */
    void setState (::plugins::StateBase* newState) noexcept { state = newState; }

    /** Parameter ID -> host parameter (not owned), filled by the derived processor. */
    std::unordered_map<juce::String, juce::AudioProcessorParameter*> parameterIdMap;
    /** The descriptions the parameters were created from (not owned), set by the derived
        processor when it binds them; null before. */
    ::plugins::ParameterDescriptions* parameterDescriptions = nullptr;
    /** Parameter ID -> help text, read by the GUI parameters' hover help (not owned); null when
        the plug-in keeps none. */
    const std::unordered_map<juce::String, juce::String>* helpTable = nullptr;
    juce::ValueTree parametersTree;
    /** "PARAMETERS" is its only child after construction. */
    juce::ValueTree rootTree;
    /** The process-wide update information; never null, never deleted here. */
    product::InfoHolder* infoHolder = nullptr;
    /** A free-standing tree "PLUG_TEMP". */
    juce::ValueTree tempTree;
    /** Parameter ID -> GUI parameter, filled by `createGuiParameters`. Declared after the trees
        the GUI parameters write to, so they go first; a derived plug-in that owns parameters
        of its own clears the map before they go. */
    std::unordered_map<juce::String, std::unique_ptr<util::GenericGUIParameter>> guiParameterMap;
    /** The plug-in's own undo history; empty until the first check point. */
    StateHistory history { *this };
    /** Declared last, so the watcher is the first member to go. */
    plugins::LatencyReporter latencyReporter;

private:
    ::plugins::StateBase* state = nullptr;
};
} // namespace core
