/*
 * Tests a two-channel sample delay and a first-order DC-blocking filter against results written
 * out independently. The delay is set up from a spec holding the block size and rate, given a
 * delay, and then run in place over noise cut into uneven blocks, so its ring has to carry history
 * from one call to the next. The filter is compared with its closed-form step and tone responses.
 * Both keep state between calls, so a reset or a spec change separates unrelated signals.
 * Allocation counters check that processing, changing the delay and resetting leave the heap
 * alone.
 */
#include "dsp/dynamics/utility/DCFilter.h"
#include "dsp/dynamics/utility/SampleDelay.h"
#include "dsp/filters/SpecWrapper.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <vector>

namespace sample_delay_test
{

using core::dsp::DCFilter;
using core::dsp::DspBuffer;
using core::dsp::SampleDelay;

namespace
{
std::shared_ptr<core::SpecWrapper> makeSpec (int maxBlock, double rate = 48000.0)
{
    return std::make_shared<core::SpecWrapper> (maxBlock, 2, rate);
}
} // namespace

TEST (SampleDelay, SizesItsRingFromTheMaximumAndTheBlockSize)
{
    struct Case { int maxBlock; std::uint64_t maximum, capacity; };
    // The expected capacity is the larger of the requested maximum and four blocks plus one: for a
    // block of 512 and a maximum of 2 it is 4 * 512 + 1 = 2049, while 22050 already exceeds that
    // and stands as it is.
    for (const auto& c : { Case { 512, 22050, 22050 }, Case { 512, 2, 2049 }, Case { 64, 2, 257 }, Case { 8192, 22050, 32769 } })
    {
        SampleDelay delay (makeSpec (c.maxBlock), c.maximum);
        EXPECT_EQ (delay.getCapacity(), c.capacity);
        // The starting delay may exceed the requested maximum, as with 512 against 2; it still
        // fits because the capacity is 2049 there.
        EXPECT_EQ (delay.getDelay(), static_cast<std::uint64_t> (c.maxBlock)) << "starts at the block size";
        EXPECT_GE (delay.getRingLength(), static_cast<std::size_t> (c.maxBlock) + c.capacity);
        // A power of two shares no bit with the number below it. For a block of 512 and a capacity
        // of 2049 the ring must hold 2561 samples, so the length is at least 4096.
        EXPECT_EQ (delay.getRingLength() & (delay.getRingLength() - 1), 0u);
    }
    // Adding a block of 512 to this maximum would wrap round 64 bits to 411, so the constructor
    // has to refuse it instead of allocating a tiny ring.
    EXPECT_THROW (SampleDelay (makeSpec (512), std::numeric_limits<std::uint64_t>::max() - 100), std::bad_alloc);
}

// Against the delay written out: out[i] = in[i - d], silence before the input began, whatever
// the block sizes.
TEST (SampleDelay, DelaysBothChannelsByTheSetDelayAcrossBlocks)
{
    std::mt19937 generator (6);
    std::uniform_real_distribution<float> noise (-1.0f, 1.0f);
    struct Case { int maxBlock; std::uint64_t maximum, delay; std::vector<int> blocks; };
    // The delays cover zero, less than a block, exactly the maximum, and several blocks; the block
    // lists mix sizes so that reads and writes meet the end of the ring at different offsets.
    for (const auto& c : { Case { 64, 2, 0, { 64, 17, 1 } }, Case { 64, 2, 2, { 5, 64, 33 } }, Case { 64, 22050, 22050, { 64, 63 } },
                           Case { 128, 300, 257, { 128, 1, 100 } }, Case { 32, 22050, 1000, { 32 } } })
    {
        SampleDelay delay (makeSpec (c.maxBlock), c.maximum);
        delay.setDelay (c.delay);
        const std::size_t length = 30000;
        std::vector<std::vector<float>> input (2, std::vector<float> (length));
        for (auto& channel : input)
            for (auto& s : channel)
                s = noise (generator);
        // Processing overwrites its buffer, so the untouched input is kept for the comparison
        // below.
        auto output = input;
        std::size_t start = 0;
        for (std::size_t b = 0; start < length; ++b)
        {
            const auto n = std::min<std::size_t> (static_cast<std::size_t> (c.blocks[b % c.blocks.size()]), length - start);
            float* table[2] = { output[0].data() + start, output[1].data() + start };
            delay.process (DspBuffer (table, 2, static_cast<int> (n)));
            start += n;
        }
        for (std::size_t ch = 0; ch < 2; ++ch)
            for (std::size_t i = 0; i < length; ++i)
                ASSERT_EQ (output[ch][i], i >= c.delay ? input[ch][i - c.delay] : 0.0f) << "delay " << c.delay << " sample " << i;
    }
}

TEST (SampleDelay, AnImpulseComesOutAtTheDelayAndProcessingAllocatesNothing)
{
    SampleDelay delay (makeSpec (64), 22050);
    delay.setDelay (150);
    DspBuffer block;
    block.setSize (2, 64);
    std::vector<float> out;
    out.reserve (5 * 64);
    t2test::AllocationCounter counter;
    for (int b = 0; b < 5; ++b)
    {
        // The previous call left delayed output in this block; without clearing, it would be fed
        // back in as new input.
        block.clear();
        if (b == 0)
            block.getWritePointer (0)[3] = 1.0f;
        delay.process (block);
        out.insert (out.end(), block.getReadPointer (0), block.getReadPointer (0) + 64);
    }
    EXPECT_EQ (counter.allocations(), 0u);
    // The impulse enters at sample 3, so a delay of 150 brings it out at 153, which is sample 25
    // of the third block.
    for (std::size_t i = 0; i < out.size(); ++i)
        EXPECT_EQ (out[i], i == 153 ? 1.0f : 0.0f) << i;

    // Delays from 0 to 1843 are set between blocks of 1 to 58 samples, within both the capacity
    // and the block size.
    for (int b = 0; b < 20; ++b)
    {
        delay.setDelay (static_cast<std::uint64_t> (b * 97));
        delay.process (block.getSubRange (0, 1 + b * 3));
    }
    delay.reset();
    EXPECT_EQ (counter.allocations(), 0u);
    EXPECT_EQ (counter.deallocations(), 0u);
}

TEST (DCFilter, CoefficientKeepsTheTimeConstantAcrossRates)
{
    struct Case { double rate; double coefficient; };
    // The coefficient is 1 - 44100 / (3950 * rate), which at 44100 Hz gives 1 - 1/3950 =
    // 0.9997468. A rate of 0 would divide by zero and is expected to give the 44100 Hz value.
    for (const auto& c : { Case { 44100.0, 0.999746835443038 }, Case { 48000.0, 1.0 - 44100.0 / (3950.0 * 48000.0) },
                           Case { 96000.0, 1.0 - 44100.0 / (3950.0 * 96000.0) }, Case { 0.0, 0.999746835443038 } })
    {
        DCFilter filter (makeSpec (64, c.rate));
        EXPECT_FLOAT_EQ (filter.getCoefficient(), static_cast<float> (c.coefficient)) << c.rate;
    }
}

// A step settles back to zero as c^n, and a tone passes with |1 - z^-1| / |1 - c z^-1|.
TEST (DCFilter, StepDecaysAndTonesPassWithTheFirstOrderResponse)
{
    auto spec = makeSpec (64, 48000.0);
    DCFilter filter (spec);
    const double c = filter.getCoefficient();
    std::vector<float> step (20000, 1.0f);
    filter.process (step);
    for (std::size_t n = 0; n < step.size(); n += 997)
        ASSERT_NEAR (step[n], std::pow (c, static_cast<double> (n)), 1e-4) << n;

    for (const double hz : { 5.0, 20.0, 1000.0 })
    {
        filter.reset();
        const std::size_t length = 96000;
        std::vector<float> tone (length);
        for (std::size_t i = 0; i < length; ++i)
            tone[i] = static_cast<float> (std::sin (2.0 * M_PI * hz * static_cast<double> (i) / 48000.0));
        filter.process (tone);
        double peak = 0.0;
        // The first half is skipped because the start-up transient decays as c^n; after 48000
        // samples it is down to about 1e-5, far below the tolerance.
        for (std::size_t i = length / 2; i < length; ++i)
            peak = std::max (peak, std::abs (static_cast<double> (tone[i])));
        // This holds z^-1 already, hence the negative angle. At 5 Hz the expected gain comes to
        // about 0.94, and it approaches 1 at the higher tones.
        const std::complex<double> z = std::polar (1.0, -2.0 * M_PI * hz / 48000.0);
        const double expected = std::abs ((1.0 - z) / (1.0 - c * z));
        EXPECT_NEAR (peak, expected, 2e-3) << hz << " Hz";
    }

    // Leaves a non-zero state behind, so that the exact zero below shows that the spec change
    // cleared it.
    filter.process (step);
    spec->prepare (64, 2, true, 48000.0);
    EXPECT_EQ (filter.processSample (0.0f), 0.0f) << "a spec change clears the state";
}

} // namespace sample_delay_test
