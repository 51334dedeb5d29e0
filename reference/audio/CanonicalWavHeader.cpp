/*
 * Walks the chunks of a RIFF/WAVE source, checks their sizes and the sample format, and builds new
 * header bytes when the samples come before the format. One pass remembers the first format, data
 * and frame-count chunks; the format fields are then checked against the data size, and last the
 * order of the two chunks decides whether a header is needed. Sample data is not copied: the
 * result says where it lies, and the caller joins it to the header.
 */
#include "reference/audio/CanonicalWavHeader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace core::audio
{
namespace
{
std::uint32_t le32 (const std::uint8_t* p) noexcept
{
    return static_cast<std::uint32_t> (p[0]) | (static_cast<std::uint32_t> (p[1]) << 8)
           | (static_cast<std::uint32_t> (p[2]) << 16) | (static_cast<std::uint32_t> (p[3]) << 24);
}

std::uint16_t le16 (const std::uint8_t* p) noexcept
{
    return static_cast<std::uint16_t> (p[0] | (p[1] << 8));
}

// Keeps the low 32 bits, so a caller must limit a value that could be larger.
void putLe32 (std::vector<std::uint8_t>& out, std::uint64_t value)
{
    const auto v = static_cast<std::uint32_t> (value);
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back (static_cast<std::uint8_t> (v >> shift));
}

void putTag (std::vector<std::uint8_t>& out, const char* tag)
{
    out.insert (out.end(), tag, tag + 4);
}

bool isChunkTag (const std::uint8_t* p, const char* tag) noexcept
{
    return std::memcmp (p, tag, 4) == 0;
}

[[noreturn]] void failWav (const char* text)
{
    throw std::runtime_error (text);
}

/** The decoder walks a "LIST" chunk's sub-chunks (the INFO texts) itself, and a sub-chunk whose
    size runs past the list (a negative size read as 32 bits, say) sends it round in circles for
    good, so every sub-chunk must fit in its list. A last sub-chunk may leave out its pad byte. */
void checkListChunk (const SourceRead& read, std::uint64_t bodyOffset, std::uint64_t bodySize)
{
    // Too short to hold the 4-byte list type, so there are no sub-chunks to check.
    if (bodySize < 4)
        return;
    const std::uint64_t listEnd = bodyOffset + bodySize;
    std::uint64_t position = bodyOffset + 4;
    while (listEnd - position >= 8)
    {
        std::array<std::uint8_t, 8> sub {};
        if (read (position, sub.data(), sub.size()) < sub.size())
            failWav ("Truncated WAV chunk");
        const std::uint64_t size = le32 (sub.data() + 4);
        // The loop condition guarantees the 8 header bytes, so the subtraction cannot wrap. In a
        // list body of 20 bytes the first sub-chunk may have at most 20 - 4 - 8 = 8 bytes.
        if (size > listEnd - position - 8)
            failWav ("Invalid WAV list chunk");
        position += 8 + size + (size % 2);
        // The pad step can land one byte past the list. Returning here keeps the unsigned listEnd
        // - position in the loop condition from wrapping to a huge value.
        if (position >= listEnd)
            return;
    }
}

constexpr std::uint64_t minFormatSize = 16;
constexpr std::uint64_t maxFormatSize = 4096;
constexpr std::uint16_t tagPcm = 1, tagFloat = 3, tagALaw = 6, tagMuLaw = 7, tagExtensible = 0xFFFE;
} // namespace

CanonicalWavHeader sanitizeWavContainer (const SourceRead& read, std::uint64_t sourceSize)
{
    std::array<std::uint8_t, 12> head {};
    if (read (0, head.data(), head.size()) < head.size() || ! isChunkTag (head.data(), "RIFF")
        || ! isChunkTag (head.data() + 8, "WAVE"))
        return {};

    // All positions and sizes are 64-bit: R + 8 must not wrap for a RIFF size near 2^32.
    const std::uint64_t riffSize = le32 (head.data() + 4);
    // The RIFF size does not count its own 8-byte header. Bytes after the container are ignored.
    if (riffSize < 4 || sourceSize < riffSize + 8)
        failWav ("Truncated WAV container");
    if (riffSize == 4)
        failWav ("Missing WAV audio chunks");
    const std::uint64_t containerEnd = riffSize + 8;

    // Raw body of the first format chunk. Empty doubles as "not seen yet", which holds because an
    // accepted body has at least minFormatSize bytes.
    std::vector<std::uint8_t> format;
    bool haveData = false, dataBeforeFormat = false, haveFact = false;
    std::uint64_t dataOffset = 0, dataSize = 0;
    std::array<std::uint8_t, 4> fact {};

    std::uint64_t position = 12;
    while (position < containerEnd)
    {
        // containerEnd - 8 equals riffSize, so a position beyond it leaves fewer than 8 bytes, too
        // few for a chunk header. Such a remainder is an error, and the test keeps riffSize -
        // position below from wrapping.
        if (position > riffSize)
            failWav ("Truncated WAV chunk");
        std::array<std::uint8_t, 8> chunk {};
        if (read (position, chunk.data(), chunk.size()) < chunk.size())
            failWav ("Truncated WAV chunk");

        const std::uint64_t bodySize = le32 (chunk.data() + 4);
        const std::uint64_t bodyOffset = position + 8;
        if (bodySize > riffSize - position)
            failWav ("Invalid WAV chunk length");

        if (isChunkTag (chunk.data(), "fmt ") && format.empty())
        {
            // The upper bound limits the allocation below, which a 32-bit size field could
            // otherwise drive to gigabytes.
            if (bodySize < minFormatSize || bodySize > maxFormatSize)
                failWav ("Invalid WAV format length");
            format.resize (static_cast<std::size_t> (bodySize));
            if (read (bodyOffset, format.data(), bodySize) < bodySize)
                failWav ("Truncated WAV format");
        }
        else if (isChunkTag (chunk.data(), "data") && ! haveData)
        {
            haveData = true;
            // Records the order at the moment the data chunk is met; a format found later does not
            // change it.
            dataBeforeFormat = format.empty();
            dataOffset = bodyOffset;
            dataSize = bodySize;
        }
        else if (isChunkTag (chunk.data(), "fact") && bodySize >= 4 && ! haveFact)
        {
            if (read (bodyOffset, fact.data(), fact.size()) < fact.size())
                failWav ("Truncated WAV frame count");
            haveFact = true;
        }
        else if (isChunkTag (chunk.data(), "LIST"))
            checkListChunk (read, bodyOffset, bodySize);

        // The pad byte after an odd-sized body is skipped only when it is inside the container:
        // writers often leave it out after the last chunk.
        const std::uint64_t bodyEnd = bodyOffset + bodySize;
        position = bodyEnd + ((bodySize % 2 != 0 && bodyEnd < containerEnd) ? 1 : 0);
    }

    if (format.empty() || ! haveData)
        failWav ("Missing WAV audio chunks");

    const std::uint64_t formatSize = format.size();
    const std::uint8_t* f = format.data();
    std::uint16_t tag = le16 (f);
    // The field at offset 16 counts the extension bytes that follow the first 18, so a format of
    // 18 bytes must state 0 there.
    if (formatSize >= 18 && le16 (f + 16) > formatSize - 18)
        failWav ("Invalid WAV format extension");
    if (tag == tagExtensible)
    {
        // 18 base bytes plus a 22-byte extension make 40. The real format tag is in the first two
        // bytes of the sub-format field at offset 24 and replaces the extensible tag for the
        // checks below.
        if (formatSize < 40 || le16 (f + 16) < 22)
            failWav ("Invalid extensible WAV format");
        tag = le16 (f + 24);
    }

    const std::uint64_t channels = le16 (f + 2);
    const std::uint64_t sampleRate = le32 (f + 4);
    const std::uint64_t blockAlign = le16 (f + 12);
    const std::uint64_t bitsPerSample = le16 (f + 14);
    // These zero checks must come before the remainders below, which divide by blockAlign and
    // channels.
    if (channels == 0 || sampleRate == 0 || blockAlign == 0)
        failWav ("Invalid WAV dimensions");

    if (tag == tagPcm || tag == tagFloat)
    {
        // 16-bit stereo needs a block of 2 * 2 = 4 bytes; 4000 data bytes then pass and 4002 do
        // not. Tags other than the four named ones skip the layout checks.
        if (bitsPerSample == 0 || bitsPerSample % 8 != 0 || (bitsPerSample / 8) * channels != blockAlign
            || dataSize % blockAlign != 0)
            failWav ("Invalid WAV sample layout");
    }
    else if (tag == tagALaw || tag == tagMuLaw)
    {
        // Companded samples take one byte each, so a block is as many bytes as there are channels.
        if (blockAlign != channels || bitsPerSample != 8 || dataSize % channels != 0)
            failWav ("Invalid WAV companded sample layout");
    }

    // Comes after the checks, so a malformed file throws even when its chunks are already in the
    // usual order.
    if (! dataBeforeFormat)
        return {};

    CanonicalWavHeader result;
    result.dataOffset = dataOffset;
    result.dataSize = dataSize;
    auto& out = result.header;
    const std::uint64_t formatPad = formatSize % 2;
    out.reserve (static_cast<std::size_t> (44 + formatSize + formatPad + (haveFact ? 12 : 0)));

    // 20 is the "WAVE" tag (4) plus the format and data chunk headers (8 each). A 16-byte format
    // with 1000 data bytes gives 1036, and the stream is 1036 + 8 = 1044 bytes long.
    const std::uint64_t riffBody = 20 + formatSize + formatPad + dataSize + (dataSize % 2) + (haveFact ? 12 : 0);
    putTag (out, "RIFF");
    // Clamped because putLe32 would cut a size just above 32 bits down to a tiny one.
    putLe32 (out, std::min<std::uint64_t> (riffBody, std::numeric_limits<std::uint32_t>::max()));
    putTag (out, "WAVE");
    putTag (out, "fmt ");
    putLe32 (out, formatSize);
    out.insert (out.end(), format.begin(), format.end());
    if (formatPad != 0)
        out.push_back (0);
    if (haveFact)
    {
        putTag (out, "fact");
        // Just the 4-byte frame count was saved, so the size is 4 even if the source's chunk was
        // longer.
        putLe32 (out, 4);
        out.insert (out.end(), fact.begin(), fact.end());
    }
    // The data chunk header must come last, since the sample bytes are placed directly behind
    // these bytes.
    putTag (out, "data");
    putLe32 (out, dataSize);
    return result;
}
} // namespace core::audio
