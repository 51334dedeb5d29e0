/*
 * Checks that showing a file in the file manager hands its folder, not the file, to the opener. A
 * script named xdg-open, placed first on the PATH, records its arguments, and the test compares
 * that record.
 */
#include "runtime/files/DefaultApplication.h"

#include "tests/runtime/files/FileTestHelpers.h"
#include "tests/runtime/files/ScopedEnvironment.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace default_application_test
{

namespace fs = std::filesystem;

TEST (RevealInFileManager, OpensTheFolderThatHoldsTheFileNeverTheFileItself)
{
    t2test::TemporaryFolder folder;
    const auto bin = folder.path() / "bin";
    const auto record = folder.path() / "arguments";
    // The space and the $(x) would be split or expanded if the path went through a shell unquoted.
    const auto downloads = folder.path() / "Desk top $(x)";
    fs::create_directories (downloads);
    t2test::writeBytes (downloads / "Installer.pkg", "#!/bin/sh\ntouch pwned\n");

    // A stand-in opener that records its arguments, one a line, then a line "end".
    t2test::writeBytes (bin / "xdg-open", "#!/bin/sh\n{ printf '%s\\n' \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; echo end; } > '"
                                              + record.string() + ".part' && mv '" + record.string() + ".part' '" + record.string() + "'\n");
    fs::permissions (bin / "xdg-open", fs::perms (0755));
    t2test::ScopedEnvironment environment;
    // The system folders stay on the PATH because the script itself needs mv.
    environment.set ("PATH", bin.string() + ":/usr/bin:/bin");

    EXPECT_TRUE (okvp::revealInFileManager ((downloads / "Installer.pkg").string()));
    // The script renames its finished .part file, so the record is complete as soon as it exists.
    ASSERT_TRUE (t2test::runMessageLoopUntil ([&] { return fs::exists (record); }, std::chrono::seconds (20)));
    // One argument, the folder's path unchanged, then the closing line.
    EXPECT_EQ (t2test::readBytes (record), "1\n" + downloads.string() + "\nend\n");
    EXPECT_FALSE (fs::exists ("pwned"));

    EXPECT_FALSE (okvp::revealInFileManager ("Installer.pkg")); // no folder to show
}

} // namespace default_application_test
