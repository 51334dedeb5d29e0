/*
 * Turns a download address into a bare file name, with a fixed fallback for names that must not be
 * used.
 */
#include "plugin/update/InstallerFileName.h"

#include <algorithm>

namespace product
{
std::string installerFileName (std::string_view address)
{
    // Cutting here first keeps a "/" in the query from counting as the last separator:
    // "a/b.pkg?x=/c" gives "b.pkg".
    address = address.substr (0, address.find_first_of ("?#"));
    const auto slash = address.rfind ('/');
    const auto name = slash == std::string_view::npos ? address : address.substr (slash + 1);

    const bool unsafe = name.empty() || name.front() == '.' || name.find ('\\') != std::string_view::npos
                        || std::any_of (name.begin(), name.end(), [] (char c) {
                               const auto byte = static_cast<unsigned char> (c);
                               return byte < 0x20 || byte == 0x7f;
                           });
    return unsafe ? std::string (fallbackInstallerFileName) : std::string (name);
}
} // namespace product
