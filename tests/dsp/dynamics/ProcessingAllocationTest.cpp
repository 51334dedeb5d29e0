/*
 * Runs both delays with changing delays and block lengths and expects no heap allocation or
 * release from the first block through the final reset.
 */
#include "dsp/dynamics/AllpassFractionalDelay.h"
#include "dsp/dynamics/DelayLine.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

namespace dynamics_processing_allocation_test
{

// The delays run on the audio thread once prepared: processing and delay changes must not
// touch the heap.
TEST (ProcessingAllocation, DelaysAllocateNothingOncePrepared)
{
    core::dsp::DelayLine line;
    line.setMaximumDelayInSamples (300);
    ASSERT_TRUE (line.prepare (2));
    core::dsp::AllpassFractionalDelay fractional;
    fractional.setMaximumDelayInSamples (2048);
    ASSERT_TRUE (fractional.prepare (2));

    core::dsp::DspBuffer block;
    block.setSize (2, 512);

    // Counting starts after all sizing, which may allocate.
    t2test::AllocationCounter counter;
    for (int i = 0; i < 40; ++i)
    {
        // Blocks grow from 64 to 337 samples within the 512 available. The delays reach 39 * 7 =
        // 273 and 39 * 37.3 = 1454.7, both below their maximums of 300 and 2048.
        const int n = 64 + 7 * i;
        line.setDelay (static_cast<float> (i * 7));
        fractional.setDelay (static_cast<float> (i) * 37.3f);
        const auto view = block.getSubRange (0, n);
        line.process (0, view.getReadPointer (0), view.getWritePointer (0), n);
        line.process (1, view.getReadPointer (1), view.getWritePointer (1), n);
        fractional.process (view, view);
        fractional.delayChannel (1, view.getReadPointer (1), view.getWritePointer (1), n);
    }
    fractional.reset();
    EXPECT_EQ (counter.allocations(), 0u);
    EXPECT_EQ (counter.deallocations(), 0u);
}

} // namespace dynamics_processing_allocation_test
