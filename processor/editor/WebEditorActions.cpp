// The product's page actions: the reference panel and its track, the editor's visibility, the
// gain-reduction view, meter resets, snapshot copies, whole parameter sets, the preferences and
// the licence page's links. Message thread; a member of the wrong kind raises the JSON access
// error before the action has any effect, and the host answers the request as malformed.

#include "processor/editor/WebEditor.h"

#include "processor/state/Preferences.h"
#include "runtime/files/DefaultApplication.h"
#include "runtime/json/JsonError.h"
#include "runtime/reflect/SerializingReflector.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>
#include <utility>

namespace Tessel2
{
namespace
{
/** The request's member, or null (a request that is no object has none). */
const Miro::Json::Value* memberOf (const Miro::Json::Value& request, std::string_view key)
{
    return request.isObject() ? request.find (key) : nullptr;
}

bool readFlag (const Miro::Json::Value& request, std::string_view key)
{
    const auto* member = memberOf (request, key);
    return member != nullptr && member->asBool();
}

double readNumber (const Miro::Json::Value& request, std::string_view key, double fallback)
{
    const auto* member = memberOf (request, key);
    if (member == nullptr)
        return fallback;
    if (member->isBool())
        return member->asBool() ? 1.0 : 0.0;
    return member->asDouble();
}

std::int32_t readSmallInteger (const Miro::Json::Value& request, std::string_view key)
{
    const auto* member = memberOf (request, key);
    return member != nullptr ? serializing::jsonToInt (*member) : -1;
}

std::uint64_t readToken (const Miro::Json::Value& request, std::string_view key)
{
    const auto* member = memberOf (request, key);
    return member != nullptr ? serializing::jsonToUInt64 (*member) : 0;
}

std::string readText (const Miro::Json::Value& request, std::string_view key)
{
    const auto* member = memberOf (request, key);
    return member != nullptr ? member->asString() : std::string();
}

bool hasControlCharacter (std::string_view text)
{
    for (const auto c : text)
        if (static_cast<unsigned char> (c) < 0x20 || c == 0x7f)
            return true;
    return false;
}
} // namespace

void WebEditor::handleEditorAction (semacro::ReqInfo& info)
{
    const auto& request = info.request;
    const auto* actionMember = memberOf (request, "action");
    if (actionMember == nullptr || ! actionMember->isString())
        return;
    const std::string_view action = actionMember->asString();
    auto& reference = processor.getReferenceAudio();

    if (action == "setEditorVisibility")
    {
        pageVisible = readFlag (request, "visible");
        visibilitySent = false;
        meteringSent = false;
        updateVisibilityAndMetering();
    }
    else if (action == "configureReference")
    {
        configureReference (request);
    }
    else if (action == "referenceCompare")
    {
        const auto* enabled = memberOf (request, "enabled");
        const bool compare = dropEnabled && enabled != nullptr && enabled->asBool();
        (void) reference.comparing.exchange (compare);
    }
    else if (action == "referenceBrowse")
    {
        browseReference ({});
    }
    else if (action == "referenceDropPath")
    {
        const auto path = readText (request, "path");
        loadDroppedReference (juce::StringArray (juce::String::fromUTF8 (path.data(), static_cast<int> (path.size()))));
    }
    else if (action == "referenceSelect")
    {
        selectReference (request);
    }
    else if (action == "configureGainReduction")
    {
        configureGainReduction (request);
    }
    else if (action == "clearGainReduction")
    {
        gainReductionClearToken = readToken (request, "clearToken");
        processor.getGainReductionHistory().requestClear();
    }
    else if (action == "resetStrictTruePeakReadout")
    {
        processor.requestStrictTruePeakReset();
    }
    else if (action == "resetMetering")
    {
        resetMetering();
    }
    else if (action == "copySnapshot")
    {
        const auto source = readSmallInteger (request, "source");
        const auto destination = readSmallInteger (request, "destination");
        info.result = Miro::Json::Value (Miro::Json::Object { { "ok", processor.copySnapshot (source, destination) } });
    }
    else if (action == "applyParameterSet")
    {
        applyParameterSet (request);
    }
    else if (action == "savePrefs")
    {
        savePrefs (request);
    }
    else if (action == "savePrefsToDefault")
    {
        savePrefsToDefault();
    }
    else if (action == "openLicenseLink")
    {
        openLicenseLink (readText (request, "url"));
    }
}

void WebEditor::configureReference (const Miro::Json::Value& request)
{
    dropEnabled = readFlag (request, "enabled");
    if (! dropEnabled && dropGlue.isHovered())
        dropGlue.fileDragExited();
    processor.referenceSpectrumWanted = dropEnabled;
    if (auto* analyser = processor.getReferenceSpectrumAnalyser())
        analyser->setEnabled (dropEnabled && processor.editorMeteringActive.load());
    if (! dropEnabled)
        (void) processor.getReferenceAudio().comparing.exchange (false);
}

void WebEditor::selectReference (const Miro::Json::Value& request)
{
    const double start = readNumber (request, "start", 0.0);
    const double end = readNumber (request, "end", 0.0);
    if (! std::isfinite (start) || ! std::isfinite (end))
        return;
    // A decoded source has at least two frames at 1 to 768 kHz, so it is longer than one frame
    // and the selection below is never empty.
    if (const auto source = processor.getReferenceAudio().getSource())
        jassert (source->numFrames() >= 2 && source->sampleRate >= 1000.0 && source->sampleRate <= 768000.0);
    // Clamped to the source and at least one frame long; nothing without a decoded source.
    processor.getReferenceAudio().select (start, end);
}

void WebEditor::configureGainReduction (const Miro::Json::Value& request)
{
    const double zoom = readNumber (request, "zoom", 1.0);
    const double width = readNumber (request, "width", 640.0);
    const double pixelsPerUnit = readNumber (request, "pixelsPerUnit", 1.0);
    (void) processor.getGainReductionHistory().writeViewSettings (zoom, width, pixelsPerUnit);
    // Read last: the settings are handed over even when this member is malformed.
    gainReductionViewEnabled = readFlag (request, "enabled");
}

void WebEditor::resetMetering()
{
    publisher.resetMetering();
    (void) processor.getReferenceAudio().meterResetRequest.exchange (true);
    processor.meterResetRequested = true;
    processor.requestStrictTruePeakReset();
}

void WebEditor::applyParameterSet (const Miro::Json::Value& request)
{
    const auto* values = memberOf (request, "values");
    if (values != nullptr && values->isObject())
    {
        for (const auto& [id, parameter] : processor.parameterIdMap)
        {
            if (parameter == nullptr)
                continue;
            const auto* member = values->find (id.toStdString());
            if (member == nullptr || ! (member->isNumber() || member->isBool()))
                continue;
            float value = member->isBool() ? (member->asBool() ? 1.0f : 0.0f) : static_cast<float> (member->asDouble());
            if (! std::isfinite (value))
                continue;
            value = std::clamp (value, 0.0f, 1.0f);
            if (std::abs (parameter->getValue() - value) > 1.0e-7f)
            {
                parameter->beginChangeGesture();
                parameter->setValueNotifyingHost (value);
                parameter->endChangeGesture();
            }
        }
        processor.checkPoint();
    }
    host.sendParamValues (host.collectParamValues());
}

void WebEditor::savePrefs (const Miro::Json::Value& request)
{
    auto& gui = processor.getProductState().gui;
    {
        const std::scoped_lock lock (gui.mutex);
        if (gui.preferences == nullptr)
            return;
        auto copy = request;
        serializing::Reflector reflector (copy, serializing::Reflector::read, 1);
        gui.preferences->serialize (reflector);
    }
    if (const auto* checkpoint = memberOf (request, "checkpoint"); checkpoint != nullptr && checkpoint->isBool() && checkpoint->asBool())
        processor.checkPoint();
}

void WebEditor::savePrefsToDefault()
{
    // The host's editor lock is taken before the state's, as the editor's construction takes them
    // (the wrapper creates the editor under its lock, and the editor reads the state): asking for
    // the active editor under the state's mutex would take the two in the other order.
    std::optional<std::pair<int, int>> size;
    if (auto* editor = processor.getActiveEditor())
        size = std::pair { editor->getWidth(), editor->getHeight() };
    auto& gui = processor.getProductState().gui;
    const std::scoped_lock lock (gui.mutex);
    if (gui.preferences == nullptr)
        return;
    if (size)
        gui.preferences->defaultSize = { size->first, size->second };
    processor.saveGlobalPreferencesFromState();
}

void WebEditor::openLicenseLink (const std::string& url)
{
    // Exactly these two prefixes, https first; never through a shell (JUCE's Linux launcher
    // passes its text to one).
    const bool web = url.starts_with ("https://") || url.starts_with ("http://");
    if (! web || hasControlCharacter (url))
        return;
    (void) okvp::openWithDefaultApplication (url);
}
} // namespace Tessel2
