/*
 * Feeds JSON texts to PageMessage::parse and checks the kind and fields that come back.
 * Well-formed input becomes an invoke or an event; bad input becomes an invalid message with an
 * error text. A refused call keeps its id when that id is usable, so that the error can be
 * returned to the waiting caller.
 */
#include "editor/webview/PageMessage.h"

#include <gtest/gtest.h>

namespace page_message_test
{

namespace
{
using semacro::PageMessage;

TEST (PageMessage, ReadsCallsAndEvents)
{
    const auto call = PageMessage::parse (R"({"kind": "invoke", "name": "query", "args": [{"action": "getPresets"}, 2], "callId": "d:7"})");
    ASSERT_EQ (call.kind, PageMessage::Kind::invoke);
    EXPECT_EQ (call.name, "query");
    EXPECT_EQ (call.callId, "d:7");
    ASSERT_EQ (call.arguments.size(), 2);
    EXPECT_EQ (call.arguments[0]["action"].toString(), "getPresets");

    // For an event, the name is taken from "eventId". The inner "kind" belongs to the payload and
    // must not be mistaken for the message's own.
    const auto event = PageMessage::parse (R"({"kind": "event", "eventId": "frontendLog", "payload": {"kind": "error"}})");
    ASSERT_EQ (event.kind, PageMessage::Kind::event);
    EXPECT_EQ (event.name, "frontendLog");
    EXPECT_EQ (event.payload["kind"].toString(), "error");

    const auto bare = PageMessage::parse (R"({"kind": "event", "eventId": "x"})");
    // A missing payload is allowed and reads as void.
    ASSERT_EQ (bare.kind, PageMessage::Kind::event);
    EXPECT_TRUE (bare.payload.isVoid());
}

TEST (PageMessage, RefusesMalformedMessagesKeepingTheCallToAnswer)
{
    struct Case
    {
        const char* text;
        const char* callId; // the call the error answers, or empty
    };
    // An empty or numeric callId counts as none, so those rows expect no id. In rows d:1 to d:4
    // the id is good but the name or the argument list is missing or of the wrong type.
    const Case cases[] = {
        { "", "" },
        { "{not json", "" },
        { "[]", "" },
        { R"({"kind": 3})", "" },
        { R"({"kind": "launch"})", "" },
        { R"({"kind": "invoke", "name": "query", "args": []})", "" },
        { R"({"kind": "invoke", "name": "query", "args": [], "callId": ""})", "" },
        { R"({"kind": "invoke", "name": "query", "args": [], "callId": 4})", "" },
        { R"({"kind": "invoke", "name": 5, "args": [], "callId": "d:1"})", "d:1" },
        { R"({"kind": "invoke", "args": [], "callId": "d:2"})", "d:2" },
        { R"({"kind": "invoke", "name": "query", "args": {"action": "x"}, "callId": "d:3"})", "d:3" },
        { R"({"kind": "invoke", "name": "query", "callId": "d:4"})", "d:4" },
        { R"({"kind": "event", "eventId": null})", "" },
        { R"({"kind": "event"})", "" },
    };

    for (const auto& c : cases)
    {
        const auto message = PageMessage::parse (c.text);
        EXPECT_EQ (message.kind, PageMessage::Kind::invalid) << c.text;
        EXPECT_TRUE (message.error.isNotEmpty()) << c.text;
        EXPECT_EQ (message.callId, juce::String (c.callId)) << c.text;
    }
}
} // namespace

} // namespace page_message_test
