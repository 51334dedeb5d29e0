#include "dsp/filters/BufferPoolCollection.h"
#include "dsp/filters/DBSmoother.h"
#include "dsp/filters/LinearRamp.h"
#include "dsp/filters/SmoothValue.h"
#include "dsp/filters/SpecWrapper.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <memory>

// What the audio thread does with these foundations between two spec updates: borrow scratch
// buffers, work on views, smooth gains. None of it may touch the heap.
TEST (ProcessingAllocation, BlockWorkAllocatesNothing)
{
    auto spec = std::make_shared<core::SpecWrapper> (128, 2, 48000.0);
    spec->bufferPools->addBlockPool();
    core::SmoothValue mix (spec, 0.03f);
    core::DBSmoother gain (spec);
    core::dsp::DspBuffer work;
    work.setSize (2, 128);

    t2test::AllocationCounter counter;
    for (int block = 0; block < 50; ++block)
    {
        const auto a = spec->bufferPools->acquire ("block");
        const auto b = spec->bufferPools->acquire (core::dsp::BufferPoolCollection::blockPoolName);
        ASSERT_TRUE (a.isValid() && b.isValid());
        auto scratch = a.pool->getBuffer (a).getSubRange (0, 100);
        auto other = b.pool->getBuffer (b).getSubRange (0, 100);

        work.setSize (2, 100 + block % 2, false, true, true);
        scratch.setToSumWithGain (scratch, work.getSubRange (0, 100), 0.5f);
        other.setToProduct (scratch, other);
        other.setToSum (other, scratch);

        mix.setTargetValue (block % 3 == 0 ? 1.0f : 0.25f);
        (void) mix.getNextValue();
        mix.skip (99);
        mix.applyGain (scratch.getSubRange (10, 20));
        gain.process (other, block % 4 == 0 ? -6.0f : 0.0f);

        b.pool->release (b);
        a.pool->release (a);
    }
    EXPECT_EQ (counter.allocations(), 0u);
    EXPECT_EQ (counter.deallocations(), 0u);
}
