// The page's message decoder: any text gives a call, an event or an invalid message with its
// reason, never an exception; an accepted JSON text, once written, reads and writes
// again to the same value (numbers to their last bits, see sameValue).
#include "FuzzCheck.h"
#include "editor/webview/BridgeJson.h"
#include "editor/webview/PageMessage.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace
{
/** Equal values, where numbers may differ in their last few bits: JUCE's reader does not round
    every decimal text correctly (7e-5 reads as 6.999999999999999e-05) and its writer rounds to fewer
    digits, so a double can move in its last digits through a write and a read. */
bool sameValue (const juce::var& a, const juce::var& b)
{
    if ((a.isDouble() || a.isInt() || a.isInt64()) && (b.isDouble() || b.isInt() || b.isInt64()))
    {
        if (! a.isDouble() && ! b.isDouble())
            return static_cast<juce::int64> (a) == static_cast<juce::int64> (b);
        const double x = a, y = b;
        return x == y || std::abs (x - y) <= 1e-12 * std::max (std::abs (x), std::abs (y));
    }
    if (const auto* arrayA = a.getArray())
    {
        const auto* arrayB = b.getArray();
        if (arrayB == nullptr || arrayA->size() != arrayB->size())
            return false;
        for (int i = 0; i < arrayA->size(); ++i)
            if (! sameValue (arrayA->getReference (i), arrayB->getReference (i)))
                return false;
        return true;
    }
    if (auto* objectA = a.getDynamicObject())
    {
        auto* objectB = b.getDynamicObject();
        if (objectB == nullptr || objectA->getProperties().size() != objectB->getProperties().size())
            return false;
        for (const auto& property : objectA->getProperties())
            if (! objectB->hasProperty (property.name) || ! sameValue (property.value, objectB->getProperty (property.name)))
                return false;
        return true;
    }
    return a.equals (b) && a.isString() == b.isString();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    const std::string_view text (reinterpret_cast<const char*> (data), size);

    const auto message = semacro::PageMessage::parse (text);
    switch (message.kind)
    {
        case semacro::PageMessage::Kind::invoke:
        case semacro::PageMessage::Kind::event: FUZZ_CHECK (message.error.isEmpty()); break;
        case semacro::PageMessage::Kind::invalid: FUZZ_CHECK (message.error.isNotEmpty()); break;
    }

    if (const auto value = semacro::BridgeJson::parse (text))
    {
        // What JSON cannot hold (a non-finite number JUCE read) is written as null, so the value
        // written once is the one that must survive further writes and reads.
        const std::string written = semacro::BridgeJson::write (*value);
        FUZZ_CHECK (written.find ('\n') == std::string::npos);
        const auto again = semacro::BridgeJson::parse (written);
        FUZZ_CHECK (again.has_value());
        const std::string rewritten = semacro::BridgeJson::write (*again);
        const auto third = semacro::BridgeJson::parse (rewritten);
        FUZZ_CHECK (third.has_value());
        if (! sameValue (*again, *third))
            std::fprintf (stderr, "written:   %s\nrewritten: %s\n", written.c_str(), rewritten.c_str());
        FUZZ_CHECK (sameValue (*again, *third));
    }
    return 0;
}
