/*
 * Checks the tone, clean and tape stages of ToneStages on sine-based stereo signals cut into short
 * blocks. The third constructor argument after the spec's own picks the path: with true the tone
 * bands are configured directly, with false a state-space system is fitted outside the audio call
 * and faded in once a later block adopts it. A test on the second path therefore sends the new
 * settings, lets the fit run, then processes again before it expects a change. Processing is in
 * place, so references come from a second signal with the same samples. Several tests also read
 * the stage's members directly.
 */
#include "chain/ToneStages.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <thread>
#include <vector>

namespace tone_stages_test
{

using Tessel2::ToneStages;
using namespace Tessel2::SarkkaToneFilters;

namespace
{
std::shared_ptr<core::SpecWrapper> makeSpec (const double fs)
{
    // The spec is built for 64-sample blocks and two channels in each test, even where the stage
    // itself is given 16.
    return std::make_shared<core::SpecWrapper> (64, 2, fs);
}

ToneSettings tone (const float gainDb, const float midHz = 1000.0f)
{
    ToneSettings s;
    // One gain for all three bands lets a test tell two settings apart by a single number.
    s.low = s.mid = s.high = gainDb;
    s.midFrequencyHz = midHz;
    s.aura = 0.5f;
    return s;
}

struct Signal
{
    // Views point into these vectors, so the Signal has to outlive the views taken from it.
    std::vector<float> left, right;
    explicit Signal (const std::size_t n, const double seed = 0.0) : left (n), right (n)
    {
        for (std::size_t i = 0; i < n; ++i)
        {
            const double t = static_cast<double> (i);
            // The samples depend on n and seed alone, so a second Signal built alike serves as the
            // untouched input. The two channels differ, which would expose a swap or a mix-up
            // between them.
            left[i] = static_cast<float> (0.4 * std::sin (0.013 * t + seed) + 0.2 * std::sin (0.31 * t));
            right[i] = static_cast<float> (0.3 * std::cos (0.021 * t) - 0.1 * std::sin (1.1 * t + seed));
        }
    }
    core::dsp::DspBuffer view (const std::size_t start, const int n)
    {
        // Each call rewrites the one table, so finish with a view before taking the next from the
        // same Signal.
        table[0] = left.data() + start;
        table[1] = right.data() + start;
        return core::dsp::DspBuffer (table, 2, n);
    }
    float* table[2] {};
};

/** Serves the stage's pending fit on this thread, as the coefficient worker would. */
void serveFit (ToneStages& stages)
{
    stages.smoothedTone.runBackgroundUpdate();
}

// Sends a 0.5-amplitude sine through processClean and returns output power over input power in dB.
// It works on the caller's stage, so filter state left from earlier calls would enter the result.
double sineGainDb (ToneStages& stages, const double fs, const double hz, float clean, float mix)
{
    const int n = 16384;
    Signal s (static_cast<std::size_t> (n));
    const double w = 2.0 * std::numbers::pi * hz / fs;
    for (int i = 0; i < n; ++i)
        s.left[static_cast<std::size_t> (i)] = s.right[static_cast<std::size_t> (i)] = static_cast<float> (0.5 * std::sin (w * i));
    // The input has to be copied here, because processClean overwrites the signal.
    const auto input = s.left;
    for (int start = 0; start < n; start += 64)
    {
        auto v = s.view (static_cast<std::size_t> (start), 64);
        stages.processClean (v, clean, mix);
    }
    double in = 0.0, out = 0.0;
    // Measuring only the second half, samples 8192 to 16383, keeps the filter's start-up out of
    // the result.
    for (int i = n / 2; i < n; ++i)
    {
        in += input[static_cast<std::size_t> (i)] * input[static_cast<std::size_t> (i)];
        out += s.left[static_cast<std::size_t> (i)] * s.left[static_cast<std::size_t> (i)];
    }
    // These are sums of squares, hence 10 and not 20: an amplitude factor of 0.891 gives a power
    // ratio of 0.794, which is -1 dB.
    return 10.0 * std::log10 (out / in);
}
} // namespace

TEST (ToneStages, FastChainConfiguresTheBandsOnlyWhenSettingsChange)
{
    ToneStages stages (makeSpec (48000.0), true, 2, 16, false);
    stages.prepare (48000.0, tone (0.0f));
    Signal s (16 * 50);
    for (int b = 0; b < 50; ++b)
    {
        auto v = s.view (static_cast<std::size_t> (b * 16), 16);
        stages.processToneFilters (v, tone (2.0f));
    }
    // Prepare was given 0 dB and all 50 blocks ask for 2 dB, yet the count is one: repeated equal
    // settings must not configure the bands again.
    EXPECT_EQ (stages.getToneConfigurationCount(), 1u);
    auto v = s.view (0, 16);
    stages.processToneFilters (v, tone (2.5f));
    EXPECT_EQ (stages.getToneConfigurationCount(), 2u);
    // After the reset, the same 2.5 dB has to be configured once more, taking the count from 2 to
    // 3.
    stages.resetToneBands();
    stages.processToneFilters (v, tone (2.5f));
    EXPECT_EQ (stages.getToneConfigurationCount(), 3u);
}

// After a settings change and the fit's adoption, the stage moves from the old system's output
// to the new one's along a smoothstep over the crossfade length, across block boundaries; the
// reference runs the two systems on separate states and mixes them here.
TEST (ToneStages, CrossfadesFromTheOldSystemToTheNew)
{
    for (const double fs : { 44100.0, 48000.0 })
    {
        auto stages = std::make_unique<ToneStages> (makeSpec (fs), false, 2, 64, false);
        const ToneSettings oldTone = tone (-3.0f), newTone = tone (5.0f, 3200.0f);
        stages->prepare (fs, oldTone);
        const int length = stages->smoothedTone.crossfadeLength;
        // Both lengths are 20 ms: 0.02 * 44100 = 882 and 0.02 * 48000 = 960.
        EXPECT_EQ (length, fs == 44100.0 ? 882 : 960);

        SarkkaSystem oldSys, newSys;
        // The reference systems are fitted from limited settings, since the stage's own output is
        // expected to match systems fitted from those.
        fitToneSections (oldSys, ToneStages::limitSettings (oldTone, fs), 2, fs);
        fitToneSections (newSys, ToneStages::limitSettings (newTone, fs), 2, fs);
        auto oldState = std::make_unique<SarkkaProcessState>();
        auto newState = std::make_unique<SarkkaProcessState>();

        // 40 blocks are 2560 samples. The fade starts at sample 320 and needs at most 960 more, so
        // a long settled stretch follows it.
        const int blocks = 40;
        Signal s (64 * blocks), ref (64 * blocks);
        // Copied before any view is taken, so newRef holds its own samples and its table is filled
        // by its own view calls.
        Signal newRef = ref;
        // Three blocks on the old settings, then the change; the fit is served after block 4.
        int fadeStart = -1;
        for (int b = 0; b < blocks; ++b)
        {
            const auto start = static_cast<std::size_t> (b * 64);
            auto v = s.view (start, 64);
            stages->processToneFilters (v, b < 3 ? oldTone : newTone);
            if (b == 4)
                serveFit (*stages);
            // Polling once per block cannot miss the fade, because it lasts many blocks of 64.
            if (fadeStart < 0 && stages->smoothedTone.isCrossfading())
                fadeStart = b;

            auto o = ref.view (start, 64);
            // The old system runs over all blocks, during and after the fade too, because the mix
            // needs its output with unbroken history.
            processSections (*oldState, o, oldSys);
            auto n = newRef.view (start, 64);
            // The new system gets no input from before the fade: it starts from rest at fadeStart,
            // while its weight is still close to zero.
            if (fadeStart >= 0)
            {
                if (b == fadeStart)
                    clearProcessState (*newState);
                processSections (*newState, n, newSys);
            }
        }
        // Block 3 is the first with the new settings, the fit is served after block 4, so block 5
        // is the first that can adopt it.
        ASSERT_EQ (fadeStart, 5);
        EXPECT_FALSE (stages->smoothedTone.isCrossfading());
        for (int i = 0; i < 64 * blocks; ++i)
        {
            const auto k = static_cast<std::size_t> (i);
            float expectedL = ref.left[k], expectedR = ref.right[k];
            if (i >= fadeStart * 64)
            {
                // The + 1 makes the first faded sample already move: t runs from 1/882 to exactly
                // 1 at the 882nd sample, and the clamp holds it there.
                const double t = std::clamp (static_cast<double> (i - fadeStart * 64 + 1) / length, 0.0, 1.0);
                // The weight is 3t^2 - 2t^3: t = 0.25 gives 0.15625 and t = 0.5 gives 0.5.
                const auto w = static_cast<float> ((3.0 - 2.0 * t) * t * t);
                if (i - fadeStart * 64 < length + 64)
                {
                    expectedL = (newRef.left[k] - ref.left[k]) * w + ref.left[k];
                    expectedR = (newRef.right[k] - ref.right[k]) * w + ref.right[k];
                }
                // From the first block boundary at or after the fade's end, the new output is
                // expected unmixed. For 882 that is (945 / 64) * 64 = 896, for 960 it is 960
                // itself. In samples 882 to 895 the weight is 1 but the mix formula still applies,
                // which may round differently from the plain output.
                if (t >= 1.0 && i - fadeStart * 64 >= ((length + 63) / 64) * 64)
                {
                    expectedL = newRef.left[k];
                    expectedR = newRef.right[k];
                }
            }
            ASSERT_NEAR (s.left[k], expectedL, 1e-6f) << i << " at " << fs;
            ASSERT_NEAR (s.right[k], expectedR, 1e-6f) << i << " at " << fs;
        }
        // The retired state is cleared.
        const auto& retired = stages->smoothedTone.processStates[static_cast<std::size_t> (1 - stages->smoothedTone.activeState)];
        // Cleared means equal to a default-built channel state. The slot looked at is the one that
        // activeState does not select.
        EXPECT_EQ (retired.pairChannels[0].x, SarkkaChannelState {}.x);
        EXPECT_EQ (retired.pairChannels[0].history, SarkkaChannelState {}.history);
    }
}

// A block longer than the crossfade work buffers is crossfaded whole, exactly as if it had come
// in work-buffer-sized pieces.
TEST (ToneStages, CrossfadesABlockLongerThanTheWorkBuffers)
{
    const double fs = 8000.0; // a short crossfade (160 samples)
    auto whole = std::make_unique<ToneStages> (makeSpec (fs), false, 2, 16, false);
    auto pieces = std::make_unique<ToneStages> (makeSpec (fs), false, 2, 16, false);
    Signal a (16 * 40), b (16 * 40);
    for (auto* stages : { whole.get(), pieces.get() })
    {
        stages->prepare (fs, tone (-2.0f));
        // This warm-up block brings in the new settings and serveFit completes their fit, so the
        // fade begins with the first sample of the compared signal.
        Signal warm (16);
        auto v = warm.view (0, 16);
        stages->processToneFilters (v, tone (4.0f, 2000.0f));
        serveFit (*stages);
    }
    auto big = a.view (0, 16 * 40);
    // One call carries 640 samples to a stage built for 16. The 160-sample fade ends a quarter of
    // the way in, so the call covers both the fade and the plain output after it.
    whole->processToneFilters (big, tone (4.0f, 2000.0f));
    for (int p = 0; p < 40; ++p)
    {
        auto v = b.view (static_cast<std::size_t> (p * 16), 16);
        pieces->processToneFilters (v, tone (4.0f, 2000.0f));
    }
    EXPECT_FALSE (whole->smoothedTone.isCrossfading());
    // Equality is exact, with no tolerance: cutting the signal differently must not alter a single
    // bit.
    EXPECT_EQ (a.left, b.left);
    EXPECT_EQ (a.right, b.right);
    // Filtered and late throughout: the tail of the block differs from its input.
    const Signal input (16 * 40);
    EXPECT_NE (a.left.back(), input.left.back());
}

TEST (ToneStages, ResetEndsTheCrossfadeAndStartsFromRest)
{
    const double fs = 48000.0;
    auto stages = std::make_unique<ToneStages> (makeSpec (fs), false, 2, 64, false);
    stages->prepare (fs, tone (-2.0f));
    Signal s (64 * 4);
    auto v = s.view (0, 64);
    stages->processToneFilters (v, tone (3.0f));
    serveFit (*stages);
    auto v2 = s.view (64, 64);
    stages->processToneFilters (v2, tone (3.0f));
    // Only 64 of the 960 fade samples have passed, so the reset below lands inside the fade.
    ASSERT_TRUE (stages->smoothedTone.isCrossfading());

    stages->resetToneSystem();
    EXPECT_FALSE (stages->smoothedTone.isCrossfading());
    EXPECT_EQ (stages->smoothedTone.previousResultId, SmoothedSarkkaSystem::noResult);

    Signal after (64), expected (64);
    auto va = after.view (0, 64);
    stages->processToneFilters (va, tone (3.0f));
    auto state = std::make_unique<SarkkaProcessState>();
    auto ve = expected.view (0, 64);
    // The reference starts from a new state and uses the system the stage holds after its block.
    // Exact equality then means that neither old filter history nor a leftover fade reached the
    // output.
    processSections (*state, ve, stages->smoothedTone.currentSystem());
    EXPECT_EQ (after.left, expected.left);
    EXPECT_EQ (after.right, expected.right);
}

TEST (ToneStages, CleanCutsAt200HzWithTheMix)
{
    const double fs = 48000.0;
    struct Case { float clean, mix; double expectedDb; };
    // The cut is 2 dB times mix / 100, with mix held to 0..100: 50 gives -1 dB, 250 still gives -2
    // dB and -20 gives none. With clean at 0 the mix has no effect.
    for (const Case c : { Case { 1.0f, 50.0f, -1.0 }, Case { 1.0f, 100.0f, -2.0 }, Case { 1.0f, 250.0f, -2.0 }, Case { 1.0f, -20.0f, 0.0 },
                          Case { 0.0f, 100.0f, 0.0 } })
    {
        // A new stage for each case keeps one case's filter state out of the next.
        ToneStages stages (makeSpec (fs), true, 2, 64, false);
        EXPECT_NEAR (sineGainDb (stages, fs, 200.0, c.clean, c.mix), c.expectedDb, 0.01) << c.clean << " " << c.mix;
    }

    // Off is transparent.
    ToneStages stages (makeSpec (fs), true, 2, 64, false);
    Signal s (512);
    const Signal input (512);
    for (int b = 0; b < 8; ++b)
    {
        auto v = s.view (static_cast<std::size_t> (b * 64), 64);
        EXPECT_EQ (stages.processClean (v, 0.0f, 70.0f), 1.0f);
    }
    for (std::size_t i = 0; i < s.left.size(); ++i)
        ASSERT_NEAR (s.left[i], input.left[i], 1e-6f) << i;
}

TEST (ToneStages, CleanReadoutIsUnityAndARateChangeReapplies)
{
    // The test keeps its own pointer to the spec, so that it can change the sample rate underneath
    // a running stage.
    auto spec = makeSpec (48000.0);
    ToneStages stages (spec, true, 2, 64, false);
    Signal s (64);
    auto v = s.view (0, 64);
    EXPECT_EQ (stages.processClean (v, 1.0f, 80.0f), 1.0f);
    EXPECT_EQ (stages.processClean (v, 0.0f, 80.0f), 1.0f);
    EXPECT_EQ (stages.processClean (v, 1.0f, 80.0f), 1.0f);
    const double applied = stages.cleanBand.appliedSampleRate;
    EXPECT_DOUBLE_EQ (applied, 48000.0);
    // A drift of 0.4 Hz is not taken as a new rate, so the applied rate stays at 48000; the step
    // to 44100 below is.
    spec->setSampleRate (48000.4);
    stages.processClean (v, 1.0f, 80.0f);
    EXPECT_DOUBLE_EQ (stages.cleanBand.appliedSampleRate, 48000.0);
    spec->setSampleRate (44100.0);
    stages.processClean (v, 1.0f, 80.0f);
    EXPECT_DOUBLE_EQ (stages.cleanBand.appliedSampleRate, 44100.0);
}

TEST (ToneStages, StagesRunWithoutAllocating)
{
    for (const bool fast : { true, false })
    {
        auto stages = std::make_unique<ToneStages> (makeSpec (48000.0), fast, 2, 64, false);
        stages->prepare (48000.0, tone (0.0f));
        Signal s (64 * 32);
        // The counter starts after the stage and signal are built, so their allocations stay out
        // of it.
        t2test::AllocationCounter counter;
        for (int b = 0; b < 32; ++b)
        {
            auto v = s.view (static_cast<std::size_t> (b * 64), 64);
            // Gain cycles from -2 to 2 dB and the mid frequency climbs from 800 to 3900 Hz, so no
            // two successive blocks share settings.
            const auto settings = tone (static_cast<float> (b % 5) - 2.0f, 800.0f + 100.0f * static_cast<float> (b));
            stages->processToneFilters (v, settings);
            if (! fast && b % 3 == 0)
                serveFit (*stages); // the fit itself belongs to the worker: not counted below
            stages->processClean (v, 1.0f, static_cast<float> (b * 3));
            stages->tapeEq.process (v, { 0.3f, 0.01f * static_cast<float> (b), true, true, false });
            // The resets are held to the same no-allocation rule, in the middle of a run.
            if (b == 20)
            {
                stages->resetToneSystem();
                stages->resetTape();
            }
        }
        EXPECT_EQ (counter.allocations(), 0u) << (fast ? "fast" : "state-space");
    }
}

// The state-space stage against the process's real coefficient worker: settings change every
// few blocks while the worker fits them on its own thread (run under ThreadSanitizer in CI).
TEST (ToneStages, AdoptsSystemsFromTheCoefficientWorker)
{
    const double fs = 48000.0;
    // The last argument is true here alone; this test never calls serveFit and relies on the
    // worker for its fits.
    auto stages = std::make_unique<ToneStages> (makeSpec (fs), false, 2, 64, true);
    stages->prepare (fs, tone (0.0f));
    Signal s (64);
    const auto target = tone (4.0f, 2500.0f);
    for (int b = 0; b < 200; ++b)
    {
        auto v = s.view (0, 64);
        // The gain steps through -3 to 3 dB for 150 blocks, then the target stays put so that the
        // stage can settle on it.
        stages->processToneFilters (v, b < 150 ? tone (static_cast<float> (b % 7) - 3.0f) : target);
        if (b % 10 == 0)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
    // The ten seconds are only an upper limit; the loop ends once the target is applied and its
    // fade is over. It must keep processing blocks, because a fade advances by samples and not by
    // time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);
    while (std::chrono::steady_clock::now() < deadline
           && ! (stages->smoothedTone.applied.holds()
                 && ToneSettings::sameValues (stages->smoothedTone.applied.settings, ToneStages::limitSettings (target, fs))
                 && ! stages->smoothedTone.isCrossfading()))
    {
        auto v = s.view (0, 64);
        stages->processToneFilters (v, target);
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
    // Checked again after the loop, so that running into the deadline fails the test.
    EXPECT_TRUE (ToneSettings::sameValues (stages->smoothedTone.applied.settings, ToneStages::limitSettings (target, fs)));
    EXPECT_TRUE (stages->smoothedTone.currentSystem().valid);
    EXPECT_EQ (stages->smoothedTone.currentSystem().stateCount, 12);
}

} // namespace tone_stages_test
