/*
 * Checks an output file that gathers its data under a temporary name beside the target and puts it
 * in place only on commit. The tests go through open, write and commit, or through
 * writeFileAtomically, and then look at the target's bytes, its permission bits and any temporary
 * names left in the folder. An object dropped without a commit must change nothing and leave
 * nothing behind. Failures come from real conditions such as taken names, a directory as the
 * target or a file size limit, and the limit holds for the whole process, so it is confined to a
 * scope.
 */
#include "runtime/files/AtomicOutputFile.h"
#include "runtime/files/FileUtilities.h"
#include "tests/runtime/files/FileTestHelpers.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

namespace atomic_output_file_test
{

namespace fs = std::filesystem;
using t2test::readBytes;
using t2test::thrownMessage;
using t2test::writeBytes;

namespace
{
// Names in the folder that look like temporary files of ours.
std::vector<std::string> temporaryFilesIn (const fs::path& folder)
{
    std::vector<std::string> names;
    // Looks at this folder only, not at its subfolders, so a test whose target lies deeper has to
    // ask for that folder as well.
    for (const auto& entry : fs::directory_iterator (folder))
        if (entry.path().filename().string().find (".t2-tmp-") != std::string::npos)
            names.push_back (entry.path().filename().string());
    return names;
}

// The counter value that the next temporary name will use, read from the name an open object made.
std::uint64_t nextTemporaryNumber (const fs::path& folder)
{
    const auto probe = (folder / "probe").string();
    // Has to stay alive while the folder is listed: the temporary name exists only as long as the
    // object is open, and goes with it on return.
    const auto file = okvp::AtomicOutputFile::open (probe);
    const auto names = temporaryFilesIn (folder);
    std::smatch match;
    // The pattern accepts the probe's name alone, so left-over names of other targets do not
    // count. With probe.t2-tmp-7 in the folder the result is 8. The answer holds only until
    // something else in the process opens an output file.
    for (const auto& name : names)
        if (std::regex_match (name, match, std::regex (R"(probe\.t2-tmp-([0-9]+))")))
            return std::stoull (match[1]) + 1;
    ADD_FAILURE() << "no temporary file for the probe";
    return 0;
}

fs::perms permissionsOf (const fs::path& path) { return fs::status (path).permissions(); }

// Limits the size of any file this process writes, for one scope. SIGXFSZ is ignored so that a
// write past the limit fails with EFBIG instead of ending the process.
class FileSizeLimit
{
public:
    // The signal is ignored before the limit is lowered, so the limit never applies while the old
    // handler is in place.
    explicit FileSizeLimit (rlim_t bytes)
    {
        ::getrlimit (RLIMIT_FSIZE, &previous);
        previousHandler = std::signal (SIGXFSZ, SIG_IGN);
        rlimit limit = previous;
        // Lowers the soft limit only. The hard limit stays as it was, and an unprivileged process
        // may raise the soft one again up to it, which the destructor relies on.
        limit.rlim_cur = bytes;
        ::setrlimit (RLIMIT_FSIZE, &limit);
    }
    // Undoes the steps in reverse: the old limit returns first, then the old signal handler.
    ~FileSizeLimit()
    {
        ::setrlimit (RLIMIT_FSIZE, &previous);
        std::signal (SIGXFSZ, previousHandler);
    }

private:
    rlimit previous {};
    void (*previousHandler) (int) = nullptr;
};
} // namespace

TEST (AtomicOutputFile, WritesAndReplacesWholeFiles)
{
    t2test::TemporaryFolder folder;
    const auto target = folder.path() / "out.bin";

    // Empty content must still produce a file, not be skipped as nothing to do.
    okvp::writeFileAtomically (target.string(), "");
    EXPECT_TRUE (fs::is_regular_file (target));
    EXPECT_EQ (fs::file_size (target), 0u);

    // The length is given because a plain C string would end at the zero byte: 3 + 1 + 7 = 11
    // bytes.
    okvp::writeFileAtomically (target.string(), std::string ("new\0content", 11));
    EXPECT_EQ (readBytes (target), std::string ("new\0content", 11));

    // A null pointer is allowed with size 0 and empties the existing target.
    okvp::writeFileAtomically (target.string(), nullptr, 0);
    EXPECT_EQ (fs::file_size (target), 0u);
    EXPECT_TRUE (temporaryFilesIn (folder.path()).empty());
}

TEST (AtomicOutputFile, ReplacingKeepsThePermissionBits)
{
    t2test::TemporaryFolder folder;
    const auto target = folder.path() / "settings.json";
    // The read-only mode comes last because writeBytes reopens the same file at the start of each
    // round, which an ordinary user could not do after 0444. Replacing it still works, since a
    // rename needs write permission on the folder and not on the file.
    for (const auto mode : { fs::perms (0600), fs::perms (0640), fs::perms (0755), fs::perms (0444) })
    {
        writeBytes (target, "old");
        fs::permissions (target, mode);
        okvp::writeFileAtomically (target.string(), "new");
        EXPECT_EQ (permissionsOf (target), mode);
        EXPECT_EQ (readBytes (target), "new");
    }
}

TEST (AtomicOutputFile, ReplacingThroughALinkKeepsTheLink)
{
    t2test::TemporaryFolder folder;
    fs::create_directories (folder.path() / "real");
    const auto file = folder.path() / "real" / "data.txt";
    const auto link = folder.path() / "link.txt";
    writeBytes (file, "old");
    // Differs from the mode a new file usually gets, so bits that were not carried over would
    // show.
    fs::permissions (file, fs::perms (0600));
    fs::create_symlink (file, link);

    okvp::writeFileAtomically (link.string(), "new");

    // Renaming onto the link's own path would have turned it into a regular file and left the old
    // content in real/data.txt.
    EXPECT_TRUE (fs::is_symlink (link));
    EXPECT_EQ (fs::read_symlink (link), file);
    EXPECT_EQ (readBytes (file), "new");
    EXPECT_EQ (permissionsOf (file), fs::perms (0600));
    EXPECT_TRUE (temporaryFilesIn (folder.path()).empty());
    // The temporary file could have been made beside the link or beside the real file, so both
    // folders are checked.
    EXPECT_TRUE (temporaryFilesIn (folder.path() / "real").empty());
}

TEST (AtomicOutputFile, WithoutOverwriteNeverReplacesATarget)
{
    t2test::TemporaryFolder folder;
    const auto target = folder.path() / "once.txt";
    writeBytes (target, "first");
    // With overwrite off an existing target is refused at open, before a temporary file is made.
    EXPECT_EQ (thrownMessage ([&] { (void) okvp::AtomicOutputFile::open (target.string(), false); }),
               "Output already exists: " + target.string());
    EXPECT_TRUE (temporaryFilesIn (folder.path()).empty());

    // The target appears between open and commit: the commit fails and leaves it alone.
    const auto racing = folder.path() / "racing.txt";
    {
        const auto out = okvp::AtomicOutputFile::open (racing.string(), false);
        EXPECT_EQ (out->write ("mine", 4), 4u);
        // Plays the part of another program that creates the target while the output is still
        // open.
        writeBytes (racing, "theirs");
        EXPECT_EQ (thrownMessage ([&] { out->commit(); }), "Cannot commit output (target may exist)");
    }
    EXPECT_EQ (readBytes (racing), "theirs");
    EXPECT_TRUE (temporaryFilesIn (folder.path()).empty());

    // Nothing there: the hard link creates the target and the temporary name goes.
    const auto fresh = folder.path() / "fresh.txt";
    {
        const auto out = okvp::AtomicOutputFile::open (fresh.string(), false);
        EXPECT_EQ (out->write ("made", 4), 4u);
        out->commit();
    }
    EXPECT_EQ (readBytes (fresh), "made");
    // While the target and the temporary name are both linked to the file the count is 2; 1 shows
    // that the temporary name was removed.
    EXPECT_EQ (fs::hard_link_count (fresh), 1u);
    EXPECT_TRUE (temporaryFilesIn (folder.path()).empty());
}

TEST (AtomicOutputFile, LifecycleOfOneObject)
{
    t2test::TemporaryFolder folder;
    const auto target = folder.path() / "t.txt";
    writeBytes (target, "old");
    {
        const auto out = okvp::AtomicOutputFile::open (target.string());
        EXPECT_EQ (temporaryFilesIn (folder.path()).size(), 1u);
        EXPECT_EQ (out->write ("abc", 3), 3u);
        EXPECT_EQ (readBytes (target), "old"); // nothing shows before the commit
        out->commit();
        EXPECT_EQ (readBytes (target), "abc");
        // After the commit a write reports 0 bytes taken, whereas a second commit throws.
        EXPECT_EQ (out->write ("more", 4), 0u);
        EXPECT_EQ (thrownMessage ([&] { out->commit(); }), "Output already closed");
    }
    EXPECT_EQ (readBytes (target), "abc");

    {
        const auto out = okvp::AtomicOutputFile::open (target.string());
        // The object goes out of scope without a commit, so these 9 bytes must be dropped along
        // with the temporary file.
        EXPECT_EQ (out->write ("discarded", 9), 9u);
    }
    EXPECT_EQ (readBytes (target), "abc");
    EXPECT_TRUE (temporaryFilesIn (folder.path()).empty());
}

TEST (AtomicOutputFile, CreatesMissingFoldersButNotThroughAFile)
{
    t2test::TemporaryFolder folder;
    const auto deep = folder.path() / "a" / "b" / "c" / "file.txt";
    // writeFileAtomically creates the missing parent folders itself; AtomicOutputFile::open does
    // not, as a later test shows.
    okvp::writeFileAtomically (deep.string(), "x");
    EXPECT_EQ (readBytes (deep), "x");

    writeBytes (folder.path() / "plain", "x");
    // The path needs a folder below "plain", which is a regular file, so the failure comes before
    // any output is opened.
    const auto blocked = folder.path() / "plain" / "sub" / "file.txt";
    EXPECT_EQ (thrownMessage ([&] { okvp::writeFileAtomically (blocked.string(), "y"); }), "Cannot create output directory");
}

TEST (AtomicOutputFile, GivesUpAfter128TakenTemporaryNames)
{
    t2test::TemporaryFolder folder;
    const auto target = folder.path() / "busy.txt";
    // Occupies the names that the coming attempts will try. It works because the number does not
    // depend on the target: the one read through the probe also predicts the names for busy.txt.
    const auto takeNames = [&] (std::uint64_t first, int count) {
        for (int i = 0; i < count; ++i)
            writeBytes (target.string() + ".t2-tmp-" + std::to_string (first + std::uint64_t (i)), "left over");
    };

    // 127 names taken: the 128th attempt succeeds.
    auto next = nextTemporaryNumber (folder.path());
    // If next is 8, the names 8 to 134 are taken and the 128th attempt, with 135, is free.
    takeNames (next, 127);
    okvp::writeFileAtomically (target.string(), "made it");
    EXPECT_EQ (readBytes (target), "made it");

    // 128 names taken: open gives up, leaving the target and the other files as they were.
    next = nextTemporaryNumber (folder.path());
    // The number was read afresh because the attempts above moved the counter on; the old value
    // would block names that are no longer tried.
    takeNames (next, 128);
    const auto before = temporaryFilesIn (folder.path()).size();
    EXPECT_EQ (thrownMessage ([&] { (void) okvp::AtomicOutputFile::open (target.string()); }),
               "Cannot create output: " + target.string());
    // The folder holds 127 + 128 = 255 left-over files before and after: the failed open neither
    // adds a file nor deletes one it did not make.
    EXPECT_EQ (temporaryFilesIn (folder.path()).size(), before);
    EXPECT_EQ (readBytes (target), "made it");
}

TEST (AtomicOutputFile, AFailedCommitLeavesTheTargetAndNoTemporaryFile)
{
    t2test::TemporaryFolder folder;
    // A directory cannot be replaced by a file: the rename fails.
    const auto target = folder.path() / "dir";
    fs::create_directories (target / "inside");
    // The temporary file is written without trouble beside the directory, and only the last step
    // fails. The cleanup must therefore also happen on a failed commit.
    EXPECT_EQ (thrownMessage ([&] { okvp::writeFileAtomically (target.string(), "x"); }), "Cannot commit output");
    EXPECT_TRUE (fs::is_directory (target / "inside"));
    EXPECT_TRUE (temporaryFilesIn (folder.path()).empty());

    // open makes no folders, so a missing parent is an error here.
    const auto unwritable = folder.path() / "no-such-folder" / "x";
    EXPECT_EQ (thrownMessage ([&] { (void) okvp::AtomicOutputFile::open (unwritable.string()); }),
               "Cannot create output: " + unwritable.string());
}

TEST (AtomicOutputFile, AWriteFailingMidwayLeavesTheOldFileIntact)
{
    t2test::TemporaryFolder folder;
    const auto target = folder.path() / "big.bin";
    const std::string old (100'000, 'o');
    writeBytes (target, old);

    // Bigger than the stream's buffer, so the write itself meets the limit part of the way in.
    const std::string large (1'000'000, 'n');
    std::string bigFailure, smallFailure;
    {
        // 65,536 bytes. The old target is longer than that already, but the limit acts on writing
        // only, so its 100,000 bytes stay untouched. The messages are kept in strings and checked
        // after the scope, when the limit no longer affects other files of the process.
        const FileSizeLimit limit (64 * 1024);
        bigFailure = thrownMessage ([&] { okvp::writeFileAtomically (target.string(), large); });

        // Small enough for the stream's buffer: the failure shows only when the data is flushed.
        const auto out = okvp::AtomicOutputFile::open (target.string());
        const std::string medium (70'000, 'm');
        // 70 pieces of 1000 bytes go past the limit of 65,536. Should a piece already be refused,
        // the loop ends, and the commit must report the failure just the same.
        for (std::size_t offset = 0; offset < medium.size(); offset += 1000)
            if (out->write (medium.data() + offset, 1000) != 1000)
                break;
        smallFailure = thrownMessage ([&] { out->commit(); });
    }
    EXPECT_EQ (bigFailure, "Cannot write file: " + target.string());
    EXPECT_EQ (smallFailure, "Output write failed");
    EXPECT_EQ (readBytes (target), old);
    EXPECT_TRUE (temporaryFilesIn (folder.path()).empty());

    // With the limit gone the same write goes through.
    okvp::writeFileAtomically (target.string(), large);
    EXPECT_EQ (readBytes (target), large);
}

TEST (AtomicOutputFile, ADeferredWriteErrorFailsTheCommit)
{
    t2test::TemporaryFolder folder;
    const auto target = folder.path() / "small.txt";
    writeBytes (target, "old");
    std::string failure;
    {
        // The bytes sit in the stream's buffer until commit flushes them before the rename.
        const FileSizeLimit limit (4);
        // The 12 bytes exceed the limit of 4 only when they reach the file, so the write call
        // itself can succeed and the commit has to notice the error before it renames.
        failure = thrownMessage ([&] { okvp::writeFileAtomically (target.string(), "twelve bytes"); });
    }
    EXPECT_EQ (failure, "Output write failed");
    EXPECT_EQ (readBytes (target), "old");
    EXPECT_TRUE (temporaryFilesIn (folder.path()).empty());
}

TEST (AtomicOutputFile, ConcurrentWritersNeverShowAMixture)
{
    t2test::TemporaryFolder folder;
    const auto target = folder.path() / "shared.txt";
    // The versions differ in letter and in length, so a cut or mixed read equals none of them.
    const std::vector<std::string> versions { std::string (20'000, 'a'), std::string (30'000, 'b'), std::string (10'000, 'c') };
    // The target must exist before the reader starts: readBytes returns an empty string for a
    // missing file, which would be counted as a mixture.
    okvp::writeFileAtomically (target.string(), versions[0]);

    std::atomic<bool> stop { false };
    std::atomic<int> mixtures { 0 };
    std::thread reader ([&] {
        while (! stop)
        {
            // A read that began before a replacement goes on with the old file, because the rename
            // only changes what the name refers to.
            const auto seen = readBytes (target);
            if (std::find (versions.begin(), versions.end(), seen) == versions.end())
                ++mixtures;
        }
    });

    std::vector<std::thread> writers;
    std::atomic<int> failures { 0 };
    // w is captured by value since the loop changes it while the threads run. Three writers with
    // 30 rounds each make 90 replacements.
    for (std::size_t w = 0; w < versions.size(); ++w)
        writers.emplace_back ([&, w] {
            for (int i = 0; i < 30; ++i)
            {
                // An exception that left the thread's function would end the process through
                // std::terminate, so it is counted instead.
                try
                {
                    okvp::writeFileAtomically (target.string(), versions[w]);
                }
                catch (const std::exception&)
                {
                    ++failures;
                }
            }
        });
    for (auto& t : writers)
        t.join();
    // Set after the writers are joined, so the reader watches until the last replacement; it has
    // to be set before the reader is joined, or that join would never return.
    stop = true;
    reader.join();

    EXPECT_EQ (failures.load(), 0);
    EXPECT_EQ (mixtures.load(), 0);
    EXPECT_TRUE (temporaryFilesIn (folder.path()).empty());
}

} // namespace atomic_output_file_test
