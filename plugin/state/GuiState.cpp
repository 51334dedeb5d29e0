/*
 * Reads and writes the GUI part of a session and edits its dynamic state under the shared mutex.
 * The window height is stored without the extra height and scaled up again on reading, so a stored
 * size does not depend on the factor in force. The dynamic state exists twice, as a value and as
 * text; an edit regenerates the text from the value, while a read rebuilds the value from the
 * text.
 */
#include "plugin/state/GuiState.h"

#include "runtime/json/JsonReader.h"
#include "runtime/json/JsonWriter.h"

#include <cmath>
#include <limits>
#include <string>

namespace plugins
{
std::int32_t roundWindowSide (double value) noexcept
{
    const double rounded = std::round (value);
    // The negated comparison also catches NaN, which would otherwise reach the integer cast; NaN
    // gives the minimum.
    if (! (rounded >= std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    if (rounded > std::numeric_limits<std::int32_t>::max())
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t> (rounded);
}

void GuiState::serialize (serializing::Reflector& reflector)
{
    const std::scoped_lock lock (mutex);
    auto& target = reflector.target();
    const double heightScale = 1.0 + extraHeightFactor;

    // "size" is the size without the extra height.
    WindowSize base { currentSize.width, roundWindowSide (currentSize.height / heightScale) };
    const bool screenVisited = serializing::reflectObjectMember (reflector, "screen", [&] (serializing::Reflector& screen) {
        reflectWindowSize (screen, initialSize, "initial_size");
        reflectWindowSize (screen, base, "size");
    });

    if (reflector.isWriting())
    {
        target.ensureObject()["dynamic_state"] = dynamicState;
        reflector.reflect ("dynamic_state_storage", dynamicStateText);
        return;
    }

    // With an extra height factor of 0.25, a stored 800 x 600 becomes 800 x 750. Without a visited
    // "screen" the current size stays.
    if (screenVisited)
        currentSize = { base.width, roundWindowSide (base.height * heightScale) };

    if (const auto* stored = target.find ("dynamic_state"))
        dynamicState = *stored;
    reflector.reflect ("dynamic_state_storage", dynamicStateText);

    // The text is what the dynamic state becomes, whatever "dynamic_state" held.
    try
    {
        dynamicState = Miro::Json::parse (dynamicStateText);
    }
    catch (const Miro::Json::ParseError&)
    {
        dynamicState = {};
    }
    broadcaster.notify();
}

void GuiState::setDynamicStateValue (std::string_view key, const Miro::Json::Value& value)
{
    {
        // The inner scope releases this lock before the notification below.
        const std::scoped_lock lock (mutex);
        auto& members = dynamicState.ensureObject();
        if (auto* existing = Miro::Json::findMember (members, key))
            *existing = value;
        else
            members.emplace (std::string (key), value);
        dynamicStateText = Miro::Json::toString (dynamicState, 0);
    }
    broadcaster.notify();
}
} // namespace plugins
