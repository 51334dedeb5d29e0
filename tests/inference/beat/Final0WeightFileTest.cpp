// The weight file's tensor directory against the figures it must reproduce, and the header and
// placement checks on copies held in memory.

#include "inference/beat/Final0WeightFile.h"
#include "inference/beat/NativeBeatThisModel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

namespace final0_weight_file_test
{

using namespace se::bar::detail;
using se::inference::Error;
using se::inference::ErrorCode;

namespace
{
/** A valid weight file: the header and zero tensors (the checks never read the values). */
std::vector<std::byte> validFile()
{
    std::vector<std::byte> file (final0FileSize, std::byte { 0 });
    // The magic takes bytes 0 to 10, the version starts at 16, the tensor count at 20 and the
    // 8-byte file size at 24. The numbers are copied in the machine's own byte order.
    std::memcpy (file.data(), "SEBAR-FINAL", 11);
    const std::uint32_t version = 1, count = 138;
    const std::uint64_t size = final0FileSize;
    std::memcpy (file.data() + 16, &version, 4);
    std::memcpy (file.data() + 20, &count, 4);
    std::memcpy (file.data() + 24, &size, 8);
    return file;
}

// Returns the message of the Error thrown and checks on the way that its code is invalidModel, so
// callers compare only the text. A call that throws nothing gives "no error", which matches none
// of the expected messages.
template <typename Call>
std::string messageOf (Call&& call)
{
    try
    {
        call();
    }
    catch (const Error& error)
    {
        EXPECT_EQ (error.code, ErrorCode::invalidModel);
        return error.what();
    }
    return "no error";
}

// Finds an entry by its whole name. The name must be one the directory holds; a failed search is
// reported with the name.
const TensorEntry& entryNamed (const std::string& name)
{
    const auto& directory = final0Directory();
    const auto found = std::find_if (directory.begin(), directory.end(), [&] (const auto& e) { return e.name == name; });
    EXPECT_NE (found, directory.end()) << name;
    return *found;
}
} // namespace

TEST (Final0Directory, ReproducesTheFileLayout)
{
    const auto& directory = final0Directory();
    // Stops the test here on a wrong count, as the lines below take the first and last entries.
    ASSERT_EQ (directory.size(), 138u);
    EXPECT_EQ (directory.front().name, "frontend.blocks.0.conv2d.bias");
    EXPECT_EQ (directory.back().name, "transformer_blocks.norm.gamma");

    // Offsets that show the rounding to 64 bytes: the gates bias at 49728 holds a single float and
    // ends at 49732, so its weight starts at 49792.
    const std::map<std::string, std::uint64_t> telling {
        { "frontend.blocks.0.conv2d.bias", 128 },
        { "frontend.blocks.0.conv2d.weight", 384 },
        { "frontend.blocks.0.partial.attnF.to_gates.bias", 49'728 },
        { "frontend.blocks.0.partial.attnF.to_gates.weight", 49'792 },
        { "frontend.linear.weight", 3'118'912 },
        { "task_heads.beat_downbeat_lin.weight", 5'219'840 },
        { "transformer_blocks.layers.0.0.to_qkv.weight", 6'307'392 },
        { "transformer_blocks.norm.gamma", 81'004'416 },
    };
    for (const auto& [name, offset] : telling)
        EXPECT_EQ (entryNamed (name).offset, offset) << name;

    const auto gatesBias = std::find_if (directory.begin(), directory.end(),
                                         [] (const auto& e) { return e.name == "frontend.blocks.0.partial.attnF.to_gates.bias"; });
    EXPECT_EQ (std::next (gatesBias)->name, "frontend.blocks.0.partial.attnF.to_gates.weight") << "followed by its weight";

    // Replays the layout from the shapes alone. The first tensor follows the 128-byte header, and
    // each later one starts at the next multiple of 64 after its predecessor's end.
    std::uint64_t floats = 0, end = 128;
    for (std::size_t i = 0; i < directory.size(); ++i)
    {
        const auto& e = directory[i];
        if (i > 0)
        {
            // The strict comparison also rules out a name that occurs twice.
            EXPECT_LT (directory[i - 1].name, e.name) << "sorted by name in byte order";
        }
        EXPECT_EQ (e.offset, (end + 63) / 64 * 64) << e.name;
        floats += e.rows * e.cols;
        end = e.offset + e.rows * e.cols * 4;
    }
    EXPECT_EQ (floats, 20'251'488u);
    // The last end is the file size. The floats take 20251488 * 4 = 81005952 bytes; the other 512
    // are the 128-byte header and 384 bytes of padding between tensors.
    EXPECT_EQ (end, 81'006'464u);

    // A few shapes of the table, one of each kind.
    EXPECT_EQ (entryNamed ("frontend.stem.conv2d.weight").rows, 12u);
    // A convolution's weight is stored as a matrix with stride * inputs * 3 rows and one column
    // for each output: 4 * 1 * 3 = 12 by 32 here, and 2 * 64 * 3 = 384 by 128 in block 1.
    EXPECT_EQ (entryNamed ("frontend.stem.conv2d.weight").cols, 32u);
    EXPECT_EQ (entryNamed ("frontend.blocks.2.partial.attnT.to_qkv.weight").cols, 384u);
    EXPECT_EQ (entryNamed ("frontend.blocks.2.partial.ffF.net.4.weight").rows, 512u);
    EXPECT_EQ (entryNamed ("frontend.blocks.1.conv2d.weight").rows, 384u);
    EXPECT_EQ (entryNamed ("frontend.blocks.1.conv2d.weight").cols, 128u);
    EXPECT_EQ (entryNamed ("transformer_blocks.layers.5.1.net.4.weight").rows, 2048u);
    EXPECT_EQ (entryNamed ("frontend.blocks.0.partial.attnF.rotary_embed.freqs").rows, 16u);
}

TEST (Final0Header, AcceptsAValidFileWhateverTheUnreadBytesHold)
{
    auto file = validFile();
    EXPECT_NO_THROW (validateFinal0Header (file));
    // Bytes 11 to 15 lie between the magic and the version, and 32 to 127 between the size field
    // and the first tensor. The check must ignore both ranges.
    for (std::size_t i = 11; i < 16; ++i)
        file[i] = std::byte { 0xA5 };
    for (std::size_t i = 32; i < 128; ++i)
        file[i] = std::byte { 0x5A };
    EXPECT_NO_THROW (validateFinal0Header (file));
}

TEST (Final0Header, RefusesAWrongMagicVersionCountOrSize)
{
    // One header field to overwrite: the first width bytes of value go to offset. With a
    // little-endian layout these are the low bytes, so a width of 1 changes a single letter.
    struct Case
    {
        const char* what;
        std::size_t offset;
        std::uint64_t value;
        int width;
    };
    const Case cases[] = {
        { "version 2", 16, 2, 4 },
        { "137 tensors", 20, 137, 4 },
        { "size one byte short", 24, 81'006'463, 8 },
        { "size one byte long", 24, 81'006'465, 8 },
        { "magic", 0, 'X', 1 },
        { "magic's last letter", 10, 'l', 1 },
    };
    for (const auto& c : cases)
    {
        // A fresh file for each case, so only one field is wrong at a time.
        auto file = validFile();
        std::memcpy (file.data() + c.offset, &c.value, static_cast<std::size_t> (c.width));
        EXPECT_EQ (messageOf ([&] { validateFinal0Header (file); }), "Invalid model final0 resource header") << c.what;
    }

    // A view shorter than the file is refused before anything is read past its end.
    const auto file = validFile();
    // The header in this view is intact and still states the full size, so the refusal has to come
    // from the view's own length. A tensor lookup makes the same check.
    const std::span<const std::byte> shorter (file.data(), final0FileSize - 1);
    EXPECT_EQ (messageOf ([&] { validateFinal0Header (shorter); }), "Invalid model final0 resource header");
    EXPECT_EQ (messageOf ([&] { (void) modelTensor (shorter, "frontend.linear.weight", 1024, 512); }),
               "Invalid model final0 resource header");
}

TEST (Final0Tensors, LooksUpByWholeNameAndShape)
{
    const auto file = validFile();
    // The result is an address inside the given bytes, at the directory's offset, and not a copy.
    EXPECT_EQ (reinterpret_cast<const std::byte*> (modelTensor (file, "frontend.linear.weight", 1024, 512)),
               file.data() + 3'118'912);
    EXPECT_EQ (messageOf ([&] { (void) modelTensor (file, "frontend.linear", 1024, 512); }),
               "Missing model tensor: frontend.linear");
    // The transposed shape has the same number of elements, yet rows and columns must each match.
    EXPECT_EQ (messageOf ([&] { (void) modelTensor (file, "frontend.linear.weight", 512, 1024); }),
               "Invalid model tensor shape: frontend.linear.weight");
}

TEST (Final0Tensors, RefusesOverlapsAndMisplacedEntriesOfADirectory)
{
    const auto file = validFile();
    const auto& real = final0Directory();
    struct Case
    {
        const char* what;
        std::size_t index;
        std::int64_t shift;
        const char* message;
    };
    // Each case moves one entry by shift bytes. The first entry goes from 128 to 0, into the
    // header. The last goes from 81004416 to 81004480 and its 2048 bytes then end 64 past the
    // file. A null message means the shape error that names the moved entry.
    const Case cases[] = {
        { "moved back into its predecessor", 5, -64, "Overlapping model final0 tensors" },
        { "first entry before 64", 0, -128, "Overlapping model final0 tensors" },
        { "off a 64-byte boundary", 7, 4, nullptr },
        { "last entry past the end", 137, 64, nullptr },
    };
    for (const auto& c : cases)
    {
        std::vector<TensorEntry> directory (real.begin(), real.end());
        // The sum is made in signed arithmetic because a shift can be negative.
        directory[c.index].offset = static_cast<std::uint64_t> (static_cast<std::int64_t> (directory[c.index].offset) + c.shift);
        const std::string expected = c.message != nullptr ? std::string (c.message)
                                                          : "Invalid model tensor shape: " + directory[c.index].name;
        EXPECT_EQ (messageOf ([&] { validateFinal0Header (file, directory); }), expected) << c.what;
    }

    // The first entry of a name decides.
    std::vector<TensorEntry> duplicated (real.begin(), real.end());
    // Puts an entry with the transposed shape ahead of the correct one. A lookup that went on to
    // the matching entry would succeed, so the refusal shows that it stops at the first.
    duplicated.insert (duplicated.begin(), TensorEntry { "frontend.linear.weight", 64, 512, 1024 });
    EXPECT_EQ (messageOf ([&] { (void) modelTensor (file, duplicated, "frontend.linear.weight", 1024, 512); }),
               "Invalid model tensor shape: frontend.linear.weight");
}

TEST (NativeBeatThisModel, WorkingBytesAndIdentity)
{
    // 48 MiB plus 64 KiB a frame, capped at 1500 frames: 50331648 + 1500 * 65536 = 148635648.
    EXPECT_EQ (se::bar::NativeBeatThisModel::workingBytesUpperBound (0), 50'331'648u);
    EXPECT_EQ (se::bar::NativeBeatThisModel::workingBytesUpperBound (1500), 148'635'648u);
    EXPECT_EQ (se::bar::NativeBeatThisModel::workingBytesUpperBound (3000), 148'635'648u);
    EXPECT_STREQ (se::bar::NativeBeatThisModel::modelIdentity(), "Beat This! final0/native-f32-v1");
}

} // namespace final0_weight_file_test
