// The limiter analysis' capture generation as the processor raises it: twice per preparation,
// on the switch to telemetry and once more for every meter-reset request the driver takes, so
// that its frames can be matched with the reset that was asked for.

#include "tests/processor/ProcessorTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace plc_capture_generation_test
{

namespace
{
using t2test::makeProcessor;
using t2test::runThrough;
using t2test::TestChainFactory;

TEST (PlcCaptureGeneration, RisesTwicePerPreparationAndOncePerMeterReset)
{
    auto processor = makeProcessor (std::make_shared<TestChainFactory>());
    const auto& plc = processor->getPlcTelemetry();
    auto before = plc.captureGeneration.load();
    processor->prepareToPlay (44100.0, 512);
    EXPECT_EQ (plc.captureGeneration.load() - before, 2u);
    EXPECT_EQ (plc.getSlotCount(), 50);
    EXPECT_EQ (plc.getCaptureSamples(), 512);
    EXPECT_TRUE (plc.isRunning());

    std::vector<float> left (512), right (512);
    for (std::size_t i = 0; i < left.size(); ++i)
        left[i] = right[i] = 0.1f * std::sin (0.05f * static_cast<float> (i));

    processor->editorMeteringActive = true;
    runThrough (*processor, left.data(), right.data(), 512, 512); // telemetry switches on
    ASSERT_TRUE (processor->isTelemetryActive());
    before = plc.captureGeneration.load();
    runThrough (*processor, left.data(), right.data(), 512, 512);
    EXPECT_EQ (plc.captureGeneration.load(), before) << "no request, no raise";

    processor->meterResetRequested = true;
    runThrough (*processor, left.data(), right.data(), 512, 512);
    EXPECT_EQ (plc.captureGeneration.load(), before + 1);
    EXPECT_FALSE (processor->meterResetRequested.load());

    before = plc.captureGeneration.load();
    processor->prepareToPlay (48000.0, 256);
    EXPECT_EQ (plc.captureGeneration.load() - before, 2u);
    processor->releaseResources();
    EXPECT_FALSE (plc.isRunning());
}
} // namespace

} // namespace plc_capture_generation_test
