/*
 * Runs block-by-block audio work under a heap counter and expects no allocation or deallocation.
 * Both tests build their objects and apply the first settings before the counter starts, since
 * setup may allocate. The loops then vary channel counts, lengths and targets between blocks, so
 * that changes are measured as well as steady running. The counts are read before the objects are
 * torn down, which keeps their destruction out of the result.
 */
#include "dsp/filters/BufferPoolCollection.h"
#include "dsp/filters/DBSmoother.h"
#include "dsp/filters/LinearRamp.h"
#include "dsp/filters/SmoothValue.h"
#include "dsp/filters/SpecWrapper.h"
#include "dsp/filters/crossover/ModernSVFilterThreeWayCrossover.h"
#include "dsp/filters/crossover/ModernSVFilterWetDryThreeWayCrossover.h"
#include "dsp/filters/crossover/ModernSimpleAllpassThreeWayCrossover.h"
#include "dsp/filters/svf/ModernLinearSVFilter.h"
#include "dsp/filters/svf/ModernSVFilter.h"
#include "dsp/filters/svf/ModernSVFilterTick.h"
#include "dsp/filters/svf/SVFilter.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace filters_processing_allocation_test
{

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
        // Two buffers are held at the same time and given back at the end of the block. Without
        // the releases, 50 rounds would leave 100 buffers borrowed.
        const auto a = spec->bufferPools->acquire ("block");
        const auto b = spec->bufferPools->acquire (core::dsp::BufferPoolCollection::blockPoolName);
        ASSERT_TRUE (a.isValid() && b.isValid());
        auto scratch = a.pool->getBuffer (a).getSubRange (0, 100);
        auto other = b.pool->getBuffer (b).getSubRange (0, 100);

        // Alternates between 100 and 101 samples, so the size really changes each time. Both fit
        // the layout for 128 made before counting, and the last flag asks for that memory to be
        // reused.
        work.setSize (2, 100 + block % 2, false, true, true);
        scratch.setToSumWithGain (scratch, work.getSubRange (0, 100), 0.5f);
        other.setToProduct (scratch, other);
        other.setToSum (other, scratch);

        // The target changes in two blocks out of three and repeats in the third, covering both a
        // new ramp and an unchanged target.
        mix.setTargetValue (block % 3 == 0 ? 1.0f : 0.25f);
        (void) mix.getNextValue();
        // Together with the one value taken above, this advances the smoother by 100 samples, the
        // length of the scratch view.
        mix.skip (99);
        mix.applyGain (scratch.getSubRange (10, 20));
        gain.process (other, block % 4 == 0 ? -6.0f : 0.0f);

        b.pool->release (b);
        a.pool->release (a);
    }
    EXPECT_EQ (counter.allocations(), 0u);
    EXPECT_EQ (counter.deallocations(), 0u);
}

// The filters and crossovers on the audio thread: splitting, recombining, ticking, resetting and
// the retuning their owners do per block.
TEST (ProcessingAllocation, FiltersAndCrossoversAllocateNothing)
{
    auto spec = std::make_shared<core::SpecWrapper> (128, 2, 48000.0);
    core::dsp::ModernSVFilterThreeWayCrossover<2> svf (spec, 225.0, 2500.0);
    core::dsp::ModernSVFilterWetDryThreeWayCrossover wetDry (spec);
    core::dsp::ModernSimpleAllpassThreeWayCrossover<2> allpass (spec);
    core::dsp::ModernLinearSVFilter<float> linear (spec);
    core::dsp::SVFilter simple (spec);
    core::dsp::ModernSVFilter<float> modern (spec);
    modern.engine = core::dsp::SvfDesignEngine::designSpec;
    modern.designSpec.structureKind = 1;
    modern.designSpec.nonlinearMode = 1;
    modern.designSpec.nonlinear.shape = 2;
    modern.designSpec.nonlinear.drive = 2.0f;
    modern.designSpec.nonlinear.amount = 0.5f;
    // Applies the nonlinear settings while setup is still uncounted.
    modern.specChanged();
    std::vector<float> left (128), right (128), out0 (128), out1 (128);
    for (int i = 0; i < 128; ++i)
        left[size_t (i)] = right[size_t (i)] = std::sin (0.01f * float (i));
    float* in[2] = { left.data(), right.data() };
    float* out[2] = { out0.data(), out1.data() };

    t2test::AllocationCounter counter;
    for (int block = 0; block < 20; ++block)
    {
        const int channels = block % 3 == 0 ? 1 : 2;
        // Lengths grow from 100 to 119, within both the 128 samples of the arrays and the block
        // size given to the spec.
        const core::dsp::DspBuffer input (in, channels, 100 + block);
        svf.setCrossoverFrequencies (225.0, block % 2 == 0 ? 2500.0 : 2600.0);
        const auto bands = svf.process (input);
        // The output view takes its length from the bands, so it follows the varying input and not
        // the full 128.
        svf.recombine (core::dsp::DspBuffer (out, channels, bands.low.getNumSamples()));
        (void) wetDry.process (input);
        // Set after process(), so the new frequency first applies to the next block.
        wetDry.setSplitFrequencies (88.3 + block);
        (void) allpass.split (input, 300.0 + block, 3000.0, 0.5);
        linear.setFilter (block % 2, 1000.0f + float (block));
        simple.setCutoff (400.0 + block);
        simple.setQuality (0.70710677);
        for (int i = 0; i < 100; ++i)
        {
            out0[size_t (i)] = linear.processSample (left[size_t (i)]);
            simple.processSample (left[size_t (i)]);
            (void) core::dsp::modern_filter_detail::tickModernSVFilterStereo (modern, core::dsp::Float4 { left[size_t (i)], right[size_t (i)], 0, 0 });
        }
        // Resetting midway has blocks 10 and 11 to 19 show that neither the reset nor the restart
        // from cleared state touches the heap.
        if (block == 10)
        {
            svf.reset();
            wetDry.reset();
            allpass.reset();
        }
    }
    EXPECT_EQ (counter.allocations(), 0u);
    EXPECT_EQ (counter.deallocations(), 0u);
}

} // namespace filters_processing_allocation_test
