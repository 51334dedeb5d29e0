/*
 * Opens audio from a path or a memory copy and delivers ranges of frames as planar float.
 * Construction settles on one of three routes, which later reads follow: the stream decoder, the
 * AIFF parser with its converter, or the system decoder. The first two get their bytes through one
 * shared object that also acts as the decoder's input stream, so a rebuilt WAV header must be in
 * place before the decoder opens. A read splits its range into chunks, decodes each to an
 * interleaved scratch buffer and spreads it over the destinations.
 */
#include "reference/audio/Reader.h"

#include "reference/audio/AiffLayout.h"
#include "reference/audio/CanonicalWavHeader.h"
#include "reference/audio/StreamDecoder.h"
#include "reference/audio/SystemAac.h"
#include "runtime/files/File.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>
#include <vector>

namespace core::audio
{
namespace
{
// Sizes both scratch and rawBytes, so no single decode request may ask for more frames than this.
constexpr int chunkFrames = 4096;
// Bounds the scratch buffer: 256 channels * 4096 frames is 1048576 floats, or 4 MiB.
constexpr int maxReaderChannels = 256;
} // namespace

/** The reader's source (a file or a private copy of an image), the decoder's stream over it,
    and the decoding state. The stream is the source itself, or, when the WAV check rebuilt a
    header, that header followed by the source's sample bytes and a pad byte. */
class Reader::Impl final : public detail::DecoderStream
{
public:
    // Declared in the reverse of the order of release; the decoder goes first, explicitly.
    std::unique_ptr<okvp::File> file;
    // Source bytes when file is null; that null pointer is what selects memory over the file.
    std::vector<std::uint8_t> memory;
    // Position in the stream as the decoder sees it, moved by read and seek. readSource takes
    // absolute offsets and leaves it alone.
    std::uint64_t cursor = 0;
    std::unique_ptr<detail::StreamDecoder> decoder;
    // Afterwards it is the frame the decoder delivers next, so consecutive chunks need no seek; a
    // failure puts it back to -1.
    std::int64_t decoderFrame = -1; // -1 so that the first read seeks
    std::vector<float> scratch;
    std::vector<std::uint8_t> rawBytes; // AIFF sample bytes of one chunk
    std::unique_ptr<detail::SystemAac> systemDecoder;
    AiffLayout aiff;
    // When not empty, it changes what length, read and seek work on from the plain source to
    // header, samples and pad byte.
    CanonicalWavHeader wavHeader;
    // Kept for the system decoder, which is given a path instead of this stream.
    std::string path;
    std::uint64_t sourceSize = 0;

    Impl() = default;
    // Not copyable: the decoder is opened on this very object, and the function from sourceRead
    // holds its address.
    Impl (const Impl&) = delete;
    Impl& operator= (const Impl&) = delete;
    // Members are destroyed in reverse order, so wavHeader, declared after the decoder, would
    // otherwise be gone while the decoder still existed.
    ~Impl() override { decoder.reset(); }

    /** Bytes of the source; fewer at its end, 0 beyond it. */
    std::uint64_t readSource (std::uint64_t offset, void* destination, std::uint64_t count)
    {
        if (file == nullptr)
        {
            // Tested first so that memory.size() - offset cannot wrap.
            if (offset >= memory.size())
                return 0;
            const auto n = std::min<std::uint64_t> (count, memory.size() - offset);
            std::memcpy (destination, memory.data() + offset, static_cast<std::size_t> (n));
            return n;
        }
        auto* out = static_cast<std::uint8_t*> (destination);
        std::uint64_t done = 0;
        // Repeats because one file read may return fewer bytes than asked. A result of zero or
        // less ends the loop, and the caller sees it as a short count.
        while (done < count)
        {
            const std::int64_t got = file->read (offset + done, out + done, count - done);
            if (got <= 0)
                break;
            done += static_cast<std::uint64_t> (got);
        }
        return done;
    }

    [[nodiscard]] SourceRead sourceRead()
    {
        // Captures this, so the function must not be used after the Impl is gone.
        return [this] (std::uint64_t offset, void* destination, std::uint64_t count) {
            return readSource (offset, destination, count);
        };
    }

    // DecoderStream
    std::uint64_t length() const noexcept override
    {
        return wavHeader.empty() ? sourceSize : wavHeader.streamLength();
    }

    std::uint64_t tell() const noexcept override { return cursor; }

    std::uint64_t read (void* destination, std::uint64_t count) noexcept override
    {
        try
        {
            const std::uint64_t copied = readStream (cursor, static_cast<std::uint8_t*> (destination), count);
            // Advances by the bytes delivered; if readStream throws, the cursor stays where it
            // was.
            cursor += copied;
            return copied;
        }
        catch (...)
        {
            return 0; // an I/O error reads as the end of the stream
        }
    }

    // Accepts targets from 0 up to and including the end. A refused seek leaves the cursor
    // unchanged. In a stream of 100 bytes, -10 from the end gives back = 10 and target = 90.
    bool seek (std::int64_t offset, Origin origin) noexcept override
    {
        const std::uint64_t end = length();
        const std::uint64_t base = origin == Origin::start ? 0 : origin == Origin::current ? cursor : end;
        std::uint64_t target = 0;
        if (offset < 0)
        {
            // The magnitude without negating INT64_MIN.
            const std::uint64_t back = static_cast<std::uint64_t> (-(offset + 1)) + 1;
            if (back > base)
                return false;
            target = base - back;
        }
        else
        {
            const auto forward = static_cast<std::uint64_t> (offset);
            // Compares with the room left instead of adding first, so a huge offset cannot
            // overflow.
            if (base > end || forward > end - base)
                return false;
            target = base + forward;
        }
        if (target > end)
            return false;
        cursor = target;
        return true;
    }

private:
    // Serves three regions in turn: rebuilt header, source samples, pad byte. With a 44-byte
    // header, dataOffset 20 and dataSize 5, stream position 46 maps to source byte 20 + (46 - 44)
    // = 22, position 49 is the pad byte, and the stream ends at 50. One call may cross from one
    // region into the next.
    std::uint64_t readStream (std::uint64_t position, std::uint8_t* out, std::uint64_t count)
    {
        if (wavHeader.empty())
            return readSource (position, out, count);

        const std::uint64_t headerSize = wavHeader.header.size();
        const std::uint64_t dataEnd = headerSize + wavHeader.dataSize;
        const std::uint64_t end = wavHeader.streamLength();
        std::uint64_t done = 0;
        while (done < count && position < end)
        {
            if (position < headerSize)
            {
                const auto n = std::min (count - done, headerSize - position);
                std::memcpy (out + done, wavHeader.header.data() + position, static_cast<std::size_t> (n));
                done += n;
                position += n;
            }
            else if (position < dataEnd)
            {
                const auto n = std::min (count - done, dataEnd - position);
                const auto got = readSource (wavHeader.dataOffset + (position - headerSize), out + done, n);
                done += got;
                position += got;
                // A short source read stops here; if it had returned 0 bytes, the loop would
                // otherwise repeat forever at the same position.
                if (got < n)
                    break;
            }
            else
            {
                out[done++] = 0; // the pad byte after odd-sized sample data
                ++position;
            }
        }
        return done;
    }
};

Reader::Reader (const std::string& path) : impl (std::make_unique<Impl>())
{
    impl->path = path;
    // c_str() would end at an embedded zero byte, so the check below would look at a different,
    // shorter path.
    if (path.find ('\0') != std::string::npos)
        throw std::runtime_error ("Cannot read file: " + path);

    // Opening a FIFO for reading blocks until a writer appears, and a device may never end:
    // only regular files (links followed) are opened. A missing file is left to the open.
    struct stat status {};
    if (::stat (path.c_str(), &status) == 0 && ! S_ISREG (status.st_mode))
        throw std::runtime_error ("Not a regular file: " + path);

    impl->file = std::make_unique<okvp::File> (path);
    // Must be set before initialize, which passes it to the WAV check and reads it through
    // length().
    impl->sourceSize = impl->file->getSize();
    initialize();
}

Reader::Reader (const void* data, std::size_t size) : impl (std::make_unique<Impl>())
{
    // Checked before the pointer is used to form the range that is copied.
    if (data == nullptr || size == 0)
        throw std::invalid_argument ("Empty audio data");
    const auto* bytes = static_cast<const std::uint8_t*> (data);
    impl->memory.assign (bytes, bytes + size);
    impl->sourceSize = size;
    initialize();
}

// Defined here because destroying the unique_ptr needs the complete Impl type, which the header
// only declares.
Reader::~Reader() = default;

void Reader::initialize()
{
    Impl& d = *impl;
    const SourceRead source = d.sourceRead();

    // Has to run before the decoder opens, because the decoder's view of the stream depends on the
    // header found here. A malformed WAV throws at this point, so no other decoder is tried on it.
    d.wavHeader = sanitizeWavContainer (source, d.sourceSize);

    // A null result means that the stream decoder does not take this source, and the AIFF parser
    // is tried next.
    d.decoder = detail::StreamDecoder::open (d);
    if (d.decoder != nullptr)
    {
        lossy = d.decoder->format() == detail::StreamDecoder::Format::mpeg;
        sampleRate = d.decoder->sampleRate();
        numChannels = d.decoder->channels();
        const std::int64_t length = d.decoder->length();
        // read limits its range by lengthInSamples, so an unknown length cannot be accepted.
        if (length < 0)
            throw std::runtime_error ("Cannot determine audio length");
        // Written as ! (sampleRate > 0.0) so that NaN is refused as well.
        if (numChannels < 1 || numChannels > maxReaderChannels || ! (sampleRate > 0.0))
            throw std::runtime_error ("Invalid audio dimensions");
        lengthInSamples = length;
    }
    else
    {
        d.aiff = parseAiffContainer (source, d.length());
        if (d.aiff.recognised())
        {
            sampleRate = d.aiff.sampleRate;
            numChannels = static_cast<int> (d.aiff.numChannels);
            // Set on this route alone; the other two keep the default of 32.
            bitsPerSample = static_cast<int> (d.aiff.bitsPerSample);
            lengthInSamples = static_cast<std::int64_t> (d.aiff.numSampleFrames);
            // Room for the stored bytes of one full chunk: 16-bit stereo takes 4 * 4096 = 16384
            // bytes.
            d.rawBytes.resize (static_cast<std::size_t> (d.aiff.bytesPerFrame()) * chunkFrames);
        }
        else if (d.file == nullptr)
            throw std::runtime_error ("Unsupported in-memory audio codec");
        else
        {
            // Reached by paths alone, since this decoder opens the file by name and cannot take a
            // memory image.
            d.systemDecoder = std::make_unique<detail::SystemAac> (d.path);
            lossy = d.systemDecoder->isLossy();
            sampleRate = d.systemDecoder->getSampleRate();
            numChannels = d.systemDecoder->getNumChannels();
            lengthInSamples = d.systemDecoder->getLength();
        }
    }

    // Comes last because the channel count is known only once a route has been chosen.
    d.scratch.resize (static_cast<std::size_t> (numChannels) * chunkFrames);
}

// Fills the buffer with exactly the requested frames or returns false. The caller must keep frames
// within chunkFrames and the range inside lengthInSamples, as the buffers are sized for that. The
// system decoder's route is handled in read instead.
bool Reader::readChunk (float* interleaved, std::int64_t first, int frames)
{
    Impl& d = *impl;
    const auto width = static_cast<std::size_t> (numChannels);

    if (d.decoder != nullptr)
    {
        // Seeks only when the wanted frame is not the next one, so a sequential read decodes
        // straight on.
        if (d.decoderFrame != first)
        {
            if (! d.decoder->seekToFrame (first))
            {
                // The decoder's position is unknown after a failure; -1 matches no valid frame, so
                // the next call has to seek.
                d.decoderFrame = -1;
                return false;
            }
            d.decoderFrame = first;
        }
        const std::int64_t got = d.decoder->readFrames (interleaved, frames);
        if (got < 0)
        {
            d.decoderFrame = -1;
            return false;
        }
        d.decoderFrame += got;
        // A short count still moves decoderFrame, which keeps it true to the decoder, but the
        // chunk is reported as failed.
        return got == frames;
    }

    if (d.aiff.recognised())
    {
        const std::uint64_t frameBytes = d.aiff.bytesPerFrame();
        const std::uint64_t bytes = frameBytes * static_cast<std::uint64_t> (frames);
        // With samples at 54 and 4 bytes per frame, frame 100 starts at 54 + 400 = 454.
        const std::uint64_t offset = d.aiff.dataOffset + static_cast<std::uint64_t> (first) * frameBytes;
        // The parser has checked that the sound chunk holds the stated frames, so a short read
        // here is a failure and not a normal end.
        if (d.readSource (offset, d.rawBytes.data(), bytes) < bytes)
            return false;
        convertAiffSamples (d.aiff, std::span<const std::uint8_t> (d.rawBytes.data(), static_cast<std::size_t> (bytes)),
                            std::span<float> (interleaved, static_cast<std::size_t> (frames) * width));
        return true;
    }

    return false; // no source to decode: construction would have failed
}

bool Reader::read (float* const* destChannels, int numDestChannels, std::int64_t startFrame, int numFrames)
{
    if (numFrames < 0 || numDestChannels < 0 || destChannels == nullptr)
        return false;

    // Done before any decoding: later steps just overwrite what they have, so lead-in, tail,
    // unmatched channels and failed chunks stay silent.
    for (int c = 0; c < numDestChannels; ++c)
        if (destChannels[c] != nullptr)
            std::fill_n (destChannels[c], numFrames, 0.0f);

    std::int64_t first = startFrame;
    std::int64_t count = numFrames;
    std::int64_t outOffset = 0;
    if (first < 0)
    {
        // Compared rather than negated, so that INT64_MIN cannot overflow.
        const std::int64_t lead = first < -count ? count : -first;
        // For startFrame -100 and 300 frames, lead is 100: the first 100 outputs stay silent, and
        // 200 frames are read from frame 0 into output position 100. If the whole range lies
        // before frame 0, count drops to 0.
        outOffset = lead;
        first += lead;
        count -= lead;
    }
    // A range with nothing to decode is a success, as the destinations already hold silence.
    if (count == 0 || first >= lengthInSamples)
        return true;

    Impl& d = *impl;
    const std::int64_t toRead = std::min (count, lengthInSamples - first);
    const auto width = static_cast<std::size_t> (numChannels);
    float* const scratch = d.scratch.data();

    for (std::int64_t done = 0; done < toRead;)
    {
        const int frames = static_cast<int> (std::min<std::int64_t> (chunkFrames, toRead - done));
        const std::int64_t position = first + done;
        // readChunk delivers the whole chunk or fails, so only the system decoder can lower this.
        int got = frames;

        if (d.systemDecoder != nullptr)
        {
            try
            {
                got = d.systemDecoder->read (scratch, position, frames);
            }
            catch (...)
            {
                return false;
            }
            // Refused before the count is used as a bound for reading scratch.
            if (got > frames || got < 0)
                return false;
            // The file's reported length may be an estimate: a stream that ends within one
            // chunk of it ends the read early, with the rest left silent.
            if (got < frames && lengthInSamples - (position + got) > chunkFrames)
                return false;
            // The whole chunk is checked before any of it is copied, so a NaN or infinity never
            // reaches a destination on this route.
            for (std::size_t i = 0, n = static_cast<std::size_t> (got) * width; i < n; ++i)
                if (! std::isfinite (scratch[i]))
                    return false;
        }
        else if (! readChunk (scratch, position, frames))
            return false;

        for (int c = 0; c < numDestChannels; ++c)
        {
            float* out = destChannels[c];
            if (out == nullptr || (c >= numChannels && numChannels != 1))
                continue;
            // A mono source feeds each destination from its one channel; otherwise the channel
            // numbers match.
            const std::size_t source = numChannels == 1 ? 0 : static_cast<std::size_t> (c);
            // outOffset skips the silent lead-in and done the earlier chunks: with 100 lead-in
            // frames the second chunk starts at 100 + 4096 = 4196.
            out += outOffset + done;
            for (int f = 0; f < got; ++f)
                out[f] = scratch[static_cast<std::size_t> (f) * width + source];
        }

        done += got;
        // The stream ended within the tolerance above. The read still succeeds, and the remaining
        // frames keep their zeros.
        if (got < frames)
            break;
    }
    return true;
}

std::unique_ptr<Reader> openReader (const std::string& path)
{
    try
    {
        return std::make_unique<Reader> (path);
    }
    catch (...)
    {
        // Catches everything, including a failed allocation, so null does not say whether the
        // source or the system was at fault.
        return nullptr;
    }
}

std::unique_ptr<Reader> openReader (const void* data, std::size_t size)
{
    try
    {
        return std::make_unique<Reader> (data, size);
    }
    catch (...)
    {
        return nullptr;
    }
}

// Judges the text alone and opens nothing: ".WAV" becomes "wav" and is accepted, while an empty
// text or "..wav" is not.
bool supportsExtension (std::string_view extension)
{
    std::string lower;
    lower.reserve (extension.size());
    // Folds just the letters A to Z, so the result does not depend on the locale.
    for (const char ch : extension)
        lower.push_back (ch >= 'A' && ch <= 'Z' ? static_cast<char> (ch - 'A' + 'a') : ch);
    std::string_view text (lower);
    if (! text.empty() && text.front() == '.')
        text.remove_prefix (1);

    static constexpr std::array<std::string_view, 10> accepted { "wav", "wave", "flac", "aiff", "aif",
                                                                 "aifc", "mp3", "m4a", "aac", "mp4" };
    return std::find (accepted.begin(), accepted.end(), text) != accepted.end();
}
} // namespace core::audio
