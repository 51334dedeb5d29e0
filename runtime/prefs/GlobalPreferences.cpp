#include "runtime/prefs/GlobalPreferences.h"

#include "runtime/core/SingletonHolder.h"
#include "runtime/files/AtomicOutputFile.h"
#include "runtime/files/FileUtilities.h"
#include "runtime/files/SpecialLocation.h"
#include "runtime/json/Json.h"

#include <exception>

namespace core
{
namespace
{
SingletonHolder<GlobalPreferences>& holder()
{
    static SingletonHolder<GlobalPreferences> instance;
    return instance;
}
} // namespace

std::string getMakerDataFolder()
{
    return okvp::joinPath (okvp::applicationSupportFolder (okvp::SpecialLocation::UserLibrary), okvp::makerFolderName);
}

GlobalPreferences* GlobalPreferences::getInstance() { return holder().get(); }

std::string GlobalPreferences::getPreferencesPath()
{
    return okvp::joinPath (okvp::joinPath (getMakerDataFolder(), "Tessel2"), "Preferences.json");
}

GlobalPreferences::GlobalPreferences()
{
    // Nothing is attached yet, so this only reads and parses the file.
    load (getPreferencesPath());
}

GlobalPreferences::~GlobalPreferences()
{
    save (getPreferencesPath());
    holder().clear (this);
    preferences.reset();
}

void GlobalPreferences::load (const std::string& path)
{
    if (! okvp::isRegularFile (path))
        return;
    try
    {
        Miro::Json::Value document;
        try
        {
            document = Miro::Json::parse (okvp::readTextFile (path));
        }
        catch (const Miro::Json::ParseError&)
        {
            // Unparsable text reads as null: every member keeps its value.
        }
        if (preferences != nullptr)
        {
            serializing::Reflector reflector (document, serializing::Reflector::read, 0);
            preferences->serialize (reflector);
        }
    }
    catch (const std::exception&)
    {
        // An unreadable file or a member that does not convert ends the load.
    }
}

void GlobalPreferences::save (const std::string& path)
{
    try
    {
        Miro::Json::Value document;
        if (preferences != nullptr)
        {
            serializing::Reflector reflector (document, serializing::Reflector::write, 0);
            preferences->serialize (reflector);
        }
        okvp::writeFileAtomically (path, Miro::Json::toString (document, 4));
    }
    catch (const std::exception&)
    {
        // The preferences stay in memory; the next save tries again.
    }
}
} // namespace core
