#pragma once

#include <string>
#include <string_view>

namespace product
{
/** The name under which a downloaded installer is stored when its address gives none that is
    safe to use. */
inline constexpr const char* fallbackInstallerFileName = "Tessel2-Installer";

/** The file name for an installer downloaded from the address: its last "/" part (the whole
    text when there is none), without query or fragment. A name that could leave the folder or
    hide in it (empty, ".", "..", a leading dot, a "\\" or a control character) gives
    `fallbackInstallerFileName` instead. */
[[nodiscard]] std::string installerFileName (std::string_view address);
} // namespace product
