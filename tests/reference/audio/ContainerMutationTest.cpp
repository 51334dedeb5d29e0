// Bounded random mutation of valid WAV and AIFF images: the container checks and the reader
// must answer every damaged image with a result or a runtime error, never a crash (the
// sanitizer build runs this too), and what they accept must stay inside the image.

#include "reference/audio/AiffLayout.h"
#include "reference/audio/CanonicalWavHeader.h"
#include "reference/audio/Reader.h"

#include "tests/reference/audio/AudioTestSupport.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

namespace container_mutation_test
{

using namespace t2test::audio;

namespace
{
// Each of the three images per test goes through this many rounds, so one test tries 12000 damaged
// copies. The generator carries on from image to image, so a new count also changes the damage
// that the second and third images receive.
constexpr int iterationsPerImage = 4000;

// Keeps the low 8 bits of each draw. The C++ standard fixes the output of mt19937, so a seed gives
// the same bytes on each platform and a failing iteration can be repeated.
Bytes samples (std::size_t count, std::uint32_t seed)
{
    std::mt19937 random (seed);
    Bytes out (count);
    for (auto& b : out)
        b = static_cast<std::uint8_t> (random());
    return out;
}

std::vector<std::pair<const char*, Bytes>> wavImages()
{
    // The extension that follows counts 22 bytes: 2 for the valid bits (24), 4 for the speaker
    // mask (3, front left and right) and 16 for the sub-format identifier, whose first three
    // fields are stored little-endian.
    Bytes extensible = wavFormat (0xFFFE, 2, 48000, 24);
    appendLe16 (extensible, 22);
    appendLe16 (extensible, 24);
    appendLe32 (extensible, 3);
    // The PCM sub-format identifier 00000001-0000-0010-8000-00AA00389B71.
    for (const int b : { 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71 })
        extensible.push_back (static_cast<std::uint8_t> (b));
    // Sizes match the formats: 400 bytes are 100 stereo 16-bit frames, the same 100 that the
    // "fact" chunk holds. The 5-byte "LIST" and 303-byte "data" chunks are odd on purpose, as RIFF
    // pads odd chunks.
    return {
        { "pcm16 with extra chunks", riffWave ({ chunk ("fmt ", wavFormat (1, 2, 44100, 16)), chunk ("LIST", Bytes (5, 'x')),
                                                 chunk ("fact", Bytes { 100, 0, 0, 0 }), chunk ("data", samples (400, 1)) }) },
        { "data before format", riffWave ({ chunk ("data", samples (303, 2)), chunk ("fmt ", wavFormat (1, 1, 8000, 8)) }) },
        { "extensible 24-bit", riffWave ({ chunk ("fmt ", extensible), chunk ("data", samples (600, 3)) }) },
    };
}

std::vector<std::pair<const char*, Bytes>> aiffImages()
{
    // The frame counts in "COMM" use up the sound data exactly: 100 x 4, 150 x 3 and 50 x 8 bytes.
    // A damaged count or size that grows therefore points past the end at once.
    return {
        { "aiff 16-bit", formAiff ("AIFF", { chunk ("MARK", Bytes (3, 1), true), chunk ("COMM", aiffCommon (2, 100, 16, 44100), true),
                                             chunk ("SSND", aiffSound (samples (400, 4), 2), true) }) },
        { "aifc sowt", formAiff ("AIFC", { chunk ("FVER", Bytes (4, 0), true), chunk ("COMM", aiffCommon (1, 150, 24, 96000, "sowt"), true),
                                           chunk ("SSND", aiffSound (samples (450, 5)), true) }) },
        { "aifc fl32", formAiff ("AIFC", { chunk ("COMM", aiffCommon (2, 50, 32, 48000, "fl32"), true),
                                           chunk ("SSND", aiffSound (samples (400, 6)), true) }) },
    };
}

/** One to four damages: random bytes (mostly in the headers), extreme 32-bit sizes at chunk
    size positions, or a cut. */
Bytes mutate (const Bytes& image, std::mt19937& random)
{
    Bytes out = image;
    const int damages = 1 + static_cast<int> (random() % 4);
    // A cut can leave nothing, and the modulo by out.size() below would then divide by zero, so
    // the loop ends early on an empty image.
    for (int d = 0; d < damages && ! out.empty(); ++d)
    {
        // Half of the damages change one byte, three in ten write a 32-bit value, and two in ten
        // cut the image to a shorter length, possibly zero.
        const auto pick = random() % 10;
        // Worked out anew for each damage, because an earlier cut may have left fewer than 80
        // bytes.
        const auto headerEnd = std::min<std::size_t> (out.size(), 80);
        if (pick < 5)
        {
            const std::size_t at = (random() % 4 != 0) ? random() % headerEnd : random() % out.size();
            out[at] = static_cast<std::uint8_t> (random());
        }
        else if (pick < 8)
        {
            // Values at the edges of signed and unsigned 32-bit arithmetic. Adding an 8-byte chunk
            // header to 0xFFFFFFF7 just fits, while 0xFFFFFFFF would wrap round to 7.
            static constexpr std::uint32_t extremes[] { 0, 1, 3, 4, 0x7FFFFFFF, 0x80000000, 0xFFFFFFF7, 0xFFFFFFFF };
            const std::uint32_t value = random() % 3 == 0 ? static_cast<std::uint32_t> (random() % 2048) : extremes[random() % 8];
            // Picks a multiple of 4, so 0 to 76 when 80 header bytes exist. The lower bound of 1
            // avoids a modulo by zero when fewer than 4 bytes are left.
            const std::size_t at = 4 * (random() % std::max<std::size_t> (1, headerEnd / 4));
            for (int i = 0; i < 4 && at + static_cast<std::size_t> (i) < out.size(); ++i)
                out[at + static_cast<std::size_t> (i)] = static_cast<std::uint8_t> (value >> (8 * (random() % 2 == 0 ? i : 3 - i)));
        }
        else
            out.resize (random() % out.size());
    }
    return out;
}

/** Opens the image as a reader and reads all of it (plus a little past both ends). */
void exerciseReader (const Bytes& image)
{
    if (image.empty())
        return;
    auto reader = core::audio::openReader (image.data(), image.size());
    // Refusing a damaged image is a correct answer, so null ends the check without a failure.
    if (reader == nullptr)
        return;
    // These assertions leave only this helper, so the calling test has to ask HasFatalFailure()
    // afterwards.
    ASSERT_GE (reader->numChannels, 1);
    ASSERT_LE (reader->numChannels, 256);
    ASSERT_GE (reader->lengthInSamples, 0);
    // Every accepted frame comes from the image, so a few bytes' worth of frames at most.
    ASSERT_LE (reader->lengthInSamples, static_cast<std::int64_t> (image.size()) * 8);

    std::vector<std::vector<float>> planar (2, std::vector<float> (4096));
    float* pointers[] { planar[0].data(), planar[1].data() };
    // Steps of 4000 with reads of 4096 overlap by 96 frames. A length of 0 still gets one read,
    // from -5. The result is ignored, since damaged data may fail to decode.
    for (std::int64_t first = -5; first < reader->lengthInSamples + 5; first += 4000)
        (void) reader->read (pointers, 2, first, 4096);
}
} // namespace

TEST (ContainerMutation, DamagedWavImagesNeverCrash)
{
    std::mt19937 random (20240611);
    for (const auto& [name, image] : wavImages())
    {
        ASSERT_NE (core::audio::openReader (image.data(), image.size()), nullptr) << name << " must be valid before damage";
        for (int i = 0; i < iterationsPerImage; ++i)
        {
            const Bytes damaged = mutate (image, random);
            // Now and then the source also claims more bytes than it holds.
            const std::uint64_t claimed = damaged.size() + (random() % 8 == 0 ? random() % 64 : 0);
            try
            {
                const auto header = core::audio::sanitizeWavContainer (memorySource (damaged), claimed);
                if (! header.empty())
                {
                    // The bound is the claimed size, the only size that the parser was told.
                    ASSERT_LE (header.dataOffset + header.dataSize, claimed) << name << " iteration " << i;
                }
            }
            catch (const std::runtime_error&)
            {
            }
            // Stands outside the try block: openReader has to turn bad data into null, and an
            // exception from it fails the test.
            exerciseReader (damaged);
            ASSERT_FALSE (HasFatalFailure()) << name << " iteration " << i;
        }
    }
}

TEST (ContainerMutation, DamagedAiffImagesNeverCrash)
{
    std::mt19937 random (77);
    for (const auto& [name, image] : aiffImages())
    {
        ASSERT_NE (core::audio::openReader (image.data(), image.size()), nullptr) << name << " must be valid before damage";
        for (int i = 0; i < iterationsPerImage; ++i)
        {
            const Bytes damaged = mutate (image, random);
            const std::uint64_t claimed = damaged.size() + (random() % 8 == 0 ? random() % 64 : 0);
            try
            {
                const auto layout = core::audio::parseAiffContainer (memorySource (damaged), claimed);
                if (layout.recognised())
                {
                    // Checks the product of frame count and frame size, not just the offset, so a
                    // damaged "COMM" count cannot describe audio beyond the claimed end.
                    ASSERT_LE (layout.dataOffset + layout.numSampleFrames * layout.bytesPerFrame(), claimed)
                        << name << " iteration " << i;
                }
            }
            catch (const std::runtime_error&)
            {
            }
            exerciseReader (damaged);
            ASSERT_FALSE (HasFatalFailure()) << name << " iteration " << i;
        }
    }
}

} // namespace container_mutation_test
