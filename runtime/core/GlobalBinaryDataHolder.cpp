/*
 * Finds bytes embedded in the library by name, through a function pointer installed separately.
 * The first request copies that pointer into a record; a lookup installed later is not seen by the
 * same holder.
 */
#include "runtime/core/GlobalBinaryDataHolder.h"

#include "runtime/core/SingletonHolder.h"

#include <atomic>

namespace core
{
namespace
{
// Constant initialisation lets another file's static initialiser install a lookup first without
// this definition resetting it later.
constinit std::atomic<ResourceLookupFunction> processResourceLookup { nullptr };

SingletonHolder<GlobalBinaryDataHolder>& holder()
{
    static SingletonHolder<GlobalBinaryDataHolder> instance;
    return instance;
}
} // namespace

ResourceLookupFunction installResourceLookup (ResourceLookupFunction lookup) noexcept
{
    return processResourceLookup.exchange (lookup, std::memory_order_acq_rel);
}

GlobalBinaryDataHolder* GlobalBinaryDataHolder::getInstance() { return holder().get(); }

GlobalBinaryDataHolder::~GlobalBinaryDataHolder()
{
    const std::scoped_lock lock (mutex);
    holder().clear (this);
    record.reset();
}

const char* GlobalBinaryDataHolder::getNamedResource (const juce::String& name, int& size)
{
    size = 0;
    Record* current = nullptr;
    {
        const std::scoped_lock lock (mutex);
        if (record == nullptr)
        {
            auto created = std::make_unique<Record>();
            if (auto lookup = processResourceLookup.load (std::memory_order_acquire))
                created->lookup = [lookup] (const juce::String& resourceName, int& dataSize) {
                    return lookup (resourceName.toRawUTF8(), dataSize);
                };
            record = std::move (created);
        }
        // The record is not replaced while the holder lives, so the lookup can run after the lock
        // is released.
        current = record.get();
    }

    if (! current->lookup)
        return nullptr;

    // For example, "dark theme.json" is looked up as "dark_theme_json".
    const auto embeddedName = name.replaceCharacter ('.', '_').replaceCharacter (' ', '_');
    int found = 0;
    const char* data = current->lookup (embeddedName, found);
    // A size of zero or less counts as not found, leaving the caller's size at 0.
    if (data == nullptr || found <= 0)
        return nullptr;
    size = found;
    return data;
}
} // namespace core
