/*
 * Exercises a file-backed input stream on a path that was never created and on a five-byte file
 * with a NUL in the middle. The second test is one running sequence: reads exhaust the stream,
 * then seeks move it back, so each expectation depends on the position left by the steps before
 * it.
 */
#include "runtime/files/InputStream.h"

#include "tests/runtime/files/FileTestHelpers.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

namespace input_stream_test
{

namespace
{
TEST (FileInputStream, AMissingFileIsAnEmptyExhaustedStream)
{
    t2test::TemporaryFolder folder;
    core::files::InputStream stream ((folder.path() / "absent.json").c_str());
    EXPECT_FALSE (stream.isOpen());
    EXPECT_EQ (stream.getTotalLength(), 0);
    EXPECT_TRUE (stream.isExhausted());
    char buffer[4] = {};
    EXPECT_EQ (stream.read (buffer, 4), 0);
    EXPECT_TRUE (stream.setPosition (0));
    EXPECT_FALSE (stream.setPosition (1));
}

TEST (FileInputStream, ReadsTheFileInPiecesAndSeeksWithinItsSize)
{
    t2test::TemporaryFolder folder;
    const auto path = folder.path() / "five.bin";
    // The explicit length keeps the bytes after the embedded NUL, which a plain C string would cut
    // off.
    t2test::writeBytes (path, std::string ("ab\0de", 5));
    core::files::InputStream stream (path.c_str());
    ASSERT_TRUE (stream.isOpen());
    EXPECT_EQ (stream.getTotalLength(), 5);

    char buffer[8] = {};
    EXPECT_EQ (stream.read (buffer, 3), 3);
    EXPECT_EQ (std::string (buffer, 3), std::string ("ab\0", 3));
    EXPECT_EQ (stream.getPosition(), 3);
    EXPECT_EQ (stream.read (buffer, 8), 2);
    EXPECT_EQ (std::string (buffer, 2), "de");
    EXPECT_TRUE (stream.isExhausted());
    EXPECT_EQ (stream.read (buffer, 8), 0);
    EXPECT_EQ (stream.read (buffer, 0), 0);
    EXPECT_EQ (stream.read (buffer, -1), 0);

    // Seeking to the end is allowed; a refused seek leaves the position at 5.
    EXPECT_TRUE (stream.setPosition (5));
    EXPECT_FALSE (stream.setPosition (6));
    EXPECT_FALSE (stream.setPosition (-1));
    EXPECT_EQ (stream.getPosition(), 5);
    EXPECT_TRUE (stream.setPosition (1));
    EXPECT_FALSE (stream.isExhausted());
    EXPECT_EQ (stream.readByte(), 'b'); // the base class's own reading, built on read
}
} // namespace

} // namespace input_stream_test
