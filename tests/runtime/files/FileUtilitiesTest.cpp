/*
 * Exercises reading at positions, whole-file reads, path queries, directory listing, path joining
 * and a plain output file that continues existing content. Each test builds its files in a
 * temporary folder of its own, mostly with the standard library, and then compares the functions'
 * answers with what was put there. Many cases sit at edges: links, cycles, empty paths, zero bytes
 * inside a path, and files whose size and content disagree. The umask changed near the end belongs
 * to the whole process and is put back within its test.
 */
#include "runtime/files/File.h"
#include "runtime/files/FileUtilities.h"
#include "runtime/files/OutputFile.h"
#include "tests/runtime/files/FileTestHelpers.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace file_utilities_test
{

namespace fs = std::filesystem;
using t2test::readBytes;
using t2test::thrownMessage;
using t2test::writeBytes;
using namespace std::string_literals;

namespace
{
// Directory entries come in no fixed order, so the tests sort both the expected and the listed
// paths before comparing. The parameter is a copy, which leaves the caller's list alone.
std::vector<std::string> sorted (std::vector<std::string> v)
{
    std::sort (v.begin(), v.end());
    return v;
}
} // namespace

TEST (OkvpFile, ReadsAtPositionsAndReportsTheEndAsZero)
{
    t2test::TemporaryFolder folder;
    const auto path = (folder.path() / "data.bin").string();
    writeBytes (path, "0123456789");

    okvp::File file (path);
    EXPECT_EQ (file.getSize(), 10u);

    char buffer[16] {};
    EXPECT_EQ (file.read (0, buffer, 4), 4);
    EXPECT_EQ (std::string (buffer, 4), "0123");
    EXPECT_EQ (file.read (4, buffer, 4), 4); // continues without a seek
    EXPECT_EQ (std::string (buffer, 4), "4567");
    // Asks for 16 bytes where 10 - 8 = 2 are left: a read across the end is shortened, not
    // refused.
    EXPECT_EQ (file.read (8, buffer, 16), 2);
    EXPECT_EQ (std::string (buffer, 2), "89");
    EXPECT_EQ (file.read (10, buffer, 4), 0);
    // Repeated on purpose: having met the end once must not change the answer the next time.
    EXPECT_EQ (file.read (10, buffer, 4), 0);
    EXPECT_EQ (file.read (50, buffer, 4), 0);
    EXPECT_EQ (file.read (3, buffer, 0), 0);
    EXPECT_EQ (file.read (3, buffer, 2), 2); // an earlier position reads again after the end
    EXPECT_EQ (std::string (buffer, 2), "34");
    // The position 2^64 - 1 does not fit a signed file offset. It has to count as past the end,
    // not wrap round to a negative position.
    EXPECT_EQ (file.read (~std::uint64_t (0), buffer, 4), 0);
    EXPECT_EQ (file.read (0, buffer, 1), 1);

    okvp::File moved (std::move (file));
    // The moved-to object must carry on with the open file. The last read ended at position 1, so
    // this one follows straight on.
    EXPECT_EQ (moved.read (1, buffer, 3), 3);
    EXPECT_EQ (std::string (buffer, 3), "123");
}

TEST (OkvpFile, KeepsTheSizeTakenAtOpen)
{
    t2test::TemporaryFolder folder;
    const auto path = folder.path() / "shrinks.bin";
    writeBytes (path, "0123456789");
    okvp::File file (path.string());
    // Cuts the file after it was opened: getSize() still says 10, while a read delivers the 3
    // bytes that are really there.
    fs::resize_file (path, 3);

    char buffer[16] {};
    EXPECT_EQ (file.getSize(), 10u);
    EXPECT_EQ (file.read (0, buffer, 10), 3);
    EXPECT_EQ (file.read (3, buffer, 7), 0);
}

TEST (OkvpFile, MissingOrUnnameableFilesCannotBeRead)
{
    t2test::TemporaryFolder folder;
    writeBytes (folder.path() / "a", "secret");
    // Cut at its zero byte, the second path would name the existing file "a" and its content would
    // be read. It must be refused like the missing file and the empty path.
    for (const auto& path : { (folder.path() / "missing").string(), (folder.path() / "a").string() + "\0/x"s, ""s })
        EXPECT_EQ (thrownMessage ([&] { okvp::File f (path); }), ("Cannot read file: " + path).c_str()); // what() ends at a NUL
}

TEST (ReadFile, WholeFilesAsBytesStringsAndText)
{
    t2test::TemporaryFolder folder;
    const auto empty = (folder.path() / "empty").string();
    const auto binary = (folder.path() / "binary").string();
    const auto utf16 = (folder.path() / "utf16.txt").string();
    writeBytes (empty, "");
    const std::string allBytes = [] {
        std::string s;
        // Every byte value once, zero and line ends among them, so any text conversion or stop at
        // a zero byte would show.
        for (int i = 0; i < 256; ++i)
            s.push_back (static_cast<char> (i));
        return s;
    }();
    writeBytes (binary, allBytes);
    // FF FE marks little-endian UTF-16. The units 0041 and 00E9 follow, and in UTF-8 they become
    // 41 and C3 A9. The literal is split because an A directly after \xFE would be read as another
    // hex digit.
    writeBytes (utf16, "\xFF\xFE" "A\0\xE9\0"s);

    EXPECT_TRUE (okvp::readFileBytes (empty).empty());
    EXPECT_EQ (okvp::readFileString (binary), allBytes);
    const auto bytes = okvp::readFileBytes (binary);
    EXPECT_EQ (std::string (bytes.begin(), bytes.end()), allBytes);
    EXPECT_EQ (okvp::readTextFile (utf16), "A\xC3\xA9");

    const auto missing = (folder.path() / "missing").string();
    EXPECT_EQ (thrownMessage ([&] { (void) okvp::readTextFile (missing); }), "Cannot read file: " + missing);
}

TEST (ReadFile, FewerBytesThanTheSizeIsAShortRead)
{
    // Attribute files of sysfs report a size of a page but deliver only their short text,
    // like a file that shrank between open and read.
    std::string attribute;
    for (const char* candidate : { "/sys/kernel/mm/transparent_hugepage/enabled", "/sys/devices/system/cpu/online",
                                   "/sys/kernel/profiling" })
    {
        // A candidate that does not exist reads as empty, delivers 0 bytes and is passed over.
        const auto delivered = readBytes (candidate).size();
        // A file that reports 4096 bytes but delivers 20 qualifies, for example.
        if (delivered > 0 && okvp::getPathStatus (candidate).size > delivered)
        {
            attribute = candidate;
            break;
        }
    }
    // Stops the test here, since without such a file the check below would prove nothing.
    ASSERT_FALSE (attribute.empty()) << "needs a sysfs attribute file (is /sys mounted?)";
    // The short content must not be returned as if it were the whole file.
    EXPECT_EQ (thrownMessage ([&] { (void) okvp::readFileBytes (attribute); }), "Short file read: " + attribute);
}

TEST (PathTests, StatusExistenceAndTypes)
{
    t2test::TemporaryFolder folder;
    const auto dir = folder.path();
    writeBytes (dir / "file", "12345");
    fs::create_directory (dir / "sub");
    fs::create_symlink (dir / "file", dir / "link-to-file");
    fs::create_symlink (dir / "sub", dir / "link-to-dir");
    fs::create_symlink (dir / "nothing", dir / "dangling");
    ::mkfifo ((dir / "fifo").c_str(), 0600);

    struct Case
    {
        std::string path;
        okvp::PathStatus status;
        bool exists, regular, directory;
    };
    using okvp::PathKind;
    // getPathStatus describes the path itself and does not follow links, so a link is Other with
    // size 0; the three yes-or-no queries do follow them. A link to a file is thus Other and still
    // a regular file, and a dangling link has a status but does not exist. A path that goes
    // through a regular file counts as missing, and so does one with a zero byte, which if cut
    // there would name "file".
    const std::vector<Case> cases {
        { (dir / "file").string(), { PathKind::RegularFile, 5 }, true, true, false },
        { (dir / "sub").string(), { PathKind::Other, 0 }, true, false, true },
        { (dir / "link-to-file").string(), { PathKind::Other, 0 }, true, true, false },
        { (dir / "link-to-dir").string(), { PathKind::Other, 0 }, true, false, true },
        { (dir / "dangling").string(), { PathKind::Other, 0 }, false, false, false },
        { (dir / "fifo").string(), { PathKind::Other, 0 }, true, false, false },
        { (dir / "missing").string(), { PathKind::Missing, 0 }, false, false, false },
        { (dir / "file/below").string(), { PathKind::Missing, 0 }, false, false, false },
        { (dir / "file").string() + "\0junk"s, { PathKind::Missing, 0 }, false, false, false },
        { "", { PathKind::Missing, 0 }, false, false, false },
    };
    // The fifo exists but is neither a file nor a folder. A query that opened it for reading would
    // hang, as such an open waits for a writer.
    for (const auto& c : cases)
    {
        EXPECT_EQ (okvp::getPathStatus (c.path), c.status) << c.path;
        EXPECT_EQ (okvp::pathExists (c.path), c.exists) << c.path;
        EXPECT_EQ (okvp::isRegularFile (c.path), c.regular) << c.path;
        EXPECT_EQ (okvp::isDirectoryPath (c.path), c.directory) << c.path;
    }
}

TEST (ListDirectory, FiltersBySuffixAndFollowsNoCycle)
{
    t2test::TemporaryFolder folder;
    const auto d = folder.path() / "d";
    fs::create_directories (d / "sub" / "deeper");
    // A folder whose name fits the suffix: it must not be listed itself, but the file inside it
    // must.
    fs::create_directories (d / "x.xml");
    for (const char* name : { "A.XML", "b.xml", "c.xml.bak", "plain", "x.xml/inner.xml", "sub/one.xml", "sub/two.txt",
                              "sub/deeper/three.Xml" })
        writeBytes (d / name, "x");
    fs::create_symlink (d, d / "sub" / "back");            // a cycle
    fs::create_symlink (d / "b.xml", d / "sub" / "link.xml"); // a link to a file is listed
    fs::create_symlink (d / "gone.xml", d / "dangling.xml");  // and so is a dangling one

    const auto p = [&] (const char* name) { return (d / name).string(); };
    // The suffix matches in any ASCII case, so A.XML and three.Xml are in, while c.xml.bak is out
    // because .xml is not at its end.
    EXPECT_EQ (sorted (okvp::listDirectory (d.string(), true, ".xml")),
               sorted ({ p ("A.XML"), p ("b.xml"), p ("dangling.xml"), p ("x.xml/inner.xml"), p ("sub/one.xml"),
                         p ("sub/link.xml"), p ("sub/deeper/three.Xml") }));
    EXPECT_EQ (sorted (okvp::listDirectory (d.string(), false, ".xml")), sorted ({ p ("A.XML"), p ("b.xml"), p ("dangling.xml") }));
    // An empty suffix matches every name: the 8 files written above plus the two links link.xml
    // and dangling.xml. The link back to d is not counted.
    EXPECT_EQ (okvp::listDirectory (d.string(), true, "").size(), 10u);
    // The slash at the end of the folder is not doubled in the results, and a suffix may be as
    // long as the whole name.
    EXPECT_EQ (sorted (okvp::listDirectory (d.string() + "/", false, "plain")), sorted ({ (d.string() + "/plain") }));
    // A missing folder, a regular file and an empty path all give an empty list, not an exception.
    EXPECT_TRUE (okvp::listDirectory ((d / "missing").string(), true, "").empty());
    EXPECT_TRUE (okvp::listDirectory (p ("plain"), true, "").empty());
    EXPECT_TRUE (okvp::listDirectory ("", true, "").empty());
}

TEST (ListDirectory, ListsASubdirectoryWhereItIsMet)
{
    t2test::TemporaryFolder folder;
    const auto d = folder.path();
    for (const char* sub : { "s1", "s2", "s3" })
    {
        fs::create_directories (d / sub / "inner");
        for (const char* name : { "a", "b", "inner/c", "inner/d" })
            writeBytes (d / sub / name, "x");
        writeBytes (d / (std::string (sub) + "-file"), "x");
    }

    // Each subdirectory's files form one unbroken run, and so do those of its own subdirectory.
    const auto listed = okvp::listDirectory (d.string(), true, "");
    // Five files for each of the three names: a, b, inner/c, inner/d and the sibling with "-file"
    // in its name.
    ASSERT_EQ (listed.size(), 15u);
    for (const char* prefix : { "s1/", "s2/", "s3/", "s1/inner/", "s2/inner/", "s3/inner/" })
    {
        // Searching backwards from position 0 can match only at the start of the path. The slash
        // at the end of the prefix keeps s1-file out of the run for s1/.
        const auto inside = [&] (const std::string& path) { return path.rfind ((d / prefix).string(), 0) == 0; };
        const auto first = std::find_if (listed.begin(), listed.end(), inside);
        // base() of the reverse hit points one past the last match, so the range runs from the
        // first match to the last. Any path from elsewhere in between makes all_of fail.
        const auto last = std::find_if (listed.rbegin(), listed.rend(), inside).base();
        EXPECT_TRUE (std::all_of (first, last, inside)) << prefix;
    }
}

TEST (ListDirectory, ASiblingReachedTwiceIsListedTwice)
{
    t2test::TemporaryFolder folder;
    const auto d = folder.path();
    fs::create_directories (d / "real");
    writeBytes (d / "real" / "f.txt", "x");
    // Two names for one folder are not a cycle. Skipping every folder that was seen before would
    // lose one of the two entries; each file is listed under the path by which it was reached.
    fs::create_symlink (d / "real", d / "alias");
    EXPECT_EQ (sorted (okvp::listDirectory (d.string(), true, ".TXT")),
               sorted ({ (d / "alias" / "f.txt").string(), (d / "real" / "f.txt").string() }));
}

TEST (ListDirectory, NonAsciiSuffixBytesMatchExactly)
{
    t2test::TemporaryFolder folder;
    const auto d = folder.path();
    // C3 A9 and C3 89 are the small and the capital form of the same accented letter in UTF-8.
    // ASCII letters match in either case, but these bytes must be equal, so the second name is
    // left out and the third is found.
    for (const char* name : { "caf\xC3\xA9.txt", "caf\xC3\x89.txt", "CAF\xC3\xA9.TXT", "cafe.txt" })
        writeBytes (d / name, "x");
    EXPECT_EQ (sorted (okvp::listDirectory (d.string(), false, "\xC3\xA9.txt")),
               sorted ({ (d / "caf\xC3\xA9.txt").string(), (d / "CAF\xC3\xA9.TXT").string() }));
}

TEST (PathAlgebra, JoinAndParent)
{
    // A slash is added unless the folder is empty or already ends in one. The name is appended as
    // it is: "a" and "/b" give "a//b", where the / operator of std::filesystem would drop the "a".
    const std::vector<std::tuple<std::string, std::string, std::string>> joins {
        { "", "a", "a" }, { "a/", "b", "a/b" }, { "a", "b", "a/b" }, { "/", "x", "/x" }, { "a", "/b", "a//b" }, { "a", "", "a/" },
    };
    for (const auto& [directory, name, expected] : joins)
        EXPECT_EQ (okvp::joinPath (directory, name), expected) << directory << " + " << name;

    // Works on the text alone. The backslash separates as well, so a\b has the parent a, and of a
    // slash at the end only that slash goes: a/b/ gives a/b. The root is its own parent, and a
    // bare name has an empty one.
    const std::vector<std::pair<std::string, std::string>> parents {
        { "/x", "/" }, { "x", "" }, { "a\\b", "a" }, { "a/b/", "a/b" }, { "/a/b/c", "/a/b" }, { "/", "/" }, { "", "" }, { "a/b\\c", "a/b" },
    };
    for (const auto& [path, expected] : parents)
        EXPECT_EQ (okvp::parentPath (path), expected) << path;
}

TEST (PathAlgebra, CreateAndRemove)
{
    t2test::TemporaryFolder folder;
    const auto d = folder.path();
    writeBytes (d / "file", "x");

    EXPECT_TRUE (okvp::createDirectories ((d / "a" / "b" / "c").string()));
    EXPECT_TRUE (fs::is_directory (d / "a" / "b" / "c"));
    // A folder that is already there counts as success, but a regular file of that name does not.
    EXPECT_TRUE (okvp::createDirectories ((d / "a" / "b").string()));
    EXPECT_FALSE (okvp::createDirectories ((d / "file").string()));
    EXPECT_FALSE (okvp::createDirectories ((d / "file" / "below").string()));
    EXPECT_FALSE (okvp::createDirectories (""));

    // Removing what does not exist succeeds, because the path is gone either way.
    EXPECT_TRUE (okvp::removePath ((d / "missing").string()));
    // Only an empty folder can be removed; the content is never deleted along with it.
    EXPECT_FALSE (okvp::removePath ((d / "a").string())); // not empty
    EXPECT_TRUE (fs::exists (d / "a" / "b" / "c"));
    EXPECT_TRUE (okvp::removePath ((d / "a" / "b" / "c").string()));
    EXPECT_FALSE (fs::exists (d / "a" / "b" / "c"));
    EXPECT_TRUE (okvp::removePath ((d / "file").string()));
    EXPECT_FALSE (fs::exists (d / "file"));
}

TEST (PathAlgebra, IsPathInside)
{
    t2test::TemporaryFolder folder;
    const auto d = folder.path();
    fs::create_directories (d / "a" / "b" / "deep");
    fs::create_directories (d / "a" / "bc");
    fs::create_directories (d / "outside");
    fs::create_symlink (d / "outside", d / "a" / "b" / "escape");
    fs::create_symlink (d / "a" / "b", d / "alias-of-b");

    const auto p = [&] (const char* name) { return (d / name).string(); };
    // Inside is strict, so a folder is not inside itself, with or without a slash at the end.
    // Comparing text alone would be wrong in several rows: a/bc begins with a/b, a/b/deep/../../bc
    // resolves to a/bc, and the link escape leads out. Both paths have to exist, or the answer is
    // false.
    const std::vector<std::tuple<std::string, std::string, bool>> cases {
        { p ("a/b/deep"), p ("a/b"), true },
        { p ("a/b/deep"), p ("a"), true },
        { p ("a/b"), p ("a/b"), false },
        { p ("a/b/"), p ("a/b"), false },
        { p ("a/bc"), p ("a/b"), false },
        { p ("a/b"), p ("a/b/deep"), false },
        { p ("a/b/missing"), p ("a/b"), false },
        { p ("a/b/deep"), p ("a/missing"), false },
        { p ("a/b/escape"), p ("a/b"), false },      // a link inside that leads out
        { p ("a/b/deep"), p ("alias-of-b"), true },   // a linked directory resolves
        { p ("a/b/deep/../../bc"), p ("a/b"), false },
        { "/", p ("a"), false },
        { p ("a"), "/", true },
    };
    for (const auto& [path, directory, expected] : cases)
        EXPECT_EQ (okvp::isPathInside (path, directory), expected) << path << " in " << directory;
}

TEST (OutputFileTest, ContinuesAnExistingFileAndCutsWhereTold)
{
    t2test::TemporaryFolder folder;
    const auto path = (folder.path() / "log.txt").string();
    writeBytes (path, "old:");

    {
        auto out = okvp::OutputFile::open (path);
        // Opening keeps the old content and starts at its end, so this is appended without a seek.
        EXPECT_TRUE (out.write ("new", 3));
        // A null pointer is accepted when the size is 0.
        EXPECT_TRUE (out.write (nullptr, 0));
        EXPECT_TRUE (out.flush());
    }
    EXPECT_EQ (readBytes (path), "old:new");

    {
        auto out = okvp::OutputFile::open (path);
        // A negative position is refused, and the object stays usable afterwards.
        EXPECT_FALSE (out.seek (-1));
        EXPECT_TRUE (out.seek (2));
        EXPECT_TRUE (out.write ("XY", 2));
        // Without the cut the file would read olXYnew, since the write replaces only bytes 2 and 3
        // of old:new.
        EXPECT_TRUE (out.truncateHere());
    }
    EXPECT_EQ (readBytes (path), "olXY");

    {
        auto out = okvp::OutputFile::open (path);
        // The file is 4 bytes long, so the gap from 4 to 10 makes six zero bytes before the z.
        EXPECT_TRUE (out.seek (10)); // past the end: the gap reads as zero bytes
        EXPECT_TRUE (out.write ("z", 1));
    }
    EXPECT_EQ (readBytes (path), "olXY\0\0\0\0\0\0z"s);
}

TEST (OutputFileTest, CreatesWithTheUmaskAppliedAndReportsFailures)
{
    t2test::TemporaryFolder folder;
    const auto path = (folder.path() / "new.txt").string();
    // A new file asks for 0666, and the mask 027 takes away group write and all rights of others:
    // 0640.
    const auto previous = ::umask (027);
    {
        auto out = okvp::OutputFile::open (path);
        EXPECT_TRUE (out.write ("x", 1));
    }
    ::umask (previous);
    EXPECT_EQ (fs::status (path).permissions(), fs::perms (0640));
    EXPECT_EQ (readBytes (path), "x");

    const auto inMissingFolder = (folder.path() / "missing" / "x").string();
    // Opening does not create missing folders.
    EXPECT_EQ (thrownMessage ([&] { (void) okvp::OutputFile::open (inMissingFolder); }), "Cannot open output: " + inMissingFolder);
    const auto withNul = path + "\0.evil"s;
    // The expected text stops at path because what() is a C string and ends at the zero byte. Cut
    // at that byte, the name would have opened the existing new.txt.
    EXPECT_EQ (thrownMessage ([&] { (void) okvp::OutputFile::open (withNul); }), "Cannot open output: " + path);
}

} // namespace file_utilities_test
