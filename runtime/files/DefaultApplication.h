#pragma once

#include <string>

namespace okvp
{
/** Starts "xdg-open" with the path or URL as its only argument (posix_spawn, no shell, so no
    text of the argument is ever interpreted) and does not wait for it. Children that have
    ended are reaped on the next call and when the module unloads. Returns whether the program
    could be started. Any thread. */
bool openWithDefaultApplication (const std::string& pathOrUrl);

/** Shows a file to the user without opening it: the folder that holds it is opened with the
    default application for folders (the desktop's file manager). Returns whether the program
    could be started. Any thread. */
bool revealInFileManager (const std::string& path);
} // namespace okvp
