/*
 * Changes the process environment through calls that first record the old value, then puts the
 * recorded values back in the destructor.
 */
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace t2test
{
/** Sets or unsets environment variables for one test and restores the earlier values. */
class ScopedEnvironment
{
public:
    ScopedEnvironment() = default;
    ~ScopedEnvironment()
    {
        // Goes backwards because a name may be recorded twice: after set A=1 and set A=2, the
        // entry holding "1" is applied first and the original value last.
        for (auto it = saved.rbegin(); it != saved.rend(); ++it)
        {
            if (it->second)
                ::setenv (it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv (it->first.c_str());
        }
    }
    ScopedEnvironment (const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator= (const ScopedEnvironment&) = delete;

    ScopedEnvironment& set (const std::string& name, const std::string& value)
    {
        remember (name);
        ::setenv (name.c_str(), value.c_str(), 1);
        return *this;
    }

    ScopedEnvironment& unset (const std::string& name)
    {
        remember (name);
        ::unsetenv (name.c_str());
        return *this;
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;

    void remember (const std::string& name)
    {
        const char* value = std::getenv (name.c_str());
        // Copies the text, since a later setenv may invalidate getenv's pointer. A variable set to
        // "" is stored as an empty string, distinct from nullopt for an unset one.
        saved.emplace_back (name, value ? std::optional<std::string> (value) : std::nullopt);
    }
};
} // namespace t2test
