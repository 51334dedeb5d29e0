#pragma once

#include "plugin/state/GuiState.h"
#include "plugin/state/ParamHolder.h"
#include "runtime/json/JsonValue.h"
#include "runtime/prefs/PluginPrefs.h"
#include "runtime/reflect/SerializingReflector.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>
#include <mutex>

namespace plugins
{
/** The version a state records, major.minor.patch. */
struct StateVersion
{
    std::int32_t major = 0;
    std::int32_t minor = 0;
    std::int32_t patch = 0;

    friend bool operator== (const StateVersion&, const StateVersion&) = default;
};

/** The session state of a plug-in: the one object that the host's state blob, the undo
    history and presets read and write. One serialise operation both writes it into a JSON
    document and reads it back:

        "Version"      both modes   "major.minor.patch"
        "Params"       both modes   parameter ID -> {"RealWorld": text} (holders of the mode)
        "GUI"          mode 1       the GUI record
        "Preferences"  mode 1       the session's preferences, when attached

    Reading never fails on a missing member: the fields keep their values, except the version
    (0.0.0 unless "Version" says otherwise) and the parameters absent from "Params", which
    return to their defaults. Strings that do not convert to numbers or bools, and a "Version"
    that is no string, raise out of serialize; `restore` puts the state back as it was then.

    Every operation holds the GUI record's recursive mutex; host threads, the message thread and
    the editor call in. Parameters are set (and their listeners run) under it. */
class StateBase
{
public:
    /** The version every write records. */
    static constexpr StateVersion buildVersion { 0, 9, 12 };

    StateBase() = default;
    virtual ~StateBase() = default;

    StateBase (const StateBase&) = delete;
    StateBase& operator= (const StateBase&) = delete;

    virtual void serialize (serializing::Reflector& reflector);

    /** Reads a document in the mode as one step: when reading raises, the state is put back as
        it was before (parameters, GUI record, preferences, version and whatever the derived
        state writes in mode 1) and the error is raised again for the caller to report. */
    void restore (const Miro::Json::Value& document, std::int32_t mode);

    /** The owning plug-in processor; not used by the state itself. */
    juce::AudioProcessor* owner = nullptr;
    StateVersion version;
    /** Replaces a preferred window size that does not fit; set by the owning processor. */
    WindowSize fallbackWindowSize;
    /** Its aspect ratio is the editor's; set by the owning processor. */
    WindowSize referenceWindowSize;
    GuiState gui;
    /** Not owned; null when the state has no parameters. */
    ParamHolderRegistry* registry = nullptr;

protected:
    /** The outermost lock of whole-state operations. A derived state that takes a lock of its
        own before the GUI record's returns that one, so that `restore` keeps the lock order. */
    [[nodiscard]] virtual std::recursive_mutex& wholeStateMutex() { return gui.mutex; }

private:
    void serializeParameters (serializing::Reflector& reflector);
    /** After a mode-1 read: the initial size, the preferred size and the current size are made
        to fit the reference window's aspect ratio. */
    void makeWindowSizesConsistent();
};
} // namespace plugins
