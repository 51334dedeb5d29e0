// The first edition's oversampled section run as a whole: the block values it reads, how a block
// goes on, and no allocation over many blocks at 4x and 8x with every stage on.

#include "legacy/tessel/OversampledSection.h"

#include "tests/legacy/tessel/LegacyStageEngine.h"
#include "tests/legacy/tessel/SaturationCaptureSink.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace oversampled_section_test
{

namespace
{
using t2test::legacy::Engine;
using tessel2_legacy_tessel::OversampledSection;
using tessel2_legacy_tessel::UpsamplingStage;

TEST (LegacyOversampledSection, TheBlockValuesComeFromTheParametersAndTheAppliedSwitches)
{
    // The argument is the base-2 logarithm of the factor, so 2 gives the 4x that the sample count
    // at the end relies on.
    Engine e (2);
    auto& p = e.parameters;
    t2test::legacy::setPlain (*p.tapeMix, 1.0f);
    t2test::legacy::setSwitch (*p.thick, true);
    t2test::legacy::setPlain (*p.thickMix, 1.2f);
    // The last argument is the monitor mode already applied; it is handed in by the caller and
    // must come back unchanged in appliedMonitorMode.
    const auto v = OversampledSection::blockValues (p, 1.0f, 1.0f, 1);
    EXPECT_EQ (v.tape.u, 1.0f);
    EXPECT_FLOAT_EQ (v.tape.t, 0.75f);
    EXPECT_EQ (v.tape.m, 1.0f);
    // Takes the fixed 0.7 off first, so the remainder shows the scaled part: 0.85 x 0.552 =
    // 0.4692, for a drive of about 1.1692.
    EXPECT_NEAR (v.thickDrive - 0.7, 0.85 * 0.552, 1e-6);
    EXPECT_EQ (v.appliedMonitorMode, 1);

    e.at (48000.0, 64);
    core::dsp::DspBuffer main;
    main.setSize (2, 64);
    // Silence is enough here, since only the outcome, the Loud flag and the view's length are
    // checked.
    main.clear();
    const auto result = OversampledSection::process (*e, main, nullptr, v);
    EXPECT_EQ (result.outcome, UpsamplingStage::Outcome::runOversampledSection);
    EXPECT_FALSE (result.loudEnabled) << "Dim counts as Loud off";
    // 64 samples at 4x make 256.
    EXPECT_EQ (result.oversampled.getNumSamples(), 4 * 64);
}

TEST (LegacyOversampledSection, NothingIsAllocatedOverTenThousandBlocksAt4xAnd8xWithTheTapeOn)
{
#ifdef T2_SANITIZED
    // The block count stays at 10000, so this build runs 40000 samples per factor against 160000
    // in the other.
    constexpr int block = 4;
#else
    constexpr int block = 16;
#endif
    for (const std::uint64_t factorLog2 : { 2u, 3u })
    {
        SCOPED_TRACE (factorLog2);
        Engine e (factorLog2);
        e.at (44100.0, block);
        auto& p = e.parameters;
        t2test::legacy::setSwitch (*p.tapeOn, true);
        t2test::legacy::setSwitch (*p.thick, true);
        t2test::legacy::setSwitch (*p.clean, true);
        t2test::legacy::setPlain (*p.highEq, 4.0f);
        t2test::legacy::SaturationCaptureSink sink;
        // The sink is new for each factor and sees 10000 blocks, so this reserve keeps its own
        // recording from allocating inside the counted loop.
        sink.begins.reserve (20000);
        sink.ends.reserve (20000);

        core::dsp::DspBuffer main;
        main.setSize (2, block);
        std::mt19937 rng (3);
        std::uniform_real_distribution<float> noise (-0.7f, 0.7f);
        std::uniform_real_distribution<float> unit (0.0f, 1.0f);

        // Starts after the engine, sink, buffer and generators exist, so their setup is not
        // counted. Anything added to the loop must not allocate either.
        const t2test::AllocationCounter counter;
        for (int b = 0; b < 10000; ++b)
        {
            // The tape character and the mixes move now and then, so that the controls ramp.
            if (b % 500 == 0)
            {
                // One draw every 500 blocks gives 20 settings per run, with thickMix from 0 to
                // 1.2, cleanMix from 0.1 to 2 and highEq from -8 to 8.
                t2test::legacy::setPlain (*p.tapeMix, unit (rng));
                t2test::legacy::setPlain (*p.thickMix, 1.2f * unit (rng));
                t2test::legacy::setPlain (*p.cleanMix, 0.1f + 1.9f * unit (rng));
                t2test::legacy::setPlain (*p.highEq, 16.0f * unit (rng) - 8.0f);
            }
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < block; ++i)
                    main.getWritePointer (c)[i] = noise (rng);
            const auto values = OversampledSection::blockValues (p, 1.0f, 1.0f, 0);
            const auto result = OversampledSection::process (*e, main, &sink, values);
            ASSERT_EQ (result.outcome, UpsamplingStage::Outcome::runOversampledSection);
            ASSERT_TRUE (std::isfinite (result.oversampled.getReadPointer (1)[block - 1]));
        }
        EXPECT_EQ (counter.allocations(), 0u);
        EXPECT_EQ (counter.deallocations(), 0u);
        // Exactly one capture must end per block; a skipped or doubled one changes the total.
        EXPECT_EQ (sink.ends.size(), 10000u);
        EXPECT_EQ (e->upsamplingEngine->getFifoFaultCount(), 0u);
    }
}
} // namespace

} // namespace oversampled_section_test
