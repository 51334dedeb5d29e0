#pragma once

#include "runtime/core/SingletonHolder.h"

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include <functional>
#include <memory>
#include <mutex>

namespace core
{
/** The form of the embedded-resource registry's lookup: the bytes of the named resource with
    their size, or null with size 0 when the registry holds no such resource. */
using ResourceLookupFunction = const char* (*) (const char* resourceName, int& dataSizeInBytes);

/** Installs the process-wide lookup of embedded resources and returns the previous one. The
    embedded-resource registry calls it from a static initialiser when the library is loaded;
    the holder below copies it when it creates its record. */
ResourceLookupFunction installResourceLookup (ResourceLookupFunction lookup) noexcept;

/** Process-wide access to the resources embedded in the library, for readers on any thread
    (the visual theme store fetches an embedded document through it). */
class GlobalBinaryDataHolder : public juce::DeletedAtShutdown
{
public:
    /** The holder, created on first use; null only for a re-entrant call during its creation. */
    [[nodiscard]] static GlobalBinaryDataHolder* getInstance();

    ~GlobalBinaryDataHolder() override;

    /** The bytes of the embedded resource `name` ("." and " " in it read as "_", as embedded
        names are spelled) and their size; null with size 0 when there is no such resource. */
    [[nodiscard]] const char* getNamedResource (const juce::String& name, int& size);

private:
    template <typename>
    friend class SingletonHolder;

    GlobalBinaryDataHolder() = default;

    struct Record
    {
        std::function<const char* (const juce::String&, int&)> lookup;
    };

    std::mutex mutex;
    std::unique_ptr<Record> record;
};
} // namespace core
