/*
 * Keeps the spec's listener list in step with object lifetimes: construction appends the object,
 * destruction removes it.
 */
#include "legacy/core/SpecListener.h"

#include <algorithm>

namespace tessel2_legacy_core
{
SpecListener::SpecListener (std::shared_ptr<SpecWrapper> specToUse, std::string nameToUse)
    : spec (std::move (specToUse)), specRef (spec.get()), name (std::move (nameToUse))
{
    registerWithSpec();
}

SpecListener::SpecListener (SpecWrapper& ownerSpec, std::string nameToUse)
    : specRef (&ownerSpec), name (std::move (nameToUse))
{
    registerWithSpec();
}

void SpecListener::registerWithSpec()
{
    specRef->listeners.push_back (this);
    SpecListener::specChanged();
}

SpecListener::~SpecListener()
{
    // Members are destroyed after this body, so the list still exists even when `spec` holds the
    // last reference.
    auto& list = specRef->listeners;
    if (const auto it = std::find (list.begin(), list.end(), this); it != list.end())
        list.erase (it);
}
} // namespace tessel2_legacy_core
