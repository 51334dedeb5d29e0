/*
 * Drives the crossfader through configuration changes, with simple per-configuration gains in
 * place of real chains, so the mix can be read from the output. For each block the run helper
 * opens a log entry, asks the test which configuration it wants and calls process, which runs the
 * chains in place on the block. The first block switches hard; a later change goes from steady
 * through a warm-up, where the new chain runs unheard, and a linear crossfade back to steady. The
 * tests check the ramp, the states, the change callback and the number of samples each chain has
 * seen, since a chain with memory needs audio without gaps.
 */
#include "dsp/dynamics/crossfader/FullBlockChainCrossfader.h"
#include "dsp/filters/SpecWrapper.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

namespace full_block_chain_crossfader_test
{

using core::FullBlockChainCrossfader;
using core::dsp::DspBuffer;

namespace
{
/** A stand-in for chain instances: configuration c multiplies by gains[c] and counts how many
    samples it has processed, so a test can see which configurations ran on which block. */
struct GainChains
{
    explicit GainChains (std::map<int, float> configurationGains) : gains (std::move (configurationGains)) {}

    // A configuration missing from the map counts as gain 1.
    std::map<int, float> gains;
    // Counts samples per channel, not samples times channels: a stereo block of 64 adds 64.
    std::map<int, long> samplesProcessed;
    // One entry per block. A set records which configurations ran, but not how often or in what
    // order.
    std::vector<std::set<int>> configurationsPerBlock;

    // Must come before process for each block, or the configurations would be added to the
    // previous block's entry.
    void beginBlock() { configurationsPerBlock.emplace_back(); }

    // The tests read the counters from their own object after the run, so process has to call that
    // object and not a copy of it.
    void operator() (const DspBuffer& view, int configuration)
    {
        // Look up with count first, because operator[] on a missing key would insert a gain of 0
        // and silence the configuration.
        const float gain = gains.count (configuration) != 0 ? gains[configuration] : 1.0f;
        for (int c = 0; c < view.getNumChannels(); ++c)
            for (int i = 0; i < view.getNumSamples(); ++i)
                view.getWritePointer (c)[i] *= gain;
        samplesProcessed[configuration] += view.getNumSamples();
        // Calling back() on an empty vector is undefined, so without a beginBlock only the sample
        // counter is kept.
        if (! configurationsPerBlock.empty())
            configurationsPerBlock.back().insert (configuration);
    }
};

/** The input of channel c at sample i: noise, different on every channel. */
std::vector<std::vector<float>> makeInput (int channels, int length, unsigned seed)
{
    // The same seed gives the same input on each run, and one generator fills the channels in
    // turn, so they differ from each other.
    std::mt19937 generator (seed);
    std::uniform_real_distribution<float> distribution (-1.0f, 1.0f);
    std::vector<std::vector<float>> input (static_cast<std::size_t> (channels), std::vector<float> (static_cast<std::size_t> (length)));
    for (auto& channel : input)
        for (auto& s : channel)
            s = distribution (generator);
    return input;
}

/** Runs the whole input through the crossfader in blocks of `blockSize`, asking for
    requestAt (start sample of the block) on each block; returns the output. */
template <typename Request>
std::vector<std::vector<float>> run (FullBlockChainCrossfader& fader, GainChains& chains,
                                     const std::vector<std::vector<float>>& input, int blockSize, Request requestAt)
{
    // Work on a copy, so that the caller still has the dry input to compare with.
    auto output = input;
    const int channels = static_cast<int> (input.size());
    const int length = static_cast<int> (input[0].size());
    std::vector<float*> table (static_cast<std::size_t> (channels));
    for (int start = 0; start < length; start += blockSize)
    {
        const int n = std::min (blockSize, length - start);
        for (int c = 0; c < channels; ++c)
            table[static_cast<std::size_t> (c)] = output[static_cast<std::size_t> (c)].data() + start;
        chains.beginBlock();
        // requestAt is evaluated before process is entered, so a request function that inspects
        // the fader sees the state the previous block left behind.
        fader.process (DspBuffer (table.data(), channels, n), requestAt (start), chains);
    }
    return output;
}

std::shared_ptr<core::SpecWrapper> makeSpec (int maxBlock, int channels, double rate)
{
    return std::make_shared<core::SpecWrapper> (maxBlock, channels, rate);
}
} // namespace

TEST (FullBlockChainCrossfader, DerivesWarmUpAndCrossfadeLengthsFromTheRate)
{
    // Halves do not all go the same way: 0.025 s at 44100 Hz is 1102.5 samples and gives 1102,
    // while a warm-up of 0.0005 s at 3000 Hz is 1.5 and gives 2. A negative time or a rate of 0
    // gives a length of 0.
    struct Case { double warmUp, crossfade, rate; int warmUpLength, crossfadeLength; };
    for (const auto& c : { Case { 0.01, 0.025, 48000.0, 480, 1200 }, Case { 0.01, 0.025, 44100.0, 441, 1102 },
                           Case { 0.001, 0.025, 44100.0, 44, 1102 }, Case { 0.001, 0.025, 96000.0, 96, 2400 },
                           Case { 0.0005, 0.025, 3000.0, 2, 75 }, // 1.5 rounds away from zero
                           Case { 0.01, 0.01, 48000.0, 480, 480 }, Case { -1.0, 0.0, 48000.0, 0, 0 },
                           Case { 0.01, 0.025, 0.0, 0, 0 } })
    {
        FullBlockChainCrossfader fader (makeSpec (64, 2, c.rate), c.warmUp, c.crossfade);
        EXPECT_EQ (fader.getWarmUpLength(), c.warmUpLength) << c.warmUp << " s at " << c.rate;
        EXPECT_EQ (fader.getCrossfadeLength(), c.crossfadeLength) << c.crossfade << " s at " << c.rate;
    }
}

TEST (FullBlockChainCrossfader, FirstBlockAfterConstructionOrSpecChangeSwitchesHard)
{
    auto spec = makeSpec (64, 2, 48000.0);
    FullBlockChainCrossfader fader (spec, 0.01);
    // Gains of 0 and 2 make it plain from a single output sample which chain was heard.
    GainChains chains (std::map<int, float> { { 0, 0.0f }, { 3, 2.0f } });
    const auto input = makeInput (2, 64, 1);

    auto out = run (fader, chains, input, 64, [] (int) { return 3; });
    EXPECT_EQ (fader.getState(), FullBlockChainCrossfader::State::steady);
    EXPECT_EQ (fader.getCurrentConfiguration(), 3);
    // Only configuration 3 ran: a hard switch does not run the old chain alongside.
    EXPECT_EQ (chains.configurationsPerBlock.back(), (std::set<int> { 3 }));
    EXPECT_EQ (out[1][10], 2.0f * input[1][10]);

    // Even with an unchanged size and rate, preparing the spec again must request a hard switch,
    // and it must be visible before the next block.
    spec->prepare (64, 2, true, 48000.0);
    EXPECT_TRUE (fader.needsHardSwitch());
    out = run (fader, chains, input, 64, [] (int) { return 0; });
    EXPECT_EQ (fader.getState(), FullBlockChainCrossfader::State::steady);
    EXPECT_EQ (fader.getCurrentConfiguration(), 0);
    EXPECT_EQ (chains.configurationsPerBlock.back(), (std::set<int> { 0 }));
    EXPECT_EQ (out[0][5], 0.0f);
}

// From a chain that outputs silence to one that passes the input: the output is exactly the
// mix gain times the input, so the ramp can be read off sample by sample.
TEST (FullBlockChainCrossfader, WarmsUpThenCrossfadesLinearlyOntoExactlyOne)
{
    // 16 and 48 divide the 480-sample warm-up evenly; 64 and 100 do not and stretch it to 512 and
    // 500 samples.
    for (const int blockSize : { 16, 48, 64, 100 })
    {
        auto spec = makeSpec (128, 4, 48000.0);
        // Without a third argument the crossfade lasts 0.025 s, which is 1200 samples at 48000 Hz.
        FullBlockChainCrossfader fader (spec, 0.01);
        int changes = 0;
        long changedAtBlockStart = -1;
        long blockStart = 0;
        // The request function stores blockStart just before process runs, so the callback records
        // the block in which the change completed.
        fader.setOnChange ([&] { ++changes; changedAtBlockStart = blockStart; });

        GainChains chains (std::map<int, float> { { 0, 0.0f }, { 1, 1.0f } });
        const int switchAt = 4 * blockSize;
        // The extra blocks and 200 samples leave room for the rounded-up warm-up and a steady tail
        // after the ramp.
        const int length = switchAt + 480 + 1200 + 4 * blockSize + 200;
        std::vector<std::vector<float>> ones (4, std::vector<float> (static_cast<std::size_t> (length), 1.0f));
        const auto out = run (fader, chains, ones, blockSize, [&] (int start) {
            blockStart = start;
            return start < switchAt ? 0 : 1;
        });

        // The warm-up counts whole blocks: the fade starts with the first block after 480 samples.
        const int fadeStart = switchAt + (480 + blockSize - 1) / blockSize * blockSize;
        for (int c = 0; c < 4; ++c)
        {
            const auto& y = out[static_cast<std::size_t> (c)];
            for (int i = 0; i < fadeStart; ++i)
                ASSERT_EQ (y[static_cast<std::size_t> (i)], 0.0f) << "block " << blockSize << " sample " << i;
            // The first faded sample already has a gain of 1/1200, not 0, so step 1200 lands on 1.
            for (int k = 1; k <= 1200; ++k)
            {
                const float g = y[static_cast<std::size_t> (fadeStart + k - 1)];
                ASSERT_NEAR (g, k / 1200.0, 2e-5) << "block " << blockSize << " step " << k;
                if (k > 1)
                {
                    ASSERT_NEAR (g - y[static_cast<std::size_t> (fadeStart + k - 2)], 1.0 / 1200.0, 1e-6);
                }
            }
            EXPECT_EQ (y[static_cast<std::size_t> (fadeStart + 1199)], 1.0f) << "the ramp ends on exactly 1";
            for (int i = fadeStart + 1200; i < length; ++i)
                ASSERT_EQ (y[static_cast<std::size_t> (i)], 1.0f);
        }

        EXPECT_EQ (changes, 1);
        // With blocks of 64 the switch comes at 256 and the fade starts at 768. Its last step is
        // sample 1967, in the block that starts at 1920.
        const long lastFadeSample = fadeStart + 1199;
        EXPECT_EQ (changedAtBlockStart, lastFadeSample / blockSize * blockSize) << "completes in the block of the last step";
        EXPECT_EQ (fader.getState(), FullBlockChainCrossfader::State::steady);
        EXPECT_EQ (fader.getCurrentConfiguration(), 1);

        // Both chains ran on every sample from the request until the change completed, so a
        // chain's own state (filters, delays) sees continuous audio.
        const long completedAt = changedAtBlockStart + blockSize;
        // The old chain still processes the whole block in which the fade ends, and then stops.
        EXPECT_EQ (chains.samplesProcessed[0], completedAt);
        EXPECT_EQ (chains.samplesProcessed[1], length - switchAt);
        for (const auto& configurations : chains.configurationsPerBlock)
            EXPECT_LE (configurations.size(), 2u);
    }
}

// Two different non-trivial chains: every output sample is (1 - g) A + g B with g the ramp.
TEST (FullBlockChainCrossfader, MixesTheTwoOutputsWithTheRamp)
{
    auto spec = makeSpec (64, 2, 48000.0);
    FullBlockChainCrossfader fader (spec, 0.01);
    // Gains of opposite sign and different size keep a swapped or missing mix term from going
    // unnoticed.
    GainChains chains (std::map<int, float> { { 0, 0.25f }, { 1, -1.5f } });
    const int length = 64 + 480 + 1200 + 256;
    const auto input = makeInput (2, length, 7);
    const auto out = run (fader, chains, input, 32, [] (int start) { return start < 64 ? 0 : 1; });

    // 480 is exactly 15 blocks of 32, so the fade starts without rounding at sample 544.
    const int fadeStart = 64 + 480;
    for (std::size_t c = 0; c < 2; ++c)
        for (int i = 0; i < length; ++i)
        {
            // g stays 0 through the warm-up, where the new chain runs but is not heard, and is
            // held at 1 once the ramp is done.
            const double g = i < fadeStart ? 0.0 : std::min (1.0, (i - fadeStart + 1) / 1200.0);
            const double x = input[c][static_cast<std::size_t> (i)];
            ASSERT_NEAR (out[c][static_cast<std::size_t> (i)], (1.0 - g) * 0.25 * x + g * -1.5 * x, 5e-5) << i;
        }
}

TEST (FullBlockChainCrossfader, IdenticalOutputsCrossfadeWithoutChangingTheSignal)
{
    auto spec = makeSpec (64, 2, 48000.0);
    FullBlockChainCrossfader fader (spec, 0.01);
    // The two linear gains add up to one, so equal outputs must pass through unchanged. Gains that
    // did not sum to one would show up as a level bump in mid-fade.
    GainChains chains (std::map<int, float> { { 0, 0.7f }, { 1, 0.7f } });
    // The warm-up takes 512 samples from 128 on and the fade ends at 1840, well inside the 2560
    // samples.
    const int length = 64 * 40;
    const auto input = makeInput (2, length, 3);
    const auto out = run (fader, chains, input, 64, [] (int start) { return start < 128 ? 0 : 1; });
    EXPECT_EQ (fader.getCurrentConfiguration(), 1);
    for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t i = 0; i < input[c].size(); ++i)
            ASSERT_NEAR (out[c][i], 0.7f * input[c][i], 1e-6f) << i;
}

TEST (FullBlockChainCrossfader, RequestingTheCurrentConfigurationAgainEndsTheWarmUpAtOnce)
{
    auto spec = makeSpec (64, 2, 48000.0);
    FullBlockChainCrossfader fader (spec, 0.01);
    int changes = 0;
    fader.setOnChange ([&] { ++changes; });
    GainChains chains (std::map<int, float> { { 0, 0.5f }, { 1, 2.0f } });
    const auto input = makeInput (2, 64 * 40, 5);

    // Ask for 1 on blocks 2..4 only (192 samples, well inside the 480-sample warm-up).
    const auto out = run (fader, chains, input, 64, [&] (int start) {
        // This block asks for 0 again, but the request is read before processing, so the warm-up
        // is still running at this point.
        if (start == 64 * 5)
        {
            EXPECT_EQ (fader.getState(), FullBlockChainCrossfader::State::warmUp);
        }
        return start >= 128 && start < 320 ? 1 : 0;
    });
    EXPECT_EQ (fader.getState(), FullBlockChainCrossfader::State::steady);
    EXPECT_EQ (fader.getCurrentConfiguration(), 0);
    // Giving up a warm-up is not a change, so the callback must stay silent.
    EXPECT_EQ (changes, 0);
    for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t i = 0; i < input[c].size(); ++i)
            ASSERT_EQ (out[c][i], 0.5f * input[c][i]) << i;
    // The three blocks that asked for 1 make 192 samples; chain 1 no longer runs on the block that
    // withdraws the request.
    EXPECT_EQ (chains.samplesProcessed[1], 192);
}

// A third configuration asked for mid-transition restarts the warm-up from the heard one; no
// block ever runs more than two configurations.
TEST (FullBlockChainCrossfader, ARedirectedRequestRestartsTheWarmUpFromTheCurrentConfiguration)
{
    // The fade would start at 544, so sample 320 falls inside the warm-up and 1056 is 512 samples
    // into the fade. Both are multiples of the block size of 32, so a block starts exactly there.
    struct Case { int redirectAt; FullBlockChainCrossfader::State stateThen; };
    for (const auto& c : { Case { 64 + 256, FullBlockChainCrossfader::State::warmUp },
                           Case { 64 + 480 + 512, FullBlockChainCrossfader::State::crossfade } })
    {
        auto spec = makeSpec (64, 2, 48000.0);
        FullBlockChainCrossfader fader (spec, 0.01);
        // Unit gains for all three configurations: this test looks at states and counts, not at
        // the sound.
        GainChains chains (std::map<int, float> { { 0, 1.0f }, { 1, 1.0f }, { 2, 1.0f } });
        std::vector<std::vector<float>> ones (2, std::vector<float> (8000, 1.0f));
        int changes = 0;
        fader.setOnChange ([&] { ++changes; });
        bool sawState = false;
        run (fader, chains, ones, 32, [&] (int start) {
            if (start == c.redirectAt)
            {
                sawState = fader.getState() == c.stateThen;
                // During the warm-up the incoming configuration still reads 0, the heard one; it
                // reads 1 only once the crossfade runs.
                EXPECT_EQ (fader.getIncomingConfiguration(), c.stateThen == FullBlockChainCrossfader::State::crossfade ? 1 : 0);
            }
            const int r = start < 64 ? 0 : (start < c.redirectAt ? 1 : 2);
            if (start == c.redirectAt + 32)
            {
                // One block after the redirect configuration 0 is current again, even out of a
                // running fade, and the new warm-up has counted exactly that one block.
                EXPECT_EQ (fader.getState(), FullBlockChainCrossfader::State::warmUp);
                EXPECT_EQ (fader.getCurrentConfiguration(), 0);
                EXPECT_EQ (fader.getRequestedConfiguration(), 2);
                EXPECT_EQ (fader.getWarmUpSamplesDone(), 32);
            }
            return r;
        });
        // Fails if the request function never met the redirect block, in which case the checks
        // inside it would not have run.
        EXPECT_TRUE (sawState);
        EXPECT_EQ (fader.getCurrentConfiguration(), 2);
        EXPECT_EQ (changes, 1);
        for (const auto& configurations : chains.configurationsPerBlock)
            EXPECT_LE (configurations.size(), 2u);
        // The third chain runs without a gap from the redirect on: 7680 samples for the first case
        // and 6944 for the second.
        EXPECT_EQ (chains.samplesProcessed[2], 8000 - c.redirectAt);
    }
}

TEST (FullBlockChainCrossfader, ABlockLargerThanTheBuffersSwitchesHard)
{
    auto spec = makeSpec (64, 2, 48000.0);
    FullBlockChainCrossfader fader (spec, 0.01);
    GainChains chains (std::map<int, float> { { 0, 0.0f }, { 1, 1.0f } });
    auto input = makeInput (2, 64, 9);
    run (fader, chains, input, 64, [] (int) { return 0; });

    // Longer than the spec's largest block.
    const auto longInput = makeInput (2, 65, 10);
    auto out = run (fader, chains, longInput, 65, [] (int) { return 1; });
    EXPECT_EQ (fader.getState(), FullBlockChainCrossfader::State::steady);
    EXPECT_EQ (fader.getCurrentConfiguration(), 1);
    EXPECT_EQ (out[0], longInput[0]);

    // More channels than the spec's.
    const auto wide = makeInput (3, 32, 11);
    out = run (fader, chains, wide, 32, [] (int) { return 0; });
    EXPECT_EQ (fader.getCurrentConfiguration(), 0);
    // The channel beyond the spec's two must be processed as well, here by a gain of 0.
    EXPECT_EQ (out[2], std::vector<float> (32, 0.0f));
}

TEST (FullBlockChainCrossfader, AZeroCrossfadeTimeSwitchesRightAfterTheWarmUp)
{
    auto spec = makeSpec (32, 2, 48000.0);
    // With no ramp to step through, the switch still waits for the warm-up and still reports a
    // single change.
    FullBlockChainCrossfader fader (spec, 0.001, 0.0);
    int changes = 0;
    fader.setOnChange ([&] { ++changes; });
    GainChains chains (std::map<int, float> { { 0, 0.0f }, { 1, 1.0f } });
    std::vector<std::vector<float>> ones (2, std::vector<float> (32 * 8, 1.0f));
    const auto out = run (fader, chains, ones, 32, [] (int start) { return start < 32 ? 0 : 1; });
    // 48 warm-up samples take two blocks (32..95); the block after them is all B.
    for (int i = 0; i < 96; ++i)
        ASSERT_EQ (out[0][static_cast<std::size_t> (i)], 0.0f) << i;
    for (int i = 96; i < 32 * 8; ++i)
        ASSERT_EQ (out[0][static_cast<std::size_t> (i)], 1.0f) << i;
    EXPECT_EQ (changes, 1);
}

TEST (FullBlockChainCrossfader, TransitionsAllocateNothing)
{
    auto spec = makeSpec (64, 4, 48000.0);
    FullBlockChainCrossfader fader (spec, 0.01);
    int changes = 0;
    // The callback is installed before counting starts, since storing a function object may
    // allocate.
    fader.setOnChange ([&changes] { ++changes; });
    DspBuffer block;
    block.setSize (4, 64);
    float gains[3] = { 0.0f, 1.0f, 0.5f };
    // A plain array replaces GainChains here, whose map and vector would allocate and spoil the
    // count.
    const auto step = [&gains] (const DspBuffer& view, int configuration) {
        for (int c = 0; c < view.getNumChannels(); ++c)
            for (int i = 0; i < view.getNumSamples(); ++i)
                view.getWritePointer (c)[i] *= gains[configuration];
    };

    t2test::AllocationCounter counter;
    for (int b = 0; b < 200; ++b)
    {
        // Blocks of 16 to 63 samples alternate with full ones, so transitions run across changing
        // block sizes. The request moves from 0 to 1 to 2 and back to 0, changing every 60 passes.
        fader.process (block.getSubRange (0, 16 + b % 48), (b / 60) % 3, step);
        // On pass 150 the second call asks for 0 for one block only, which starts a warm-up that
        // the next call cancels.
        fader.process (block, b == 150 ? 0 : (b / 60) % 3, step);
    }
    fader.hardSwitch (1);
    EXPECT_EQ (counter.allocations(), 0u);
    EXPECT_EQ (counter.deallocations(), 0u);
    // Shows that transitions really completed, so the zero counts do not come from an idle fader.
    EXPECT_GE (changes, 2);
}

} // namespace full_block_chain_crossfader_test
