// The AIFF/AIFC parser: any bytes give no layout, or fail with std::runtime_error, or give a
// layout whose declared frames lie inside the source; its integer samples convert to [-1, 1].
#include "FuzzCheck.h"
#include "MemorySource.h"
#include "reference/audio/AiffLayout.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    core::audio::AiffLayout layout;
    // Only runtime_error counts as a clean rejection; any other exception escapes and ends the run
    // as a finding.
    try
    {
        layout = core::audio::parseAiffContainer (memorySource (data, size), size);
    }
    catch (const std::runtime_error&)
    {
        return 0;
    }
    if (! layout.recognised())
        return 0;

    FUZZ_CHECK (layout.bitsPerSample == 8 || layout.bitsPerSample == 16 || layout.bitsPerSample == 24 || layout.bitsPerSample == 32);
    FUZZ_CHECK (std::isfinite (layout.sampleRate) && layout.sampleRate >= 1.0);
    const std::uint64_t frameBytes = layout.bytesPerFrame();
    // Must hold before the division below.
    FUZZ_CHECK (frameBytes > 0);
    // Testing the offset first keeps the subtraction from wrapping, where adding offset and size
    // could overflow.
    FUZZ_CHECK (layout.dataOffset <= size && layout.dataSize <= size - layout.dataOffset);
    FUZZ_CHECK (layout.numSampleFrames <= layout.dataSize / frameBytes);

    // Ten stereo 16-bit frames give 20 samples and a 40-byte span.
    const std::size_t samples = static_cast<std::size_t> (layout.numSampleFrames * layout.numChannels);
    std::vector<float> converted (samples);
    core::audio::convertAiffSamples (layout, std::span (data + layout.dataOffset, samples * (layout.bitsPerSample / 8)), converted);
    // Floating-point files may store values outside [-1, 1], so the range is checked for integer
    // samples only.
    if (! layout.floatingPoint)
        for (const float s : converted)
            FUZZ_CHECK (s >= -1.0f && s <= 1.0f);
    return 0;
}
