#include "plugin/state/StateHistory.h"

#include "plugin/base/SoundEngineeringPlugin.h"
#include "plugin/params/PluginIdentifiers.h"
#include "plugin/state/StateBase.h"
#include "runtime/bridges/JuceBridges.h"

namespace core
{
namespace
{
/** The window's size and the preferred default size belong to the window, not to the undo step. */
void removeWindowSizes (Miro::Json::Value& document)
{
    if (! document.isObject())
        return;
    if (auto* gui = document.find ("GUI"); gui != nullptr && gui->isObject())
        if (auto* screen = gui->find ("screen"); screen != nullptr && screen->isObject())
            screen->asObject().erase ("size");
    if (auto* preferences = document.find ("Preferences"); preferences != nullptr && preferences->isObject())
        preferences->asObject().erase ("default_size");
}
} // namespace

void StateHistory::checkPoint()
{
    auto* state = owner.getState();
    jassert (state != nullptr);
    if (state == nullptr)
        return;

    Entry entry;
    entry.patchText = varToJson (owner.rootTree.getProperty (ids::selectedPatchText));
    serializing::Reflector writer (entry.state, serializing::Reflector::write, 1);
    state->serialize (writer);
    removeWindowSizes (entry.state);

    entries.erase (entries.begin(), entries.begin() + static_cast<std::ptrdiff_t> (index));
    index = 0;
    entries.push_front (std::move (entry));
    if (entries.size() > maximumEntries)
        entries.pop_back();
}

void StateHistory::undo()
{
    if (index + 1 >= entries.size())
        return;
    moveTo (index + 1);
}

void StateHistory::redo()
{
    if (index == 0)
        return;
    moveTo (index - 1);
}

void StateHistory::moveTo (std::uint64_t newIndex)
{
    const auto previousIndex = index;
    index = newIndex;
    const Entry entry = entries[static_cast<std::size_t> (index)];
    try
    {
        apply (entry);
    }
    catch (...)
    {
        index = previousIndex;
        throw;
    }
}

void StateHistory::apply (const Entry& entry)
{
    auto* state = owner.getState();
    if (! entry.state.isObject() || state == nullptr)
        return;

    // Members the snapshot lacks (the window sizes) keep their values; parameters it lacks
    // return to their defaults. A read that raises leaves the state as it was.
    state->restore (entry.state, 1);

    auto& root = owner.rootTree;
    if (! root.isValid())
        return;
    // An absent name stays absent; otherwise the tree tells its listeners only of a change.
    if (entry.patchText.isNull() && ! root.hasProperty (ids::selectedPatchText))
        return;
    root.setProperty (ids::selectedPatchText, jsonToVar (entry.patchText), nullptr);
}
} // namespace core
