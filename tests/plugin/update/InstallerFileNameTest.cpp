/*
 * Checks how a local file name is taken from an installer's address: the text after the last
 * slash, once the query and fragment are cut off, or a fixed fallback if that text is empty,
 * starts with a dot or contains a backslash or control character.
 */
#include "plugin/update/InstallerFileName.h"

#include <gtest/gtest.h>

namespace installer_file_name_test
{

TEST (InstallerFileName, KeepsAPlainNameAndFallsBackForAnythingUnsafe)
{
    const std::string fallback = product::fallbackInstallerFileName;
    // The cut comes before the search for the slash; otherwise "Tessel2.pkg?token=abc/def" would
    // give "def". The length 23 keeps the NUL and the "b" in the address, which would otherwise
    // end at the plain name "a".
    const std::pair<std::string, std::string> cases[] = {
        { "https://example.org/files/Tessel2-0.9.13.pkg", "Tessel2-0.9.13.pkg" },
        { "Tessel2 Setup.exe", "Tessel2 Setup.exe" },                 // no "/": the whole text
        { "https://example.org/files/Tessel2.pkg?token=abc/def", "Tessel2.pkg" },
        { "https://example.org/files/Tessel2.pkg#part/2", "Tessel2.pkg" },
        { "https://example.org/files/Tessel2.pkg?a=1#b", "Tessel2.pkg" },
        { "https://example.org/files/", fallback },                   // empty
        { "https://example.org/files/..", fallback },
        { "https://example.org/files/.", fallback },
        { "https://example.org/files/.bashrc", fallback },
        { "https://example.org/files/..%2F..%2Fx", fallback },         // leading dots
        { "https://example.org/files/a\\..\\..\\b", fallback },       // another separator
        { "https://example.org/files/a\nb", fallback },
        { std::string ("https://example.org/a\0b", 23), fallback },
        { "", fallback },
        { "?x=1", fallback },
    };
    for (const auto& [address, name] : cases)
        EXPECT_EQ (product::installerFileName (address), name) << address;
}

} // namespace installer_file_name_test
