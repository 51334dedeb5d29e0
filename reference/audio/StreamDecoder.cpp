/*
 * Turns a byte stream into a frame decoder: libsndfile probes the stream, and the format it
 * reports picks the back end. Small C callbacks hand the stream to each library through its user
 * pointer, so both libraries move the same cursor and the stream must outlive the decoder built on
 * it. WAV and FLAC keep the libsndfile handle that did the probe, while MPEG audio has that handle
 * closed and is opened afresh by mpg123 from byte 0. Either back end then answers seeks and reads
 * in whole frames.
 */
#include "reference/audio/StreamDecoder.h"

#include <mpg123.h>
#include <sndfile.h>

#include <cstdio>
#include <limits>
#include <mutex>

namespace core::audio::detail
{
namespace
{
DecoderStream::Origin originOf (int whence) noexcept
{
    switch (whence)
    {
        case SEEK_CUR: return DecoderStream::Origin::current;
        case SEEK_END: return DecoderStream::Origin::end;
        // SEEK_SET lands here, as does any value that is neither of the two above.
        default: return DecoderStream::Origin::start;
    }
}

//==============================================================================
// libsndfile's virtual I/O over the stream.
sf_count_t sfLength (void* user) { return static_cast<sf_count_t> (static_cast<DecoderStream*> (user)->length()); }

// libsndfile expects the new absolute position back, not the offset it passed. A refused move
// gives -1 and leaves the cursor where it was.
sf_count_t sfSeek (sf_count_t offset, int whence, void* user)
{
    auto* stream = static_cast<DecoderStream*> (user);
    if (! stream->seek (offset, originOf (whence)))
        return -1;
    return static_cast<sf_count_t> (stream->tell());
}

sf_count_t sfRead (void* destination, sf_count_t count, void* user)
{
    // The count is signed here but unsigned in the stream, so a negative one would turn into a
    // huge request without this test.
    if (count <= 0)
        return 0;
    return static_cast<sf_count_t> (static_cast<DecoderStream*> (user)->read (destination, static_cast<std::uint64_t> (count)));
}

// The callback table has a slot for writing, but the file is opened with SFM_READ, so this only
// reports 0 bytes written.
sf_count_t sfWrite (const void*, sf_count_t, void*) { return 0; }
sf_count_t sfTell (void* user) { return static_cast<sf_count_t> (static_cast<DecoderStream*> (user)->tell()); }

class SndfileDecoder final : public StreamDecoder
{
public:
    // Takes over the open handle, which the destructor closes. An unknown length becomes -1, in
    // line with the negative value that length() promises.
    SndfileDecoder (SNDFILE* file, const SF_INFO& info, Format format) noexcept
        : StreamDecoder (format, info.samplerate, info.channels,
                         // libsndfile reports an unknown length as the largest count.
                         info.frames == std::numeric_limits<sf_count_t>::max() ? -1 : info.frames),
          handle (file)
    {
    }

    ~SndfileDecoder() override { sf_close (handle); }

    bool seekToFrame (std::int64_t frame) noexcept override
    {
        // sf_seek returns the frame it reached or -1, so only an exact landing counts as success.
        return sf_seek (handle, frame, SEEK_SET) == frame;
    }

    std::int64_t readFrames (float* interleaved, std::int64_t frameCount) noexcept override
    {
        const sf_count_t got = sf_readf_float (handle, interleaved, frameCount);
        // A short read is normal at the end of the audio, so the error state is what tells the end
        // from a failure. After an error the frames already decoded are not reported.
        if (got < frameCount && sf_error (handle) != SF_ERR_NO_ERROR)
            return -1;
        return got;
    }

private:
    SNDFILE* handle;
};

//==============================================================================
// mpg123's reader callbacks over the stream (POSIX read and lseek semantics).
mpg123_ssize_t mpgRead (void* user, void* destination, size_t count)
{
    // Returning 0 tells mpg123 that the input has ended.
    return static_cast<mpg123_ssize_t> (static_cast<DecoderStream*> (user)->read (destination, count));
}

off_t mpgSeek (void* user, off_t offset, int whence)
{
    auto* stream = static_cast<DecoderStream*> (user);
    if (! stream->seek (offset, originOf (whence)))
        return -1;
    return static_cast<off_t> (stream->tell());
}

struct Mpg123Deleter
{
    void operator() (mpg123_handle* h) const noexcept { mpg123_delete (h); }
};
using Mpg123Handle = std::unique_ptr<mpg123_handle, Mpg123Deleter>;

class Mpg123Decoder final : public StreamDecoder
{
public:
    Mpg123Decoder (Mpg123Handle h, long rate, int channels, std::int64_t length) noexcept
        : StreamDecoder (Format::mpeg, static_cast<double> (rate), channels, length), handle (std::move (h))
    {
    }

    // The body runs before the members are destroyed, so the track is closed first and the deleter
    // then frees the handle.
    ~Mpg123Decoder() override { mpg123_close (handle.get()); }

    /** Opens MPEG audio with the settings libsndfile gives mpg123 (float output at the
        stream's own rate, gap-free), plus a scan for the exact length. */
    static std::unique_ptr<StreamDecoder> open (DecoderStream& stream)
    {
        // The flag is shared by the whole process, so decoders opened on several threads still
        // initialise mpg123 just once.
        static std::once_flag initialised;
        std::call_once (initialised, [] { mpg123_init(); });

        int error = MPG123_OK;
        Mpg123Handle h (mpg123_new (nullptr, &error));
        if (h == nullptr)
            return nullptr;
        mpg123_param (h.get(), MPG123_REMOVE_FLAGS, MPG123_AUTO_RESAMPLE, 0.0);
        mpg123_param (h.get(), MPG123_ADD_FLAGS,
                      MPG123_FORCE_FLOAT | MPG123_GAPLESS | MPG123_QUIET | MPG123_NO_FRANKENSTEIN, 0.0);
        // The callbacks must be in place before mpg123_open_handle, whose second argument is what
        // they receive as `user`. No cleanup callback is given, because the stream belongs to the
        // caller.
        if (mpg123_replace_reader_handle (h.get(), mpgRead, mpgSeek, nullptr) != MPG123_OK)
            return nullptr;
        // The probe by libsndfile has moved the cursor, so it goes back to the start before mpg123
        // reads.
        if (! stream.seek (0, DecoderStream::Origin::start) || mpg123_open_handle (h.get(), &stream) != MPG123_OK)
            return nullptr;

        long rate = 0;
        int channels = 0, encoding = 0;
        // Stays -1 when the scan fails; the file still opens, with an unknown length.
        std::int64_t length = -1;
        if (mpg123_scan (h.get()) == MPG123_OK)
            length = static_cast<std::int64_t> (mpg123_length (h.get()));
        // The first call finds the stream's own rate and channel count. The next two clear the
        // accepted output formats and allow just that pair as 32-bit float, which readFrames
        // relies on for its frame size.
        if (mpg123_getformat (h.get(), &rate, &channels, &encoding) != MPG123_OK
            || mpg123_format_none (h.get()) != MPG123_OK
            || mpg123_format (h.get(), rate, channels, MPG123_ENC_FLOAT_32) != MPG123_OK)
        {
            mpg123_close (h.get());
            return nullptr;
        }
        return std::make_unique<Mpg123Decoder> (std::move (h), rate, channels, length < 0 ? -1 : length);
    }

    bool seekToFrame (std::int64_t frame) noexcept override
    {
        return mpg123_seek (handle.get(), static_cast<off_t> (frame), SEEK_SET) == static_cast<off_t> (frame);
    }

    std::int64_t readFrames (float* interleaved, std::int64_t frameCount) noexcept override
    {
        // mpg123 counts bytes, not frames: 1000 stereo frames are 1000 × 2 × 4 = 8000 bytes.
        const auto frameBytes = static_cast<std::size_t> (channels()) * sizeof (float);
        auto* out = reinterpret_cast<unsigned char*> (interleaved);
        const std::size_t wanted = static_cast<std::size_t> (frameCount) * frameBytes;
        std::size_t filled = 0;
        int idle = 0;
        while (filled < wanted)
        {
            std::size_t done = 0;
            const int result = mpg123_read (handle.get(), out + filled, wanted - filled, &done);
            // Counted before the result is looked at, because a call that reports the end or a new
            // format can still have delivered bytes.
            filled += done;
            if (result == MPG123_DONE)
                break;
            // A format notice is not an error in itself. Reading goes on while rate and channels
            // match those given at opening, since the caller's buffer is laid out for them.
            if (result == MPG123_NEW_FORMAT)
            {
                long rate = 0;
                int newChannels = 0, encoding = 0;
                if (mpg123_getformat (handle.get(), &rate, &newChannels, &encoding) != MPG123_OK
                    || static_cast<double> (rate) != sampleRate() || newChannels != channels())
                    return -1;
            }
            else if (result != MPG123_OK)
                return -1;
            // mpg123 may return without output while it skips junk; give up on a stream that
            // makes no progress at all.
            idle = done == 0 ? idle + 1 : 0;
            // Any output resets the counter, so it takes 65 empty calls in a row to fail.
            if (idle > 64)
                return -1;
        }
        return static_cast<std::int64_t> (filled / frameBytes);
    }

private:
    Mpg123Handle handle;
};
} // namespace

std::unique_ptr<StreamDecoder> StreamDecoder::open (DecoderStream& stream)
{
    if (! stream.seek (0, DecoderStream::Origin::start))
        return nullptr;

    SF_VIRTUAL_IO io { sfLength, sfSeek, sfRead, sfWrite, sfTell };
    SF_INFO info {};
    SNDFILE* file = sf_open_virtual (&io, SFM_READ, &info, &stream);
    if (file == nullptr)
        return nullptr;

    // The format word holds container and encoding together: SF_FORMAT_WAV | SF_FORMAT_PCM_16
    // splits into WAV and PCM_16 and is opened as Format::wav.
    const int major = info.format & SF_FORMAT_TYPEMASK;
    const int subtype = info.format & SF_FORMAT_SUBMASK;
    const bool mpegAudio = subtype == SF_FORMAT_MPEG_LAYER_I || subtype == SF_FORMAT_MPEG_LAYER_II
                           || subtype == SF_FORMAT_MPEG_LAYER_III;
    const bool wav = major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX;
    if (wav && ! mpegAudio)
        return std::make_unique<SndfileDecoder> (file, info, Format::wav);
    if (major == SF_FORMAT_FLAC)
        return std::make_unique<SndfileDecoder> (file, info, Format::flac);
    // From here on libsndfile is done with the stream, and it has to let go before mpg123 drives
    // the same cursor.
    sf_close (file);

    // MPEG audio in a WAV container gets the same exact length: mpg123 skips the RIFF header
    // and finds the frames itself.
    if (major == SF_FORMAT_MPEG || (wav && mpegAudio))
        return Mpg123Decoder::open (stream);
    return nullptr;
}
} // namespace core::audio::detail
