#pragma once

#include "legacy/core/SpecWrapper.h"

#include <memory>
#include <string>

namespace tessel2_legacy_core
{
/** Base of every first-edition block that depends on the spec: registers with the spec at
    construction (at the end of the list), unregisters at destruction, and is told of every change
    through `specChanged`. Derived constructors call their own `specChanged` once their fields are
    set, since the base's call reaches only the base's empty one.

    Construction, destruction and `specChanged` run on the prepare thread. */
class SpecListener
{
public:
    SpecListener (std::shared_ptr<SpecWrapper> spec, std::string name);
    virtual ~SpecListener();

    SpecListener (const SpecListener&) = delete;
    SpecListener& operator= (const SpecListener&) = delete;

    /** [prepare thread] Re-derives what depends on the spec. Empty in the base. */
    virtual void specChanged() {}

    [[nodiscard]] SpecWrapper& getSpec() const noexcept { return *specRef; }
    [[nodiscard]] const std::string& getName() const noexcept { return name; }

protected:
    /** For listeners the spec itself owns (its pool collection and pools): they refer to the spec
        without keeping it alive, since a spec that owned a pointer to itself would never be freed. */
    SpecListener (SpecWrapper& ownerSpec, std::string name);

    /** Keeps the spec alive; null for listeners the spec owns. */
    std::shared_ptr<SpecWrapper> spec;

private:
    void registerWithSpec();

    SpecWrapper* specRef;
    std::string name;
};
} // namespace tessel2_legacy_core
