#include "dsp/filters/SpecWrapper.h"
#include "dsp/resampling/reverb/DattorroVerb5.h"
#include "dsp/resampling/reverb/DattorroVerb5Engine.h"
#include "dsp/resampling/reverb/PriorityInheritanceMutex.h"

#include "tests/dsp/resampling/reverb/ReverbTestHelpers.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace dattorro_verb5_test
{

using core::dsp::DspBuffer;
using core::dsp::reverb::DattorroVerb5;
using core::dsp::reverb::EarlyReflectionTap;
using core::dsp::reverb::PriorityInheritanceMutex;
using t2test::reverb::energyOf;

namespace
{
constexpr double hostRate = 48000.0;
constexpr int blockSize = 64;

std::shared_ptr<core::SpecWrapper> makeSpec (double rate = hostRate, int block = blockSize)
{
    return std::make_shared<core::SpecWrapper> (block, 2, rate);
}

std::unique_ptr<DattorroVerb5> makeReverb (double rate = hostRate, int block = blockSize)
{
    auto reverb = std::make_unique<DattorroVerb5> (makeSpec (rate, block));
    reverb->specChanged();
    return reverb;
}

/** The first reflection on, at full gain and no delay: the plate hears the input. */
void enableFirstTap (DattorroVerb5& reverb, float gain = 1.0f)
{
    EarlyReflectionTap tap;
    tap.enabled = true;
    tap.gain = gain;
    reverb.setReflection (0, tap);
}

struct Stereo
{
    std::vector<float> left, right;
};

/** Runs a signal (the same on both channels) through in blocks and collects the output. */
Stereo run (DattorroVerb5& reverb, const std::vector<float>& input, int block = blockSize)
{
    Stereo out { std::vector<float> (input.size()), std::vector<float> (input.size()) };
    DspBuffer in, wet;
    in.setSize (2, block);
    wet.setSize (2, block);
    for (std::size_t start = 0; start < input.size(); start += static_cast<std::size_t> (block))
    {
        const int n = static_cast<int> (std::min<std::size_t> (static_cast<std::size_t> (block), input.size() - start));
        std::copy_n (input.data() + start, n, in.getWritePointer (0));
        std::copy_n (input.data() + start, n, in.getWritePointer (1));
        reverb.process (in.getSubRange (0, n), wet.getSubRange (0, n));
        std::copy_n (wet.getReadPointer (0), n, out.left.data() + start);
        std::copy_n (wet.getReadPointer (1), n, out.right.data() + start);
    }
    return out;
}

std::vector<float> impulse (std::size_t length)
{
    std::vector<float> x (length, 0.0f);
    x[0] = 1.0f;
    return x;
}

std::vector<float> noise (std::size_t length, std::uint32_t seed = 7)
{
    t2test::reverb::Noise source (seed);
    std::vector<float> x (length);
    for (auto& v : x)
        v = 0.5f * source.next();
    return x;
}

bool allZero (const std::vector<float>& x, std::size_t from = 0)
{
    return std::all_of (x.begin() + static_cast<std::ptrdiff_t> (from), x.end(), [] (float v) { return v == 0.0f; });
}
} // namespace

TEST (DattorroVerb5, DefaultsGiveSilence)
{
    auto reverb = makeReverb();
    const auto out = run (*reverb, noise (48000));
    EXPECT_TRUE (allZero (out.left));
    EXPECT_TRUE (allZero (out.right));

    // The direct path alone, once it has a level.
    reverb->setDirectLevel (1.0f);
    EXPECT_FALSE (allZero (run (*reverb, noise (48000)).left));
}

TEST (DattorroVerb5, WithoutAnEngineTheOutputIsLeftAlone)
{
    DattorroVerb5 reverb (makeSpec());
    enableFirstTap (reverb);
    DspBuffer in, out;
    in.setSize (2, blockSize);
    out.setSize (2, blockSize);
    std::fill_n (in.getWritePointer (0), blockSize, 0.5f);
    std::fill_n (out.getWritePointer (0), blockSize, 0.25f);
    reverb.process (in, out);
    EXPECT_EQ (out.getReadPointer (0)[17], 0.25f);
    EXPECT_EQ (reverb.getParameters().reflections[0].enabled, true);
}

// A spec change builds a new engine for the new numbers and applies the record to it; the old
// engine and its reducer leave the spec's listener list.
TEST (DattorroVerb5, SpecChangesRebuildTheEngineFromTheRecord)
{
    auto spec = makeSpec();
    DattorroVerb5 reverb (spec);
    reverb.specChanged(); // the owner's first spec change builds the first engine
    enableFirstTap (reverb);
    reverb.setDecay (0.7f);
    reverb.setInternalRate (20000.0);
    const auto listeners = spec->getNumListeners();

    spec->prepare (128, 2, false, 44100.0);
    EXPECT_EQ (spec->getNumListeners(), listeners);
    {
        const std::scoped_lock lock (reverb.getMutex());
        auto* engine = reverb.getEngine();
        ASSERT_NE (engine, nullptr);
        EXPECT_EQ (engine->getHostRate(), 44100.0);
        EXPECT_EQ (engine->getReducer().getTargetRate(), 20000.0);
        EXPECT_EQ (engine->getPlateParameter (DattorroVerb5::PlateParameter::decay), 0.7f);
        EXPECT_TRUE (engine->getReflection (0).enabled);
        const std::scoped_lock plate (engine->getPlateMutex());
        // A new engine starts on the record's values rather than ramping there.
        EXPECT_FALSE (engine->getTank()->getRamp (DattorroVerb5::PlateParameter::decay).isSmoothing());
    }
    EXPECT_GT (energyOf (run (reverb, noise (44100), 128).left, 0, 44100), 1e-3);
}

// One reflection tap is enough for the plate to sound; its output carries no DC even for a
// constant input (the input high-pass and the plate's DC blocker).
TEST (DattorroVerb5, OneReflectionGivesAWetSignalWithoutDC)
{
    auto reverb = makeReverb();
    enableFirstTap (*reverb);
    const auto out = run (*reverb, std::vector<float> (5 * 48000, 1.0f));
    EXPECT_GT (energyOf (out.left, 0, 48000), 1e-3);
    for (const auto* channel : { &out.left, &out.right })
    {
        double sum = 0.0;
        for (std::size_t n = 4 * 48000; n < channel->size(); ++n)
            sum += (*channel)[n];
        EXPECT_LT (std::abs (sum / 48000.0), 1e-4);
    }
}

TEST (DattorroVerb5, DecayTimeRisesWithTheDecaySetting)
{
    // The longest setting's response falls 35 dB in under 4 s, and what it holds past 6 s is
    // some 60 dB below its start: the sanitizer builds, where the plate runs many times slower,
    // measure the first 6 s only (the same readings to three figures).
#ifdef T2_SANITIZED
    constexpr std::size_t seconds = 6;
#else
    constexpr std::size_t seconds = 20;
#endif
    double previous = 0.0;
    for (const float decay : { 0.2f, 0.4f, 0.6f, 0.8f })
    {
        auto reverb = makeReverb();
        reverb->setInternalRate (20000.0);
        enableFirstTap (*reverb);
        reverb->setDecay (decay);
        reverb->reset();
        const auto out = run (*reverb, impulse (seconds * 48000));
        const auto rt60 = t2test::reverb::schroederRt60 (out.left, hostRate, -5.0, -35.0);
        ASSERT_TRUE (rt60.has_value()) << decay;
        EXPECT_GT (*rt60, previous * 1.2) << "decay " << decay;
        previous = *rt60;
    }
}

// Silence in gives silence out once the tail has died: every state flushes to exact zero and
// no output sample on the way is subnormal.
TEST (DattorroVerb5, TheTailEndsInExactSilence)
{
    auto reverb = makeReverb();
    enableFirstTap (*reverb, 2.0f);
    reverb->setDecay (0.3f);
    reverb->setDirectLevel (0.5f);
    auto input = noise (48000 / 10);
    input.resize (40 * 48000, 0.0f);
    const auto out = run (*reverb, input);
    for (const auto* channel : { &out.left, &out.right })
    {
        EXPECT_TRUE (allZero (*channel, 39 * 48000));
        EXPECT_TRUE (std::none_of (channel->begin(), channel->end(), [] (float v) { return std::fpclassify (v) == FP_SUBNORMAL; }));
    }
}

TEST (DattorroVerb5, EngineInternalRates)
{
    struct Case { double host; double request; double expected; };
    for (const auto c : { Case { 44100.0, 20000.0, 20000.0 }, Case { 16000.0, 20000.0, 16000.0 }, Case { 48000.0, 47990.0, 48000.0 },
                          Case { 48000.0, 5000.0, 10000.0 }, Case { 48000.0, std::numeric_limits<double>::infinity(), 48000.0 },
                          Case { 768000.0, 500000.0, 384000.0 } })
    {
        SCOPED_TRACE (testing::Message() << c.host << " Hz host, " << c.request << " Hz asked");
        auto reverb = makeReverb (c.host);
        reverb->setInternalRate (c.request);
        const std::scoped_lock lock (reverb->getMutex());
        auto* engine = reverb->getEngine();
        ASSERT_NE (engine, nullptr);
        EXPECT_DOUBLE_EQ (engine->getReducer().getTargetRate(), c.expected);
        EXPECT_DOUBLE_EQ (engine->getInternalSpec()->sampleRate, c.expected);
        EXPECT_DOUBLE_EQ (engine->getReflectionRate(), c.expected);
        const std::scoped_lock plate (engine->getPlateMutex());
        EXPECT_DOUBLE_EQ (engine->getTank()->getRate(), c.expected);
    }
}

// A new internal rate resets the reducer, the tank and the reflections (the tail is lost);
// a change of 0.4 Hz keeps everything running.
TEST (DattorroVerb5, OnlyARealRateChangeLosesTheTail)
{
    std::vector<std::unique_ptr<DattorroVerb5>> reverbs;
    for (int i = 0; i < 3; ++i)
    {
        reverbs.push_back (makeReverb());
        enableFirstTap (*reverbs.back());
        reverbs.back()->setDecay (0.8f);
        auto input = noise (48000 / 5);
        // A little silence first, so the input filters hold nothing the new plate could hear.
        input.resize (48000 / 4, 0.0f);
        (void) run (*reverbs.back(), input);
    }
    reverbs[1]->setInternalRate (10000.4);
    reverbs[2]->setInternalRate (30000.0);

    // From 100 ms on, when the output filters' own memory has died away.
    std::vector<double> tails;
    for (auto& reverb : reverbs)
        tails.push_back (energyOf (run (*reverb, std::vector<float> (24000, 0.0f)).left, 4800, 24000));
    EXPECT_GT (tails[0], 1e-3);
    EXPECT_NEAR (tails[1] / tails[0], 1.0, 0.05);
    EXPECT_LT (tails[2], 1e-6 * tails[0]);

    const std::scoped_lock lock (reverbs[1]->getMutex());
    EXPECT_NEAR (reverbs[1]->getEngine()->getReducer().getTargetRate(), 10000.4, 1e-9);
    EXPECT_DOUBLE_EQ (reverbs[1]->getEngine()->getReflectionRate(), 10000.0);
}

TEST (DattorroVerb5, FixedDecayTwiceStartsNoSecondRamp)
{
    auto reverb = makeReverb();
    reverb->setFixedDecay();
    const auto countdown = [&] {
        const std::scoped_lock lock (reverb->getMutex());
        const std::scoped_lock plate (reverb->getEngine()->getPlateMutex());
        return reverb->getEngine()->getTank()->getRamp (DattorroVerb5::PlateParameter::decay).getCountdown();
    };
    EXPECT_EQ (countdown(), 1000); // 100 ms at the default 10 kHz
    (void) run (*reverb, std::vector<float> (blockSize * 10, 0.0f));
    const int running = countdown();
    EXPECT_LT (running, 1000);
    reverb->setFixedDecay();
    EXPECT_EQ (countdown(), running);
    EXPECT_EQ (reverb->getParameters().decay, DattorroVerb5::fixedDecay);
}

TEST (DattorroVerb5, ValuesAreLimitedWhereTheyAreUsed)
{
    auto reverb = makeReverb();
    reverb->setSize (3.0f);
    reverb->setOutputHighCutHz (30000.0f);
    reverb->setDecay (std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ (reverb->getParameters().size, 3.0f);
    EXPECT_TRUE (std::isnan (reverb->getParameters().decay));

    const std::scoped_lock lock (reverb->getMutex());
    auto* engine = reverb->getEngine();
    EXPECT_EQ (engine->getPlateParameter (DattorroVerb5::PlateParameter::size), 2.0f);
    EXPECT_EQ (engine->getPlateParameter (DattorroVerb5::PlateParameter::decay), 0.5f);
    EXPECT_EQ (engine->getHostParameter (DattorroVerb5::HostParameter::outputHighCutHz), 20000.0f);
    const std::scoped_lock plate (engine->getPlateMutex());
    EXPECT_EQ (engine->getTank()->getParameter (DattorroVerb5::PlateParameter::size), 2.0f);
}

TEST (DattorroVerb5, ReflectionTiltSilencesTheEndTaps)
{
    struct Case { float tilt; int index; bool silent; };
    for (const auto c : { Case { 0.0f, 0, true }, Case { 100.0f, 7, true }, Case { 50.0f, 0, false },
                          Case { 0.0f, 7, false }, Case { 100.0f, 0, false } })
    {
        auto reverb = makeReverb();
        EarlyReflectionTap tap;
        tap.enabled = true;
        reverb->setReflection (c.index, tap);
        reverb->setReflectionTilt (c.tilt);
        const auto out = run (*reverb, noise (24000));
        EXPECT_EQ (allZero (out.left), c.silent) << "tilt " << c.tilt << ", tap " << c.index;
    }
}

TEST (DattorroVerb5, PredelayIsLimited)
{
    struct Case { float ms; std::size_t expected; };
    for (const auto c : { Case { 250.0f, 4800 }, Case { -5.0f, 0 }, Case { 25.0f, 1200 },
                          Case { std::numeric_limits<float>::quiet_NaN(), 0 } })
    {
        auto reverb = makeReverb();
        reverb->setDirectLevel (1.0f);
        reverb->setPredelayMs (c.ms);
        const auto out = run (*reverb, impulse (9600));
        const auto peak = std::max_element (out.left.begin(), out.left.end(),
                                            [] (float a, float b) { return std::abs (a) < std::abs (b); });
        EXPECT_EQ (static_cast<std::size_t> (peak - out.left.begin()), c.expected) << c.ms << " ms";
    }
}

TEST (DattorroVerb5, ChannelsFallBackToTheFirst)
{
    const auto input = noise (9600);
    const auto configure = [] (DattorroVerb5& reverb) {
        enableFirstTap (reverb);
        reverb.setDirectLevel (0.5f);
    };

    auto stereo = makeReverb();
    configure (*stereo);
    const auto reference = run (*stereo, input);

    // A mono output gets the left channel; a mono input feeds both.
    auto mono = makeReverb();
    configure (*mono);
    DspBuffer in, out;
    in.setSize (1, blockSize);
    out.setSize (1, blockSize);
    std::vector<float> left;
    for (std::size_t start = 0; start < input.size(); start += blockSize)
    {
        std::copy_n (input.data() + start, blockSize, in.getWritePointer (0));
        mono->process (in, out);
        left.insert (left.end(), out.getReadPointer (0), out.getReadPointer (0) + blockSize);
    }
    EXPECT_EQ (left, reference.left);
}

// The output was cleared before the input was read, so a caller passing one buffer for both got
// silence back.
TEST (DattorroVerb5, ProcessingInPlaceMatchesSeparateBuffers)
{
    const auto input = noise (9600);
    auto separate = makeReverb();
    auto inPlace = makeReverb();
    for (auto* reverb : { separate.get(), inPlace.get() })
    {
        enableFirstTap (*reverb);
        reverb->setDirectLevel (0.5f);
    }
    const auto expected = run (*separate, input);

    DspBuffer block;
    block.setSize (2, blockSize);
    std::vector<float> left;
    for (std::size_t start = 0; start < input.size(); start += blockSize)
    {
        std::copy_n (input.data() + start, blockSize, block.getWritePointer (0));
        std::copy_n (input.data() + start, blockSize, block.getWritePointer (1));
        inPlace->process (block, block);
        left.insert (left.end(), block.getReadPointer (0), block.getReadPointer (0) + blockSize);
    }
    EXPECT_EQ (left, expected.left);
}

// A block longer than the spec's largest one ran past the engine's work buffers.
TEST (DattorroVerb5, BlocksLongerThanTheSpecAreProcessedInParts)
{
    const auto input = noise (blockSize * 40);
    auto reference = makeReverb();
    auto oversized = makeReverb();
    for (auto* reverb : { reference.get(), oversized.get() })
    {
        enableFirstTap (*reverb);
        reverb->setDirectLevel (0.5f);
    }
    const auto expected = run (*reference, input, blockSize);
    const auto output = run (*oversized, input, blockSize * 5 + 3);
    ASSERT_EQ (output.left.size(), expected.left.size());
    for (std::size_t n = 0; n < output.left.size(); ++n)
        ASSERT_NEAR (output.left[n], expected.left[n], 1e-5f) << n;
}

TEST (DattorroVerb5, AudioThreadCallsAllocateNothing)
{
    auto reverb = makeReverb();
    reverb->setInternalRate (20000.0);
    enableFirstTap (*reverb);
    reverb->setDirectLevel (0.3f);
    DspBuffer in, out;
    in.setSize (2, blockSize);
    out.setSize (2, blockSize);
    const auto source = noise (blockSize);
    std::copy (source.begin(), source.end(), in.getWritePointer (0));
    std::copy (source.begin(), source.end(), in.getWritePointer (1));
    reverb->process (in, out);

    t2test::AllocationCounter counter;
    for (int b = 0; b < 400; ++b)
    {
        if (b % 50 == 0)
        {
            // Parameter moves keep every ramp running.
            reverb->setDecay (b % 100 == 0 ? 0.3f : 0.7f);
            reverb->setShelfHz (b % 100 == 0 ? 3000.0f : 5000.0f);
            reverb->setInputHighCutHz (b % 100 == 0 ? 3000.0f : 5000.0f);
            reverb->setOutputSoftHz (b % 100 == 0 ? 3000.0f : 5000.0f);
            reverb->setEarlyLevel (b % 100 == 0 ? 0.3f : 0.0f);
            reverb->setSize (b % 100 == 0 ? 1.2f : 0.8f);
            reverb->setFixedDecay();
        }
        reverb->process (in, out);
    }
    reverb->setInternalRate (20000.3);
    reverb->reset();
    reverb->process (in, out);
    EXPECT_EQ (counter.allocations(), 0u);
    EXPECT_EQ (counter.deallocations(), 0u);
}

// The chain may switch its glow stage off, and so reset the reverb on the audio thread, before
// the reverb has seen its first spec change: that reset must not build an engine.
TEST (DattorroVerb5, AResetBeforeTheFirstSpecChangeAllocatesNothing)
{
    DattorroVerb5 reverb (makeSpec());
    enableFirstTap (reverb);
    reverb.setDecay (0.7f);
    reverb.setInternalRate (20000.0);
    {
        t2test::AllocationCounter counter;
        reverb.reset();
        reverb.reset();
        EXPECT_EQ (counter.allocations(), 0u);
        EXPECT_EQ (counter.deallocations(), 0u);
    }
    EXPECT_EQ (reverb.getEngine(), nullptr);

    // The first spec change still builds the engine from everything set before it.
    reverb.specChanged();
    {
        const std::scoped_lock lock (reverb.getMutex());
        auto* engine = reverb.getEngine();
        ASSERT_NE (engine, nullptr);
        EXPECT_EQ (engine->getReducer().getTargetRate(), 20000.0);
        EXPECT_EQ (engine->getPlateParameter (DattorroVerb5::PlateParameter::decay), 0.7f);
        EXPECT_TRUE (engine->getReflection (0).enabled);
    }
    EXPECT_GT (energyOf (run (reverb, noise (48000)).left, 0, 48000), 1e-3);
}

// Parameters, rate changes and resets on one thread while another processes: the locks keep
// every block consistent (run under the thread sanitizer too).
TEST (DattorroVerb5, SettersRunBesideProcessing)
{
    auto reverb = makeReverb();
    enableFirstTap (*reverb);
    std::atomic<bool> stop { false };
    std::atomic<int> blocks { 0 };
    std::atomic<bool> finite { true };

    std::thread audio ([&] {
        DspBuffer in, out;
        in.setSize (2, blockSize);
        out.setSize (2, blockSize);
        t2test::reverb::Noise source;
        while (! stop.load())
        {
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < blockSize; ++i)
                    in.getWritePointer (c)[i] = 0.25f * source.next();
            reverb->process (in, out);
            for (int i = 0; i < blockSize; ++i)
                if (! std::isfinite (out.getReadPointer (0)[i]))
                    finite = false;
            if (blocks.fetch_add (1) % 97 == 0)
                reverb->setFixedDecay();
        }
    });

    for (int round = 0; round < 40; ++round)
    {
        reverb->setInternalRate (round % 2 == 0 ? 20000.0 : 30000.0);
        reverb->setDecay (0.2f + 0.01f * static_cast<float> (round));
        reverb->setSize (round % 3 == 0 ? 1.5f : 0.7f);
        reverb->setShelfHz (2000.0f + 100.0f * static_cast<float> (round));
        reverb->setOutputGain (0.5f);
        if (round % 10 == 9)
            reverb->reset();
        const int seen = blocks.load();
        ASSERT_TRUE (t2test::waitUntil ([&] { return blocks.load() > seen + 3; }));
    }
    stop = true;
    audio.join();
    EXPECT_TRUE (finite.load());
    EXPECT_EQ (reverb->getParameters().internalRate, 30000.0);
}

TEST (PriorityInheritanceMutex, IsRecursiveAndInheritsPriority)
{
    PriorityInheritanceMutex mutex;
    EXPECT_TRUE (mutex.inheritsPriority());
    EXPECT_TRUE (mutex.isRecursive());

    const std::scoped_lock outer (mutex);
    {
        const std::scoped_lock inner (mutex); // the same thread may nest
    }
    bool takenElsewhere = true;
    std::thread other ([&] {
        takenElsewhere = mutex.try_lock();
        if (takenElsewhere)
            mutex.unlock();
    });
    other.join();
    EXPECT_FALSE (takenElsewhere);
}

} // namespace dattorro_verb5_test
