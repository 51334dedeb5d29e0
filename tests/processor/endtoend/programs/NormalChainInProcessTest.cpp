// The normal chain end to end in process: a `Tessel2::Processor` with the product's own chains,
// fed in host blocks through its block entry. The output meter the editor shows agrees with
// libebur128 on the loud setting; Unity brings a limited render back to the input's loudness;
// and a run that switches modes, toggles the switches and takes a reset request allocates
// nothing on the audio thread.

#include "processor/Processor.h"
#include "tests/processor/ProcessorTestSupport.h"
#include "tests/processor/endtoend/programs/EndToEndMaterial.h"
#include "tests/support/NormalChainSettings.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace
{
using t2e2e::Stereo;
using Id = Tessel2::NormalChainParameters::Id;

// Indexed directly by the factor setting, so the order has to follow the setting's values: 0 is
// Fast, 1 Normal, 2 Pristine. There is no bounds check. The entries also end up in test names, so
// keep them to letters and digits.
constexpr const char* factorNames[] = { "Fast", "Normal", "Pristine" };

/** Waits for every chain slot of the current preparation (slow on a loaded machine). */
bool waitForProductChains (const Tessel2::Processor& processor)
{
    return t2test::waitUntil ([&] {
        // Without the check against 0, two generations still at 0 would compare equal and the wait
        // would end before any preparation. Comparing with the current generation keeps chains
        // left from an earlier preparation from counting as ready.
        return processor.getPreparationGeneration() != 0
            && processor.getChainsReadyGeneration() == processor.getPreparationGeneration();
    }, std::chrono::seconds (240));
}

/** Runs `x` through the processor in host blocks of `hostBlock`; the output (as long as the
    input, not latency-compensated). */
Stereo runThrough (Tessel2::Processor& processor, const Stereo& x, int hostBlock)
{
    // Processing is in place, so it works on a copy and the caller's input stays intact for the
    // loudness comparison.
    Stereo y = x;
    t2test::runThrough (processor, y.left.data(), y.right.data(), static_cast<int> (y.size()), hostBlock);
    return y;
}

void setHostParameter (Tessel2::Processor& processor, Id id, float plainValue)
{
    // A failed ASSERT returns only from this helper, which is why it returns void. The calling
    // test is marked failed but carries on with its next statement.
    ASSERT_TRUE (t2test::applySettings (processor, { { id, plainValue } })) << t2test::hostParameterId (id);
}

//==============================================================================
struct MeterCase
{
    double rate;
    // Index into factorNames, 0 to 2.
    int factor;
};

// GoogleTest finds this by argument-dependent lookup and prints it for a failing case instead of
// the struct's raw bytes.
void PrintTo (const MeterCase& c, std::ostream* os) { *os << static_cast<int> (c.rate) << " Hz " << factorNames[c.factor]; }

class OutputMeter : public testing::TestWithParam<MeterCase>
{
};

TEST_P (OutputMeter, TheEditorsIntegratedLoudnessAgreesWithLibebur128OnTheLoudSetting)
{
    const auto c = GetParam();
    const auto& input = t2e2e::music (c.rate);
    if (input.size() == 0)
        GTEST_SKIP() << "fluidsynth and timgm6mb-soundfont are needed (scripts/deps/endtoend.txt)";

    Tessel2::Processor processor;
    processor.editorMeteringActive = true;
    // Every setting before the first metered block: a settings change restarts the meters.
    ASSERT_TRUE (t2test::applySettings (processor, t2test::loudSetting()));
    // Selected before preparing, so the first metered block already runs with the factor under
    // test.
    t2test::selectEngineAndFactors (processor, false, 0, c.factor);
    processor.prepareToPlay (c.rate, 333);
    // Only the slot this case plays has to be there once preparation returns; the test does not
    // wait for the others.
    ASSERT_NE (processor.readChainSlot (Tessel2::normalEngineKind, c.factor), nullptr);

    const auto output = runThrough (processor, input, 333);
    // Read after the last block and before the resources are released, so the meter has seen the
    // same samples that libebur128 measures next.
    const double shown = processor.getOutputMetering().getReadouts().integratedLufs;
    const double reference = t2e2e::ebur128Loudness (output);
    // The tolerance is 0.05 LU at 44.1 and 48 kHz and 0.1 LU at 96 kHz.
    EXPECT_NEAR (shown, reference, c.rate > 50000.0 ? 0.1 : 0.05);
    std::cout << "[ measured ] " << static_cast<int> (c.rate) << " Hz " << factorNames[c.factor] << ": output meter " << shown
              << " LUFS, libebur128 " << reference << " LUFS (input " << t2e2e::ebur128Loudness (input) << " LUFS)" << std::endl;
    processor.releaseResources();
}

std::vector<MeterCase> meterCases()
{
    std::vector<MeterCase> cases;
    for (const double rate : { 44100.0, 48000.0, 96000.0 })
        for (const int factor : { 0, 1, 2 })
            cases.push_back ({ rate, factor });
    return cases;
}

INSTANTIATE_TEST_SUITE_P (NormalChainEndToEnd, OutputMeter, testing::ValuesIn (meterCases()),
                          [] (const testing::TestParamInfo<MeterCase>& info) {
                              // Test names must be unique and may not contain a period, hence the
                              // cast: 44100.0 with factor 0 gives "44100HzFast".
                              return std::to_string (static_cast<int> (info.param.rate)) + "Hz" + factorNames[info.param.factor];
                          });

//==============================================================================
class Unity : public testing::TestWithParam<int>
{
};

TEST_P (Unity, OnSteadyPinkNoiseTheLastTenSecondsReadTheInputsLoudness)
{
    const int factor = GetParam();
    constexpr double rate = 48000.0;
    // Twenty seconds of noise, of which only the last ten are measured, so the level has the first
    // ten to settle.
    const auto input = t2e2e::pinkNoise (rate, 20.0, 0.1f, 11);

    Tessel2::Processor processor;
    ASSERT_TRUE (t2test::applySettings (processor, { { Id::limit, 12.0f }, { Id::unity, 1.0f } }));
    t2test::selectEngineAndFactors (processor, false, 0, factor);
    processor.prepareToPlay (rate, 333);
    const auto output = runThrough (processor, input, 333);
    const auto latency = static_cast<std::size_t> (processor.getLatencySamples());
    processor.releaseResources();

    const auto tenSeconds = static_cast<std::size_t> (10.0 * rate);
    // The output lags the input by the latency, so the input window is moved back by as much. With
    // 960000 samples and a latency of, say, 1000, input 479000 to 959000 is compared with output
    // 480000 to 960000. The sizes are unsigned: a latency above ten seconds here would wrap
    // around.
    const double in = t2e2e::ebur128Loudness (input, input.size() - tenSeconds - latency, input.size() - latency);
    const double out = t2e2e::ebur128Loudness (output, output.size() - tenSeconds, output.size());
    EXPECT_NEAR (out, in, 0.5);
    std::cout << "[ measured ] Unity " << factorNames[factor] << ": last 10 s " << out << " LUFS against the input's " << in << " LUFS"
              << std::endl;
}

INSTANTIATE_TEST_SUITE_P (NormalChainEndToEnd, Unity, testing::Values (0, 1, 2),
                          [] (const testing::TestParamInfo<int>& info) { return std::string (factorNames[info.param]); });

//==============================================================================
TEST (NormalChainEndToEnd, ARunThatSwitchesModesAllocatesNothingOnTheAudioThread)
{
    constexpr double rate = 48000.0;
    const auto& music = t2e2e::music (rate);
    if (music.size() == 0)
        GTEST_SKIP() << "fluidsynth and timgm6mb-soundfont are needed (scripts/deps/endtoend.txt)";

    Tessel2::Processor processor;
    processor.editorMeteringActive = true;
    // Starts on factor 1, which is also where the last factor event ends, so both passes below
    // begin alike.
    t2test::selectEngineAndFactors (processor, false, 0, 1);
    processor.prepareToPlay (rate, 512);
    // The events switch to all three factors, so every chain has to be built before the first
    // block.
    ASSERT_TRUE (waitForProductChains (processor));
    // Slots are laid out as engine kind times 3 plus factor: slot 4 is kind 1, factor 1.
    for (int slot = 0; slot < Tessel2::numChainSlots; ++slot)
        ASSERT_NE (processor.readChainSlot (slot / 3, slot % 3), nullptr) << slot;

    auto& gui = processor.getProductState().gui;
    const auto factor = [&] (int f) { gui.setDynamicStateValue ("normal_saturation_oversampling_factor", Miro::Json::Value (f)); };
    const auto truePeak = [&] (bool on) { gui.setDynamicStateValue ("normal_true_peak", Miro::Json::Value (on ? 1 : 0)); };
    // What happens between host blocks, at a time into the material (s). The switches are 1.2 s
    // apart, ample for the pre-roll and crossfade.
    const std::vector<std::pair<double, std::function<void()>>> events {
        { 0.6, [&] { factor (2); } },
        { 1.8, [&] { factor (0); } },
        { 3.0, [&] { factor (1); } },
        { 3.6, [&] { truePeak (true); } },
        { 3.9, [&] { setHostParameter (processor, Id::normalPass, 1.0f); } },
        { 4.2, [&] { setHostParameter (processor, Id::normalPass, 0.0f); } },
        { 4.5, [&] { setHostParameter (processor, Id::loudOn, 0.0f); } },
        { 4.8, [&] { setHostParameter (processor, Id::loudOn, 1.0f); } },
        { 5.1, [&] { setHostParameter (processor, Id::silk, 2.0f); } },
        { 5.4, [&] { setHostParameter (processor, Id::calm, 1.0f); } },
        { 5.7, [&] { truePeak (false); } },
        { 6.0, [&] { processor.setNonRealtime (true); } },
        { 6.3, [&] { processor.setNonRealtime (false); } },
        { 6.6, [&] { setHostParameter (processor, Id::silk, 0.0f); } },
        { 6.9, [&] { setHostParameter (processor, Id::calm, 0.0f); } },
    };

    // Both passes use one preparation, made for 512 samples, so a block size added here must not
    // exceed that. The events put back each switch they change, which lets the list run twice.
    for (const int hostBlock : { 512, 333 })
    {
        Stereo y = music;
        std::size_t allocations = 0, frees = 0;
        std::size_t next = 0;
        std::vector<int> factorsSeen;
        juce::MidiBuffer midi;
        for (std::size_t start = 0; start < y.size(); start += static_cast<std::size_t> (hostBlock))
        {
            // An event fires at the first block starting at or after its time: 0.6 s is sample
            // 28800, so blocks of 512 take it at 29184. Only the next event is looked at, so the
            // list must stay in ascending time.
            while (next < events.size() && static_cast<double> (start) >= events[next].first * rate)
            {
                // Runs outside the counter's scope, so what the event itself allocates is not
                // counted.
                events[next].second();
                // The first three events are the factor switches and must stay first. The new
                // factor has been requested but no block has run since, so this reads the result
                // of the switch before: 1, then 2, then 0.
                if (next < 3)
                    factorsSeen.push_back (processor.getNormalCrossfader().current);
                ++next;
            }
            // The last block is shorter when the length is not a multiple of the host block.
            const int n = static_cast<int> (std::min (static_cast<std::size_t> (hostBlock), y.size() - start));
            float* channels[] = { y.left.data() + start, y.right.data() + start };
            // The buffer refers to y's samples without copying them, so the processed audio lands
            // in y.
            juce::AudioBuffer<float> buffer (channels, 2, n);
            {
                // Scoped to the processing call alone, so the test's own work, such as growing
                // factorsSeen, stays out of the counts.
                const t2test::AllocationCounter counter;
                processor.processBlock (buffer, midi);
                allocations += counter.allocations();
                frees += counter.deallocations();
            }
        }
        EXPECT_EQ (allocations, 0u) << "host blocks of " << hostBlock;
        EXPECT_EQ (frees, 0u) << "host blocks of " << hostBlock;
        EXPECT_TRUE (t2e2e::allFinite (y));
        // Each switch had finished before the next one: the factor in use was the last one asked for.
        EXPECT_EQ (factorsSeen, (std::vector<int> { 1, 2, 0 })) << "host blocks of " << hostBlock;
        // The third switch has no later event to record it, so its result is checked here.
        EXPECT_EQ (processor.getNormalCrossfader().current, 1);
        // A reset requested during the run must have been taken by its end; one still pending
        // fails the test.
        EXPECT_FALSE (processor.isResetRequested());
    }
    processor.releaseResources();
}
} // namespace
