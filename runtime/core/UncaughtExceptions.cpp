/*
 * Describes the exception being handled on stderr, rethrowing it locally because its type and
 * message can only be reached through a catch clause.
 */
#include "runtime/core/UncaughtExceptions.h"

#include <cstdio>
#include <exception>

namespace core
{
void logUncaughtException (std::string_view where, std::string_view detail) noexcept
{
    // Formatted straight into the stream: building a string could itself throw.
    const auto write = [&] (const char* description) {
        // The %.*s form passes each length explicitly, since a string_view need not end in a null
        // character.
        if (detail.empty())
            std::fprintf (stderr, "[t2] Uncaught exception in %.*s: %s\n",
                          static_cast<int> (where.size()), where.data(), description);
        else
            std::fprintf (stderr, "[t2] Uncaught exception in %.*s \"%.*s\": %s\n",
                          static_cast<int> (where.size()), where.data(),
                          static_cast<int> (detail.size()), detail.data(), description);
        std::fflush (stderr);
    };

    const auto current = std::current_exception();
    // Rethrowing a null exception_ptr is undefined, so a call from outside a catch block ends
    // here.
    if (current == nullptr)
    {
        write ("no exception is being handled");
        return;
    }

    try
    {
        std::rethrow_exception (current);
    }
    catch (const std::exception& e)
    {
        write (e.what());
    }
    catch (...)
    {
        write ("an exception of unknown type");
    }
}
} // namespace core
