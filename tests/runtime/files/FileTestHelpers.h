#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace t2test
{
/** Writes a file with the standard library (independent of the code under test), making its folder. */
inline void writeBytes (const std::filesystem::path& path, const std::string& content)
{
    std::filesystem::create_directories (path.parent_path());
    std::ofstream out (path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::string readBytes (const std::filesystem::path& path)
{
    std::ifstream in (path, std::ios::binary);
    return { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
}

/** The message of the runtime error that f throws, or "(nothing thrown)". */
template <typename F>
std::string thrownMessage (F&& f)
{
    try
    {
        f();
    }
    catch (const std::runtime_error& e)
    {
        return e.what();
    }
    return "(nothing thrown)";
}
} // namespace t2test
