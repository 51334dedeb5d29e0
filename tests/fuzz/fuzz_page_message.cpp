// The page's message decoder: any text gives a call, an event or an invalid message with its
// reason, never an exception; an accepted JSON text, written and read again, is the same text.
#include "FuzzCheck.h"
#include "editor/webview/BridgeJson.h"
#include "editor/webview/PageMessage.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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
        const std::string written = semacro::BridgeJson::write (*value);
        FUZZ_CHECK (written.find ('\n') == std::string::npos);
        const auto again = semacro::BridgeJson::parse (written);
        FUZZ_CHECK (again.has_value());
        FUZZ_CHECK (semacro::BridgeJson::write (*again) == written);
    }
    return 0;
}
