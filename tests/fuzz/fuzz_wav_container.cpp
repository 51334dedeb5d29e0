// The WAV container check: any bytes pass, or fail with std::runtime_error. A canonical header
// points at sample bytes inside the source, and the stream it defines (header, samples, pad)
// passes the check itself unchanged: its format chunk comes first.
#include "FuzzCheck.h"
#include "MemorySource.h"
#include "reference/audio/CanonicalWavHeader.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    core::audio::CanonicalWavHeader canonical;
    try
    {
        canonical = core::audio::sanitizeWavContainer (memorySource (data, size), size);
    }
    catch (const std::runtime_error&)
    {
        return 0;
    }
    if (canonical.empty())
        return 0;

    FUZZ_CHECK (canonical.dataOffset <= size && canonical.dataSize <= size - canonical.dataOffset);
    std::vector<std::uint8_t> stream (canonical.header);
    stream.insert (stream.end(), data + canonical.dataOffset, data + canonical.dataOffset + canonical.dataSize);
    if (canonical.dataSize % 2 != 0)
        stream.push_back (0);
    FUZZ_CHECK (stream.size() == canonical.streamLength());

    try
    {
        const auto again = core::audio::sanitizeWavContainer (memorySource (stream.data(), stream.size()), stream.size());
        FUZZ_CHECK (again.empty());
    }
    catch (const std::runtime_error& e)
    {
        std::fprintf (stderr, "canonical stream refused: %s\n", e.what());
        std::abort();
    }
    return 0;
}
