#pragma once

#include "runtime/json/JsonValue.h"

#include <cstddef>
#include <cstdint>
#include <deque>

namespace core
{
class SoundEngineeringPlugin;

/** The plug-in's own undo history: whole-state snapshots, newest first, at most 25. A snapshot is
    the session state as the host would save it (mode 1) without the window's size and the
    preferred default size, with the preset name the editor shows ("selectedPatchText" of the
    "ROOT" tree). Restoring one reads it back as a host load does, so the window keeps its size.

    Message thread only (the page's actions and the editor's gestures); it has no lock of its own,
    the state's serialisation takes the state's locks. Not saved with the state. */
class StateHistory
{
public:
    struct Entry
    {
        /** The state document, mode 1, without "GUI"."screen"."size" and "Preferences"."default_size". */
        Miro::Json::Value state;
        /** The JSON form of "selectedPatchText", null when the tree had none. */
        Miro::Json::Value patchText;
    };

    static constexpr std::size_t maximumEntries = 25;

    explicit StateHistory (SoundEngineeringPlugin& owner) noexcept : owner (owner) {}

    StateHistory (const StateHistory&) = delete;
    StateHistory& operator= (const StateHistory&) = delete;

    /** Records the current state as the newest entry, dropping the entries that were undone and,
        past 25, the oldest. Nothing is recorded without an attached state, or when the preset
        name cannot be represented as JSON (Miro::Json::AccessError is raised then). */
    void checkPoint();

    /** Steps back to the next older entry, if there is one. */
    void undo();

    /** Steps forward again after an undo, if one was taken. */
    void redo();

    /** The number of undo steps taken since the newest entry. */
    [[nodiscard]] std::uint64_t getIndex() const noexcept { return index; }
    [[nodiscard]] const std::deque<Entry>& getEntries() const noexcept { return entries; }

private:
    /** Moves to the entry at `newIndex` and applies it. When the state cannot take it, the state
        is as before (the state's restore puts it back), the index returns to where it was and
        the error is raised for the caller to report. */
    void moveTo (std::uint64_t newIndex);
    void apply (const Entry& entry);

    SoundEngineeringPlugin& owner;
    std::uint64_t index = 0;
    std::deque<Entry> entries;
};
} // namespace core
