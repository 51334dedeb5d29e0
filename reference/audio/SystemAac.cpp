/*
 * Decodes AAC and MP4-family files through FFmpeg into interleaved float frames, addressed by
 * frame number. The constructor opens a Handle, takes the stream's description from it and settles
 * the length, if need be by decoding the file once. Each read then pulls packets from the demuxer
 * through the decoder and the converter into a small pending buffer, from which frames are skipped
 * or copied out. The handle only moves forward, and its position says which frame comes next;
 * going back means opening a new one.
 */
#include "reference/audio/SystemAac.h"

extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace core::audio::detail
{
namespace
{
[[noreturn]] void failWithStatus (int status)
{
    throw std::runtime_error ("System AAC decoder failed (FFmpeg " + std::to_string (status) + ")");
}

// FFmpeg reports failure as a negative status. Zero and positive results pass, which matters for
// calls that return an index or a count.
void check (int status)
{
    if (status < 0)
        failWithStatus (status);
}

// The result decides what counts as lossless besides ALAC. PCM variants missing from the list,
// such as A-law and mu-law, give false and so count as lossy.
bool isLinearPcm (AVCodecID id) noexcept
{
    switch (id)
    {
        case AV_CODEC_ID_PCM_S8: case AV_CODEC_ID_PCM_U8: case AV_CODEC_ID_PCM_S8_PLANAR:
        case AV_CODEC_ID_PCM_S16LE: case AV_CODEC_ID_PCM_S16BE: case AV_CODEC_ID_PCM_U16LE: case AV_CODEC_ID_PCM_U16BE:
        case AV_CODEC_ID_PCM_S16LE_PLANAR: case AV_CODEC_ID_PCM_S16BE_PLANAR:
        case AV_CODEC_ID_PCM_S24LE: case AV_CODEC_ID_PCM_S24BE: case AV_CODEC_ID_PCM_U24LE: case AV_CODEC_ID_PCM_U24BE:
        case AV_CODEC_ID_PCM_S24LE_PLANAR:
        case AV_CODEC_ID_PCM_S32LE: case AV_CODEC_ID_PCM_S32BE: case AV_CODEC_ID_PCM_U32LE: case AV_CODEC_ID_PCM_U32BE:
        case AV_CODEC_ID_PCM_S32LE_PLANAR:
        case AV_CODEC_ID_PCM_S64LE: case AV_CODEC_ID_PCM_S64BE:
        case AV_CODEC_ID_PCM_F16LE: case AV_CODEC_ID_PCM_F24LE:
        case AV_CODEC_ID_PCM_F32LE: case AV_CODEC_ID_PCM_F32BE: case AV_CODEC_ID_PCM_F64LE: case AV_CODEC_ID_PCM_F64BE:
            return true;
        default:
            return false;
    }
}

constexpr int maxChannels = 256;
constexpr double maxSampleRate = 768000.0;
// Bounds one read, and with it the arithmetic on the int frame count.
constexpr int maxReadFrames = 4096;
} // namespace

/** The open FFmpeg state: demuxer, decoder, converter to interleaved float, and the converted
    frames of the last decoded audio frame that have not been delivered yet. */
struct SystemAac::Handle
{
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    SwrContext* converter = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    // Index of the chosen audio stream, used to pick its packets out of the file.
    int stream = -1;
    // The demuxer has no more packets, but the decoder may still hold frames; `decoderEnded` is
    // set only when those are out as well.
    bool inputEnded = false;
    bool decoderEnded = false;

    std::vector<float> pending; // interleaved
    // Both count frames, not floats. When they are equal the buffer is used up and the next audio
    // frame has to be decoded.
    std::size_t pendingFrames = 0, pendingUsed = 0;
    std::int64_t position = 0; // frames delivered since the start of the file

    Handle() = default;
    Handle (const Handle&) = delete;
    Handle& operator= (const Handle&) = delete;

    ~Handle()
    {
        // These calls accept null pointers, so a handle whose open() threw halfway is released
        // correctly too.
        av_frame_free (&frame);
        av_packet_free (&packet);
        swr_free (&converter);
        avcodec_free_context (&codec);
        avformat_close_input (&format);
    }

    // Fills a new handle in order of need: demuxer, stream, decoder, then the reusable packet and
    // frame. A throw at any step leaves the cleanup to the destructor. The converter is left for
    // decodeNext, which knows the decoded sample format.
    void open (const std::string& path)
    {
        format = avformat_alloc_context();
        if (format == nullptr)
            failWithStatus (AVERROR (ENOMEM));
        // Only what this decoder is for: MP4-family files and ADTS AAC, read as a local file.
        format->format_whitelist = av_strdup ("mov,aac");
        AVDictionary* options = nullptr;
        av_dict_set (&options, "protocol_whitelist", "file", 0);
        // With the prefix, a file named "http:x" is opened as "file:http:x", a local name, rather
        // than being read as a protocol.
        const std::string url = "file:" + path;
        const int opened = avformat_open_input (&format, url.c_str(), nullptr, &options);
        // Freed before the status check so that a throw does not leak the dictionary.
        av_dict_free (&options);
        check (opened); // a failed open has already freed the context

        check (avformat_find_stream_info (format, nullptr));
        const AVCodec* decoder = nullptr;
        // Returns a stream index or a negative status, and picks the matching decoder in the same
        // call.
        stream = av_find_best_stream (format, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
        check (stream);
        if (decoder == nullptr)
            failWithStatus (AVERROR_DECODER_NOT_FOUND);

        codec = avcodec_alloc_context3 (decoder);
        if (codec == nullptr)
            failWithStatus (AVERROR (ENOMEM));
        check (avcodec_parameters_to_context (codec, format->streams[stream]->codecpar));
        // Packet timestamps are in the stream's own time base, so the decoder is told what it is.
        codec->pkt_timebase = format->streams[stream]->time_base;
        codec->thread_count = 1;
        check (avcodec_open2 (codec, decoder, nullptr));

        packet = av_packet_alloc();
        frame = av_frame_alloc();
        if (packet == nullptr || frame == nullptr)
            failWithStatus (AVERROR (ENOMEM));
    }

    /** Receives the next decoded frame into `frame`, feeding packets as the decoder asks for
        them. False at the end of the stream. */
    bool receive()
    {
        while (! decoderEnded)
        {
            // The decoder is always asked for output first. A packet is sent only after it has
            // answered EAGAIN, so a refused packet is a real error and not a full queue.
            const int received = avcodec_receive_frame (codec, frame);
            if (received == 0)
                return true;
            if (received == AVERROR_EOF)
            {
                decoderEnded = true;
                break;
            }
            if (received != AVERROR (EAGAIN))
                failWithStatus (received);

            if (inputEnded)
            {
                decoderEnded = true; // the decoder wants input after being flushed
                break;
            }
            const int read = av_read_frame (format, packet);
            if (read == AVERROR_EOF)
            {
                inputEnded = true;
                check (avcodec_send_packet (codec, nullptr)); // drain what the decoder holds
                continue;
            }
            check (read);
            // MP4 files can hold other streams, such as video; their packets are dropped.
            if (packet->stream_index == stream)
            {
                const int sent = avcodec_send_packet (codec, packet);
                // Released before the status check, so the packet is empty again even when the
                // send failed.
                av_packet_unref (packet);
                check (sent);
            }
            else
                av_packet_unref (packet);
        }
        return false;
    }

    /** Decodes the next frame and converts it into `pending`. False at the end. */
    bool decodeNext (double expectedRate, int expectedChannels)
    {
        if (! receive())
            return false;

        // The rate came from an integer field, so the cast loses nothing. A changed channel count
        // would break the buffer layout that read() assumes.
        if (frame->sample_rate != static_cast<int> (expectedRate) || frame->ch_layout.nb_channels != expectedChannels)
        {
            av_frame_unref (frame);
            failWithStatus (AVERROR_INVALIDDATA); // the stream changed its shape midway
        }
        // Built from the first decoded frame and kept for the rest. Rate and layout are the same
        // on both sides, so only the sample format changes, for instance from one plane per
        // channel to interleaved.
        if (converter == nullptr)
        {
            check (swr_alloc_set_opts2 (&converter, &frame->ch_layout, AV_SAMPLE_FMT_FLT, frame->sample_rate,
                                        &frame->ch_layout, static_cast<AVSampleFormat> (frame->format),
                                        frame->sample_rate, 0, nullptr));
            check (swr_init (converter));
        }

        const int frames = frame->nb_samples;
        // Room for every channel: 1024 stereo frames take 2048 floats.
        pending.resize (static_cast<std::size_t> (frames) * static_cast<std::size_t> (expectedChannels));
        auto* out = reinterpret_cast<std::uint8_t*> (pending.data());
        const int converted = swr_convert (converter, &out, frames,
                                           const_cast<const std::uint8_t**> (frame->extended_data), frames);
        av_frame_unref (frame);
        check (converted);
        pendingFrames = static_cast<std::size_t> (converted);
        pendingUsed = 0;
        return true;
    }

    /** Counts every frame the stream decodes to; leaves the handle at the end. */
    std::int64_t countFrames()
    {
        std::int64_t total = 0;
        while (receive())
        {
            total += frame->nb_samples;
            av_frame_unref (frame);
        }
        return total;
    }
};

SystemAac::SystemAac (const std::string& filePath) : path (filePath)
{
    // FFmpeg takes the path as a C string, so an embedded null would cut it short and name another
    // file.
    if (path.empty() || path.find ('\0') != std::string::npos)
        throw std::runtime_error ("Invalid AAC path");

    handle = std::make_unique<Handle>();
    handle->open (path);

    const AVStream* st = handle->format->streams[handle->stream];
    const AVCodecParameters* parameters = st->codecpar;
    lossy = ! (isLinearPcm (parameters->codec_id) || parameters->codec_id == AV_CODEC_ID_ALAC);
    channels = parameters->ch_layout.nb_channels;
    sampleRate = parameters->sample_rate;
    // The lower bound on the rate also keeps the rescaling below from dividing by zero.
    if (channels < 1 || channels > maxChannels || ! std::isfinite (sampleRate) || sampleRate < 1.0
        || sampleRate > maxSampleRate)
        throw std::runtime_error ("Invalid native audio dimensions");

    // MP4 files state their length (after the edit list); a raw ADTS stream only has an
    // estimate from its bit rate, so its frames are counted by decoding it once.
    const bool estimated = handle->format->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE;
    // The duration is turned from time base units into frames: 2500 units of 1/1000 s at 44100 Hz
    // give 110250 frames. A stream that states no duration is counted instead.
    if (st->duration != AV_NOPTS_VALUE && ! estimated)
        length = av_rescale_q (st->duration, st->time_base, AVRational { 1, parameters->sample_rate });
    else
    {
        length = handle->countFrames();
        handle = std::make_unique<Handle>();
        handle->open (path);
    }
    if (length < 0)
        throw std::runtime_error ("Invalid native audio length");
}

// Defined here because destroying the unique_ptr needs the complete Handle type.
SystemAac::~SystemAac() = default;

int SystemAac::read (float* destination, std::int64_t firstFrame, int frameCount)
{
    if (firstFrame < 0 || frameCount < 0 || frameCount > maxReadFrames)
        throw std::invalid_argument ("Invalid native audio read");

    if (firstFrame < handle->position)
    {
        // Decoding restarts from the top, so a frame's value never depends on the way there.
        auto fresh = std::make_unique<Handle>();
        // The new handle is opened before the old one is given up, so a failed open leaves the
        // current handle and position as they were.
        fresh->open (path);
        handle = std::move (fresh);
    }

    const auto width = static_cast<std::size_t> (channels);
    // Decode forward to the first frame, then deliver.
    std::int64_t toSkip = firstFrame - handle->position;
    int delivered = 0;
    while (delivered < frameCount)
    {
        // Decodes only when the buffer is used up, so frames left over from one read are the first
        // of the next.
        if (handle->pendingUsed == handle->pendingFrames && ! handle->decodeNext (sampleRate, channels))
            break;
        const std::size_t available = handle->pendingFrames - handle->pendingUsed;
        if (toSkip > 0)
        {
            // Skipping can span several audio frames. From position 1000 with an empty buffer, a
            // read at 3000 skips 2000: all 1024 of one block, then 976 of the next, whose last 48
            // are delivered.
            const auto skip = static_cast<std::size_t> (std::min<std::int64_t> (toSkip, static_cast<std::int64_t> (available)));
            handle->pendingUsed += skip;
            handle->position += static_cast<std::int64_t> (skip);
            toSkip -= static_cast<std::int64_t> (skip);
            continue;
        }
        const std::size_t take = std::min (available, static_cast<std::size_t> (frameCount - delivered));
        // Frame counts are multiplied by the channel count to get float offsets on both sides.
        std::memcpy (destination + static_cast<std::size_t> (delivered) * width,
                     handle->pending.data() + handle->pendingUsed * width, take * width * sizeof (float));
        handle->pendingUsed += take;
        handle->position += static_cast<std::int64_t> (take);
        delivered += static_cast<int> (take);
    }
    return delivered;
}
} // namespace core::audio::detail
