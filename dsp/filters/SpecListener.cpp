/*
 * Ties a block's lifetime to its spec's listener list: construction adds it, destruction removes
 * it, and the shared pointer keeps the spec alive until the removal is done.
 */
#include "dsp/filters/SpecListener.h"

#include "dsp/filters/SpecWrapper.h"

#include <juce_core/juce_core.h>

namespace core
{
SpecListener::SpecListener (std::shared_ptr<SpecWrapper> listenedSpec, std::string registrationName)
    : spec (std::move (listenedSpec)),
      name (std::move (registrationName))
{
    jassert (spec != nullptr);
    if (spec != nullptr)
        spec->addListener (*this);
}

SpecListener::~SpecListener()
{
    if (spec != nullptr)
        spec->removeListener (*this);
}
} // namespace core
