/*
 * Drives a convolution from raw response data to audible output, mostly by queueing a response,
 * letting it be loaded, then playing an impulse and comparing samples. A convolution built with a
 * null loader has its response in place once prepare returns. One given a LoaderThread decodes on
 * that thread, and while it runs a new response reaches the output through a crossfade. Loading
 * calls report whether a request was queued, so decoding errors are read later from hasFailed. Two
 * helper clients hold or count the loader's passes, which makes the thread timing repeatable.
 */
#include "dsp/resampling/convolution/Convolution.h"

#include "tests/dsp/resampling/convolution/ConvolutionTestSupport.h"
#include "tests/support/TestSupport.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <numbers>
#include <stdexcept>
#include <string>

namespace convolution_test
{

using namespace t2test::convolution;
using core::dsp::Convolution;
using core::dsp::convolution_loading::Client;
using core::dsp::convolution_loading::LoaderThread;

namespace
{
using Bytes = std::vector<std::uint8_t>;

// The response the convolution plays now: an impulse through it, channel by channel.
std::vector<Signal> measuredResponse (Convolution& convolution, int channels, int length)
{
    // With a single 1.0 at sample 0, output sample t equals response sample t, so the processed
    // buffer is the response itself. The length must be at least 1 because sample 0 is written
    // unconditionally, and anything beyond it is cut off from the measurement.
    std::vector<Signal> input (static_cast<std::size_t> (channels), Signal (static_cast<std::size_t> (length), 0.0f));
    for (auto& channel : input)
        channel[0] = 1.0f;
    auto buffer = makeBuffer (input);
    // Earlier input still held by the engine would add its tail to the measurement, so the history
    // is cleared before the impulse goes in.
    convolution.reset();
    convolution.process (buffer, buffer);
    std::vector<Signal> out;
    for (int ch = 0; ch < channels; ++ch)
        out.push_back (channelOf (buffer, ch));
    return out;
}

// Plays blocks of silence, as the audio thread would, until a queued response has been taken and
// crossfaded in.
bool waitForCrossfade (Convolution& convolution, int channels)
{
    // At 48 kHz a fade takes 2400 samples, so a 256-sample block ends well inside it. A block as
    // long as the whole fade could start and finish it in one call, and the running state would
    // never be observed.
    auto block = makeBuffer (std::vector<Signal> (static_cast<std::size_t> (channels), Signal (256, 0.0f)));
    // isCrossfading is false both before the new response is taken and after the fade has ended.
    // Remembering that a fade was seen tells the two apart; otherwise the wait would succeed on
    // the first block.
    bool started = false;
    return t2test::waitUntil ([&] {
        convolution.process (block, block);
        started = started || convolution.getConvolver().isCrossfading();
        return started && ! convolution.getConvolver().isCrossfading();
    });
}

// A slow 300 Hz sine on an offset, staying between 0.1 and 0.5 times the scale. It never comes
// near zero, so no sample can be trimmed as silence, and it is smooth enough for linear
// interpolation to predict resampled values.
Signal smoothSignal (int length, double rate, double scale)
{
    Signal s (static_cast<std::size_t> (length));
    for (int t = 0; t < length; ++t)
        s[static_cast<std::size_t> (t)] =
            static_cast<float> (scale * (0.3 + 0.2 * std::sin (2.0 * std::numbers::pi * 300.0 * t / rate)));
    return s;
}

// A client that counts the loader's passes; registered after a convolution, each of its steps
// follows that convolution's step of the same pass.
struct PassCounter final : Client
{
    // Atomic because the loader thread increments it while the test thread polls it.
    std::atomic<int> passes { 0 };
    void loadStep() override { ++passes; }
};

// A client that holds the loader (and its mutex) inside its first step until released.
struct BlockingClient final : Client
{
    t2test::Gate entered;
    t2test::Gate released;
    void loadStep() override
    {
        // The gate stays open after the first step, so later passes return at once and the loader
        // runs normally again.
        if (! entered.isOpen())
        {
            // Opening this gate tells the test that the loader is now held here. The 20-second
            // limit lets the loader go on even if a failing test never opens the other gate.
            entered.open();
            (void) released.waitOpen (std::chrono::seconds (20));
        }
    }
};
} // namespace

// A 96 kHz response at 48 kHz has half the samples and twice the gain per sample (the sum, and
// with it the low-frequency gain, stays); at its own rate it is copied unchanged.
TEST (Convolution, ResponsesAreResampledToTheProcessingRateAndScaledByTheRatio)
{
    struct Case
    {
        double fileRate, processingRate;
        int expectedLength;
        // File rate divided by processing rate. It is both the step through the file per output
        // sample and the gain per sample; the 2000-sample file therefore becomes 2000 / ratio
        // samples, such as 4000 for a ratio of 0.5.
        double ratio;
    };
    const Case cases[] = {
        { 96000.0, 48000.0, 1000, 2.0 },
        { 96000.0, 96000.0, 2000, 1.0 },
        { 48000.0, 96000.0, 4000, 0.5 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::to_string (c.fileRate) + " at " + std::to_string (c.processingRate));
        const auto left = smoothSignal (2000, c.fileRate, 1.0);
        // Half the level of the left channel, so swapped or duplicated channels fail the
        // comparison.
        const auto right = smoothSignal (2000, c.fileRate, 0.5);
        const auto file = floatWav ({ left, right }, static_cast<std::uint32_t> (c.fileRate));

        Convolution convolution (nullptr);
        ASSERT_TRUE (convolution.loadImpulseResponse (file.data(), file.size()));
        convolution.prepare (c.processingRate, 512, 2);
        EXPECT_FALSE (convolution.hasFailed());
        // The 500 extra samples show that the output is silent once the response is over.
        const auto response = measuredResponse (convolution, 2, c.expectedLength + 500);

        for (int ch = 0; ch < 2; ++ch)
        {
            const auto& source = ch == 0 ? left : right;
            const auto& y = response[static_cast<std::size_t> (ch)];
            // Away from the response's ends, where the resampler's filter rings, sample k is the
            // file's value at k x ratio times the ratio.
            const int margin = c.ratio == 1.0 ? 0 : 60;
            for (int k = margin; k < c.expectedLength - margin; ++k)
            {
                // Linear interpolation gives the expected value. For a ratio of 0.5 and k = 101
                // the position is 50.5, so j = 50, f = 0.5 and the value is the midpoint of source
                // samples 50 and 51.
                const double position = k * c.ratio;
                const auto j = static_cast<std::size_t> (position);
                const double f = position - static_cast<double> (j);
                // At a ratio of 1 there is no margin, so k reaches 1999 and j + 1 would be 2000,
                // one past the end; the last sample is then used alone.
                const double value = j + 1 < source.size() ? source[j] + f * (source[j + 1] - source[j]) : source[j];
                ASSERT_NEAR (y[static_cast<std::size_t> (k)], c.ratio * value, c.ratio == 1.0 ? 1e-5 : 2e-3 * c.ratio) << k;
            }
            // Together with the silence check below, this pins the length exactly: the last
            // expected sample must still sound and the next one must not.
            EXPECT_GT (std::abs (y[static_cast<std::size_t> (c.expectedLength - 1)]), 0.01f);
            for (std::size_t k = static_cast<std::size_t> (c.expectedLength); k < y.size(); ++k)
                ASSERT_NEAR (y[k], 0.0f, 1e-6) << "past the response's end at " << k;
        }
    }
}

// Each case writes a small WAV image and states the exact response expected on both outputs,
// covering silence trimming, channel mapping and the fallback for an empty file.
TEST (Convolution, DecodingShapesTheResponse)
{
    const int length = 600;
    // Non-zero but low enough to count as silence, which shows that trimming uses a level
    // threshold and not a comparison with zero.
    Signal quiet (static_cast<std::size_t> (length), 0.00005f);
    Signal padded (static_cast<std::size_t> (length), 0.0f); // silence around an impulse of 0.5
    // The 100 silent samples in front are expected to go, which moves the taps from 100 and 300 to
    // 0 and 200.
    padded[100] = 0.5f;
    padded[300] = 0.25f;

    struct Case
    {
        std::string name;
        std::vector<Signal> fileChannels;
        // expected response per output channel (2 channels processed)
        std::vector<Signal> expected;
    };
    auto impulseAt = [] (std::vector<std::pair<int, float>> taps) {
        Signal s (800, 0.0f);
        for (auto [t, v] : taps)
            s[static_cast<std::size_t> (t)] = v;
        return s;
    };
    // Trimming must not shift the channels against each other. With lead-ins of 100 and 50 samples
    // both lose 50, so the first channel's taps move to 50 and 250 and the second's to 0.
    const std::vector<Case> cases = {
        { "a quiet file becomes silence", { quiet, quiet }, { impulseAt ({}), impulseAt ({}) } },
        { "an empty file becomes the unit impulse", { Signal(), Signal() }, { impulseAt ({ { 0, 1.0f } }), impulseAt ({ { 0, 1.0f } }) } },
        { "quiet lead-in and tail are trimmed", { padded, padded },
          { impulseAt ({ { 0, 0.5f }, { 200, 0.25f } }), impulseAt ({ { 0, 0.5f }, { 200, 0.25f } }) } },
        { "a mono file applies to both channels", { padded }, { impulseAt ({ { 0, 0.5f }, { 200, 0.25f } }), impulseAt ({ { 0, 0.5f }, { 200, 0.25f } }) } },
        { "the shortest lead-in over the channels counts", { padded, impulseAt ({ { 50, 1.0f } }) },
          { impulseAt ({ { 50, 0.5f }, { 250, 0.25f } }), impulseAt ({ { 0, 1.0f } }) } },
        { "only two channels are kept", { padded, padded, Signal (static_cast<std::size_t> (length), 0.9f) },
          { impulseAt ({ { 0, 0.5f }, { 200, 0.25f } }), impulseAt ({ { 0, 0.5f }, { 200, 0.25f } }) } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // File and processing rate are equal, so neither resampling nor its gain alters the
        // samples and they can be compared at 1e-6.
        const auto file = floatWav (c.fileChannels, 48000);
        Convolution convolution (nullptr);
        ASSERT_TRUE (convolution.loadImpulseResponse (file.data(), file.size()));
        convolution.prepare (48000.0, 256, 2);
        ASSERT_FALSE (convolution.hasFailed());
        const auto response = measuredResponse (convolution, 2, 800);
        for (std::size_t ch = 0; ch < 2; ++ch)
            for (std::size_t t = 0; t < 800; ++t)
                ASSERT_NEAR (response[ch][t], c.expected[ch][t], 1e-6) << "channel " << ch << " sample " << t;
    }
}

TEST (Convolution, BadFileKeepsThePreviousResponseAndReportsFailure)
{
    const auto good = floatWav ({ Signal { 0.5f } }, 48000);
    const auto better = floatWav ({ Signal { 0.25f } }, 48000);
    const Bytes garbage (300, 0x5a);
    // Twenty bytes end right after the size field of the format chunk, so the signature is valid
    // but no format data follows.
    const auto truncated = Bytes (good.begin(), good.begin() + 20);

    // Through preparation, and through the loader thread while running.
    {
        Convolution convolution (nullptr);
        ASSERT_TRUE (convolution.loadImpulseResponse (good.data(), good.size()));
        convolution.prepare (48000.0, 128, 1);
        for (const auto* bad : { &garbage, &truncated })
        {
            // Queueing succeeds even for unusable data, because the bytes are not judged until
            // they are decoded.
            ASSERT_TRUE (convolution.loadImpulseResponse (bad->data(), bad->size()));
            convolution.prepare (48000.0, 128, 1);
            EXPECT_TRUE (convolution.hasFailed());
            EXPECT_NEAR (measuredResponse (convolution, 1, 4)[0][0], 0.5f, 1e-6);
        }
        ASSERT_TRUE (convolution.loadImpulseResponse (nullptr, 0));
        convolution.prepare (48000.0, 128, 1);
        EXPECT_TRUE (convolution.hasFailed());
        // A good response after the failures must both replace the old one and clear the failure
        // flag.
        ASSERT_TRUE (convolution.loadImpulseResponse (better.data(), better.size()));
        convolution.prepare (48000.0, 128, 1);
        EXPECT_FALSE (convolution.hasFailed());
        EXPECT_NEAR (measuredResponse (convolution, 1, 4)[0][0], 0.25f, 1e-6);
    }
    {
        // Declared before the convolution, which is given this pointer's address, so the loader is
        // destroyed after the convolution that refers to it.
        std::unique_ptr<LoaderThread> loader;
        core::dsp::convolution_loading::startLoaderThread (loader);
        Convolution convolution (&loader);
        convolution.prepare (48000.0, 128, 1);
        ASSERT_TRUE (convolution.loadImpulseResponse (good.data(), good.size()));
        // The good response must be fully faded in first; otherwise the later measurement could
        // not tell whether it survived the bad file.
        ASSERT_TRUE (waitForCrossfade (convolution, 1));
        ASSERT_TRUE (convolution.loadImpulseResponse (garbage.data(), garbage.size()));
        ASSERT_TRUE (t2test::waitUntil ([&] { return convolution.hasFailed(); }));
        EXPECT_FALSE (convolution.getConvolver().hasPending());
        EXPECT_NEAR (measuredResponse (convolution, 1, 4)[0][0], 0.5f, 1e-6);
    }
}

// Both requests are decoded in one pass; only the second is built and crossfaded in.
TEST (Convolution, OfTwoQueuedResponsesOnlyTheLastIsUsed)
{
    // The unwanted response is the louder one, so any use of it would lift the output above 2 and
    // be caught by the running maximum.
    const auto first = floatWav ({ Signal { 3.0f } }, 48000);
    const auto second = floatWav ({ Signal { 2.0f } }, 48000);
    std::unique_ptr<LoaderThread> loader;
    core::dsp::convolution_loading::startLoaderThread (loader);
    Convolution convolution (&loader);
    convolution.prepare (48000.0, 256, 1);

    BlockingClient blocker;
    loader->addClient (blocker);
    // Both requests must be queued while the loader is held. Without this wait it could load the
    // first before the second arrives.
    ASSERT_TRUE (blocker.entered.waitOpen());
    ASSERT_TRUE (convolution.loadImpulseResponse (first.data(), first.size()));
    ASSERT_TRUE (convolution.loadImpulseResponse (second.data(), second.size()));
    blocker.released.open();

    float last = 0.0f;
    float highest = 0.0f;
    bool started = false;
    ASSERT_TRUE (t2test::waitUntil ([&] {
        // Processing overwrites the block, so each round needs new input. With a constant 1.0 and
        // a one-tap response, the output equals the response's gain.
        auto fresh = makeBuffer ({ Signal (256, 1.0f) });
        convolution.process (fresh, fresh);
        for (int i = 0; i < 256; ++i)
            highest = std::max (highest, fresh.getReadPointer (0)[i]);
        started = started || convolution.getConvolver().isCrossfading();
        // The 2400-sample fade ends inside its tenth 256-sample block, so by that block's last
        // sample the new response plays alone.
        last = fresh.getReadPointer (0)[255];
        return started && ! convolution.getConvolver().isCrossfading();
    }));
    EXPECT_LE (highest, 2.0f + 1e-5f);
    EXPECT_NEAR (last, 2.0f, 1e-5);
    // The loader outlives this client, so it has to let go of the client before the client is
    // destroyed.
    loader->removeClient (blocker);
}

// With the loader busy, the 65th request is refused at once: the calling thread (the audio
// thread in the system) neither decodes, nor waits for the loader's lock, nor allocates.
TEST (Convolution, FullRingNeverRunsALoadOnTheCallingThread)
{
    const Bytes garbage (64, 0x11); // decoding it would set the failure flag
    std::unique_ptr<LoaderThread> loader;
    core::dsp::convolution_loading::startLoaderThread (loader);
    Convolution convolution (&loader);
    BlockingClient blocker;
    loader->addClient (blocker);
    ASSERT_TRUE (blocker.entered.waitOpen());

    {
        // The counter's scope is limited to the requests, since decoding after the release may
        // allocate.
        t2test::AllocationCounter counter;
        for (int i = 0; i < LoaderThread::capacity; ++i)
            ASSERT_TRUE (convolution.loadImpulseResponse (garbage.data(), garbage.size())) << i;
        // The loader has been held since before the first request, so none of the slots can have
        // been freed and the ring is exactly full.
        EXPECT_FALSE (convolution.hasFreeRequestSlot());
        EXPECT_FALSE (convolution.loadImpulseResponse (garbage.data(), garbage.size()));
        EXPECT_EQ (counter.allocations(), 0u);
    }
    EXPECT_FALSE (convolution.hasFailed()) << "a request was decoded on the calling thread";

    blocker.released.open();
    // Once released, the loader drains the ring and decodes the garbage, which frees slots and
    // sets the failure flag. Seeing both shows that the work was postponed, not dropped.
    ASSERT_TRUE (t2test::waitUntil ([&] { return convolution.hasFreeRequestSlot() && convolution.hasFailed(); }));
    EXPECT_TRUE (convolution.loadImpulseResponse (garbage.data(), garbage.size()));
    loader->removeClient (blocker);
}

TEST (Convolution, ResponseQueuedBeforePreparationIsLoadedByIt)
{
    const auto file = floatWav ({ Signal { 0.75f } }, 96000);
    std::unique_ptr<LoaderThread> loader;
    core::dsp::convolution_loading::startLoaderThread (loader);
    Convolution convolution (&loader);
    // Registered after the convolution, so when this count rises the convolution's step of that
    // pass is already over.
    PassCounter counter;
    loader->addClient (counter);
    ASSERT_TRUE (convolution.loadImpulseResponse (file.data(), file.size()));
    // Two more passes are needed. The first increment may belong to a pass whose convolution step
    // ran just before the request was queued; the second belongs to a pass that began afterwards.
    const int passes = counter.passes.load();
    ASSERT_TRUE (t2test::waitUntil ([&] { return counter.passes.load() >= passes + 2; })); // decoded by now
    // Decoding alone builds no engine, as the block size is unknown until prepare; the maximum
    // block is still 0.
    EXPECT_EQ (convolution.getConvolver().getMaxBlock(), 0);
    EXPECT_FALSE (convolution.isPrepared());

    convolution.prepare (96000.0, 64, 1);
    EXPECT_TRUE (convolution.isPrepared());
    EXPECT_NEAR (measuredResponse (convolution, 1, 4)[0][0], 0.75f, 1e-6);
    loader->removeClient (counter);
}

TEST (Convolution, OtherRequestKindsAreDecodedToo)
{
    t2test::TemporaryFolder folder;
    const auto path = folder.path() / "response.wav";
    {
        // The inner scope closes the stream, so the data is flushed before the convolution opens
        // the file.
        const auto file = floatWav ({ Signal { 0.0f, 0.5f } }, 48000);
        std::ofstream out (path, std::ios::binary);
        out.write (reinterpret_cast<const char*> (file.data()), static_cast<std::streamsize> (file.size()));
    }
    auto shared = std::make_shared<core::dsp::DspBuffer> (makeBuffer ({ Signal { 0.25f, 0.125f } }));

    Convolution convolution (nullptr);
    ASSERT_TRUE (convolution.loadImpulseResponseFromFile (juce::String (path.string())));
    convolution.prepare (48000.0, 64, 1);
    auto y = measuredResponse (convolution, 1, 3)[0];
    EXPECT_NEAR (y[0], 0.5f, 1e-6); // trimmed
    EXPECT_NEAR (y[1], 0.0f, 1e-6);

    ASSERT_TRUE (convolution.loadImpulseResponse (shared, 48000.0));
    convolution.prepare (48000.0, 64, 1);
    y = measuredResponse (convolution, 1, 3)[0];
    EXPECT_NEAR (y[0], 0.25f, 1e-6);
    EXPECT_NEAR (y[1], 0.125f, 1e-6);
    // Zero tolerance: loading from a shared buffer must leave the caller's samples exactly as they
    // were.
    EXPECT_NEAR (shared->getReadPointer (0)[0], 0.25f, 0.0f); // the caller's copy stays

    ASSERT_TRUE (convolution.loadImpulseResponse (makeBuffer ({ Signal { 0.0f, 1.0f } }), 24000.0));
    convolution.prepare (48000.0, 64, 1);
    EXPECT_FALSE (convolution.hasFailed());
    // Two samples at 24 kHz become four at 48 kHz. Had the silent first sample been trimmed, as it
    // is for files, there would be only two.
    EXPECT_EQ (convolution.getConvolver().getCurrent()->getIrLength(), 4u); // untrimmed, twice the rate

    // The request is accepted even with a NaN rate; the rate is checked during loading, so the
    // error appears through hasFailed after prepare.
    ASSERT_TRUE (convolution.loadImpulseResponse (makeBuffer ({ Signal { 1.0f } }), std::nan ("")));
    convolution.prepare (48000.0, 64, 1);
    EXPECT_TRUE (convolution.hasFailed()); // "Invalid IR sample rate"
}

TEST (Convolution, ImpossiblePreparationsAreRefused)
{
    struct Case
    {
        double rate;
        int block, channels;
    };
    // Each row has one value out of range and ordinary values otherwise, so a refusal can be
    // traced to that value.
    const Case cases[] = { { 800000.0, 512, 2 }, { 0.0, 512, 2 }, { std::nan (""), 512, 2 }, { 48000.0, 0, 2 },
                           { 48000.0, (1 << 20) + 1, 2 }, { 48000.0, 512, 0 }, { 48000.0, 512, 65 } };
    for (const auto& c : cases)
    {
        Convolution convolution (nullptr);
        // A valid preparation comes first, so the check at the end can show that a refused one
        // leaves the working engine in place.
        convolution.prepare (48000.0, 256, 2);
        try
        {
            convolution.prepare (c.rate, c.block, c.channels);
            ADD_FAILURE() << "accepted " << c.rate << " / " << c.block << " / " << c.channels;
        }
        catch (const std::invalid_argument& e)
        {
            EXPECT_EQ (std::string (e.what()), "Invalid convolution preparation");
        }
        EXPECT_EQ (convolution.getConvolver().getMaxBlock(), 256); // untouched
    }
}

} // namespace convolution_test
