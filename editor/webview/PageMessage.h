#pragma once

#include <juce_core/juce_core.h>

#include <string_view>

namespace semacro
{
/** One message of the page's bridge, read from the JSON text the page posted: a call of a
    native function or an event for native code. Whatever does not have that shape becomes an
    invalid message with the reason, keeping the call id when there is one so that the call can be
    answered with the error. Used on the message thread. */
struct PageMessage
{
    enum class Kind
    {
        invoke,
        event,
        invalid
    };

    Kind kind = Kind::invalid;
    juce::String name;                 // the function's name or the event's id
    juce::Array<juce::var> arguments;  // of a call
    juce::var payload;                 // of an event; void when the page sent none
    juce::String callId;               // of a call; empty when the message names none
    juce::String error;                // why an invalid message was refused

    [[nodiscard]] static PageMessage parse (std::string_view text);
};
} // namespace semacro
