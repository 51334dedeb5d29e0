#include "dsp/filters/eqkernel/ModernSarkkaBackgroundWorker.h"
#include "dsp/filters/eqkernel/ModernSarkkaEqKernel.h"
#include "dsp/filters/eqkernel/SmoothedSarkkaSystem.h"
#include "tests/dsp/filters/eqkernel/EqKernelTestHelpers.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace modern_sarkka_background_worker_test
{

using namespace core::dsp::modern_filter_detail;
using namespace t2test::eqkernel;
using namespace std::chrono_literals;

namespace
{
/** Stands in for a tone band: one settings application and one block per call. */
struct OwnerStandIn
{
    explicit OwnerStandIn (double rate) : fs (rate)
    {
        kernel->registerWithWorker();
        block.setSize (2, 64);
    }

    void runBlock (const SarkkaEqDesign& design)
    {
        (void) kernel->applyBackgroundDesign (design, fs, {});
        for (int ch = 0; ch < 2; ++ch)
            for (int n = 0; n < 64; ++n)
                block.getWritePointer (ch)[n] = static_cast<float> (0.1 * std::sin (0.05 * (position + n)));
        position += 64;
        kernel->process (block);
    }

    double fs;
    std::unique_ptr<Kernel> kernel = std::make_unique<Kernel>();
    core::dsp::DspBuffer block;
    long position = 0;
};
} // namespace

TEST (ModernSarkkaBackgroundWorker, IsOneNamedThreadServingItsTasks)
{
    auto& worker = ModernSarkkaBackgroundWorker::instance();
    EXPECT_EQ (&worker, &ModernSarkkaBackgroundWorker::instance());
    EXPECT_EQ (&worker, ModernSarkkaBackgroundWorker::existingInstance());
    EXPECT_TRUE (worker.isServing());

    OwnerStandIn owner (48000.0);
    owner.kernel->registerWithWorker(); // registering twice serves it once
    const auto design = bellDesign (2000.0f, 1.0f, 6.0f);
    EXPECT_TRUE (t2test::waitUntil ([&] {
        owner.runBlock (design);
        return owner.kernel->isActiveDesign (design, owner.fs);
    }));
}

// A knob drag: from a settled band, the owner asks for a new design every block for one second,
// much faster than real time so that the request slots fill up and requests are refused, then
// stops moving. The last design must end up playing.
TEST (ModernSarkkaBackgroundWorker, KnobDragEndsWithTheFinalResponse)
{
    const double fs = 48000.0;
    OwnerStandIn owner (fs);
    const auto start = bellDesign (400.0f, 1.0f, 3.0f);
    ASSERT_TRUE (t2test::waitUntil ([&] {
        owner.runBlock (start);
        return owner.kernel->isActiveDesign (start, fs);
    }));

    const int blocksPerSecond = static_cast<int> (fs / 64.0);
    SarkkaEqDesign design;
    for (int b = 0; b < blocksPerSecond; ++b)
    {
        design = bellDesign (500.0f + 7.0f * static_cast<float> (b), 1.0f, 6.0f + 0.004f * static_cast<float> (b));
        owner.runBlock (design);
    }
    const auto finalDesign = design;
    EXPECT_TRUE (t2test::waitUntil ([&] {
        owner.runBlock (finalDesign);
        return owner.kernel->isActiveDesign (finalDesign, fs) && ! owner.kernel->isFading();
    }, 10s));

    const double f0 = finalDesign.frequencyHz, gain = finalDesign.gainDb;
    for (const double f : { 300.0, f0 / 2.0, f0, 2.0 * f0, 15000.0 })
        EXPECT_TRUE (withinTenthDb (std::abs (measureGain (*owner.kernel, f, fs, 2048, 4096)), std::abs (analogBell (f, f0, 1.0, gain))))
            << "at " << f << " Hz";
}

// Owners on several threads come and go while the worker designs for them: registration and
// destruction wait for a pass that serves the kernel, never for audio.
TEST (ModernSarkkaBackgroundWorker, OwnersComeAndGoWhileTheWorkerDesigns)
{
    std::vector<std::thread> owners;
    std::atomic<int> adopted { 0 };
    for (int t = 0; t < 4; ++t)
        owners.emplace_back ([t, &adopted] {
            for (int round = 0; round < 3; ++round)
            {
                OwnerStandIn owner (44100.0 + 100.0 * t);
                const auto design = familyDesign (1, round % 2, 4 + t, 1000.0f + 500.0f * round);
                const auto deadline = std::chrono::steady_clock::now() + 10s;
                while (std::chrono::steady_clock::now() < deadline)
                {
                    owner.runBlock (design);
                    if (owner.kernel->isActiveDesign (design, owner.fs))
                    {
                        ++adopted;
                        break;
                    }
                    std::this_thread::sleep_for (1ms);
                }
                // A last request in flight when the owner goes.
                owner.runBlock (familyDesign (1, 0, 8, 3000.0f));
            }
        });
    for (auto& owner : owners)
        owner.join();
    EXPECT_EQ (adopted.load(), 12);
}

namespace
{
void testFit (Tessel2::SarkkaToneFilters::SarkkaSystem& result, const Tessel2::SarkkaToneFilters::ToneSettings& settings,
              std::int32_t, double) noexcept
{
    result.valid = settings.low > 0.0f ? 1 : 0;
}
} // namespace

// The smoothed tone system publishes the fit of the newest settings, valid or not.
TEST (ModernSarkkaBackgroundWorker, SmoothedToneSystemPublishesEveryFit)
{
    using namespace Tessel2::SarkkaToneFilters;
    SmoothedSarkkaSystem system (&testFit);
    system.registerWithWorker();
    auto& exchange = system.getExchange();

    for (const float low : { 3.0f, -2.0f })
    {
        ToneSettings settings;
        settings.low = low;
        settings.midFrequencyHz = 1200.0f;
        ASSERT_TRUE (system.queueFit (settings, 2, 48000.0));
        ASSERT_TRUE (t2test::waitUntil ([&] {
            exchange.claimCandidate();
            return exchange.candidateSlot() >= 0;
        }));
        const auto& result = exchange.result (exchange.candidateSlot());
        EXPECT_EQ (result.settings, settings);
        EXPECT_EQ (result.fitMode, 2);
        EXPECT_EQ (result.sampleRate, 48000.0);
        EXPECT_EQ (result.system.valid, low > 0.0f ? 1 : 0);
        exchange.promoteCandidate (false);
    }
}

// At exit the worker's thread stops while the worker itself stays, so a task destroyed after
// that (here one created before the worker existed) unregisters safely.
TEST (ModernSarkkaBackgroundWorkerDeathTest, TaskDestroyedAfterTheWorkerStoppedAtExit)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    EXPECT_EXIT (
        {
            static Kernel early; // constructed before the worker, so destroyed after it stopped
            early.registerWithWorker();
            (void) early.applyBackgroundDesign (bellDesign (1000.0f, 1.0f, 6.0f), 48000.0, {});
            std::this_thread::sleep_for (20ms);
            std::exit (0);
        },
        ::testing::ExitedWithCode (0), "");
}

} // namespace modern_sarkka_background_worker_test
