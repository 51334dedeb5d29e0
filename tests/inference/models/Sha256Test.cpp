// The streaming digest against independent references: the FIPS 180-4 example digests, Python's
// hashlib on random inputs fed in random pieces, and sha256sum on a file of the beat model's size.

#include "inference/models/Sha256.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace sha256_test
{

using se::inference::models::Sha256;

namespace
{
std::string digestOf (const std::string& text)
{
    Sha256 hash;
    hash.update (text.data(), text.size());
    return hash.finish();
}

// Only standard output is collected. A command that cannot run gives short or empty output, which
// the callers check for.
std::string runCommand (const std::string& command)
{
    std::string output;
    if (std::FILE* pipe = ::popen (command.c_str(), "r"))
    {
        char buffer[4096];
        std::size_t got = 0;
        while ((got = std::fread (buffer, 1, sizeof (buffer), pipe)) > 0)
            output.append (buffer, got);
        ::pclose (pipe);
    }
    return output;
}
} // namespace

TEST (Sha256, MatchesTheStandardsExampleDigests)
{
    EXPECT_EQ (digestOf (""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ (digestOf ("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ (digestOf ("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
               "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");

    Sha256 million;
    const std::string thousand (1000, 'a');
    // 1000 bytes are 15 blocks of 64 plus 40, so many updates leave a partial block that the next
    // one must complete.
    for (int i = 0; i < 1000; ++i)
        million.update (thousand.data(), thousand.size());
    EXPECT_EQ (million.finish(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST (Sha256, MatchesPythonsHashlibForEveryLengthUpTo200FedInRandomPieces)
{
    t2test::TemporaryFolder folder;
    // The fixed seed gives the same inputs and the same pieces on each run.
    std::mt19937 random (20261217);
    std::vector<std::string> inputs;
    const auto inputPath = folder.path() / "inputs.bin";
    {
        // The inner scope closes the file, so its bytes are written out before python3 reads them.
        std::ofstream out (inputPath, std::ios::binary);
        // The lengths cover both sides of the padding limits, such as 55 and 56 or 119 and 120
        // bytes, where the padding starts to need another block.
        for (int length = 0; length <= 200; ++length)
        {
            std::string bytes (static_cast<std::size_t> (length), '\0');
            for (auto& b : bytes)
                b = static_cast<char> (random() & 0xff);
            inputs.push_back (bytes);
            out.write (bytes.data(), static_cast<std::streamsize> (bytes.size()));
        }
    }
    // The inputs lie end to end without separators, so p advances by n: the input of length 3
    // starts at 0 + 1 + 2 = 3. The script uses single quotes because the shell receives it in
    // double quotes.
    const auto script = "import hashlib,sys\n"
                        "d=open(sys.argv[1],'rb').read()\n"
                        "p=0\n"
                        "for n in range(201):\n"
                        "    print(hashlib.sha256(d[p:p+n]).hexdigest()); p+=n\n";
    const auto output = runCommand ("/usr/bin/python3 -c \"" + std::string (script) + "\" '" + inputPath.string() + "'");
    std::istringstream lines (output);
    std::string expected;
    for (std::size_t length = 0; length < inputs.size(); ++length)
    {
        ASSERT_TRUE (std::getline (lines, expected)) << "python3 gave no digest for length " << length;
        Sha256 hash;
        const auto& bytes = inputs[length];
        for (std::size_t position = 0; position < bytes.size();)
        {
            // Pieces have 0 to 69 bytes, so some are empty and some cross a 64-byte block border.
            // After an empty one the loop simply draws again.
            const auto piece = std::min<std::size_t> (bytes.size() - position, random() % 70);
            hash.update (bytes.data() + position, piece);
            position += piece;
        }
        EXPECT_EQ (hash.finish(), expected) << "length " << length;
    }
}

TEST (Sha256, MatchesSha256sumOnAFileOfTheBeatModelsSize)
{
    t2test::TemporaryFolder folder;
    const auto path = folder.path() / "model.bin";
    constexpr std::size_t size = 81'006'464;
    Sha256 hash;
    {
        std::ofstream out (path, std::ios::binary);
        std::vector<char> block (1 << 20);
        std::uint32_t state = 12345;
        for (std::size_t written = 0; written < size;)
        {
            // The size makes 77 full blocks of 1 MiB and a last one of 266,112 bytes.
            const auto n = std::min (block.size(), size - written);
            for (std::size_t i = 0; i < n; ++i)
            {
                // Unsigned arithmetic wraps at 2^32. The top byte is used because the low bits of
                // such a sequence repeat after short periods.
                state = state * 1664525u + 1013904223u;
                block[i] = static_cast<char> (state >> 24);
            }
            out.write (block.data(), static_cast<std::streamsize> (n));
            hash.update (block.data(), n);
            written += n;
        }
    }
    const auto output = runCommand ("sha256sum '" + path.string() + "'");
    // The test stops here on shorter output, which holds no complete digest to compare with.
    ASSERT_GE (output.size(), 64u) << "sha256sum (coreutils) did not run";
    EXPECT_EQ (hash.finish(), output.substr (0, 64));
}

} // namespace sha256_test
