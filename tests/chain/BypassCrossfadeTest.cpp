/*
 * Checks the crossfade between a processed signal and the dry signal that bypass uses. The state
 * holds a position, 0 for fully processed and 1 for fully dry, and a step that moves it once per
 * sample before that sample is mixed. The wet buffer is overwritten in place, and an optional
 * second buffer is faded to the same dry signal in the same call. Since the position lives in the
 * state, a fade runs on across calls and can turn round midway. The results are compared with a
 * per-sample model in double precision or with exact end values.
 */
#include "chain/BypassCrossfade.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace bypass_crossfade_test
{

using Tessel2::applyBypassCrossfade;
using Tessel2::BypassCrossfadeState;

namespace
{
/** Two planar channels of n samples with a view over them. */
struct Stereo
{
    explicit Stereo (int n, float value = 0.0f) : left (static_cast<std::size_t> (n), value), right (static_cast<std::size_t> (n), value) {}

    // The pointer table is filled again on every call because a copied or moved Stereo would
    // otherwise keep pointers to another object's samples. Writing through the view changes this
    // object, so it must outlive the view. Passing 1 exposes the left channel only.
    core::dsp::DspBuffer view (int channels = 2)
    {
        table[0] = left.data();
        table[1] = right.data();
        return { table, channels, static_cast<int> (left.size()) };
    }

    std::vector<float> left, right;
    float* table[2] {};
};

Stereo randomStereo (int n, std::uint32_t seed)
{
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> d (-1.0f, 1.0f);
    Stereo s (n);
    for (int i = 0; i < n; ++i)
    {
        s.left[static_cast<std::size_t> (i)] = d (rng);
        s.right[static_cast<std::size_t> (i)] = d (rng);
    }
    return s;
}

/** One sample at a time in double precision: the position steps, then the mix. */
void referenceCrossfade (double& position, double step, std::vector<float>& wet, const std::vector<float>& dry, bool toDry)
{
    for (std::size_t i = 0; i < wet.size(); ++i)
    {
        // The step comes before the mix, so the very first sample already moves: from 0 with a
        // step of 1/50 it is mixed at 0.02. Limiting to 0 and 1 keeps the position from
        // overshooting when the step doesn't divide the range evenly.
        position = toDry ? std::min (position + step, 1.0) : std::max (position - step, 0.0);
        wet[i] = static_cast<float> (wet[i] + (static_cast<double> (dry[i]) - wet[i]) * position);
    }
}
} // namespace

// A default-constructed state needs no setup to reach full dry: its first step already takes the
// position to 1, so no processed sample is heard.
TEST (BypassCrossfade, ConstructedStateGoesFullyDryOnTheFirstSample)
{
    Stereo wet = randomStereo (16, 1);
    Stereo dry = randomStereo (16, 2);
    BypassCrossfadeState state;
    EXPECT_EQ (applyBypassCrossfade (state, wet.view(), dry.view(), true, nullptr), 16);
    EXPECT_EQ (state.position, 1.0f);
    for (int i = 0; i < 16; ++i)
    {
        EXPECT_NEAR (wet.left[static_cast<std::size_t> (i)], dry.left[static_cast<std::size_t> (i)], 1.0e-7f);
        EXPECT_NEAR (wet.right[static_cast<std::size_t> (i)], dry.right[static_cast<std::size_t> (i)], 1.0e-7f);
    }
}

// With a step of 1 the position is back at 0 before the first mix. Adding the dry difference times
// 0 leaves the samples bit-exact, so plain equality is used.
TEST (BypassCrossfade, ReturnsFullyProcessedFromTheFirstSample)
{
    const Stereo original = randomStereo (64, 3);
    Stereo wet = original;
    Stereo dry = randomStereo (64, 4);
    BypassCrossfadeState state { 1.0f, 1.0f };
    applyBypassCrossfade (state, wet.view(), dry.view(), false, nullptr);
    EXPECT_EQ (state.position, 0.0f);
    EXPECT_EQ (wet.left, original.left);
    EXPECT_EQ (wet.right, original.right);
}

// Wet and copy hold different noise but must share one position per sample. If the copy took its
// own steps, its fade would run at the wrong point and the model would no longer fit.
TEST (BypassCrossfade, CopyFollowsWithTheSameWeightsAndEndsDry)
{
    const int n = 100;
    Stereo wet = randomStereo (n, 5);
    Stereo copy = randomStereo (n, 6);
    Stereo dry = randomStereo (n, 7);
    const Stereo wetBefore = wet;
    const Stereo copyBefore = copy;
    BypassCrossfadeState state { 0.0f, 1.0f / 50.0f };
    const auto copyView = copy.view();
    applyBypassCrossfade (state, wet.view(), dry.view(), true, &copyView);

    double position = 0.0;
    auto wetModel = wetBefore.left;
    referenceCrossfade (position, 1.0 / 50.0, wetModel, dry.left, true);
    // The model advances the position it is given, so the copy needs its own, also starting from
    // 0, to go through the same weights.
    double copyPosition = 0.0;
    auto copyModel = copyBefore.left;
    referenceCrossfade (copyPosition, 1.0 / 50.0, copyModel, dry.left, true);
    for (std::size_t i = 0; i < static_cast<std::size_t> (n); ++i)
    {
        EXPECT_NEAR (wet.left[i], wetModel[i], 2.0e-6f) << i;
        EXPECT_NEAR (copy.left[i], copyModel[i], 2.0e-6f) << i;
    }
    // Fully dry by the fiftieth sample (float steps may take one more).
    for (std::size_t i = 51; i < static_cast<std::size_t> (n); ++i)
    {
        EXPECT_NEAR (copy.left[i], dry.left[i], 1.0e-7f);
        EXPECT_NEAR (copy.right[i], dry.right[i], 1.0e-7f);
    }
}

// The state is the only thing carried between blocks, since the buffers are new for each one. A
// block size of 1000 holds the entire fade in one call, while 8 splits it over 60 calls.
TEST (BypassCrossfade, ATenMillisecondStepFadesOver480SamplesAt48kHzInAnyBlocking)
{
    // The chain's step: 1 / (0.01 fs). Ones crossfaded towards zeros leave 1 - position.
    const float step = static_cast<float> (1.0 / (0.01 * 48000.0));
    for (const int block : { 8, 16, 64, 480, 1000 })
    {
        BypassCrossfadeState state { 0.0f, step };
        std::vector<float> weights;
        for (int done = 0; done < 1000; done += block)
        {
            Stereo wet (block, 1.0f);
            Stereo dry (block, 0.0f);
            applyBypassCrossfade (state, wet.view(), dry.view(), true, nullptr);
            for (float x : wet.left)
                weights.push_back (1.0f - x);
        }
        // Linear: i / 480 after sample i (1-based), then held at 1.
        for (std::size_t i = 0; i < 470; ++i)
            ASSERT_NEAR (weights[i], static_cast<double> (i + 1) / 480.0, 1.0e-5) << "block " << block << " sample " << i;
        // Index 477 is sample 478, at 478 / 480 = 0.996, so the fade mustn't have ended yet. The
        // indices right at 480 are left out because rounding in the float steps can shift the end
        // slightly.
        EXPECT_LT (weights[477], 1.0f);
        EXPECT_EQ (weights[481], 1.0f) << block;
        EXPECT_EQ (state.position, 1.0f);

        // And back over the same length.
        std::vector<float> back;
        for (int done = 0; done < 1000; done += block)
        {
            Stereo wet (block, 1.0f);
            Stereo dry (block, 0.0f);
            applyBypassCrossfade (state, wet.view(), dry.view(), false, nullptr);
            for (float x : wet.left)
                back.push_back (x);
        }
        // After 240 steps back the position is 0.5, and ones mixed with zeros leave 1 - 0.5. The
        // state from the fade above is reused, so this part needs that fade to have ended at 1.
        EXPECT_NEAR (back[239], 0.5, 1.0e-5);
        EXPECT_GT (back[477], 0.99f);
        EXPECT_EQ (back[481], 1.0f) << block;
        EXPECT_EQ (state.position, 0.0f);
    }
}

// The position must follow time and not the audio: 30 samples at 0.01 give 0.3 even with no
// channel to mix. The return value is the sample count, and with no samples nothing moves.
TEST (BypassCrossfade, AViewWithoutChannelsStillMovesThePosition)
{
    BypassCrossfadeState state { 0.0f, 0.01f };
    float* table[1] {};
    const core::dsp::DspBuffer none (table, 0, 30);
    EXPECT_EQ (applyBypassCrossfade (state, none, none, true, nullptr), 30);
    EXPECT_NEAR (state.position, 0.3f, 1.0e-6f);
    EXPECT_EQ (applyBypassCrossfade (state, none, none, false, nullptr), 30);
    EXPECT_NEAR (state.position, 0.0f, 1.0e-6f);

    const core::dsp::DspBuffer empty (table, 2, 0);
    EXPECT_EQ (applyBypassCrossfade (state, empty, empty, true, nullptr), 0);
    EXPECT_NEAR (state.position, 0.0f, 1.0e-6f);
}

// Random blocks of 1 to 200 samples are shorter than the 300-sample fade, so direction changes can
// fall in the middle of one. Before each block there is a one in three chance of a turn.
TEST (BypassCrossfade, MatchesAPerSampleModelAcrossTogglesAndBlocks)
{
    const int total = 4096;
    Stereo wet = randomStereo (total, 8);
    const Stereo dry = randomStereo (total, 9);
    auto model = wet.left;
    double position = 0.0;
    const float step = 1.0f / 300.0f;
    BypassCrossfadeState state { 0.0f, step };

    std::mt19937 rng (10);
    bool toDry = false;
    for (int start = 0; start < total;)
    {
        const int n = std::min (total - start, 1 + static_cast<int> (rng() % 200));
        if (rng() % 3 == 0)
            toDry = ! toDry;
        float* w[2] { wet.left.data() + start, wet.right.data() + start };
        // The buffer view takes non-const pointers. The cast is only there for that, as the dry
        // signal is an input to the mix.
        float* d[2] { const_cast<float*> (dry.left.data()) + start, const_cast<float*> (dry.right.data()) + start };
        applyBypassCrossfade (state, { w, 2, n }, { d, 2, n }, toDry, nullptr);

        // The model is kept in one long vector; each piece is cut out, faded with the running
        // position and written back, so it sees the same block limits and turns as the tested
        // code.
        std::vector<float> piece (model.begin() + start, model.begin() + start + n);
        const std::vector<float> dryPiece (dry.left.begin() + start, dry.left.begin() + start + n);
        referenceCrossfade (position, step, piece, dryPiece, toDry);
        std::copy (piece.begin(), piece.end(), model.begin() + start);
        start += n;
    }
    for (std::size_t i = 0; i < static_cast<std::size_t> (total); ++i)
        ASSERT_NEAR (wet.left[i], model[i], 1.0e-5f) << i;
    // The tolerance is wider here because the float position gathers rounding error over 4096
    // samples against a double one.
    EXPECT_NEAR (state.position, position, 1.0e-4);
}

TEST (BypassCrossfade, AllocatesNothing)
{
    Stereo wet = randomStereo (64, 11);
    Stereo dry = randomStereo (64, 12);
    Stereo copy = randomStereo (64, 13);
    BypassCrossfadeState state { 0.0f, 0.001f };
    const auto copyView = copy.view();
    // The counter starts after the buffers and views exist, so their own allocations aren't
    // counted.
    t2test::AllocationCounter counter;
    // The direction changes every 100 blocks, which is 6400 samples, while a fade takes about
    // 1000. Moving and settled positions are therefore both covered.
    for (int i = 0; i < 1000; ++i)
        applyBypassCrossfade (state, wet.view(), dry.view(), (i / 100) % 2 == 0, &copyView);
    EXPECT_EQ (counter.allocations(), 0u);
}

} // namespace bypass_crossfade_test
