/*
 * Locates the beat network's weights inside one mapped file of fixed size. The file's own table is
 * not consulted: names and shapes are listed in code, sorted, and given offsets by a fixed
 * placement rule, and this directory is kept for the process. A lookup by name compares the
 * expected shape with the directory and returns a pointer straight into the bytes. Header
 * validation checks the leading fields and then puts every directory entry through the same
 * lookup, so it covers placement but not the weight values.
 */
#include "inference/beat/Final0WeightFile.h"

#include "inference/Error.h"
#include "inference/models/ModelDownload.h"

#include <algorithm>
#include <cstring>

namespace se::bar::detail
{
namespace
{
using se::inference::Error;
using se::inference::ErrorCode;

[[noreturn]] void throwInvalidHeader()
{
    throw Error (ErrorCode::invalidModel, "Invalid model final0 resource header");
}

// The caller must make sure that offset + sizeof (T) lies within bytes. The bytes 01 02 00 00 read
// as 513, whatever the byte order of the machine.
template <typename T>
T readLittleEndian (std::span<const std::byte> bytes, std::size_t offset)
{
    T value = 0;
    for (std::size_t i = 0; i < sizeof (T); ++i)
        value |= static_cast<T> (std::to_integer<std::uint8_t> (bytes[offset + i])) << (8 * i);
    return value;
}

/** The directory from the layer names of the network and the two placement rules. */
std::vector<TensorEntry> buildDirectory()
{
    std::vector<TensorEntry> entries;
    // Offsets stay 0 here because they depend on the sorted order, which is known only after the
    // last entry.
    const auto add = [&entries] (std::string name, std::uint64_t rows, std::uint64_t cols)
    { entries.push_back ({ std::move (name), 0, rows, cols }); };

    for (const char* statistic : { "weight", "bias", "running_mean", "running_var" })
        add (std::string ("frontend.stem.bn1d.") + statistic, 128, 1);
    add ("frontend.stem.conv2d.weight", 12, 32);
    add ("frontend.stem.conv2d.bias", 32, 1);
    add ("frontend.blocks.0.partial.attnF.rotary_embed.freqs", 16, 1);
    for (std::uint64_t b = 0; b < 3; ++b)
    {
        // Channels 32, 64 and 128 for the three blocks, with 1, 2 and 4 heads. These shapes must
        // agree with those the forward pass and makeBeatProgram ask for, or the lookup throws.
        const std::uint64_t C = 32u << b;
        const std::uint64_t H = C / 32;
        const auto prefix = "frontend.blocks." + std::to_string (b);
        for (const char* attention : { "attnF", "attnT" })
        {
            const auto name = prefix + ".partial." + attention;
            add (name + ".norm.gamma", C, 1);
            add (name + ".to_qkv.weight", C, 3 * C);
            add (name + ".to_gates.weight", C, H);
            add (name + ".to_gates.bias", H, 1);
            add (name + ".to_out.0.weight", C, C);
        }
        for (const char* feedForward : { "ffF", "ffT" })
        {
            const auto name = prefix + ".partial." + feedForward;
            add (name + ".net.0.gamma", C, 1);
            add (name + ".net.1.weight", C, 4 * C);
            add (name + ".net.1.bias", 4 * C, 1);
            add (name + ".net.4.weight", 4 * C, C);
            add (name + ".net.4.bias", C, 1);
        }
        // 6 * C is the stride 2 times 3 frames times C input channels, 192 rows in the first
        // block.
        add (prefix + ".conv2d.weight", 6 * C, 2 * C);
        add (prefix + ".conv2d.bias", 2 * C, 1);
    }
    add ("frontend.linear.weight", 1024, 512);
    add ("frontend.linear.bias", 512, 1);
    for (int l = 0; l < 6; ++l)
    {
        const auto prefix = "transformer_blocks.layers." + std::to_string (l);
        add (prefix + ".0.norm.gamma", 512, 1);
        add (prefix + ".0.to_qkv.weight", 512, 1536);
        add (prefix + ".0.to_gates.weight", 512, 16);
        add (prefix + ".0.to_gates.bias", 16, 1);
        add (prefix + ".0.to_out.0.weight", 512, 512);
        add (prefix + ".1.net.0.gamma", 512, 1);
        add (prefix + ".1.net.1.weight", 512, 2048);
        add (prefix + ".1.net.1.bias", 2048, 1);
        add (prefix + ".1.net.4.weight", 2048, 512);
        add (prefix + ".1.net.4.bias", 512, 1);
    }
    add ("transformer_blocks.norm.gamma", 512, 1);
    add ("task_heads.beat_downbeat_lin.weight", 512, 2);
    add ("task_heads.beat_downbeat_lin.bias", 2, 1);

    // std::string compares as unsigned chars, which is byte order.
    std::sort (entries.begin(), entries.end(), [] (const auto& a, const auto& b) { return a.name < b.name; });
    // The order of addition above is irrelevant, but a renamed, added or resized entry shifts the
    // offset of those sorted after it.
    std::uint64_t offset = 128;
    for (auto& entry : entries)
    {
        entry.offset = offset;
        const auto end = offset + entry.rows * entry.cols * sizeof (float);
        // Rounds up to the next multiple of 64: a single float at 128 ends at 132, so the next
        // tensor starts at 192. An end already on a multiple stays put.
        offset = (end + 63) / 64 * 64;
    }
    return entries;
}
} // namespace

// Built on first use; the language makes that initialisation safe across threads, and the
// reference stays valid until the process's statics are destroyed.
const std::vector<TensorEntry>& final0Directory()
{
    static const std::vector<TensorEntry> directory = buildDirectory();
    return directory;
}

std::span<const std::byte> mappedFinal0()
{
    // The length comes from the constant, not from the mapping, so the mapping must cover
    // final0FileSize bytes.
    const void* base = se::inference::models::mapModel (se::inference::models::Model::beatThis);
    return { static_cast<const std::byte*> (base), final0FileSize };
}

const float* modelTensor (std::span<const std::byte> bytes, std::span<const TensorEntry> directory,
                          std::string_view name, std::uint64_t rows, std::uint64_t cols)
{
    // The placement test below measures against final0FileSize rather than the span, so a shorter
    // span has to be turned away first.
    if (bytes.size() < final0FileSize)
        throwInvalidHeader();

    const auto entry = std::find_if (directory.begin(), directory.end(),
                                     [name] (const TensorEntry& e) { return std::string_view (e.name) == name; });
    if (entry == directory.end())
        throw Error (ErrorCode::invalidModel, "Missing model tensor: " + std::string (name));

    // rows * cols is compared by division so that no product of the directory's figures can wrap.
    const bool placed = entry->rows == rows && entry->cols == cols
                        && entry->offset <= final0FileSize && entry->offset % 64 == 0
                        && (rows == 0 || cols <= ((final0FileSize - entry->offset) / 4) / rows);
    // The order of the tests matters: the offset is bounded before it is subtracted, and zero rows
    // skip the division. With 256 bytes left, 64 floats fit, so 32 rows allow 2 columns but not 3.
    if (! placed)
        throw Error (ErrorCode::invalidModel, "Invalid model tensor shape: " + std::string (name));

    // The values are used as they lie in the file, without conversion or copy, so the pointer is
    // good only as long as the bytes are.
    return reinterpret_cast<const float*> (bytes.data() + entry->offset);
}

const float* modelTensor (std::span<const std::byte> bytes, std::string_view name, std::uint64_t rows, std::uint64_t cols)
{
    return modelTensor (bytes, final0Directory(), name, rows, cols);
}

const float* modelTensor (std::string_view name, std::uint64_t rows, std::uint64_t cols)
{
    return modelTensor (mappedFinal0(), name, rows, cols);
}

// Expects the directory in ascending offset order; an entry out of order is reported as
// overlapping.
void validateFinal0Header (std::span<const std::byte> bytes, std::span<const TensorEntry> directory)
{
    if (bytes.size() < final0FileSize)
        throwInvalidHeader();
    if (std::memcmp (bytes.data(), "SEBAR-FINAL", 11) != 0
        || readLittleEndian<std::uint32_t> (bytes, 16) != 1
        || readLittleEndian<std::uint32_t> (bytes, 20) != final0TensorCount
        || readLittleEndian<std::uint64_t> (bytes, 24) != final0FileSize)
        throwInvalidHeader();

    // The first 64 bytes are kept for the header. Gaps between tensors are accepted, so the built
    // directory may begin at 128.
    std::uint64_t end = 64;
    for (const auto& entry : directory)
    {
        if (entry.offset < end)
            throw Error (ErrorCode::invalidModel, "Overlapping model final0 tensors");
        (void) modelTensor (bytes, directory, entry.name, entry.rows, entry.cols);
        // Computed only after the lookup has shown that the tensor fits in the file, so this
        // product cannot wrap.
        end = entry.offset + entry.rows * entry.cols * sizeof (float);
    }
}

void validateFinal0Header (std::span<const std::byte> bytes)
{
    validateFinal0Header (bytes, final0Directory());
}

// Maps the model file itself, so a failure to map surfaces here as well as a bad header.
void validateFinal0Header()
{
    validateFinal0Header (mappedFinal0());
}
} // namespace se::bar::detail
