// The reference's telemetry record: the reference meter's readouts copied into it on the audio
// thread, and the loudness, level and correlation measurements wired to the right signals
// (the reference before and after its gain, the plug-in's output), against libebur128.

#include "tests/processor/ProcessorTestSupport.h"
#include "tests/processor/driver/ReferencePlaybackSupport.h"

#include <gtest/gtest.h>

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace reference_telemetry_test
{

namespace
{
using t2test::makeProcessor;
using namespace t2test::playback;
using Record = Tessel2::ReferenceAudio::TelemetryRecord;

constexpr double rate = 48000.0;
constexpr int blockSize = 512;

double amplitudeOf (double dbfs)
{
    return std::pow (10.0, dbfs / 20.0);
}

/** One second of a 1 kHz sine in both channels (a whole number of periods, so it loops
    seamlessly). */
std::shared_ptr<const Loop> sineLoop (double dbfs, std::uint64_t id, int channels = 2)
{
    const double a = amplitudeOf (dbfs);
    return makeLoop (channels, static_cast<int> (rate), rate, id, [a] (int, int i) {
        return static_cast<float> (a * std::sin (2.0 * M_PI * 1000.0 * i / rate));
    });
}

void expectSameReadouts (const Tessel2::MeterReadouts& a, const Tessel2::MeterReadouts& b)
{
    EXPECT_EQ (a.peakHoldDb, b.peakHoldDb);
    EXPECT_EQ (a.channelPeakDb, b.channelPeakDb);
    EXPECT_EQ (a.truePeakHoldDb, b.truePeakHoldDb);
    EXPECT_EQ (a.channelTruePeakDb, b.channelTruePeakDb);
    EXPECT_EQ (a.integratedLufs, b.integratedLufs);
    EXPECT_EQ (a.shortTermLufs, b.shortTermLufs);
    EXPECT_EQ (a.momentaryLufs, b.momentaryLufs);
    EXPECT_EQ (a.rmsMaxDb, b.rmsMaxDb);
    EXPECT_EQ (a.rmsDb, b.rmsDb);
    EXPECT_EQ (a.windowMs, b.windowMs);
    EXPECT_EQ (a.windowCount, b.windowCount);
    EXPECT_EQ (a.fresh, b.fresh);
}

/** libebur128 over interleaved stereo samples. */
class Ebur128
{
public:
    // Short-term mode keeps a 3 s window. Raising it to 4 s (`ebur128_set_max_window`) takes
    // about 40 s in the packaged libebur128, so the 4 s readings are compared with libebur128's
    // 3 s window: the signals here are steady sines, whose loudness is the same in either window.
    Ebur128() : state (ebur128_init (2, static_cast<unsigned long> (rate), EBUR128_MODE_S)) {}
    ~Ebur128() { ebur128_destroy (&state); }
    Ebur128 (const Ebur128&) = delete;
    Ebur128& operator= (const Ebur128&) = delete;

    /** Frames are collected and handed to libebur128 a block at a time (`flush`): it is slow
        when fed one frame per call. */
    void add (float left, float right)
    {
        pending.push_back (left);
        pending.push_back (right);
    }
    void flush()
    {
        if (! pending.empty())
            ebur128_add_frames_float (state, pending.data(), pending.size() / 2);
        pending.clear();
    }
    double slidingWindow()
    {
        flush();
        double lufs = 0.0;
        EXPECT_EQ (ebur128_loudness_window (state, 3000, &lufs), EBUR128_SUCCESS);
        return lufs;
    }
    double shortTerm()
    {
        flush();
        double lufs = 0.0;
        EXPECT_EQ (ebur128_loudness_shortterm (state, &lufs), EBUR128_SUCCESS);
        return lufs;
    }

private:
    ebur128_state* state;
    std::vector<float> pending;
};

class ReferenceTelemetry : public ::testing::Test
{
protected:
    void SetUp() override { processor->prepareToPlay (rate, blockSize); }

    void run (const core::dsp::DspBuffer& block, float gainDb = 0.0f)
    {
        processor->processReferenceComparison (block, false, false, gainDb);
    }

    void runSilentBlocks (int blocks, float gainDb = 0.0f)
    {
        for (int b = 0; b < blocks; ++b)
        {
            auto block = filled (2, blockSize, 0.0f);
            run (block, gainDb);
        }
    }

    Record newestRecord()
    {
        Record record;
        EXPECT_TRUE (reference.readTelemetry (record));
        EXPECT_TRUE (record.valid);
        return record;
    }

    std::unique_ptr<Tessel2::Processor> processor = makeProcessor();
    Tessel2::ReferenceAudio& reference = processor->getReferenceAudio();
};

// The record carries the meter's readouts as they stood after the block it describes; a loop
// switch restarts them, so a quieter loop's held peak owes nothing to the louder one before it.
TEST_F (ReferenceTelemetry, TheRecordCarriesTheReferenceMetersReadoutsOfItsBlock)
{
    reference.publishLoop (sineLoop (-20.0, 1));
    runSilentBlocks (static_cast<int> (rate) / blockSize + 1); // a little over a second
    auto record = newestRecord();
    expectSameReadouts (record.readouts, reference.referenceMeter.getReadouts());
    EXPECT_NEAR (record.readouts.peakHoldDb, -20.0, 0.01);
    EXPECT_NEAR (record.readouts.channelPeakDb[0], -20.0, 0.01);
    EXPECT_NEAR (record.readouts.channelPeakDb[1], -20.0, 0.01);
    // Four-times true peak of a sine: within the interpolator's allowance (+0.2 / -0.4 dB, the
    // true-peak meter's figures) of the sine's own peak.
    EXPECT_GE (record.readouts.truePeakHoldDb, -20.0 - 0.4);
    EXPECT_LE (record.readouts.truePeakHoldDb, -20.0 + 0.2);

    // Not comparing: the new loop replaces the old one at once.
    reference.publishLoop (sineLoop (-30.0, 2));
    runSilentBlocks (4);
    record = newestRecord();
    EXPECT_EQ (record.loopGeneration, 2u);
    expectSameReadouts (record.readouts, reference.referenceMeter.getReadouts());
    EXPECT_NEAR (record.readouts.peakHoldDb, -30.0, 0.01);
    EXPECT_GE (record.readouts.truePeakHoldDb, -30.0 - 0.4);
    EXPECT_LE (record.readouts.truePeakHoldDb, -30.0 + 0.2);
}

// Source loudness is the reference before its gain, the meter's short-term loudness the reference
// after it, and plug-in loudness the chain's output; each over the samples the step actually
// measured since a meter reset, compared with libebur128 on the same samples.
TEST_F (ReferenceTelemetry, LoudnessReadingsMatchLibebur128OnTheSignalsTheyMeasure)
{
    const float gainDb = -6.0f;
    reference.publishLoop (sineLoop (-23.0, 1));
    runSilentBlocks (20, gainDb); // the gain ramp has settled
    ASSERT_EQ (reference.gainRamp.remaining, 0);
    const float gain = reference.gainRamp.current;
    const auto& loop = reference.currentLoop->samples;

    reference.requestMeterReset();
    Ebur128 source, gained, output;
    const double outputAmplitude = amplitudeOf (-18.0);
    std::int64_t frame = 0;
    const int blocks = static_cast<int> (4.5 * rate) / blockSize;
    for (int b = 0; b < blocks; ++b)
    {
        auto block = filled (2, blockSize, 0.0f);
        int position = reference.position;
        for (int i = 0; i < blockSize; ++i, ++frame)
        {
            const auto out = static_cast<float> (outputAmplitude * std::sin (2.0 * M_PI * 1000.0 * frame / rate + 0.3));
            block.getWritePointer (0)[i] = block.getWritePointer (1)[i] = out;
            output.add (out, out);
            const float l = loop.getReadPointer (0)[position], r = loop.getReadPointer (1)[position];
            source.add (l, r);
            gained.add (std::clamp (l * gain, -1.0f, 1.0f), std::clamp (r * gain, -1.0f, 1.0f));
            position = (position + 1) % loop.getNumSamples();
        }
        source.flush();
        gained.flush();
        output.flush();
        run (block, gainDb);
        ASSERT_EQ (reference.position, position);
    }

    const auto record = newestRecord();
    EXPECT_NEAR (record.sourceLufs, source.slidingWindow(), 0.1);
    EXPECT_NEAR (record.sourceLufs, -23.0, 0.1);
    EXPECT_NEAR (record.readouts.shortTermLufs, gained.shortTerm(), 0.1);
    EXPECT_NEAR (record.readouts.shortTermLufs, -29.0, 0.1);
    EXPECT_NEAR (record.pluginLufs, output.slidingWindow(), 0.1);
    EXPECT_NEAR (record.pluginLufs, -18.0, 0.1);
}

TEST_F (ReferenceTelemetry, CorrelationOfAMonoReferenceIsOneAndOfSilenceZero)
{
    struct Case
    {
        const char* name;
        std::shared_ptr<const Loop> loop;
        float correlation;
    };
    const Case cases[] {
        { "mono sine on a stereo output", sineLoop (-20.0, 1, 1), 1.0f },
        { "silence", makeLoop (2, 4800, rate, 2, [] (int, int) { return 0.0f; }), 0.0f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        reference.publishLoop (c.loop);
        runSilentBlocks (2);
        const auto record = newestRecord();
        EXPECT_EQ (record.loopGeneration, c.loop->id);
        EXPECT_NEAR (record.correlation, c.correlation, 1.0e-6);
    }
}
} // namespace

} // namespace reference_telemetry_test
