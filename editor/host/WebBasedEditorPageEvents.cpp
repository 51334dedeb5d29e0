// The two events the page emits besides its requests: its diagnostic log records and the files
// dropped onto it.

#include "editor/host/WebBasedEditor.h"

#include "editor/host/EditorHostSettings.h"
#include "runtime/bridges/JuceBridges.h"
#include "runtime/files/FileUtilities.h"
#include "runtime/files/OutputFile.h"
#include "runtime/json/JsonWriter.h"
#include "runtime/prefs/GlobalPreferences.h"

#include <cmath>

namespace semacro
{
namespace
{
constexpr const char* diagnosticsFlagName = "EnableWebDiagnostics.txt";
constexpr const char* webResourcesFlagName = "WebResources.txt";
constexpr const char* frontendLogName = "WebFrontend.log";
constexpr int frontendIssueLength = 900;

/** The JSON text (indent 2) of a page value; "null" for one that JSON cannot hold. */
std::string jsonTextOf (const juce::var& value)
{
    try
    {
        return Miro::Json::toString (core::varToJson (value), 2);
    }
    catch (const std::exception&)
    {
        return "null";
    }
}
} // namespace

juce::String WebBasedEditor::frontendLogTimestamp (juce::Time time)
{
    // JUCE's form: "%04d-%02d-%02dT%02d:%02d:%06.03f", then "Z" or "%+03d:%02d".
    return time.toISO8601 (true);
}

std::string WebBasedEditor::frontendLogFolder() const
{
    if (hostSettings::developmentServerAllowed() && flag (webResourcesFlagName))
        if (const auto development = hostSettings::developmentAssetsFolder(); ! development.empty())
            return okvp::joinPath (development, "Logs");
    return okvp::joinPath (okvp::joinPath (core::getMakerDataFolder(), "Assets"), "Logs");
}

void WebBasedEditor::frontendLogListener (const juce::var& payload)
{
    if (flag (diagnosticsFlagName))
    {
        // The line is lost when the folder or the file cannot be written; the record still
        // counts below.
        try
        {
            const auto line = frontendLogTimestamp (juce::Time::getCurrentTime()).toStdString() + " frontendLog "
                              + jsonTextOf (payload) + "\n";
            const auto folder = frontendLogFolder();
            (void) okvp::createDirectories (folder);
            auto file = okvp::OutputFile::open (okvp::joinPath (folder, frontendLogName));
            if (file.write (line.data(), line.size()))
                (void) file.flush();
        }
        catch (const std::exception&)
        {
        }
    }

    auto* object = payload.getDynamicObject();
    if (object == nullptr)
        return;
    const auto kind = object->hasProperty ("kind") ? object->getProperty ("kind").toString().toLowerCase() : juce::String();
    if (kind != "error" && kind != "unhandledrejection")
        return;
    const auto issue = kind.toStdString() + ": " + jsonTextOf (object->getProperty ("payload"));
    // Whole characters, line feeds and all: juce::String counts code points.
    lastFrontendIssue = juce::String::fromUTF8 (issue.data(), static_cast<int> (issue.size())).substring (0, frontendIssueLength);
}

void WebBasedEditor::fileDropListener (const juce::var& payload)
{
    if (! fileDropHandler)
        return;

    juce::StringArray paths;
    if (const auto* list = payload["paths"].getArray())
        for (const auto& each : *list)
            paths.add (each.toString());

    const auto coordinate = [&payload] (const char* name) {
        const auto& value = payload[name];
        return value.isVoid() ? 0.0f : static_cast<float> (static_cast<double> (value));
    };
    const juce::Point<float> position { coordinate ("x"), coordinate ("y") };

    if (paths.size() == 1 && std::isfinite (position.x) && std::isfinite (position.y))
        fileDropHandler (paths, position);
}
} // namespace semacro
