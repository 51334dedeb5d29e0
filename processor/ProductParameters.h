#pragma once

#include "processor/ParameterRegistry.h"

namespace core
{
class SoundEngineeringPlugin;
}

namespace Tessel2
{
/** The registry type the processor holds. */
using ProductParameterRegistry = ParameterRegistry;

/** Creates the product's host parameters from the embedded parameter table and binds every
    holder of the registry to its own, in registry order (automatable ones are added to the
    processor, so the host sees them in that order). Returns false, with one line on the standard
    error stream, when the table cannot be read or leaves a holder unbound; the holders that
    could be bound stay bound. Runs once, on the constructing thread, and never throws. */
[[nodiscard]] bool bindProductParameters (ProductParameterRegistry& registry, core::SoundEngineeringPlugin& processor) noexcept;
} // namespace Tessel2
