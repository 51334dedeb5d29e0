#include "runtime/http/Address.h"

#include "runtime/reflect/SerializingReflector.h"

namespace http
{
namespace
{
// Bytes that are not UTF-8 become U+FFFD here (JUCE itself would assert on them).
juce::String utf8 (const std::string& text) { return serializing::juceStringFromUtf8 (text); }
} // namespace

std::string postBody (const Address& address)
{
    return address.postData.substr (0, address.postData.find ('\0'));
}

juce::URL makeUrl (const Address& address)
{
    juce::URL url (utf8 (address.url));
    for (const auto& [name, value] : address.parameters)
        url = url.withParameter (utf8 (name), utf8 (value));
    if (! address.postData.empty())
        url = url.withPOSTData (utf8 (postBody (address)));
    return url;
}

std::string makeRequestUrl (const Address& address)
{
    return makeUrl (address).toString (true).toStdString();
}
} // namespace http
