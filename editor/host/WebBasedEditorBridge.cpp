// The web editor host's bridge to the page: page requests with the generic command table, the
// resource provider, host frames and the binary-frame table.

#include "editor/host/WebBasedEditor.h"

#include "editor/host/HostFrameMergeScript.h"
#include "editor/webview/WebView.h"
#include "plugin/base/SoundEngineeringPlugin.h"
#include "plugin/state/StateBase.h"
#include "plugin/update/InfoHolder.h"
#include "runtime/bridges/JuceBridges.h"
#include "runtime/files/SpecialLocation.h"
#include "runtime/json/JsonReader.h"
#include "runtime/json/JsonWriter.h"
#include "runtime/reflect/SerializingReflector.h"
#include "runtime/text/Base64.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace semacro
{
namespace
{
// Both users of this limit compare strictly: a channel announced exactly 2000 ms ago still counts
// as recent, one announced 2001 ms ago is overdue.
constexpr double reannounceAfterMs = 2000.0;
// Counted in UTF-8 code points, not bytes, so the cut text may take more than 512 bytes.
constexpr std::size_t payloadCodePointLimit = 512;
// publishBinaryFrame writes this prefix into its addresses and resourceProvider recognises it
// again. It has no leading slash because normalizeResourcePath strips leading slashes before the
// comparison.
constexpr std::string_view binaryPrefix = "__t2_binary/";

/** Equal within float32 precision; non-finite values only when identical. */
bool approximatelyEqual (float a, float b)
{
    // An infinite difference or a NaN would make the arithmetic below meaningless. Two equal
    // infinities match here, while NaN matches nothing, not even itself.
    if (! std::isfinite (a) || ! std::isfinite (b))
        return a == b;
    const auto difference = std::abs (a - b);
    // The absolute limit serves values next to zero, where the relative one shrinks to nothing.
    // The relative limit grows with the larger operand: near 0.5 it is about 6e-8, so 0.5 and
    // 0.5001 differ.
    return difference <= std::numeric_limits<float>::min()
           || difference <= std::numeric_limits<float>::epsilon() * std::max (std::abs (a), std::abs (b));
}

/** A page number truncated toward zero into the int32 range. */
std::int32_t toInt32 (const Miro::Json::Value& value)
{
    const auto number = value.asDouble();
    // NaN has to go first, because clamp would hand it through and converting it to an integer is
    // undefined.
    if (std::isnan (number))
        return 0;
    // Clamping before the cast keeps it defined for huge numbers: 1e12 becomes 2147483647, while
    // 12.9 becomes 12 and -3.7 becomes -3.
    const auto clamped = std::clamp (number, static_cast<double> (std::numeric_limits<std::int32_t>::min()),
                                     static_cast<double> (std::numeric_limits<std::int32_t>::max()));
    return static_cast<std::int32_t> (clamped);
}

/** A 64-bit size clamped to [0, int32 max]; below 1 becomes 0. */
int toSize (std::int64_t size)
{
    // A pointer dragged far past the top left corner gives a negative extent, which ends as 0
    // here.
    if (size < 1)
        return 0;
    return static_cast<int> (std::min<std::int64_t> (size, std::numeric_limits<std::int32_t>::max()));
}

// The length is passed along, so the view need not end in a null character.
juce::String fromUtf8 (std::string_view text) { return juce::String::fromUTF8 (text.data(), static_cast<int> (text.size())); }

/** The request's action for a failure line: its text, or "<missing>". */
std::string actionForLog (const Miro::Json::Value& request)
{
    // This runs while a failure is being handled, and that failure may be a missing or non-text
    // action. The member is therefore looked up and its type checked before it is read.
    if (const auto* action = request.find ("action"); action != nullptr && action->isString())
        return action->asString();
    return "<missing>";
}

// The range from tab to carriage return covers the five control characters that C counts as
// blanks, independent of the locale.
bool isSpace (char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
} // namespace

// ---------------------------------------------------------------------------------------------
// Page requests

void WebBasedEditor::handleNativeRequest (const juce::Array<juce::var>& arguments,
                                          const WebViewOptions::NativeFunctionCompletion& completion)
{
    // Each argument is a request of its own, with its own record and its own completion call. A
    // failure in one does not stop those after it.
    for (const auto& argument : arguments)
    {
        ReqInfo info;
        // Stays false when the argument cannot be turned into JSON. The request is then not
        // handled, but the page still gets an answer with a null result.
        bool converted = false;
        try
        {
            info.request = core::varToJson (argument);
            converted = true;
            // A request may also come as the JSON text of its object.
            if (info.request.isString())
            {
                try
                {
                    // Only a text that parses to an object replaces the request. Any other text
                    // stays as it came, and a parse error is swallowed on purpose so that
                    // handleRequestSafely deals with the request like any other.
                    if (auto parsed = Miro::Json::parse (info.request.asString()); parsed.isObject())
                        info.request = std::move (parsed);
                }
                catch (const std::exception&)
                {
                }
            }
        }
        catch (const std::exception& error)
        {
            log ("[t2-web] Request failed: <missing>: " + juce::String::fromUTF8 (error.what()));
        }
        if (converted)
            handleRequestSafely (info);

        if (! completion)
            continue;
        juce::var answer;
        // Building the answer can fail after the request itself succeeded, so it has its own
        // guard. The fallback is a plain object with an empty "result", which lets the completion
        // run in that case too.
        try
        {
            answer = core::jsonToVar (answerEnvelope (info));
        }
        catch (const std::exception& error)
        {
            log ("[t2-web] Request failed: " + fromUtf8 (actionForLog (info.request)) + ": " + juce::String::fromUTF8 (error.what()));
            // The var built from this pointer takes shared ownership of the reference-counted
            // object, so nothing here deletes it.
            auto* plain = new juce::DynamicObject();
            plain->setProperty ("result", juce::var());
            answer = juce::var (plain);
        }
        completion (answer);
    }
}

void WebBasedEditor::handleRequestSafely (ReqInfo& info)
{
    try
    {
        handleRequest (info);
        return;
    }
    catch (const std::exception& error)
    {
        log ("[t2-web] Request failed: " + fromUtf8 (actionForLog (info.request)) + ": " + juce::String::fromUTF8 (error.what()));
    }
    catch (...)
    {
        log ("[t2-web] Request failed: " + fromUtf8 (actionForLog (info.request)) + ": unknown error");
    }
    // Reached from both handlers. An action may have stored a result before it threw, and this
    // drops it so that a failed request is not answered with half a result.
    info.result = nullptr;
}

Miro::Json::Value WebBasedEditor::answerEnvelope (const ReqInfo& info)
{
    Miro::Json::Object envelope;
    const auto* encoding = info.request.find ("__t2ResponseEncoding");
    // The encoding must be the exact text; any other value or type falls back to the plain form.
    if (encoding != nullptr && encoding->isString() && encoding->asString() == "base64-json")
    {
        envelope["encoding"] = "base64-json";
        // The Base64 text covers the result's JSON text, not the raw value: a result of true is
        // encoded as the four characters of its JSON form. The page has to decode first and parse
        // second.
        envelope["result"] = okvp::encodeBase64 (Miro::Json::toString (info.result, 0));
    }
    else
    {
        envelope["result"] = info.result;
    }
    return Miro::Json::Value (std::move (envelope));
}

void WebBasedEditor::handleRequest (ReqInfo& info)
{
    const auto& request = info.request;
    // A reference into the request, not a copy. Actions may write info.result but must leave
    // info.request alone while this is in use.
    const auto& action = request.at ("action").asString();

    if (action == "ackBinaryFrame")
    {
        std::string channel;
        if (const auto* member = request.find ("channel"))
            channel = member->asString();
        // A request without a revision counts as 0. That acknowledges nothing, because a channel's
        // first publication already has revision 1.
        std::uint64_t revision = 0;
        if (const auto* member = request.find ("revision"))
            revision = serializing::jsonToUInt64 (*member);
        acknowledgeBinaryFrame (channel, revision);
        return;
    }

    // True means the action's name is known, not that it succeeded. The product's callback
    // therefore sees just the actions that neither command table recognises, and not known ones
    // refused for a bad id.
    if (dispatchCommand (info))
        return;
    callback (info);
}

std::string WebBasedEditor::readParameterId (const Miro::Json::Value& request)
{
    if (const auto* id = request.find ("id"); id != nullptr && id->isString())
        return id->asString();
    return {};
}

juce::AudioProcessorParameter* WebBasedEditor::findParameter (const Miro::Json::Value& request) const
{
    const auto id = readParameterId (request);
    if (id.empty())
        return nullptr;
    const auto found = processor.parameterIdMap.find (fromUtf8 (id));
    // The map may hold a null pointer for a known id; callers treat that like an unknown id.
    return found != processor.parameterIdMap.end() ? found->second : nullptr;
}

void WebBasedEditor::openGesture (juce::AudioProcessorParameter& parameter, const std::string& id)
{
    // At most one page gesture is open at a time. Beginning B while A is open first ends A
    // completely, with its linked changes and its check point.
    endOpenGesture();
    openGestureParameter = &parameter;
    openGestureId = id;
    parameter.beginChangeGesture();
}

void WebBasedEditor::endOpenGesture()
{
    if (openGestureParameter == nullptr)
        return;
    // Both members are cleared before anything is called, so a nested call made by a listener
    // returns at the test above and the gesture is not ended twice.
    auto* parameter = std::exchange (openGestureParameter, nullptr);
    const auto id = std::exchange (openGestureId, std::string());
    parameter->endChangeGesture();
    // The linked changes come before the check point so that the page's change and the changes it
    // causes fall under the same one.
    applyLinkedParameterChanges (id);
    processor.checkPoint();
}

void WebBasedEditor::recordLinkedParameterChanges (const std::string& id)
{
    const auto changes = processor.getLinkedParameterChanges (fromUtf8 (id));
    // An empty answer also removes what an earlier change of this gesture recorded; otherwise
    // outdated linked values would be applied at its end.
    if (changes.empty())
    {
        linkedChanges.erase (id);
        return;
    }
    // The list is replaced, not extended. During a drag that sends many changes, just the links of
    // the last one survive until the gesture ends.
    auto& entry = linkedChanges[id];
    entry.clear();
    for (const auto& [other, value] : changes)
        entry.emplace_back (other.toStdString(), value);
}

void WebBasedEditor::applyLinkedParameterChanges (const std::string& id)
{
    const auto found = linkedChanges.find (id);
    if (found == linkedChanges.end())
        return;
    // The list is moved out and its entry erased before the first parameter is touched, so a
    // listener that records or applies links cannot disturb this loop, and the changes are applied
    // once.
    const auto changes = std::move (found->second);
    linkedChanges.erase (found);
    for (const auto& [other, value] : changes)
    {
        // The parameter that caused the changes is skipped, since its own value has already been
        // set. Links do not cascade either: values set below record no further linked changes.
        if (other.empty() || other == id || ! std::isfinite (value))
            continue;
        const auto parameter = processor.parameterIdMap.find (fromUtf8 (other));
        if (parameter == processor.parameterIdMap.end() || parameter->second == nullptr)
            continue;
        auto& p = *parameter->second;
        if (approximatelyEqual (value, p.getValue()))
            continue;
        // A linked parameter gets a short gesture of its own, as the page's gesture covered just
        // the parameter the user moved.
        p.beginChangeGesture();
        p.setValueNotifyingHost (value);
        p.endChangeGesture();
    }
}

juce::String WebBasedEditor::invalidParameterLine (std::string_view action, const std::string& id, const Miro::Json::Value& request)
{
    auto payload = Miro::Json::toString (request, 0);
    std::size_t codePoints = 0;
    for (std::size_t i = 0; i < payload.size(); ++i)
    {
        // Bytes of the form 10xxxxxx continue a character and are not counted. A cut can thus only
        // fall on a first byte, and no character is split.
        if ((static_cast<unsigned char> (payload[i]) & 0xc0) == 0x80)
            continue;
        // Reached at the start of the 513th character. A payload of exactly 512 characters stays
        // whole; one of 600 ASCII characters keeps its first 512 and gains the dots.
        if (codePoints == payloadCodePointLimit)
        {
            payload.resize (i);
            payload += "...";
            break;
        }
        ++codePoints;
    }
    return "[t2-web] Ignoring " + fromUtf8 (action) + " for invalid param id '" + (id.empty() ? juce::String ("<missing>") : fromUtf8 (id))
           + "' payload=" + fromUtf8 (payload);
}

void WebBasedEditor::logInvalidParameter (std::string_view action, const std::string& id, const Miro::Json::Value& request)
{
    log (invalidParameterLine (action, id, request));
}

void WebBasedEditor::updateHostDisplayAfterStateChange()
{
    // Tells the host that state beyond single parameter values has changed, which parameter
    // notifications alone would not convey.
    processor.updateHostDisplay (juce::AudioProcessorListener::ChangeDetails().withProgramChanged (true).withNonParameterStateChanged (true));
}

void WebBasedEditor::applyResize (const Miro::Json::Value& request)
{
    const juce::Point<int> p { toInt32 (request.at ("x")), toInt32 (request.at ("y")) };
    if (p == resizeLastPointer)
        return;
    resizeLastPointer = p;
    // The size comes from the distance to the drag's start, not from the previous step, so limits
    // applied by the window do not add up. With start pointer (100, 100), start size 800 x 600 and
    // pointer (150, 80) it is 850 x 580. The sums are 64-bit because the difference of two int32
    // positions can overflow.
    const auto width = toSize (std::int64_t { p.x } - resizeStartPointer.x + resizeStartBounds.getWidth());
    const auto height = toSize (std::int64_t { p.y } - resizeStartPointer.y + resizeStartBounds.getHeight());
    const juce::Rectangle<int> bounds { resizeStartBounds.getX(), resizeStartBounds.getY(), width, height };
    if (services.applyWindowBounds)
    {
        services.applyWindowBounds (bounds);
        return;
    }
    if (auto* window = processor.getActiveEditor())
    {
        // The flags say that the bottom and right edges are the ones being dragged, so the
        // constrainer adjusts those and holds the top left corner.
        if (auto* constrainer = window->getConstrainer())
            constrainer->setBoundsForComponent (window, bounds, false, false, true, true);
        else
            window->setBounds (bounds);
    }
}

bool WebBasedEditor::dispatchCommand (ReqInfo& info)
{
    const auto& request = info.request;
    const auto& action = request.at ("action").asString();

    // Shared lookup of the parameter actions. It writes the log line itself, so callers just stop
    // on null.
    const auto parameterOrLog = [&] () -> juce::AudioProcessorParameter* {
        auto* parameter = findParameter (request);
        if (parameter == nullptr)
            logInvalidParameter (action, readParameterId (request), request);
        return parameter;
    };

    if (action == "paramBeginGesture")
    {
        // A repeated begin for the parameter already open is ignored; reopening it would end the
        // gesture and record a check point in the middle of a drag.
        if (auto* parameter = parameterOrLog(); parameter != nullptr && parameter != openGestureParameter)
            openGesture (*parameter, readParameterId (request));
    }
    else if (action == "paramChange")
    {
        const auto* val = request.find ("val");
        // A value that is missing, no number or not finite is dropped without a log line, but the
        // action still counts as known.
        if (val == nullptr || ! val->isNumber())
            return true;
        const auto value = val->asFloat();
        if (! std::isfinite (value))
            return true;
        auto* parameter = parameterOrLog();
        if (parameter == nullptr)
            return true;
        // Host parameters work on the normalised range, so a page value of 1.7 is sent as 1.0.
        const auto v = std::clamp (value, 0.0f, 1.0f);
        // Leaving before a gesture is opened means that an unchanged value creates neither a host
        // notification nor a check point.
        if (approximatelyEqual (v, parameter->getValue()))
            return true;
        const auto id = readParameterId (request);
        // Inside the page's own gesture this change just joins it, and the check point waits for
        // "paramEndGesture". Without one, the change is wrapped in a complete gesture here, ending
        // in its own check point.
        const bool wasOpen = openGestureParameter == parameter;
        if (! wasOpen)
            openGesture (*parameter, id);
        parameter->setValueNotifyingHost (v);
        processor.onParameterChangedFromEditor (fromUtf8 (id));
        // Recorded only; the links are applied by endOpenGesture, either right below or when the
        // page ends its gesture.
        recordLinkedParameterChanges (id);
        if (! wasOpen)
            endOpenGesture();
    }
    else if (action == "paramChangeString")
    {
        const auto id = readParameterId (request);
        // Read before the parameter is looked up, so a request without a text "val" fails as
        // malformed even when its id is unknown.
        const auto& text = request.at ("val").asString();
        auto* parameter = parameterOrLog();
        if (parameter == nullptr)
            return true;
        // Typed text is a step of its own. A gesture still open, even on this same parameter, is
        // finished first and gets a separate check point.
        endOpenGesture();
        const auto v = parameter->getValueForText (fromUtf8 (text));
        if (! approximatelyEqual (v, parameter->getValue()))
        {
            parameter->beginChangeGesture();
            parameter->setValueNotifyingHost (v);
            parameter->endChangeGesture();
        }
        // From here on the steps run even when the text gave the value already set, so linked
        // parameters are brought in line and a check point is requested either way.
        processor.onParameterChangedFromEditor (fromUtf8 (id));
        recordLinkedParameterChanges (id);
        applyLinkedParameterChanges (id);
        processor.checkPoint();
    }
    else if (action == "paramEndGesture")
    {
        // An end that arrives late is ignored: after begin A, begin B, an end for A leaves B's
        // gesture open, because A was closed when B began.
        if (auto* parameter = parameterOrLog(); parameter != nullptr && parameter == openGestureParameter)
            endOpenGesture();
    }
    else if (action == "isParamAtDefault")
    {
        // This tolerance is wider than that of approximatelyEqual. At a default of 0.5, a value
        // off by 5e-7 is reported as default here, yet "setParamToDefault" would still write the
        // exact value. An unknown id leaves the result null, not false.
        if (auto* parameter = parameterOrLog())
            info.result = std::abs (parameter->getValue() - parameter->getDefaultValue()) <= 1.0e-6f;
    }
    else if (action == "setParamToDefault")
    {
        auto* parameter = parameterOrLog();
        if (parameter == nullptr)
            return true;
        const auto d = parameter->getDefaultValue();
        if (approximatelyEqual (d, parameter->getValue()))
            return true;
        const auto id = readParameterId (request);
        // Same pattern as in "paramChange": join the open gesture or make a complete one. Here the
        // processor is told of a reset instead of a change.
        const bool wasOpen = openGestureParameter == parameter;
        if (! wasOpen)
            openGesture (*parameter, id);
        parameter->setValueNotifyingHost (d);
        processor.onParameterResetFromEditor (fromUtf8 (id));
        recordLinkedParameterChanges (id);
        if (! wasOpen)
            endOpenGesture();
    }
    else if (action == "getParamValue")
    {
        if (auto* parameter = parameterOrLog())
            info.result = parameter->getCurrentValueAsText().toStdString();
    }
    else if (action == "keyEvent")
    {
        // The host window on this platform needs none of the page's key presses.
    }
    else if (action == "startResize")
    {
        const juce::Point<int> start { toInt32 (request.at ("x")), toInt32 (request.at ("y")) };
        // Starts as 0 x 0 and stays so when there is neither a window service nor an active
        // editor.
        juce::Point<int> size;
        if (services.windowSize)
            size = services.windowSize();
        else if (auto* window = processor.getActiveEditor())
            size = { window->getWidth(), window->getHeight() };
        // The members are written after both coordinates have been read, so a malformed request
        // leaves the previous drag's start untouched.
        resizeStartPointer = start;
        resizeStartBounds = { 0, 0, size.x, size.y };
    }
    else if (action == "resize")
    {
        applyResize (request);
    }
    else if (action == "getParameters")
    {
        info.result = parameterDocument;
    }
    else if (action == "randomize")
    {
        endOpenGesture();
        processor.randomizeParameters();
    }
    else if (action == "undo")
    {
        // Ending the gesture can record a check point and so change the history; the index below
        // must be read after that.
        endOpenGesture();
        auto& history = processor.history;
        // The index counts back from the newest entry at 0. With three entries, undo is possible
        // at index 0 and 1, and redo at 1 and 2.
        if (history.getIndex() + 1 < history.getEntries().size())
        {
            history.undo();
            updateHostDisplayAfterStateChange();
        }
    }
    else if (action == "redo")
    {
        endOpenGesture();
        auto& history = processor.history;
        if (history.getIndex() > 0)
        {
            history.redo();
            updateHostDisplayAfterStateChange();
        }
    }
    else if (action == "checkPoint")
    {
        processor.checkPoint();
    }
    else if (action == "downloadUpdate")
    {
        if (processor.infoHolder != nullptr)
            processor.infoHolder->downloadUpdate();
    }
    else if (action == "showUserGuide")
    {
        okvp::openInstalledDocument ("TORQA User Guide.pdf");
    }
    else if (action == "dynamicState")
    {
        // Key and value are both read before the state is touched, so an incomplete request
        // changes nothing.
        const auto& key = request.at ("key").asString();
        const auto& value = request.at ("value");
        if (auto* state = processor.getState())
            state->gui.setDynamicStateValue (key, value);
        updateHostDisplayAfterStateChange();
    }
    else if (action == "renderingStarted")
    {
        onRenderingStarted();
    }
    else if (action == "stateReset")
    {
        stateReset();
    }
    else
    {
        // The last table to be asked; its false passes through to handleRequest, which then calls
        // the product's callback.
        return dispatchPresetCommand (info);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Resources

juce::String WebBasedEditor::normalizeResourcePath (const juce::String& path)
{
    auto text = path;
    const auto cut = text.indexOfAnyOf ("?#");
    if (cut >= 0)
        text = text.substring (0, cut);
    text = text.trim();
    if (text.isEmpty())
        return {};
    if (const auto scheme = text.indexOf ("://"); scheme >= 0)
    {
        const auto rest = text.substring (scheme + 3);
        const auto slash = rest.indexOfChar ('/');
        // An address with a host but no path stands for the root. It becomes empty below, which
        // resourceProvider answers with the index page.
        text = slash >= 0 ? rest.substring (slash) : juce::String ("/");
    }
    while (text.startsWithChar ('/'))
        text = text.substring (1);
    while (text.startsWith ("./"))
        text = text.substring (2);
    return text;
}

const std::unordered_map<std::string, std::string>& WebBasedEditor::buildMimeTypeTable()
{
    // Keys are lower-case and carry no dot, the form in which resourceProvider looks them up. A
    // key written otherwise would not be found.
    static const std::unordered_map<std::string, std::string> table {
        { "htm", "text/html; charset=utf-8" },
        { "html", "text/html; charset=utf-8" },
        { "txt", "text/plain; charset=utf-8" },
        { "jpg", "image/jpeg" },
        { "jpeg", "image/jpeg" },
        { "svg", "image/svg+xml" },
        { "ico", "image/vnd.microsoft.icon" },
        { "json", "application/json; charset=utf-8" },
        { "png", "image/png" },
        { "css", "text/css; charset=utf-8" },
        { "map", "application/json; charset=utf-8" },
        { "js", "text/javascript; charset=utf-8" },
        { "mjs", "text/javascript; charset=utf-8" },
        { "woff2", "font/woff2" },
        { "ttf", "font/ttf" },
        { "tar", "application/x-tar" },
    };
    return table;
}

std::optional<std::uint64_t> WebBasedEditor::parseRevision (std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && isSpace (text[i]))
        ++i;
    bool negative = false;
    // One sign at most is consumed. In "+-5" the minus is no digit, so the result is 0.
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    const auto* begin = text.data() + i;
    const auto* end = text.data() + text.size();
    const auto* digitsEnd = begin;
    while (digitsEnd != end && *digitsEnd >= '0' && *digitsEnd <= '9')
        ++digitsEnd;
    // Text without digits gives 0, which is a valid answer and distinct from none. As published
    // revisions start at 1, it finds no block.
    if (digitsEnd == begin)
        return 0;
    std::uint64_t magnitude = 0;
    const auto [next, error] = std::from_chars (begin, digitsEnd, magnitude);
    // Fails when the digits do not even fit an unsigned 64-bit number.
    if (error != std::errc() || next != digitsEnd)
        return std::nullopt;
    constexpr auto signedMax = static_cast<std::uint64_t> (std::numeric_limits<std::int64_t>::max());
    // The negative range reaches one further than the positive: 9223372036854775808 is refused,
    // but the same digits with a minus are accepted.
    if (magnitude > signedMax + (negative ? 1u : 0u))
        return std::nullopt;
    // The subtraction is unsigned and wraps as defined, so "-1" becomes the largest 64-bit value,
    // the bit pattern of a signed -1.
    return negative ? std::uint64_t { 0 } - magnitude : magnitude;
}

std::optional<WebViewOptions::Resource> WebBasedEditor::resourceProvider (const juce::String& path)
{
    const auto p = normalizeResourcePath (path).toStdString();

    if (p.starts_with (binaryPrefix))
    {
        const std::string_view rest = std::string_view (p).substr (binaryPrefix.size());
        // The channel is the part before the first slash and the revision the part after the last:
        // "__t2_binary/meter/7" gives "meter" and 7. A channel name must therefore contain no
        // slash, or its address would lead to another name.
        const auto firstSlash = rest.find ('/');
        const std::string channel (rest.substr (0, firstSlash));
        const auto lastSlash = rest.rfind ('/');
        const auto revision = parseRevision (lastSlash == std::string_view::npos ? rest : rest.substr (lastSlash + 1));
        if (! revision)
            return std::nullopt;

        WebViewOptions::Resource resource;
        {
            // The bytes are copied under the lock, because publishBinaryFrame may replace them
            // from another thread.
            const std::scoped_lock lock (binaryFrameMutex);
            const auto* entry = findBinaryChannel (channel);
            // Just the current revision is kept. A request that arrives after a newer publication
            // gets nothing, not the newer bytes under the old address.
            if (entry == nullptr || entry->currentRevision != *revision)
                return std::nullopt;
            resource.data = entry->payload;
        }
        resource.mimeType = "application/octet-stream";
        return resource;
    }

    const auto endsWithHtml = [&] {
        if (p.size() < 5)
            return false;
        auto tail = p.substr (p.size() - 5);
        std::transform (tail.begin(), tail.end(), tail.begin(), [] (unsigned char c) { return static_cast<char> (std::tolower (c)); });
        return tail == ".html";
    };

    // The order of these cases matters. HTML comes first and keeps just its file name, so
    // "common/help.html" becomes "dist/help.html". Otherwise everything before "assets/" or
    // "common/" is dropped: "x/assets/app.js" becomes "dist/assets/app.js", while
    // "x/common/a.json" becomes "common/a.json".
    std::string r;
    if (p.empty())
        r = "dist/index.html";
    else if (endsWithHtml())
        r = "dist/" + p.substr (p.rfind ('/') == std::string::npos ? 0 : p.rfind ('/') + 1);
    else if (const auto assets = p.find ("assets/"); assets != std::string::npos)
        r = "dist/" + p.substr (assets);
    else if (const auto common = p.find ("common/"); common != std::string::npos)
        r = p.substr (common);
    else
        r = p;

    const auto bytes = services.embeddedFile (r);
    // An embedded file of zero length cannot be told from a missing one and is not served.
    if (bytes.empty())
        return std::nullopt;

    const auto dot = r.rfind ('.');
    // Without a dot the whole path is looked up as the extension. When the table has no match, the
    // file is still served, with its MIME type left unset.
    auto extension = dot == std::string::npos ? r : r.substr (dot + 1);
    std::transform (extension.begin(), extension.end(), extension.begin(),
                    [] (unsigned char c) { return static_cast<char> (c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });

    WebViewOptions::Resource resource;
    resource.data.resize (bytes.size());
    std::transform (bytes.begin(), bytes.end(), resource.data.begin(), [] (char c) { return static_cast<std::byte> (c); });
    const auto& table = buildMimeTypeTable();
    if (const auto type = table.find (extension); type != table.end())
        resource.mimeType = fromUtf8 (type->second);
    return resource;
}

// ---------------------------------------------------------------------------------------------
// Host frames and binary frames

BinaryFrameChannel* WebBasedEditor::findBinaryChannel (const std::string& channel)
{
    const auto found = binaryFrames.find (channel);
    return found != binaryFrames.end() ? &found->second : nullptr;
}

bool WebBasedEditor::canPublishBinaryFrame (const std::string& channel)
{
    // The clock is read before the lock is taken. The answer is a snapshot: another thread may
    // publish to the channel right after it, and publishBinaryFrame does not repeat this test.
    const auto now = services.clock();
    const std::scoped_lock lock (binaryFrameMutex);
    const auto* entry = findBinaryChannel (channel);
    // For a channel announced at 1000 ms and not acknowledged, this is false at 3000 ms and true
    // at 3001 ms.
    return entry == nullptr || ! entry->awaitingAck || now - entry->lastAnnouncedMs > reannounceAfterMs;
}

Miro::Json::Value WebBasedEditor::publishBinaryFrame (const std::string& channel, std::vector<std::byte> bytes,
                                                      const Miro::Json::Value& metadata)
{
    const auto root = WebView::getResourceProviderRoot().toStdString();
    Miro::Json::Value descriptor;
    const auto now = services.clock();
    const std::scoped_lock lock (binaryFrameMutex);
    auto& entry = binaryFrames[channel];
    // Taken before the bytes are moved away on the next line.
    const auto byteLength = static_cast<std::int64_t> (bytes.size());
    entry.payload = std::move (bytes);
    // A new revision means a new address, so the page does not mix up two blocks of a channel. The
    // payload, revision and descriptor change under one lock and always belong together for a
    // reader that takes it.
    entry.currentRevision += 1;
    entry.awaitingAck = true;
    entry.lastAnnouncedMs = now;

    Miro::Json::Object members;
    members["channel"] = channel;
    members["revision"] = static_cast<std::int64_t> (entry.currentRevision);
    members["url"] = root + std::string (binaryPrefix) + channel + "/" + std::to_string (entry.currentRevision);
    members["byteLength"] = byteLength;
    members["metadata"] = metadata;
    // Kept so that sendHostFrame can announce the same revision again. Nothing is sent from here;
    // the caller has to put the returned descriptor into a frame.
    entry.currentDescriptor = Miro::Json::Value (std::move (members));
    return entry.currentDescriptor;
}

void WebBasedEditor::acknowledgeBinaryFrame (const std::string& channel, std::uint64_t revision)
{
    const std::scoped_lock lock (binaryFrameMutex);
    // A late acknowledgement changes nothing: when revision 7 is out, one for 6 must not clear the
    // flag, as the page has not confirmed 7 yet.
    if (auto* entry = findBinaryChannel (channel); entry != nullptr && entry->currentRevision == revision)
        entry->awaitingAck = false;
}

Miro::Json::Value WebBasedEditor::collectParamValues() const
{
    Miro::Json::Object values;
    for (const auto& [id, parameter] : processor.parameterIdMap)
        if (parameter != nullptr)
            values[id.toStdString()] = static_cast<double> (parameter->getValue());
    return Miro::Json::Value (std::move (values));
}

void WebBasedEditor::sendParamValues (Miro::Json::Value values)
{
    Miro::Json::Object frame;
    frame["paramValues"] = std::move (values);
    sendHostFrame (Miro::Json::Value (std::move (frame)));
}

juce::String WebBasedEditor::hostFrameScript (const Miro::Json::Value& frame)
{
    // The merge script has to be an expression that can be called; its argument is the parsed
    // frame. The JSON text sits inside a single-quoted literal, so it is escaped after it has been
    // written, not before.
    return juce::String (hostFrameMergeScript) + "(JSON.parse('"
           + escapeForJavaScript (fromUtf8 (Miro::Json::toString (frame, 0))) + "'));";
}

void WebBasedEditor::foldHostFrame (Miro::Json::Value& frame, const Miro::Json::Value& next)
{
    auto& into = frame.ensureObject();
    if (! next.isObject())
        return;
    for (const auto& [key, value] : next.asObject())
    {
        // Folding {"b": 0.3} into {"a": 0.1, "b": 0.2} keeps a and updates b. A "paramValues" that
        // is no object takes the last branch and replaces the held one whole.
        if (key == "paramValues" && value.isObject())
        {
            auto& existing = into["paramValues"];
            if (! existing.isObject())
                existing = Miro::Json::Object {};
            for (const auto& [id, v] : value.asObject())
                existing.asObject()[id] = v;
        }
        else if (key == "binaryFrames" && value.isArray())
        {
            auto& existing = into["binaryFrames"];
            if (! existing.isArray())
                existing = Miro::Json::Array {};
            auto& list = existing.asArray();
            for (const auto& descriptor : value.asArray())
            {
                const auto* channel = descriptor.find ("channel");
                const auto* revision = descriptor.find ("revision");
                auto same = std::find_if (list.begin(), list.end(), [&] (const Miro::Json::Value& held) {
                    const auto* heldChannel = held.find ("channel");
                    return channel != nullptr && heldChannel != nullptr && *heldChannel == *channel;
                });
                // A descriptor without a channel matches no held one and is appended, so several
                // of these can stand side by side.
                if (same == list.end() || channel == nullptr)
                {
                    list.push_back (descriptor);
                    continue;
                }
                const auto* heldRevision = same->find ("revision");
                // With revision 7 held, 6 is dropped, while 7 or 8 takes over its place in the
                // list. An incoming descriptor without a numeric revision loses to the held one; a
                // held one without such a number gives way to one that has it.
                const bool newer = revision != nullptr && revision->isNumber()
                                   && (heldRevision == nullptr || ! heldRevision->isNumber()
                                       || revision->asDouble() >= heldRevision->asDouble());
                if (newer)
                    *same = descriptor;
            }
        }
        else
        {
            into[key] = value;
        }
    }
}

void WebBasedEditor::sendHostFrame (Miro::Json::Value frame)
{
    if (! frame.isObject())
    {
        Miro::Json::Object wrapped;
        wrapped["value"] = std::move (frame);
        frame = Miro::Json::Value (std::move (wrapped));
    }
    {
        // The lock ends with this block, before the browser is called, which keeps the mutex's
        // rule of not being held during calls into the page.
        const std::scoped_lock lock (binaryFrameMutex);
        const auto now = services.clock();
        for (auto& [name, entry] : binaryFrames)
        {
            // A channel published just now is skipped, so a frame that already carries its
            // descriptor does not get it twice. There is no timer here: an overdue channel is
            // announced again when some frame is sent.
            if (! entry.awaitingAck || now - entry.lastAnnouncedMs <= reannounceAfterMs)
                continue;
            auto& list = frame.asObject()["binaryFrames"];
            if (! list.isArray())
                list = Miro::Json::Array {};
            list.append (entry.currentDescriptor);
            // Restarts the waiting time, so a channel that stays unacknowledged is repeated at
            // most once per 2000 ms. It also makes canPublishBinaryFrame refuse the channel again
            // for that long.
            entry.lastAnnouncedMs = now;
        }
    }
    // The frame goes out as a value together with the functions that fold two frames and turn one
    // into a script, so frames can be combined before any script text exists.
    browser.sendHostFrame (frame, &WebBasedEditor::foldHostFrame, &WebBasedEditor::hostFrameScript);
}
} // namespace semacro
