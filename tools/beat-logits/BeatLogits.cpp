// beat-logits WEIGHTS FEATURES OUT: maps a weight file of the beat network read-only, validates
// it, runs the CPU forward pass on FEATURES (raw little-endian float32, frames x 128,
// frame-major) and writes OUT as raw float32: the beat logits of every frame, then the downbeat
// logits. Errors print their message (and code) on the standard error stream and exit with 1.

#include "inference/beat/BeatThisNetwork.h"
#include "inference/beat/Final0WeightFile.h"
#include "inference/kernels/Kernels.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
/** A whole file mapped read-only. */
class ReadOnlyMapping
{
public:
    // A mapping outlives its descriptor, so the descriptor is closed on success too. When the
    // constructor throws, the destructor does not run, so each failure after the open closes the
    // descriptor itself.
    explicit ReadOnlyMapping (const std::string& path)
    {
        const int fd = ::open (path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            throw std::runtime_error ("cannot open " + path);
        struct stat status {};
        if (::fstat (fd, &status) != 0 || ! S_ISREG (status.st_mode))
        {
            ::close (fd);
            throw std::runtime_error ("not a regular file: " + path);
        }
        length = static_cast<std::size_t> (status.st_size);
        // mmap rejects a zero length, so an empty file keeps a null address: bytes() then gives an
        // empty span and the destructor has nothing to unmap.
        if (length > 0)
        {
            address = ::mmap (nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
            if (address == MAP_FAILED)
            {
                ::close (fd);
                throw std::runtime_error ("cannot map " + path);
            }
        }
        ::close (fd);
    }

    ~ReadOnlyMapping()
    {
        if (address != nullptr)
            ::munmap (address, length);
    }

    // A copy would unmap the same range a second time.
    ReadOnlyMapping (const ReadOnlyMapping&) = delete;
    ReadOnlyMapping& operator= (const ReadOnlyMapping&) = delete;

    // The span borrows the mapping, so it must not outlive this object.
    [[nodiscard]] std::span<const std::byte> bytes() const noexcept
    {
        return { static_cast<const std::byte*> (address), address != nullptr ? length : 0 };
    }

private:
    void* address = nullptr;
    std::size_t length = 0;
};

std::vector<float> readFeatures (const std::string& path)
{
    // Opened at the end, so that tellg gives the file's size.
    std::ifstream in (path, std::ios::binary | std::ios::ate);
    if (! in)
        throw std::runtime_error ("cannot open " + path);
    const auto length = static_cast<std::size_t> (in.tellg());
    // One frame is 128 x 4 = 512 bytes: 5120 bytes make 10 frames, while 5000 leave a remainder of
    // 392 and are refused. An empty file passes as zero frames.
    if (length % (128 * sizeof (float)) != 0)
        throw std::runtime_error ("the features file does not hold whole frames of 128 floats: " + path);
    std::vector<float> features (length / sizeof (float));
    in.seekg (0);
    in.read (reinterpret_cast<char*> (features.data()), static_cast<std::streamsize> (length));
    if (! in)
        throw std::runtime_error ("cannot read " + path);
    return features;
}
} // namespace

int main (int argc, char** argv)
{
    if (argc != 4)
    {
        std::cerr << "usage: beat-logits WEIGHTS FEATURES OUT\n";
        return 1;
    }
    try
    {
        const ReadOnlyMapping weights (argv[1]);
        se::bar::detail::validateFinal0Header (weights.bytes());
        const auto features = readFeatures (argv[2]);
        // Exact, since readFeatures refuses a partial frame.
        const std::uint64_t frames = features.size() / 128;

        const auto logits = se::bar::detail::inferBeatThis (weights.bytes(), features.data(), frames, {},
                                                            &se::inference::kernels::linear);

        const std::string path = argv[3];
        std::ofstream out (path, std::ios::binary | std::ios::trunc);
        // Each vector must hold at least frames values, as the byte count comes from frames and
        // not from the vector's size. For 10 frames the file gets 40 bytes of beat logits, then 40
        // of downbeat logits.
        out.write (reinterpret_cast<const char*> (logits.beat.data()), static_cast<std::streamsize> (frames * sizeof (float)));
        out.write (reinterpret_cast<const char*> (logits.downbeat.data()), static_cast<std::streamsize> (frames * sizeof (float)));
        // Closed by hand so that an error in flushing the last buffered bytes shows in the test
        // below; the destructor would swallow it.
        out.close();
        if (! out)
            throw std::runtime_error ("cannot write " + path);
        return 0;
    }
    catch (const se::inference::Error& error)
    {
        std::cerr << "beat-logits: " << error.what() << " (code " << static_cast<int> (error.code) << ")\n";
        return 1;
    }
    catch (const std::exception& error)
    {
        std::cerr << "beat-logits: " << error.what() << '\n';
        return 1;
    }
}
