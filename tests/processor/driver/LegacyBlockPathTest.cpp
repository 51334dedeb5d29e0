// The first edition's engine path: the settings record captured from the "ts1_" parameters,
// stored in every legacy chain each sub-block, with the host bypass or'ed into its pass field and
// the engine's own monitor mode always 0.

#include "tests/processor/ProcessorTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace legacy_block_path_test
{

namespace
{
using t2test::makeProcessor;
using t2test::TestChainFactory;

void setPlain (juce::AudioProcessor& processor, const char* id, float plain)
{
    auto* p = dynamic_cast<juce::RangedAudioParameter*> (t2test::parameterById (processor, id));
    ASSERT_NE (p, nullptr) << id;
    p->setValueNotifyingHost (p->convertTo0to1 (plain));
}

TEST (LegacyBlockPath, CapturesTheFirstEditionsSettingsFromTheParameters)
{
    auto processor = makeProcessor (std::make_shared<TestChainFactory>());
    setPlain (*processor, "ts1_midEqSelect", 1.0f);  // "M"
    setPlain (*processor, "ts1_monitorMode", 4.0f);  // "Phone": the processor's own stage plays it
    setPlain (*processor, "ts1_peakLevel", 6.0f);
    setPlain (*processor, "ts1_wide", 0.25f);
    setPlain (*processor, "ts1_tapeOn", 1.0f);
    setPlain (*processor, "ts1_MultiCompH", processor->getParameterRegistry().ts1MultiCompH.typedParameter()->getNormalisableRange().end);
    setPlain (*processor, "normal_pass", 1.0f);

    Tessel2::LegacySettings settings;
    processor->captureLegacySettings (settings);
    EXPECT_EQ (settings.midEqSelect, 1);
    EXPECT_EQ (settings.monitorMode, 0);
    EXPECT_FLOAT_EQ (settings.peakLevel, 6.0f);
    EXPECT_FLOAT_EQ (settings.wide, 0.25f);
    EXPECT_TRUE (settings.tapeOn);
    EXPECT_FALSE (settings.calm);
    EXPECT_FLOAT_EQ (settings.multiCompH, processor->getParameterRegistry().ts1MultiCompH.typedParameter()->getNormalisableRange().end);
    EXPECT_TRUE (settings.pass);
}

TEST (LegacyBlockPath, EveryLegacyChainCarriesTheCurrentSettingsAndTheHostBypass)
{
    auto factory = std::make_shared<TestChainFactory>();
    auto processor = makeProcessor (factory);
    t2test::selectEngineAndFactors (*processor, true, 1, 1);
    processor->prepareToPlay (44100.0, 128);
    ASSERT_TRUE (t2test::waitForAllChains (*processor));
    setPlain (*processor, "ts1_midEqSelect", 2.0f);

    std::vector<float> left (128), right (128);
    t2test::runThrough (*processor, left.data(), right.data(), 128, 128, true);
    for (int factor = 0; factor <= 2; ++factor)
    {
        auto* chain = t2test::testChain (*processor, 0, factor);
        ASSERT_NE (chain, nullptr);
        EXPECT_EQ (chain->settings.midEqSelect, 2);
        EXPECT_TRUE (chain->settings.pass) << "the host bypass reaches the engine through its settings";
    }
    // Only the heard chain ran, and it pushed the settings before processing.
    auto* heard = t2test::testChain (*processor, 0, 1);
    EXPECT_EQ (heard->blocksRun, 1);
    EXPECT_EQ (heard->pushed.midEqSelect, 2);
    EXPECT_EQ (t2test::testChain (*processor, 0, 0)->blocksRun, 0);
    EXPECT_EQ (processor->getLegacyFactorInUse(), 1);
    processor->releaseResources();
}
// While the engine passes its input on it reports nothing, so the driver feeds the telemetry the
// input delayed by the engine's latency: a full-scale sine reads -3.01 dB RMS and 0 dB peak on
// both sides.
TEST (LegacyBlockPath, APassedEngineFeedsTheTelemetryItsDelayedInput)
{
    auto processor = makeProcessor (std::make_shared<TestChainFactory>());
    t2test::selectEngineAndFactors (*processor, true, 0, 0);
    processor->prepareToPlay (48000.0, 256);
    ASSERT_TRUE (t2test::waitForAllChains (*processor));
    processor->editorMeteringActive = true;
    setPlain (*processor, "normal_pass", 1.0f);

    const int length = 48000 * 9 / 2;
    std::vector<float> left (static_cast<std::size_t> (length)), right;
    for (int i = 0; i < length; ++i)
        left[static_cast<std::size_t> (i)] = static_cast<float> (std::sin (2.0 * std::numbers::pi * (i % 48) / 48.0));
    right = left;
    t2test::runThrough (*processor, left.data(), right.data(), length, 256);

    const auto& levels = processor->getLegacyTelemetry().levels;
    const float rms = static_cast<float> (10.0 * std::log10 (0.5));
    EXPECT_NEAR (levels.inputRmsDb.load(), rms, 1.0e-3);
    EXPECT_NEAR (levels.outputRmsDb.load(), rms, 1.0e-3);
    EXPECT_NEAR (levels.outputLevelDb.load(), rms, 1.0e-3);
    EXPECT_NEAR (levels.outputPeakDb.load(), 0.0f, 1.0e-4);
    EXPECT_NEAR (levels.heldOrInputPeakDb.load(), 0.0f, 1.0e-4);
    processor->releaseResources();
}
} // namespace

} // namespace legacy_block_path_test
