/*
 * Passes the embedded parameter descriptions to the registry for binding and turns an exception
 * into a line on stderr and a false result.
 */
#include "processor/ProductParameters.h"

#include "plugin/base/SoundEngineeringPlugin.h"

#include <cstdio>
#include <exception>

namespace Tessel2
{
bool bindProductParameters (ProductParameterRegistry& registry, core::SoundEngineeringPlugin& processor) noexcept
{
    try
    {
        registry.bind (ParameterRegistry::readEmbeddedDescriptions(), processor);
        return true;
    }
    catch (const std::exception& e)
    {
        std::fprintf (stderr, "[t2] %s\n", e.what());
    }
    catch (...)
    {
        // Nothing may escape a noexcept function, or the process would terminate.
        std::fprintf (stderr, "[t2] The parameter table could not be read.\n");
    }
    std::fflush (stderr);
    return false;
}
} // namespace Tessel2
