/*
 * Runs the loudness meters over four seconds of generated signal while a counter watches the heap,
 * and expects no allocation or deallocation. Signals, pointer tables and prepared meters are built
 * first, so only resets and processing are counted. Blocks whose channel count does not fit a
 * meter are sent as well, since turning them away must not allocate either.
 */
#include "metering/MultichannelLoudness.h"
#include "metering/RollingLoudness.h"

#include "tests/metering/LoudnessTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

namespace loudness_allocation_test
{

using core::dsp::lufs::MultichannelLoudness;
using core::dsp::lufs::RollingLoudness;
using namespace t2test::loudness;

// What the audio thread does with the meters: blocks of any size, sub-block and gating
// boundaries, the histogram's integrated pass, re-summation, resets. None of it touches the heap.
TEST (LoudnessAllocation, ProcessingAndResetAllocateNothing)
{
    // Four seconds are 192000 samples: 512 divides them evenly, 17 and 4096 do not.
    for (const int blockSize : { 1, 17, 512, 4096 })
    {
        auto stereo = musicLike (48000.0, 4.0, 6);
        auto mono = noise (48000.0, 1, 4.0, -20.0, 6);
        auto wide = noise (48000.0, 7, 4.0, -20.0, 6);
        const std::vector<std::uint32_t> roles { 0, 0, 0, 2, 1, 1, 0 };

        MultichannelLoudness stereoMeter, wideMeter;
        wideMeter.prepare (roles, blockSize, 48000.0);
        RollingLoudness rolling, monoRolling;
        rolling.prepare (2, 48000.0);
        monoRolling.prepare (1, 48000.0);
        std::vector<float*> stereoTable (2), monoTable (1), wideTable (7), strayTable (7), strayMonoTable (1);
        // The mismatched blocks use tables of their own, apart from those handed to feed.
        const auto wideBlock = wide.view (0, 256, strayTable);
        const auto monoBlock = mono.view (0, 256, strayMonoTable);

        // Has to come after all the setup above, whose allocations would otherwise be counted.
        t2test::AllocationCounter counter;
        // The second pass resets meters that have already run, not just fresh ones.
        for (int pass = 0; pass < 2; ++pass)
        {
            stereoMeter.reset();
            wideMeter.reset();
            rolling.reset();
            monoRolling.reset();
            feed (stereo, 0, stereo.numSamples(), blockSize, stereoTable, [&] (const auto& block) {
                stereoMeter.process (block);
                rolling.process (block);
                monoRolling.process (block); // ignored: wrong layout
            });
            feed (wide, 0, wide.numSamples(), blockSize, wideTable, [&] (const auto& block) { wideMeter.process (block); });
            feed (mono, 0, mono.numSamples(), blockSize, monoTable, [&] (const auto& block) { monoRolling.process (block); });
            stereoMeter.process (wideBlock); // ignored
            rolling.process (monoBlock);     // ignored
        }
        EXPECT_EQ (counter.allocations(), 0u) << blockSize;
        EXPECT_EQ (counter.deallocations(), 0u) << blockSize;
        // A reading above -300 shows that signal got through, so the zero counts do not come from
        // idle meters.
        EXPECT_GT (wideMeter.integratedLufs, -300.0f) << "the gating path ran";
        EXPECT_GT (rolling.loudnessLufs, -300.0f);
        EXPECT_GT (monoRolling.loudnessLufs, -300.0f);
    }
}

} // namespace loudness_allocation_test
