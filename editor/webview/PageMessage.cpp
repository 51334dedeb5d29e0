/*
 * Turns the text the page posted into a checked PageMessage. BridgeJson does the parsing; then the
 * members are checked one at a time, and the first that is missing or of the wrong type ends the
 * work with an invalid message and its reason. The caller tells the outcomes apart by the
 * message's kind.
 */
#include "editor/webview/PageMessage.h"

#include "editor/webview/BridgeJson.h"

namespace semacro
{
namespace
{
PageMessage invalid (juce::String reason, juce::String callId = {})
{
    PageMessage message;
    message.kind = PageMessage::Kind::invalid;
    message.error = std::move (reason);
    message.callId = std::move (callId);
    return message;
}
} // namespace

PageMessage PageMessage::parse (std::string_view text)
{
    const auto parsed = BridgeJson::parse (text);
    if (! parsed.has_value() || parsed->getDynamicObject() == nullptr)
        return invalid ("The page's message is not a JSON object.");

    const auto& object = *parsed;
    const auto& kind = object["kind"];
    if (! kind.isString())
        return invalid ("The page's message has no text \"kind\".");

    if (kind.toString() == "invoke")
    {
        const auto& callId = object["callId"];
        // An empty id is refused like a missing one, since an answer could not name its call.
        if (! callId.isString() || callId.toString().isEmpty())
            return invalid ("The page's call has no text \"callId\".");

        const auto& name = object["name"];
        // From here the id is known and goes into the refusals, so that the page's call can be
        // rejected instead of left waiting.
        if (! name.isString())
            return invalid ("The page's call has no text \"name\".", callId.toString());

        const auto& args = object["args"];
        if (! args.isArray())
            return invalid ("The arguments of the page's call are not an array.", callId.toString());

        PageMessage message;
        message.kind = Kind::invoke;
        message.name = name.toString();
        message.arguments = *args.getArray();
        message.callId = callId.toString();
        return message;
    }

    if (kind.toString() == "event")
    {
        const auto& eventId = object["eventId"];
        if (! eventId.isString())
            return invalid ("The page's event has no text \"eventId\".");

        PageMessage message;
        message.kind = Kind::event;
        message.name = eventId.toString();
        // Not checked: an event without a payload is valid and carries a void value.
        message.payload = object["payload"];
        return message;
    }

    return invalid ("The page's message has an unknown kind \"" + kind.toString() + "\".");
}
} // namespace semacro
