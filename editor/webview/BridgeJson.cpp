#include "editor/webview/BridgeJson.h"

namespace semacro
{
namespace
{
/** The deepest nesting of arrays and objects in a JSON text, strings skipped. */
int nestingDepth (std::string_view text)
{
    int depth = 0, deepest = 0;
    bool inString = false;

    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        if (inString)
        {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
            continue;
        }

        switch (c)
        {
            case '"': inString = true; break;
            case '[':
            case '{': deepest = std::max (deepest, ++depth); break;
            case ']':
            case '}': --depth; break;
            default: break;
        }
    }
    return deepest;
}

/** A copy that holds only what JSON can: see BridgeJson::write. */
juce::var jsonSafe (const juce::var& value, int depth)
{
    if (value.isVoid() || value.isBool() || value.isInt() || value.isInt64() || value.isString())
        return value;

    if (value.isDouble())
        return std::isfinite (static_cast<double> (value)) ? value : juce::var();

    if (depth >= BridgeJson::maximumDepth)
        return {};

    if (const auto* array = value.getArray())
    {
        juce::Array<juce::var> copy;
        copy.ensureStorageAllocated (array->size());
        for (const auto& item : *array)
            copy.add (jsonSafe (item, depth + 1));
        return copy;
    }

    if (auto* object = value.getDynamicObject(); object != nullptr && ! value.isMethod())
    {
        auto copy = new juce::DynamicObject();
        for (const auto& property : object->getProperties())
            copy->setProperty (property.name, jsonSafe (property.value, depth + 1));
        return juce::var (copy);
    }

    return {};
}

/** JUCE writes the bell character as "\a", which JSON does not know; this makes it "\u0007". */
std::string withStandardEscapes (const juce::String& text)
{
    std::string out = text.toStdString();
    if (out.find ("\\a") == std::string::npos)
        return out;

    std::string fixed;
    fixed.reserve (out.size() + 8);
    bool inString = false;
    for (std::size_t i = 0; i < out.size(); ++i)
    {
        const char c = out[i];
        if (inString && c == '\\' && i + 1 < out.size())
        {
            if (out[i + 1] == 'a')
                fixed += "\\u0007";
            else
                fixed.append (out, i, 2);
            ++i;
            continue;
        }
        if (c == '"')
            inString = ! inString;
        fixed += c;
    }
    return fixed;
}
} // namespace

std::optional<juce::var> BridgeJson::parse (std::string_view text)
{
    if (! juce::CharPointer_UTF8::isValidString (text.data(), static_cast<int> (std::min<std::size_t> (text.size(), INT32_MAX))))
        return std::nullopt;

    if (nestingDepth (text) > maximumDepth)
        return std::nullopt;

    juce::var result;
    const auto parsed = juce::JSON::parse (juce::String::fromUTF8 (text.data(), static_cast<int> (text.size())), result);
    if (parsed.failed() || ! (result.isObject() || result.isArray()))
        return std::nullopt;

    return result;
}

std::string BridgeJson::write (const juce::var& value)
{
    return withStandardEscapes (juce::JSON::toString (jsonSafe (value, 0), true));
}
} // namespace semacro
