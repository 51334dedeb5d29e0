/*
 * Builds WAV and AIFF byte images for tests, moves bytes to and from disk, runs external tools and
 * measures how close two decodes are. The append functions grow a byte vector at its end, chunk()
 * wraps a body with its identifier and size, and riffWave() and formAiff() join finished chunks
 * into a container. For comparisons, decodeAll() and readRawFloats() both give interleaved floats.
 * bestLag() then finds the shift between two such vectors, and snrDb() takes that shift with the
 * same sign.
 */
#include "tests/reference/audio/AudioTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program; runTool() passes it on so that the child inherits
// the test's environment.
extern char** environ;

namespace t2test::audio
{
// Keeps only the low 16 bits: 0x1234 is stored as 34 12.
void appendLe16 (Bytes& out, std::uint32_t value)
{
    out.push_back (static_cast<std::uint8_t> (value));
    out.push_back (static_cast<std::uint8_t> (value >> 8));
}

// The 64-bit parameter takes a vector's size without a cast, but bits above the low 32 are
// dropped.
void appendLe32 (Bytes& out, std::uint64_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back (static_cast<std::uint8_t> (value >> shift));
}

void appendBe16 (Bytes& out, std::uint32_t value)
{
    out.push_back (static_cast<std::uint8_t> (value >> 8));
    out.push_back (static_cast<std::uint8_t> (value));
}

void appendBe32 (Bytes& out, std::uint64_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back (static_cast<std::uint8_t> (value >> shift));
}

// Reads exactly four characters and writes no terminator, so shorter identifiers need their
// trailing space, as in "fmt ".
void appendText (Bytes& out, const char* fourCC)
{
    for (int i = 0; i < 4; ++i)
        out.push_back (static_cast<std::uint8_t> (fourCC[i]));
}

// The size field holds the body length without the pad: a 3-byte body gives size 3 but 12 bytes in
// all, or 11 when pad is false.
Bytes chunk (const char* id, const Bytes& body, bool bigEndian, bool pad)
{
    Bytes out;
    appendText (out, id);
    if (bigEndian)
        appendBe32 (out, body.size());
    else
        appendLe32 (out, body.size());
    out.insert (out.end(), body.begin(), body.end());
    if (pad && body.size() % 2 != 0)
        out.push_back (0);
    return out;
}

Bytes riffWave (std::initializer_list<Bytes> chunks, std::int64_t riffSizeOverride)
{
    Bytes body;
    appendText (body, "WAVE");
    for (const auto& c : chunks)
        body.insert (body.end(), c.begin(), c.end());
    Bytes out;
    appendText (out, "RIFF");
    // The computed size counts "WAVE" and the chunks, which is the image length less 8. A negative
    // override selects it; the 64-bit type leaves room for overrides up to 0xFFFFFFFF.
    appendLe32 (out, riffSizeOverride >= 0 ? static_cast<std::uint64_t> (riffSizeOverride) : body.size());
    out.insert (out.end(), body.begin(), body.end());
    return out;
}

Bytes formAiff (const char* kind, std::initializer_list<Bytes> chunks, std::int64_t formSizeOverride)
{
    Bytes body;
    appendText (body, kind);
    for (const auto& c : chunks)
        body.insert (body.end(), c.begin(), c.end());
    Bytes out;
    appendText (out, "FORM");
    appendBe32 (out, formSizeOverride >= 0 ? static_cast<std::uint64_t> (formSizeOverride) : body.size());
    out.insert (out.end(), body.begin(), body.end());
    return out;
}

Bytes wavFormat (std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                 std::int32_t blockAlignOverride)
{
    // Bits are rounded up to whole bytes, so 12-bit mono gives 2 and 24-bit stereo gives 6. An
    // override also changes the byte rate written below, and 0 is a real override.
    const std::uint32_t blockAlign = blockAlignOverride >= 0 ? static_cast<std::uint32_t> (blockAlignOverride)
                                                             : channels * ((bits + 7u) / 8u);
    Bytes body;
    appendLe16 (body, tag);
    appendLe16 (body, channels);
    appendLe32 (body, rate);
    appendLe32 (body, rate * blockAlign);
    appendLe16 (body, blockAlign);
    appendLe16 (body, bits);
    return body;
}

Bytes pcm16Wav (std::uint16_t channels, std::uint32_t rate, const std::vector<std::int16_t>& interleaved)
{
    Bytes data;
    for (const auto s : interleaved)
        appendLe16 (data, static_cast<std::uint16_t> (s));
    return riffWave ({ chunk ("fmt ", wavFormat (1, channels, rate, 16)), chunk ("data", data) });
}

// Writes a 16-bit biased exponent and a 64-bit mantissa, ten bytes in all. The exponent starts at
// the value for bit 63 and drops by one per shift. For 44100 the top bit is bit 15, so 48 shifts
// leave 16383 + 15 = 16398, giving 40 0E AC 44 and six zero bytes. Any fraction is cut off.
Bytes extended80 (double integralRate)
{
    // Normalised so that the integer bit is the mantissa's top bit.
    auto value = static_cast<std::uint64_t> (integralRate);
    int exponent = 16383 + 63;
    // Zero has no bit to move to the top, so the loop below would never end for it.
    if (value == 0)
        exponent = 0;
    else
        while ((value & (1ull << 63)) == 0)
        {
            value <<= 1;
            --exponent;
        }
    Bytes out;
    appendBe16 (out, static_cast<std::uint32_t> (exponent));
    appendBe32 (out, value >> 32);
    appendBe32 (out, value & 0xFFFFFFFFu);
    return out;
}

Bytes aiffCommon (std::uint16_t channels, std::uint32_t frames, std::uint16_t bits, double rate, const char* compression)
{
    Bytes body;
    appendBe16 (body, channels);
    appendBe32 (body, frames);
    appendBe16 (body, bits);
    // The ten rate bytes bring the body to 18; a compression type and its empty name add six.
    const Bytes r = extended80 (rate);
    body.insert (body.end(), r.begin(), r.end());
    if (compression != nullptr)
    {
        appendText (body, compression);
        body.push_back (0); // empty Pascal-string name, padded
        body.push_back (0);
    }
    return body;
}

Bytes aiffSound (const Bytes& samples, std::uint32_t offset)
{
    Bytes body;
    appendBe32 (body, offset);
    appendBe32 (body, 0);
    body.insert (body.end(), offset, 0xEE);
    body.insert (body.end(), samples.begin(), samples.end());
    return body;
}

core::audio::SourceRead memorySource (const Bytes& bytes)
{
    // The lambda holds a reference, so the vector must outlive the source. Reads past the end give
    // 0 and reads across it come up short: 8 bytes asked for at offset 40 of a 44-byte image give
    // 4. The offset test must come first, or the subtraction would wrap.
    return [&bytes] (std::uint64_t offset, void* destination, std::uint64_t count) -> std::uint64_t {
        if (offset >= bytes.size())
            return 0;
        const auto n = std::min<std::uint64_t> (count, bytes.size() - offset);
        std::memcpy (destination, bytes.data() + offset, n);
        return n;
    };
}

void writeFile (const std::filesystem::path& path, const Bytes& bytes)
{
    std::ofstream out (path, std::ios::binary);
    out.write (reinterpret_cast<const char*> (bytes.data()), static_cast<std::streamsize> (bytes.size()));
    ASSERT_TRUE (out.good()) << path;
}

Bytes readFile (const std::filesystem::path& path)
{
    // A file that cannot be opened gives an empty vector, not a test failure.
    std::ifstream in (path, std::ios::binary);
    return Bytes (std::istreambuf_iterator<char> (in), {});
}

// Needs at least one argument, the program name. The ASSERT macros return from this function only,
// so the caller carries on after a failure unless it checks for one.
void runTool (const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    // These pointers borrow the strings' storage, which stays valid because the arguments outlive
    // the call.
    for (const auto& a : arguments)
        argv.push_back (const_cast<char*> (a.c_str()));
    argv.push_back (nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    // With empty input a tool cannot wait for the keyboard. Standard error is not redirected, so a
    // tool's messages there still show.
    posix_spawn_file_actions_addopen (&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen (&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);

    pid_t pid = 0;
    // The error comes back as the return value, not through errno.
    const int spawned = posix_spawnp (&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy (&actions);
    ASSERT_EQ (spawned, 0) << "cannot start '" << arguments[0]
                           << "': install it (scripts/deps/reader.txt lists the test tools)";
    int status = 0;
    ASSERT_EQ (::waitpid (pid, &status, 0), pid);
    std::string line;
    for (const auto& a : arguments)
        line += a + " ";
    // The exit status has meaning only after a normal exit, so death by a signal also fails here.
    ASSERT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << "failed: " << line;
}

std::vector<float> readRawFloats (const std::filesystem::path& path)
{
    const Bytes bytes = readFile (path);
    // The division drops an incomplete last sample: 10 bytes give 2 floats. Bytes are taken in the
    // machine's own order.
    std::vector<float> samples (bytes.size() / sizeof (float));
    std::memcpy (samples.data(), bytes.data(), samples.size() * sizeof (float));
    return samples;
}

std::vector<float> decodeAll (core::audio::Reader& reader, bool* ok)
{
    const int channels = reader.numChannels;
    std::vector<float> interleaved (static_cast<std::size_t> (reader.lengthInSamples * channels));
    std::vector<std::vector<float>> planar (static_cast<std::size_t> (channels), std::vector<float> (4096));
    std::vector<float*> pointers;
    for (auto& p : planar)
        pointers.push_back (p.data());

    bool allRead = true;
    for (std::int64_t start = 0; start < reader.lengthInSamples; start += 4096)
    {
        const int n = static_cast<int> (std::min<std::int64_t> (4096, reader.lengthInSamples - start));
        // The read stands before && so that later blocks are still read after one has failed.
        allRead = reader.read (pointers.data(), channels, start, n) && allRead;
        for (int f = 0; f < n; ++f)
            for (int c = 0; c < channels; ++c)
                interleaved[static_cast<std::size_t> ((start + f) * channels + c)] = planar[static_cast<std::size_t> (c)][static_cast<std::size_t> (f)];
    }
    if (ok != nullptr)
        *ok = allRead;
    return interleaved;
}

// A positive lag means ours runs late: a peak at frame 10 of the reference and frame 13 of ours
// gives 3. The sums are not normalised by the overlap length.
int bestLag (const std::vector<float>& reference, const std::vector<float>& ours, int channels, int maxLag, int window)
{
    const auto framesOf = [channels] (const std::vector<float>& v) { return static_cast<int> (v.size()) / channels; };
    const int refFrames = framesOf (reference), ourFrames = framesOf (ours);
    double best = -1.0e300;
    int bestAt = 0;
    for (int lag = -maxLag; lag <= maxLag; ++lag)
    {
        double sum = 0.0;
        // Starting at -lag keeps j from going negative: for lag -5 the first pair is i = 5, j = 0.
        for (int i = std::max (0, -lag); i < std::min (window, refFrames); ++i)
        {
            const int j = i + lag;
            if (j >= ourFrames)
                break;
            sum += static_cast<double> (reference[static_cast<std::size_t> (i * channels)])
                   * ours[static_cast<std::size_t> (j * channels)];
        }
        // The strict comparison keeps the earliest lag on a tie, so two silent inputs give
        // -maxLag.
        if (sum > best)
        {
            best = sum;
            bestAt = lag;
        }
    }
    return bestAt;
}

double snrDb (const std::vector<float>& reference, const std::vector<float>& ours, int channels, int lag)
{
    const int refFrames = static_cast<int> (reference.size()) / channels;
    const int ourFrames = static_cast<int> (ours.size()) / channels;
    double signal = 0.0, noise = 0.0;
    for (int i = std::max (0, -lag); i < refFrames && i + lag < ourFrames; ++i)
        for (int c = 0; c < channels; ++c)
        {
            const double r = reference[static_cast<std::size_t> (i * channels + c)];
            const double o = ours[static_cast<std::size_t> ((i + lag) * channels + c)];
            signal += r * r;
            noise += (r - o) * (r - o);
        }
    // Identical samples would divide by zero, so a fixed high value stands for a perfect match. An
    // empty overlap ends here too.
    if (noise == 0.0)
        return 1000.0;
    return 10.0 * std::log10 (signal / noise);
}
} // namespace t2test::audio
