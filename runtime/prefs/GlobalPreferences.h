#pragma once

#include "runtime/events/Broadcaster.h"
#include "runtime/prefs/PreferencesBase.h"

#include <juce_events/juce_events.h>

#include <memory>
#include <string>

namespace core
{
template <typename>
class SingletonHolder;

/** The folder under which the plug-in keeps its per-user files (preferences, user presets):
    the maker's folder in the user data folder. Callers create it when they need it. */
[[nodiscard]] std::string getMakerDataFolder();

/** The process-wide owner of "Preferences.json", the user's preferences shared by every
    instance of the plug-in. The first processor attaches its preferences object and loads the
    file into it; the file is written on explicit saves and once more when the library shuts
    down (JUCE deletes the object then).

    Creation is serialised; load, save and attaching run on the thread that constructs
    processors and on the message thread, which are not meant to overlap. */
class GlobalPreferences : public juce::DeletedAtShutdown
{
public:
    /** The instance, created (and the file read) on first use; null only for a call made while
        the instance is being created. */
    [[nodiscard]] static GlobalPreferences* getInstance();

    /** The maker's data folder + "Tessel2" + "Preferences.json". */
    [[nodiscard]] static std::string getPreferencesPath();

    /** Saves to the preferences file, then forgets the instance. */
    ~GlobalPreferences() override;

    /** Fills the attached object from the file (mode 0). A missing file, unreadable or
        unparsable text, or a member that does not convert ends the load silently: what was read
        before the error stays. */
    void load (const std::string& path);

    /** Writes the attached object (mode 0; the text null when none is attached), indented by 4
        spaces, through an atomic write that creates missing folders. Errors are swallowed: the
        preferences stay in memory. */
    void save (const std::string& path);

    events::Broadcaster broadcaster;

    /** The attached preferences object; its owner replaces it directly (the previous one is
        deleted). Null until a plug-in attaches one. */
    std::unique_ptr<PreferencesBase> preferences;

private:
    template <typename>
    friend class SingletonHolder;

    GlobalPreferences();
};
} // namespace core
