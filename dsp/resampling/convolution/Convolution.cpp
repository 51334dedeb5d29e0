/*
 * Queues impulse responses without blocking the caller and runs audio through a crossfading
 * convolver. The load calls only fill slots of a fixed ring; a load step or prepare() later drains
 * it, decodes and trims each request, and keeps the last one that succeeded. That response is then
 * resampled to the processing rate, scaled and handed to the convolver. Until prepare() has
 * succeeded once, load steps store responses but do not install them. prepare() replaces the
 * convolver object that process() uses without a lock, so the two must not overlap.
 */
#include "dsp/resampling/convolution/Convolution.h"

#include "dsp/resampling/convolution/ResponseResampler.h"
#include "reference/audio/Reader.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace core::dsp
{
namespace
{
constexpr double maximumSampleRate = 768000.0;
constexpr int maximumBlock = 1 << 20;
constexpr int maximumChannels = 64;
constexpr int defaultHeadSize = 512;
// 2^24 samples, about 350 seconds at 48 kHz.
constexpr double maximumResampledLength = 16777216.0;
// Equals -80 dB relative to full scale; samples below it count as silence when trimming.
constexpr float quietThreshold = 0.0001f;

// A single sample of 1 leaves the signal unchanged under convolution, which makes it the neutral
// response wherever no usable one exists.
DspBuffer unitImpulse()
{
    DspBuffer ir;
    ir.setSize (1, 1);
    ir.getWritePointer (0)[0] = 1.0f;
    return ir;
}

// An owning copy of `count` channels from `first` and `length` samples from `start`.
DspBuffer ownedCopy (const DspBuffer& source, int count, int start, int length)
{
    DspBuffer copy;
    copy.setSize (count, length);
    for (int ch = 0; ch < count; ++ch)
        std::copy_n (source.getReadPointer (ch) + start, length, copy.getWritePointer (ch));
    return copy;
}

// Returns length when every sample is quiet, which the caller uses to recognise a silent response.
// A NaN sample fails the comparison and ends the scan.
int leadingQuiet (const float* samples, int length) noexcept
{
    int i = 0;
    while (i < length && std::abs (samples[i]) < quietThreshold)
        ++i;
    return i;
}

int trailingQuiet (const float* samples, int length) noexcept
{
    int i = 0;
    while (i < length && std::abs (samples[length - 1 - i]) < quietThreshold)
        ++i;
    return i;
}
} // namespace

// The producer and the draining side meet in the request ring, its two counters and the atomic
// flags. The stored response, its rate and the processing format are plain members, so draining
// and preparation must be serialised by the caller or the preparation mutex.
class Convolution::Impl final : public convolution_loading::Client
{
public:
    /** One slot of the request ring. */
    struct LoadRequest
    {
        enum Kind
        {
            Buffer = 0,
            EncodedData = 1,
            File = 2
        };

        int kind = Buffer;
        DspBuffer buffer;
        // Takes precedence over buffer when both are set.
        std::shared_ptr<DspBuffer> sharedBuffer;
        juce::String path;
        // Only the pointer is queued, so the encoded bytes must stay valid until the request has
        // been drained.
        const void* data = nullptr;
        std::size_t size = 0;
        // 0 means no limit.
        std::int64_t maxFrames = 0;
        double sampleRate = 0.0;
        // 1 keeps up to two channels; any other value keeps the first only.
        int stereo = 1;
        int trim = 0;
        int normalise = 0;

        // Load calls set just the fields they need and rely on the rest holding these defaults.
        // Running it on the draining side also releases the slot's buffers there instead of in the
        // producer.
        void clear()
        {
            kind = Buffer;
            buffer = DspBuffer();
            sharedBuffer.reset();
            path = juce::String();
            data = nullptr;
            size = 0;
            maxFrames = 0;
            sampleRate = 0.0;
            stereo = 1;
            trim = 0;
            normalise = 0;
        }
    };

    explicit Impl (std::unique_ptr<convolution_loading::LoaderThread>* loaderHandle)
        : loader (loaderHandle),
          requests (static_cast<std::size_t> (convolution_loading::LoaderThread::capacity)),
          impulseResponse (unitImpulse()),
          convolver (std::make_unique<CrossfadingConvolver>())
    {
        // Registered last, when every member exists, because the loader may call loadStep() from
        // then on.
        if (auto* thread = currentLoader())
            thread->addClient (*this);
    }

    ~Impl() override
    {
        // First, so that no load step can run on a half-destroyed client.
        if (auto* thread = currentLoader())
            thread->removeClient (*this);
    }

    void loadStep() override
    {
        const bool stored = drain();
        // Done on every step, not just after a load, so that retired convolver data is released
        // even when no new request arrives.
        convolver->releaseRetired();
        // Several requests drained together cost one resampling, that of the last stored response.
        // Before preparation there is no valid rate to resample to, so the response waits for
        // prepare().
        if (stored && prepared.load())
        {
            try
            {
                resampleAndLoad (false);
            }
            catch (...)
            {
                // Exceptions end here and become the flag that hasFailed() reports.
                failed.store (true);
            }
        }
    }

    void prepare (double newSampleRate, int newMaxBlock, int newNumChannels)
    {
        const std::scoped_lock lock (preparationMutex());
        // Picks up requests still in the ring, so the response installed below is the newest one
        // that can be decoded.
        drain();

        sampleRate = newSampleRate;
        maxBlock = newMaxBlock;
        numChannels = newNumChannels;
        // With equal rates the initial unit impulse is neither resampled nor scaled. Left at 44100
        // against 48000 it would get a gain of about 0.92.
        if (! hasImpulseResponse)
            impulseResponseRate = sampleRate;

        // The rate test is written as a negated range so that NaN is rejected too.
        if (! (sampleRate > 0.0 && sampleRate <= maximumSampleRate) || maxBlock < 1 || maxBlock > maximumBlock
            || numChannels < 1 || numChannels > maximumChannels || headSize > maximumBlock)
            throw std::invalid_argument ("Invalid convolution preparation");

        convolver = std::make_unique<CrossfadingConvolver> (sampleRate, maxBlock, numChannels, headSize);
        // Audio passes unchanged even when the response below cannot be loaded.
        convolver->setImpulseResponse (unitImpulse(), true);
        // Unlike in loadStep(), a failure here reaches the caller as an exception, and the
        // prepared flag is then not set by this call.
        resampleAndLoad (true);
        // Set last: once load steps see it, the rate and the convolver they need are in place.
        prepared.store (true);
    }

    // Producer side (one thread at a time, usually the audio thread).
    template <typename Fill>
    bool queue (Fill&& fill) noexcept
    {
        // Both counters only grow, and the slot is the count modulo the ring size. In a ring of 4,
        // counts of 9 written and 6 read mean three slots in use, and the next request goes to
        // slot 1.
        const auto written = writeCount.load();
        if (written - readCount.load() >= requests.size())
            return false;
        fill (requests[written % requests.size()]);
        // Publishing the count after the fill keeps the draining side from seeing a half-written
        // slot.
        writeCount.store (written + 1);
        return true;
    }

    // On the producer side a true result holds until the next queue() call, since draining can
    // only free more slots.
    [[nodiscard]] bool hasFreeSlot() const noexcept { return writeCount.load() - readCount.load() < requests.size(); }

private:
    friend class Convolution;

    // The handle is read anew on each use, so the loader may be created or destroyed during this
    // object's life, but the handle itself must outlive it.
    convolution_loading::LoaderThread* currentLoader() const noexcept
    {
        return loader != nullptr ? loader->get() : nullptr;
    }

    std::mutex& preparationMutex() noexcept
    {
        auto* thread = currentLoader();
        return thread != nullptr ? thread->getMutex() : ownMutex;
    }

    // Decodes every queued request; each replaces the stored response. True when one did.
    bool drain()
    {
        // Read once, so requests queued during the drain wait for the next one and the loop is
        // bounded.
        const auto end = writeCount.load();
        auto read = readCount.load();
        bool stored = false;
        for (; read != end; ++read)
        {
            auto& slot = requests[read % requests.size()];
            try
            {
                decodeAndStore (slot);
                stored = true;
            }
            catch (...)
            {
                // One bad request does not stop the others, and the response stored before it
                // stays in place.
                failed.store (true);
            }
            // The slot must be cleared before the count hands it back; the other way round,
            // clearing could wipe a request just written.
            slot.clear();
            readCount.store (read + 1);
        }
        return stored;
    }

    // Works on locals and assigns the members at the end, so a request that fails to decode leaves
    // the stored response as it was.
    void decodeAndStore (LoadRequest& request)
    {
        DspBuffer audio;
        double rate = 0.0;
        if (request.kind == LoadRequest::Buffer)
        {
            // The stored response must own its samples. Shared buffers are copied because others
            // may still hold them, non-owning views because their memory belongs elsewhere; an
            // owning buffer is simply moved.
            if (request.sharedBuffer != nullptr)
                audio = ownedCopy (*request.sharedBuffer, request.sharedBuffer->getNumChannels(), 0,
                                   request.sharedBuffer->getNumSamples());
            else if (request.buffer.ownsStorage() || request.buffer.isEmpty())
                audio = std::move (request.buffer);
            else
                audio = ownedCopy (request.buffer, request.buffer.getNumChannels(), 0, request.buffer.getNumSamples());
            rate = request.sampleRate;
        }
        else if (request.kind == LoadRequest::EncodedData || request.kind == LoadRequest::File)
        {
            auto reader = request.kind == LoadRequest::EncodedData
                              ? core::audio::openReader (request.data, request.size)
                              : core::audio::openReader (request.path.toStdString());
            if (reader == nullptr)
                throw std::runtime_error ("Cannot decode convolution IR");

            auto frames = std::max<std::int64_t> (reader->lengthInSamples, 0);
            if (request.maxFrames != 0 && request.maxFrames < frames)
                frames = request.maxFrames;
            // The buffer and the reader take int lengths, and 2^31 is the first count that does
            // not fit.
            if (frames >= (std::int64_t { 1 } << 31))
                throw std::length_error ("IR too long");

            // At most two channels are decoded: a six-channel source yields its first two.
            const int channels = reader->numChannels >= 2 ? 2 : 1;
            audio.setSize (channels, static_cast<int> (frames));
            float* destinations[2] = { audio.getWritePointer (0), channels > 1 ? audio.getWritePointer (1) : nullptr };
            if (! reader->read (destinations, channels, 0, static_cast<int> (frames)))
                throw std::runtime_error ("Cannot read convolution IR");
            rate = reader->sampleRate;
        }
        else
        {
            throw std::runtime_error ("Cannot decode convolution IR");
        }

        // Also covers the rate passed in by the caller of a buffer load, which has not been
        // checked before.
        if (! (std::isfinite (rate) && rate > 0.0))
            throw std::invalid_argument ("Invalid IR sample rate");

        const int keep = std::min (request.stereo == 1 ? 2 : 1, audio.getNumChannels());
        const int length = audio.getNumSamples();
        DspBuffer result;
        if (keep < 1 || length < 1)
        {
            // An empty response becomes a pass-through rather than silence or an error.
            result = unitImpulse();
        }
        else if (request.trim == 1)
        {
            // The smallest margins over the kept channels are cut from all of them, which
            // preserves the timing between channels. With 1000 samples, leads of 100 and 140 and
            // tails of 50 and 30, the result starts at 100 and is 870 long.
            int lead = length;
            int tail = length;
            for (int ch = 0; ch < keep; ++ch)
            {
                lead = std::min (lead, leadingQuiet (audio.getReadPointer (ch), length));
                tail = std::min (tail, trailingQuiet (audio.getReadPointer (ch), length));
            }
            // A wholly quiet response is kept as one zero sample, so it stays silent instead of
            // turning into the unit impulse.
            if (lead == length)
            {
                result.setSize (keep, 1);
                result.clear();
            }
            else
            {
                result = ownedCopy (audio, keep, lead, length - tail - lead);
            }
        }
        else if (keep < audio.getNumChannels())
        {
            result = ownedCopy (audio, keep, 0, length);
        }
        else
        {
            result = std::move (audio);
        }

        impulseResponse = std::move (result);
        impulseResponseRate = rate;
        hasImpulseResponse = true;
        normalise = request.normalise;
        // A later success clears the failure left by an earlier request.
        failed.store (false);
    }

    // Derives the convolver's response from the stored one, which stays at its own rate and
    // unscaled so that each prepare() can start from it again.
    void resampleAndLoad (bool installNow)
    {
        const int channels = impulseResponse.getNumChannels();
        const int n = impulseResponse.getNumSamples();
        if (! (std::isfinite (impulseResponseRate) && impulseResponseRate > 0.0 && std::isfinite (sampleRate)
               && sampleRate > 0.0)
            || channels < 1 || n < 1)
            throw std::invalid_argument ("Invalid convolution resampling input");

        const double ratio = impulseResponseRate / sampleRate;
        DspBuffer result;
        if (std::abs (impulseResponseRate - sampleRate) < 0.000001)
        {
            // A copy is needed even at equal rates, because the gain below is applied in place.
            result = ownedCopy (impulseResponse, channels, 0, n);
        }
        else
        {
            // Checked as a double before the cast to int. For example, 48000 samples at 96000 Hz
            // become 24000 at 48000 Hz.
            double resampledLength = n / ratio;
            if (resampledLength > maximumResampledLength)
                throw std::length_error ("Resampled IR too long");
            resampledLength = std::round (resampledLength);
            // Limits the input side as well: 20 million samples going from 96000 to 48000 Hz pass
            // the first test at 10 million but fail here with 20000003.
            const double inputSpan = std::round (ratio * std::max (resampledLength, 1.0)) + 3.0;
            if (inputSpan > maximumResampledLength)
                throw std::length_error ("Resampled IR too long");

            // Very short responses can round to 0 samples; one is kept so that the convolver has
            // something to load.
            const int length = std::max (1, static_cast<int> (resampledLength));
            result.setSize (channels, length);
            for (int ch = 0; ch < channels; ++ch)
                convolution_loading::ResponseResampler::resample (
                    std::span<const float> (impulseResponse.getReadPointer (ch), static_cast<std::size_t> (n)),
                    impulseResponseRate, sampleRate,
                    std::span<float> (result.getWritePointer (ch), static_cast<std::size_t> (length)));
        }

        // The ratio offsets the changed number of samples in the convolution sum: 96000 to 48000
        // Hz leaves half as many and gives a gain of 2.
        float gain = static_cast<float> (ratio);
        if (normalise == 1)
        {
            double energy = 0.0;
            for (int ch = 0; ch < channels; ++ch)
            {
                double sum = 0.0;
                const float* samples = result.getReadPointer (ch);
                for (int i = 0; i < result.getNumSamples(); ++i)
                    sum += static_cast<double> (samples[i]) * samples[i];
                // The channel with the most energy sets one gain for all, which keeps the balance
                // between channels.
                energy = std::max (energy, sum);
            }
            // Replaces the ratio gain. An energy of 4 gives 0.125 / 2 = 0.0625; a nearly silent
            // response keeps a gain of 1 instead of being boosted enormously.
            gain = energy < 1e-8 ? 1.0f : static_cast<float> (0.125 / std::sqrt (energy));
        }
        for (int ch = 0; ch < channels; ++ch)
        {
            float* samples = result.getWritePointer (ch);
            for (int i = 0; i < result.getNumSamples(); ++i)
                samples[i] *= gain;
        }

        convolver->setImpulseResponse (result, installNow);
    }

    std::unique_ptr<convolution_loading::LoaderThread>* loader;
    int headSize = defaultHeadSize;
    std::vector<LoadRequest> requests;
    // Advanced only by drain(), as writeCount is only by queue(); their difference is the number
    // of waiting requests.
    std::atomic<std::uint64_t> readCount { 0 };
    std::atomic<std::uint64_t> writeCount { 0 };
    DspBuffer impulseResponse;
    double impulseResponseRate = 44100.0;
    int normalise = 0;
    double sampleRate = 0.0;
    int maxBlock = 0;
    int numChannels = 0;
    std::atomic<bool> failed { false };
    std::atomic<bool> prepared { false };
    bool hasImpulseResponse = false;
    std::unique_ptr<CrossfadingConvolver> convolver;
    // Serialises preparation when there is no loader whose mutex would.
    std::mutex ownMutex;
};

Convolution::Convolution (std::unique_ptr<convolution_loading::LoaderThread>* loader)
    : impl (std::make_unique<Impl> (loader))
{
}

Convolution::~Convolution() = default;

void Convolution::prepare (double sampleRate, int maxBlock, int numChannels)
{
    impl->prepare (sampleRate, maxBlock, numChannels);
}

void Convolution::process (const DspBuffer& input, const DspBuffer& output) noexcept
{
    impl->convolver->process (input, output);
}

void Convolution::reset() noexcept
{
    impl->convolver->reset();
}

// Returns false when the ring is full, and true says only that the request was queued; decoding
// errors show up later in hasFailed().
bool Convolution::loadImpulseResponse (const void* data, std::size_t size) noexcept
{
    return impl->queue ([&] (Impl::LoadRequest& slot) {
        slot.kind = Impl::LoadRequest::EncodedData;
        slot.data = data;
        slot.size = size;
        slot.maxFrames = 0;
        slot.stereo = 1;
        slot.trim = 1;
        slot.normalise = 0;
    });
}

// The buffer is moved from only when a slot is free, so after a false result the caller still has
// it and can try again.
bool Convolution::loadImpulseResponse (DspBuffer&& buffer, double sampleRate) noexcept
{
    return impl->queue ([&] (Impl::LoadRequest& slot) {
        slot.kind = Impl::LoadRequest::Buffer;
        slot.buffer = std::move (buffer);
        slot.sampleRate = sampleRate;
    });
}

// The samples are copied when the request is drained, so they must not be changed before then.
bool Convolution::loadImpulseResponse (std::shared_ptr<DspBuffer> buffer, double sampleRate) noexcept
{
    return impl->queue ([&] (Impl::LoadRequest& slot) {
        slot.kind = Impl::LoadRequest::Buffer;
        slot.sharedBuffer = std::move (buffer);
        slot.sampleRate = sampleRate;
    });
}

bool Convolution::loadImpulseResponseFromFile (const juce::String& path)
{
    return impl->queue ([&] (Impl::LoadRequest& slot) {
        slot.kind = Impl::LoadRequest::File;
        slot.path = path;
        // Files and encoded data have their quiet edges trimmed; the buffer overloads keep theirs,
        // as trim stays at its default of 0.
        slot.trim = 1;
    });
}

bool Convolution::hasFreeRequestSlot() const noexcept
{
    return impl->hasFreeSlot();
}

bool Convolution::hasFailed() const noexcept
{
    return impl->failed.load();
}

// Stays true after the first successful preparation, as nothing resets the flag.
bool Convolution::isPrepared() const noexcept
{
    return impl->prepared.load();
}

// The reference is valid only until the next prepare(), which replaces the convolver.
CrossfadingConvolver& Convolution::getConvolver() noexcept
{
    return *impl->convolver;
}
} // namespace core::dsp
