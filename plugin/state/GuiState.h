#pragma once

#include "runtime/events/Broadcaster.h"
#include "runtime/json/JsonValue.h"
#include "runtime/prefs/PluginPrefs.h"
#include "runtime/reflect/SerializingReflector.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace plugins
{
/** The GUI record of a session state: the editor window's sizes, the dynamic state (a free
    JSON object of settings that are not host parameters) with its compact text, and the
    session's own preferences.

    `mutex` is the lock of the whole session state: every serialise operation of the state,
    every reader of dynamic-state values and every reader or writer of these fields holds it.
    Host threads, the message thread and the editor all call in. */
class GuiState
{
public:
    GuiState() = default;
    ~GuiState() = default;

    GuiState (const GuiState&) = delete;
    GuiState& operator= (const GuiState&) = delete;

    /** The "GUI" member: "screen" ("initial_size" and "size", the size without the extra
        height), "dynamic_state" and "dynamic_state_storage". After a read the dynamic state is
        what the stored text parses to (null when it does not parse), and `broadcaster`
        notifies. */
    void serialize (serializing::Reflector& reflector);

    /** Sets one member of the dynamic state (which becomes an object if it is not one) to a
        copy of the value, rewrites the dynamic-state text, then notifies `broadcaster`: at once
        on the message thread, through one coalesced asynchronous update from other threads.
        Raises nothing of its own. */
    void setDynamicStateValue (std::string_view key, const Miro::Json::Value& value);

    std::recursive_mutex mutex;
    Miro::Json::Value dynamicState;
    /** The window is taller than its base size by this fraction while it is above 0. */
    double extraHeightFactor = 0.0;
    WindowSize minimumSize;
    WindowSize initialSize;
    /** The editor window's size, the extra height included. */
    WindowSize currentSize;
    /** The compact JSON text of the dynamic state, stored as "dynamic_state_storage". */
    std::string dynamicStateText;
    /** Tells listeners that the state was read or the dynamic state changed. */
    core::events::Broadcaster broadcaster;
    /** The session's own preferences, or null. Its default window size takes part in the
        window-size rules of the state. */
    std::unique_ptr<PluginPrefs> preferences;
};

/** Rounds to the nearest integer, halves away from zero, as window sizes are rounded. */
[[nodiscard]] std::int32_t roundWindowSide (double value) noexcept;
} // namespace plugins
