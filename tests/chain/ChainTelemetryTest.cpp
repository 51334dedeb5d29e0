// The chain's telemetry: block peaks against the 4x interpolation computed in numpy from the
// coefficient table written out below, the meter record's layout and holds, the 30-a-second
// display and stereo schedules, the stereo sums against numpy and the allocation check.

#include "chain/ChainTelemetry.h"

#include "dsp/dynamics/limiter/correctTruePeakMeter.h"
#include "dsp/filters/SpecWrapper.h"
#include "tests/support/TestSupport.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace chain_telemetry_test
{

using Tessel2::BlockMeterRecord;
using Tessel2::ChainTelemetry;
using Tessel2::correctTruePeakMeter;

namespace
{
// Planar test audio: `data` owns one sample vector per channel and `table` holds a pointer to
// each. The pointers stay right only while no channel vector is resized or replaced, and a copied
// Block's `table` would still point into the original's samples. At least one channel is needed,
// because view() takes the length from data[0].
struct Block
{
    Block (int channels, int samples) : data (static_cast<std::size_t> (channels), std::vector<float> (static_cast<std::size_t> (samples)))
    {
        // The pointers are taken once all channel vectors exist, so nothing added later can move
        // the samples they point to.
        for (auto& d : data)
            table.push_back (d.data());
    }
    core::dsp::DspBuffer view() { return { table.data(), static_cast<int> (table.size()), static_cast<int> (data[0].size()) }; }
    void fill (float v)
    {
        for (auto& d : data)
            std::fill (d.begin(), d.end(), v);
    }
    std::vector<std::vector<float>> data;
    std::vector<float*> table;
};

/** Runs /usr/bin/python3 with numpy on `script`, the text `input` in the file named by argv[1];
    returns what it prints, empty when it cannot run. */
std::string runPython (const std::string& script, const std::string& input)
{
    const auto file = juce::File::createTempFile (".txt");
    // The two false flags give plain 8-bit text without a byte order mark, and the null line
    // ending leaves the newlines as they are, so numpy.loadtxt reads the numbers as written.
    file.replaceWithText (juce::String (input), false, false, nullptr);
    juce::ChildProcess python;
    // The arguments go as an array and not as one command line, so the script stays a single
    // argument with its newlines, quotes and brackets intact.
    const juce::StringArray command { "/usr/bin/python3", "-c", juce::String (script), file.getFullPathName() };
    std::string output;
    if (python.start (command))
    {
        // The output is read to its end before the wait. A child that fills the pipe while nobody
        // reads would stall and never exit.
        output = python.readAllProcessOutput().toStdString();
        python.waitForProcessToFinish (60000);
        // A failed script may have printed an error text instead of numbers. Clearing it lets the
        // callers' check for empty output stop the test before they parse it.
        if (python.getExitCode() != 0)
            output.clear();
    }
    file.deleteFile();
    return output;
}

// The four 49-tap phases of the true-peak interpolator, by tap then phase.
const char* const truePeakReference = R"(
import sys
import numpy as np
table = np.array([
    0.010540465 , 0.004427111 , -0.0044692284 , -0.010843501 ,
    -0.003788334 , -0.0015553589 , 0.0015737244 , 0.0039247186 ,
    0.004434662 , 0.00184663 , -0.0018667398 , -0.0045813755 ,
    -0.0052722483 , -0.0022373172 , 0.0022604372 , 0.005436477 ,
    0.005880723 , 0.002475303 , -0.0025042873 , -0.0060895286 ,
    -0.0069155674 , -0.0028745823 , 0.002915003 , 0.0072115078 ,
    0.008212815 , 0.003430183 , -0.0034766255 , -0.008551078 ,
    -0.009261064 , -0.003917496 , 0.0039727446 , 0.00965846 ,
    0.010581912 , 0.004463056 , -0.004528976 , -0.0110578975 ,
    -0.011999767 , -0.005030115 , 0.0051176515 , 0.01263678 ,
    0.013952637 , 0.00585488 , -0.0059580016 , -0.014702547 ,
    -0.015621954 , -0.006615116 , 0.0067411955 , 0.016533429 ,
    0.017847566 , 0.007560243 , -0.007713322 , -0.018955147 ,
    -0.020080091 , -0.00848744 , 0.008686545 , 0.021525923 ,
    0.0233052 , 0.009860754 , -0.010109806 , -0.02511457 ,
    -0.026578166 , -0.011326082 , 0.011644656 , 0.028887719 ,
    0.030881114 , 0.01320425 , -0.013618212 , -0.03388313 ,
    -0.03612767 , -0.015477036 , 0.016043007 , 0.04023948 ,
    0.042949982 , 0.018481178 , -0.019269455 , -0.048683796 ,
    -0.052094255 , -0.022636622 , 0.023796868 , 0.060540613 ,
    0.06502024 , 0.028584465 , -0.030424872 , -0.07845523 ,
    -0.085529715 , -0.038253788 , 0.041585673 , 0.11000806 ,
    0.12264677 , 0.056742035 , -0.06432503 , -0.17936407 ,
    -0.2132639 , -0.10796923 , 0.13884678 , 0.4694891 ,
    0.78410655 , 0.97441536 , 0.97464144 , 0.7848016 ,
    0.47003767 , 0.13906515 , -0.108187534 , -0.21381201 ,
    -0.17994499 , -0.064635076 , 0.05705214 , 0.12322808 ,
    0.11034265 , 0.041731257 , -0.038399342 , -0.08586413 ,
    -0.078959376 , -0.030573687 , 0.02873336 , 0.06552496 ,
    0.060790807 , 0.023877166 , -0.022716787 , -0.052343443 ,
    -0.04901748 , -0.01947218 , 0.018684013 , 0.043284453 ,
    0.04068775 , 0.016251832 , -0.015685737 , -0.036575086 ,
    -0.034371432 , -0.013765269 , 0.013351429 , 0.031370312 ,
    0.029511549 , 0.011865792 , -0.0115470495 , -0.027200755 ,
    -0.025314163 , -0.010248678 , 0.009999757 , 0.023505708 ,
    0.022295263 , 0.009042273 , -0.00884303 , -0.02084848 ,
    -0.019240662 , -0.007785522 , 0.0076326593 , 0.018134655 ,
    0.016911022 , 0.006847369 , -0.0067211553 , -0.015998565 ,
    -0.014619349 , -0.0059702517 , 0.005867267 , 0.013870396 ,
    0.013075675 , 0.0053477776 , -0.0052600396 , -0.01243724 ,
    -0.011405897 , -0.00463838 , 0.0045727217 , 0.010931804 ,
    0.010010201 , 0.004059303 , -0.004003798 , -0.00961096 ,
    -0.008611041 , -0.0035349126 , 0.0034886948 , 0.008274361 ,
    0.0077189473 , 0.0031831728 , -0.0031424826 , -0.0074210893 ,
    -0.0067844223 , -0.0027682867 , 0.0027395703 , 0.006577555 ,
    0.005652387 , 0.0022852118 , -0.0022619013 , -0.005486793 ,
    -0.004909863 , -0.002022719 , 0.0020028057 , 0.0047645355 ,
    0.0041641896 , 0.0017366183 , -0.0017179529 , -0.004025661 ,
    -0.0118473405 , -0.004843201 , 0.0048012305 , 0.011545364 ,
]).reshape(49, 4)
x = np.loadtxt(sys.argv[1], dtype=np.float64)
peak = np.abs(x[48:]).max()
for p in range(4):
    h = table[:, p]
    # value of input index i: sum over t of x[i - 48 + t] h[t]
    y = np.array([np.dot(x[i - 48:i + 1], h) for i in range(48, len(x))])
    peak = max(peak, np.abs(y).max())
print(repr(20 * np.log10(max(peak, 1e-30))))
)";

// Takes the rows in pairs, left then right, and prints one line per pair with correlation and
// balance. Both divisions are guarded at 1e-12, so silence prints 0 and 0. With only the right
// channel sounding, a = 0 and the balance is (e - 0) / (0 + e) = 1, while the correlation falls to
// its guard and reads 0.
const char* const stereoReference = R"(
import sys
import numpy as np
rows = np.loadtxt(sys.argv[1], dtype=np.float64, ndmin=2)
for k in range(0, rows.shape[0], 2):
    l, r = rows[k], rows[k + 1]
    slr, sll, srr = np.sum(l * r), np.sum(l * l), np.sum(r * r)
    q = np.sqrt(sll * srr)
    corr = np.clip(slr / q, -1, 1) if q > 1e-12 else 0.0
    a, e = np.sqrt(sll), np.sqrt(srr)
    bal = np.clip((e - a) / (a + e), -1, 1) if a + e > 1e-12 else 0.0
    print(repr(float(corr)), repr(float(bal)))
)";

std::shared_ptr<core::SpecWrapper> makeSpec (double rate = 48000.0) { return std::make_shared<core::SpecWrapper> (64, 2, rate); }

// The smallest input publishMeterRecord accepts: with `valid` left false it returns false and
// publishes nothing. Tests that look only at the output peaks and holds start from this.
BlockMeterRecord validValues()
{
    BlockMeterRecord v;
    v.valid = true;
    return v;
}
} // namespace

// The floor is 20 log10(1e-30) = -600 dB, the same limit the numpy reference puts on its peak.
// Several blocks go through one meter, so the floor must also hold when the history carried over
// is silent.
TEST (ChainTelemetryPeaks, SilenceReadsMinus600Decibels)
{
    correctTruePeakMeter meter (makeSpec());
    Block silence (2, 64);
    for (int b = 0; b < 3; ++b)
    {
        const auto peaks = Tessel2::measureBlockPeaks (meter, silence.view());
        EXPECT_FLOAT_EQ (peaks.samplePeakDb, -600.0f);
        EXPECT_FLOAT_EQ (peaks.truePeakDb, -600.0f);
    }
    // An empty block measures nothing and reads the floor too.
    const auto none = Tessel2::measureBlockPeaks (meter, silence.view().getSubRange (0, 0));
    EXPECT_FLOAT_EQ (none.truePeakDb, -600.0f);
}

TEST (ChainTelemetryPeaks, QuarterRateSineAt45DegreesAgainstTheTableInterpolation)
{
    // Samples +-cos(pi/4): the sample peak is 3.01 dB below the waveform's, and the interpolator's
    // phases at +-1/8 and +-3/8 of a sample come close to the crest. Both channels carry the sine
    // (the right one inverted); the blocks run until the meter's history is full.
    constexpr int n = 64, blocks = 6;
    correctTruePeakMeter meter (makeSpec());
    std::vector<double> signal;
    Tessel2::BlockPeaks last;
    for (int b = 0; b < blocks; ++b)
    {
        Block block (2, n);
        for (int i = 0; i < n; ++i)
        {
            // k runs on across the blocks, so the sine has no jump at a block edge. The samples
            // repeat every four: +0.707, -0.707, -0.707, +0.707.
            const int k = b * n + i;
            const auto x = static_cast<float> (std::cos (std::numbers::pi / 2.0 * k + std::numbers::pi / 4.0));
            block.data[0][static_cast<std::size_t> (i)] = x;
            block.data[1][static_cast<std::size_t> (i)] = -x;
            // Only the left channel goes to the script. The right one is its negative, and the
            // peak is taken from absolute values.
            signal.push_back (x);
        }
        // Only the last block's peaks are kept, since the first block still interpolates across
        // the step from silence. The script skips that step too by starting at index 48, where all
        // 49 taps have input. The signal is periodic, so its peak over the rest can be compared
        // with that of one block.
        last = Tessel2::measureBlockPeaks (meter, block.view());
    }
    EXPECT_NEAR (last.samplePeakDb, 20.0 * std::log10 (std::cos (std::numbers::pi / 4.0)), 0.01);

    std::ostringstream text;
    // Nine significant digits are enough to write a float and read the same value back.
    text.precision (9);
    for (double v : signal)
        text << v << "\n";
    const auto output = runPython (truePeakReference, text.str());
    ASSERT_FALSE (output.empty()) << "/usr/bin/python3 with numpy is needed (scripts/install-deps)";
    const double reference = std::stod (output);
    EXPECT_NEAR (last.truePeakDb, reference, 0.001);
    // A fixed figure for the script's own result, so a change to its table shows even if the meter
    // changes alike. The crest lies midway between two samples and the nearest phase is 1/8 of a
    // sample, or pi/16, away from it. An ideal interpolator would thus read 20 log10(0.981) =
    // -0.169 dB, within 0.01 of this.
    EXPECT_NEAR (reference, -0.175, 0.01);
    // An ideal interpolator at the same phases: 20 log10 cos(pi/16).
    EXPECT_NEAR (last.truePeakDb, 20.0 * std::log10 (std::cos (std::numbers::pi / 16.0)), 0.02);
}

// More than one block is sent because the meter carries history: a NaN kept from one block could
// surface in the next record. The holds matter most, since comparisons with NaN are false and a
// maximum found by comparing might never recover from one.
TEST (ChainTelemetryPeaks, ANanBlockNeverPutsANanIntoTheRecordOrTheHolds)
{
    ChainTelemetry telemetry;
    correctTruePeakMeter meter (makeSpec());
    Block block (2, 64);
    block.fill (std::numeric_limits<float>::quiet_NaN());
    for (int b = 0; b < 3; ++b)
    {
        // The record must still go out for such a block. The ASSERT also keeps the test from
        // dereferencing the null pointer that read() returns before a first record.
        ASSERT_TRUE (telemetry.publishMeterRecord (block.view(), validValues(), meter));
        const auto* r = telemetry.meterRecordBuffer.read();
        EXPECT_FALSE (std::isnan (r->finalOutputSamplePeakDb));
        EXPECT_FALSE (std::isnan (r->finalOutputTruePeakDb));
        EXPECT_FALSE (std::isnan (r->lockedFinalOutputSamplePeakDb));
        EXPECT_FALSE (std::isnan (r->lockedFinalOutputTruePeakDb));
    }
}

// Sends nearly every input field its own value, then reads the record as raw floats, so a swapped
// or moved field shows up as a wrong number at a known index.
TEST (ChainTelemetryMeterRecord, CarriesItsFieldsInOrderWithTheTwoConstants)
{
    ChainTelemetry telemetry;
    correctTruePeakMeter meter (makeSpec());
    telemetry.stageReadouts = { 0.1f, 0.2f, 0.3f, 0.4f };
    BlockMeterRecord values;
    values.outputLufs = -14.0f;
    values.dryLufs = -16.0f;
    values.levelDb = -20.0f;
    values.peakDb = -6.0f;
    values.rmsDb = -21.0f;
    values.peakMaxDb = -5.0f;
    values.preFinalPeakDb = -3.0f;
    values.preFinalTruePeakDb = -2.5f;
    // The first two entries, -90 and -91, are expected nowhere among the 22 floats. The last four
    // must appear as floats 18 to 21.
    values.finalStageReadouts = { -90.0f, -91.0f, -1.5f, 0.25f, 50.0f, 1.5f };
    values.truePeakOn = true;

    Block block (2, 64);
    block.fill (0.5f);
    // The largest magnitude is one negative sample in the right channel, so the sample peak is
    // right only if it uses absolute values and looks at both channels: 20 log10(0.75) = -2.5 dB,
    // against -6.02 dB for the rest.
    block.data[1][7] = -0.75f;
    EXPECT_FALSE (telemetry.publishMeterRecord (block.view(), values, meter)) << "not valid: nothing published";
    EXPECT_EQ (telemetry.meterRecordBuffer.read(), nullptr);

    values.valid = true;
    ASSERT_TRUE (telemetry.publishMeterRecord (block.view(), values, meter));
    const auto* record = telemetry.meterRecordBuffer.read();
    ASSERT_NE (record, nullptr);

    // Fields 8 to 11: this block's sample and true peak, and the holds raised to them.
    const float sample = 20.0f * std::log10 (0.75f), truePeak = record->finalOutputTruePeakDb;
    // truePeak is read back from the record itself, so it is judged by this comparison and by
    // float 17, the hold, which must equal it.
    EXPECT_GT (truePeak, sample) << "the step from silence overshoots between the samples";
    // The expected floats in memory order. Level and peak come twice, at 0 and 1 and again at 4
    // and 5. The -18 and -2 at floats 2 and 3 match no input set above: they are the two
    // constants.
    const float want[] = { -20.0f, -6.0f,  -18.0f, -2.0f,     // 1-4
                           -20.0f, -6.0f,  -21.0f, -5.0f,     // 5
                           0.1f,   0.2f,   0.3f,   0.4f,      // 6
                           -3.0f,  -2.5f,                     // 7
                           sample, truePeak, sample, truePeak, // 8-11
                           -1.5f,  0.25f,  50.0f,  1.5f };    // 12
    // This depends on the record beginning with 22 floats in a row. A field inserted among them
    // moves each later one to another index and the loop below fails from there on.
    float fields[22];
    std::memcpy (fields, record, sizeof fields);
    for (int i = 0; i < 22; ++i)
        EXPECT_NEAR (fields[i], want[i], 1.0e-4f) << "float " << i;
    EXPECT_TRUE (record->strictTruePeakEnabled);
    EXPECT_TRUE (record->valid);
    EXPECT_EQ (record->outputSourceLufs, -14.0f);
    EXPECT_EQ (record->outputTargetLufs, -16.0f);
    // The first number is 1 although this was the second call: the refused one used up no sequence
    // number.
    EXPECT_EQ (record->sequence, 1u);
    ASSERT_TRUE (telemetry.publishMeterRecord (block.view(), values, meter));
    EXPECT_EQ (telemetry.meterRecordBuffer.read()->sequence, 2u);
}

// Follows the holds through a whole cycle: raised by a sine, kept through silence, cleared from
// another thread, raised again by a quieter sine, left alone by a still quieter one, and cleared
// by a reset request.
TEST (ChainTelemetryMeterRecord, HoldsResetFromAnotherThreadThenFollowTheOutput)
{
    ChainTelemetry telemetry;
    correctTruePeakMeter meter (makeSpec());
    Block block (2, 64);
    // Both helpers return a copy of the record, so values kept in `r` and `held` do not change
    // when later blocks are published.
    const auto publish = [&] (float level) {
        block.fill (level);
        EXPECT_TRUE (telemetry.publishMeterRecord (block.view(), validValues(), meter));
        return *telemetry.meterRecordBuffer.read();
    };
    // Over 64 samples 0.2 * i runs from 0 to 12.6, close to two full turns (4 pi = 12.57). The
    // block starts and ends near zero and adds no large step at its edges.
    const auto sine = [&] (float level) {
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 64; ++i)
                block.data[static_cast<std::size_t> (c)][static_cast<std::size_t> (i)] = level * std::sin (0.2f * i);
        EXPECT_TRUE (telemetry.publishMeterRecord (block.view(), validValues(), meter));
        return *telemetry.meterRecordBuffer.read();
    };
    auto r = sine (0.9f);
    EXPECT_EQ (r.lockedFinalOutputSamplePeakDb, r.finalOutputSamplePeakDb);
    // The sine's highest sample is almost 0.9, or -0.92 dB.
    EXPECT_GT (r.lockedFinalOutputSamplePeakDb, -1.0f);
    // Silence long enough for the interpolator's history to be silent too.
    publish (0.0f);
    publish (0.0f);
    // The hold still has the sine's peak although two silent blocks have been published since.
    EXPECT_GT (telemetry.outputTruePeakHoldDb.load(), -1.0f);

    // The join makes the reset finish before the next publish, so the result does not depend on
    // thread timing.
    std::thread other ([&] { telemetry.resetPeakHolds(); });
    other.join();
    r = publish (0.0f);
    // The silent block reads -600 dB, below the -100 dB the reset wrote, so it cannot raise the
    // holds and they stay at -100.
    EXPECT_EQ (r.lockedFinalOutputSamplePeakDb, -100.0f);
    EXPECT_EQ (r.lockedFinalOutputTruePeakDb, -100.0f);
    EXPECT_EQ (r.finalOutputTruePeakDb, -600.0f);
    r = sine (0.5f);
    EXPECT_EQ (r.lockedFinalOutputSamplePeakDb, r.finalOutputSamplePeakDb);
    EXPECT_EQ (r.lockedFinalOutputTruePeakDb, r.finalOutputTruePeakDb);
    const auto held = r;
    r = sine (0.25f);
    EXPECT_EQ (r.lockedFinalOutputSamplePeakDb, held.lockedFinalOutputSamplePeakDb) << "a hold only rises";
    EXPECT_EQ (r.lockedFinalOutputTruePeakDb, held.lockedFinalOutputTruePeakDb);
    // Halving the level lowers the peak by 6.02 dB, so a margin of 5 dB shows that the block value
    // fell while the hold stayed.
    EXPECT_LT (r.finalOutputSamplePeakDb, held.finalOutputSamplePeakDb - 5.0f);

    // A reset request is taken once, clears the output history and the holds.
    telemetry.requestMeterReset();
    EXPECT_TRUE (telemetry.takeMeterResetRequest (meter));
    EXPECT_FALSE (telemetry.takeMeterResetRequest (meter));
    EXPECT_EQ (telemetry.outputPeakHoldDb.load(), -100.0f);
    EXPECT_EQ (telemetry.outputTruePeakHoldDb.load(), -100.0f);
    EXPECT_EQ (meter.getTruePeak (0), 0.0f);
}

TEST (ChainTelemetryDisplay, PublishedThirtyTimesASecondNeverTwiceInACall)
{
    ChainTelemetry telemetry;
    // The first call publishes; from then on a record goes out in the call whose end reaches the
    // next multiple of the period: at 48 kHz with 64-sample blocks every 25th block.
    std::vector<int> published;
    for (int b = 0; b < 101; ++b)
    {
        // The key goes up by one with each display record, so comparing it before and after a call
        // tells whether that call published.
        const auto key = telemetry.getDisplayKey();
        telemetry.publishChainStatus (64, true, true, 48000.0, nullptr);
        if (telemetry.getDisplayKey() != key)
            published.push_back (b);
    }
    // The period is 48000 / 30 = 1600 samples, or 25 blocks. Block 24 ends at 25 x 64 = 1600,
    // block 49 at 3200, and so on; block 0 is the immediate first record.
    EXPECT_EQ (published, (std::vector<int> { 0, 24, 49, 74, 99 }));

    // 44.1 kHz: every 1470 samples in 10-sample calls; in 64-sample calls each record falls in
    // the call that crosses its period boundary.
    for (const int n : { 10, 64 })
    {
        ChainTelemetry t;
        std::vector<std::int64_t> ends;
        for (std::int64_t end = n; end <= 2 * 44100; end += n)
        {
            const auto key = t.getDisplayKey();
            t.publishChainStatus (n, true, true, 44100.0, nullptr);
            if (t.getDisplayKey() != key)
                ends.push_back (end);
        }
        // Integer division gives the end of the last whole call within two seconds: 88200 for n =
        // 10, but 1378 x 64 = 88192 for n = 64. The latter falls just short of the 60th boundary,
        // so 1 + 59 = 60 records are expected there, against 61 for n = 10.
        const std::int64_t lastEnd = 2 * 44100 / n * n;
        ASSERT_EQ (static_cast<std::int64_t> (ends.size()), 1 + lastEnd / 1470) << n;
        for (std::size_t k = 1; k < ends.size(); ++k)
        {
            // Record k belongs to the call that reaches k x 1470: it ends at or after the boundary
            // and starts before it. With n = 64 the first such call covers 1408 to 1472.
            // Boundaries are multiples of the period, so the overshoot of 2 samples does not add
            // up over time.
            EXPECT_GE (ends[k], static_cast<std::int64_t> (k) * 1470) << n;
            EXPECT_LT (ends[k] - n, static_cast<std::int64_t> (k) * 1470) << n;
            // The first gap is left out because record 0 goes out in the very first call, ending
            // at 10, while record 1 ends at 1470: a gap of 1460.
            if (n == 10 && k >= 2)
            {
                EXPECT_EQ (ends[k] - ends[k - 1], 1470);
            }
        }
    }

    // A call far longer than the period publishes once.
    ChainTelemetry t;
    // 10000 samples span six periods of 1600, yet each call adds just one to the key, and the
    // periods passed over are not made up in the next call.
    t.publishChainStatus (10000, true, true, 48000.0, nullptr);
    t.publishChainStatus (10000, true, true, 48000.0, nullptr);
    EXPECT_EQ (t.getDisplayKey(), 2u);

    // Switched off: nothing; switched on again: at once.
    for (int b = 0; b < 100; ++b)
        t.publishChainStatus (64, true, false, 48000.0, nullptr);
    EXPECT_EQ (t.getDisplayKey(), 2u);
    t.publishChainStatus (64, true, true, 48000.0, nullptr);
    EXPECT_EQ (t.getDisplayKey(), 3u);
}

// The second argument of publishChainStatus tells a processed block (true) from a bypassed one
// (false); the third switches publishing on.
TEST (ChainTelemetryDisplay, ProcessedAndBypassedRecords)
{
    ChainTelemetry telemetry;
    telemetry.silkBandGains = { 0.5f, 0.6f, 0.7f, 0.8f, 0.9f, 1.0f };
    telemetry.multiBandGains = { 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f };
    telemetry.cleanReadout = 0.75f;
    telemetry.publishChainStatus (64, true, true, 48000.0, nullptr);
    auto record = *telemetry.displayRecordBuffer.read();
    EXPECT_TRUE (record.valid);
    EXPECT_TRUE (record.displayActive);
    EXPECT_EQ (record.calm.valid, 0) << "no Calm snapshot yet";
    EXPECT_EQ (record.silkBandGains, telemetry.silkBandGains);
    EXPECT_EQ (record.multiBandGains, telemetry.multiBandGains);
    EXPECT_EQ (record.cleanReadout, 0.75f);
    EXPECT_EQ (record.calmDelayMs + record.silkDelayMs + record.multiDelayMs, 0.0f);
    EXPECT_EQ (record.displayKey, 1u);

    // 25 blocks are one full period, so exactly one more record goes out, and it is a bypassed
    // one.
    for (int b = 0; b < 25; ++b)
        telemetry.publishChainStatus (64, false, true, 48000.0, nullptr);
    record = *telemetry.displayRecordBuffer.read();
    EXPECT_EQ (record.displayKey, 2u);
    EXPECT_FALSE (record.displayActive);
    EXPECT_TRUE (record.valid);
    EXPECT_EQ (record.calm.valid, 0);
    // `telemetry` still holds the gains set above, such as 0.5 and 0.1. A bypassed record must
    // show 1, no gain change, instead of those.
    for (float g : record.silkBandGains)
        EXPECT_EQ (g, 1.0f);
    for (float g : record.multiBandGains)
        EXPECT_EQ (g, 1.0f);
}

TEST (ChainTelemetryDisplay, AProcessedRecordCarriesTheCalmStagesNewestSnapshot)
{
    auto eq = std::make_unique<Tessel2::SpectralDynamicEq> (makeSpec());
    eq->prepare (48000.0, 64);
    Block block (2, 64);
    // The sine keeps its phase from block to block, and the equaliser runs before anything is
    // published so that it has a snapshot to offer.
    for (int b = 0; b < 8; ++b)
    {
        for (int i = 0; i < 64; ++i)
            block.data[0][static_cast<std::size_t> (i)] = block.data[1][static_cast<std::size_t> (i)] = 0.3f * std::sin (0.7f * (64 * b + i));
        eq->process (block.view());
    }
    ChainTelemetry telemetry;
    telemetry.publishChainStatus (64, true, true, 48000.0, eq.get());
    const auto record = *telemetry.displayRecordBuffer.read();
    // No process() call comes between the publish and this read, so the newest snapshot is still
    // the one the record took.
    const auto* newest = eq->readSnapshot();
    ASSERT_NE (newest, nullptr);
    EXPECT_NE (record.calm.valid, 0);
    EXPECT_EQ (record.calm.sequence, newest->sequence);
    EXPECT_EQ (record.calm.centreHz, newest->centreHz);
    EXPECT_EQ (record.calm.effectiveGainDb, newest->effectiveGainDb);
    EXPECT_EQ (record.calm.active, newest->active);

    // The equaliser is passed here as well, so it is the bypass flag, not a null pointer, that
    // must empty the Calm part.
    for (int b = 0; b < 25; ++b)
        telemetry.publishChainStatus (64, false, true, 48000.0, eq.get());
    EXPECT_EQ (telemetry.displayRecordBuffer.read()->calm.valid, 0) << "bypassed: no Calm snapshot";
}

TEST (ChainTelemetryStereo, ThirtySnapshotsASecondAndASnapshotAfterAnOffBlock)
{
    ChainTelemetry telemetry;
    Block block (2, 64);
    block.fill (0.1f);
    // One second of audio, then the next: 30 snapshots in the second (the first one's schedule
    // starts with a snapshot in the first block).
    for (int b = 0; b < 750; ++b)
        telemetry.captureStereoTelemetry (block.view(), 1, true, 48000.0, 0, 64);
    const auto afterOneSecond = telemetry.getStereoRevision();
    // 750 blocks of 64 are 48000 samples, which hold 30 boundaries of 1600. The immediate first
    // snapshot makes 31; the next second has no such extra and gives 30.
    EXPECT_EQ (afterOneSecond, 31u);
    for (int b = 0; b < 750; ++b)
        telemetry.captureStereoTelemetry (block.view(), 1, true, 48000.0, 0, 64);
    EXPECT_EQ (telemetry.getStereoRevision() - afterOneSecond, 30u);

    // Mid-interval, one block with telemetry off makes the next block take a snapshot.
    telemetry.captureStereoTelemetry (block.view(), 1, true, 48000.0, 0, 64);
    const auto before = telemetry.getStereoRevision();
    // The 1500 blocks before ended exactly on a boundary (96000 = 60 x 1600), so this is only the
    // second of 25 blocks in the interval and no snapshot is due.
    telemetry.captureStereoTelemetry (block.view(), 1, true, 48000.0, 0, 64);
    EXPECT_EQ (telemetry.getStereoRevision(), before);
    telemetry.captureStereoTelemetry (block.view(), 1, false, 48000.0, 0, 64);
    telemetry.captureStereoTelemetry (block.view(), 1, true, 48000.0, 0, 64);
    EXPECT_EQ (telemetry.getStereoRevision(), before + 1);

    // A block without channels takes no snapshot but the next one with channels does.
    ChainTelemetry t;
    t.captureStereoTelemetry (block.view().getChannelRange (0, 0), 1, true, 48000.0, 0, 64);
    EXPECT_EQ (t.getStereoRevision(), 0u);
    t.captureStereoTelemetry (block.view(), 1, true, 48000.0, 0, 64);
    EXPECT_EQ (t.getStereoRevision(), 1u);
}

TEST (ChainTelemetryStereo, CorrelationBalancePointsAndDelay)
{
    // One signal pair with its expected results. `right` is null for a one-channel block and must
    // not be called then. An expected correlation above 1 cannot occur and marks a case, here the
    // noise, that is checked against numpy alone.
    struct Case
    {
        const char* name;
        int channels;
        float (*left) (int);
        float (*right) (int);
        float correlation, balance;
    };
    const Case cases[] = {
        { "anti-phase", 2, [] (int i) { return std::sin (0.3f * i); }, [] (int i) { return -std::sin (0.3f * i); }, -1.0f, 0.0f },
        { "mono block", 1, [] (int i) { return std::sin (0.3f * i); }, nullptr, 1.0f, 0.0f },
        { "equal channels", 2, [] (int i) { return 0.3f * std::cos (0.2f * i); }, [] (int i) { return 0.3f * std::cos (0.2f * i); }, 1.0f, 0.0f },
        { "right only", 2, [] (int) { return 0.0f; }, [] (int i) { return std::sin (0.1f * i + 0.5f); }, 0.0f, 1.0f },
        { "silence", 2, [] (int) { return 0.0f; }, [] (int) { return 0.0f; }, 0.0f, 0.0f },
        { "noise", 2, [] (int i) { return std::sin (12.9898f * i) * 0.7f; }, [] (int i) { return std::sin (78.233f * i + 1.0f) * 0.2f + 0.1f * std::sin (12.9898f * i); }, 2.0f, 2.0f },
    };
    std::ostringstream rows;
    rows.precision (9);
    std::vector<Tessel2::ChainStereoRecord> records;
    for (const auto& c : cases)
    {
        Block block (c.channels, 16);
        for (int i = 0; i < 16; ++i)
        {
            block.data[0][static_cast<std::size_t> (i)] = c.left (i);
            if (c.channels > 1)
                block.data[1][static_cast<std::size_t> (i)] = c.right (i);
        }
        for (int ch = 0; ch < 2; ++ch)
        {
            // The script reads rows in pairs, so the one-channel case writes its only channel
            // twice.
            for (int i = 0; i < 16; ++i)
                rows << block.data[static_cast<std::size_t> (std::min (ch, c.channels - 1))][static_cast<std::size_t> (i)] << " ";
            rows << "\n";
        }
        // A new telemetry for each case, so its first block is sure to give a snapshot and the
        // revision is 1.
        ChainTelemetry telemetry;
        telemetry.captureStereoTelemetry (block.view(), 1, true, 44100.0, 100, 16);
        const auto* record = telemetry.stereoRecordBuffer.read();
        ASSERT_NE (record, nullptr) << c.name;
        // The record is copied because the telemetry and its buffer end with this pass of the
        // loop, while the numpy comparison comes after it.
        records.push_back (*record);
        EXPECT_TRUE (record->valid);
        EXPECT_TRUE (record->active);
        EXPECT_EQ (record->revision, 1u);
        EXPECT_EQ (record->pointCount, 16u);
        EXPECT_NEAR (record->delayMs, 2.6304f, 1.0e-4f) << "116 x 1000 / 44100";
        for (int i = 0; i < 16; ++i)
        {
            EXPECT_EQ (record->left[static_cast<std::size_t> (i)], block.data[0][static_cast<std::size_t> (i)]);
            // For the one-channel block the index is 0, so the right points must repeat the left
            // channel.
            EXPECT_EQ (record->right[static_cast<std::size_t> (i)], block.data[static_cast<std::size_t> (c.channels - 1)][static_cast<std::size_t> (i)]);
        }
        EXPECT_EQ (record->left[16], 0.0f) << "points beyond the count read 0";
        // Unguarded, silence would give 0 / 0 in both formulas, and "right only" would give it in
        // the correlation.
        EXPECT_FALSE (std::isnan (record->correlation));
        EXPECT_FALSE (std::isnan (record->balance));
        if (c.correlation <= 1.0f)
        {
            EXPECT_NEAR (record->correlation, c.correlation, 1.0e-6f) << c.name;
            EXPECT_NEAR (record->balance, c.balance, 1.0e-6f) << c.name;
        }
    }
    const auto output = runPython (stereoReference, rows.str());
    ASSERT_FALSE (output.empty()) << "/usr/bin/python3 with numpy is needed (scripts/install-deps)";
    std::istringstream in (output);
    // The script prints its lines in the order the rows were written, so line k belongs to
    // records[k] and cases[k].
    for (std::size_t k = 0; k < records.size(); ++k)
    {
        double correlation = 0.0, balance = 0.0;
        in >> correlation >> balance;
        EXPECT_NEAR (records[k].correlation, correlation, 1.0e-6) << cases[k].name;
        EXPECT_NEAR (records[k].balance, balance, 1.0e-6) << cases[k].name;
    }
}

TEST (ChainTelemetryStereo, LongBlocksGiveSixtyFourPointsIncludingFirstAndLast)
{
    ChainTelemetry telemetry;
    Block block (2, 100);
    for (int i = 0; i < 100; ++i)
    {
        // Each sample equals its own index, so a point's value tells which sample was picked.
        // Point k must be sample k * 99 / 63 in integer division: 0, 1, 3 and so on up to 99 for k
        // = 63.
        block.data[0][static_cast<std::size_t> (i)] = static_cast<float> (i);
        block.data[1][static_cast<std::size_t> (i)] = static_cast<float> (-i);
    }
    // The last two arguments add up to -500 + 64 = -436 samples, and it is this sum that must be
    // held at 0. Limiting only the -500 would leave 64 samples, a delay of 1.33 ms.
    telemetry.captureStereoTelemetry (block.view(), 0, true, 48000.0, -500, 64);
    const auto* record = telemetry.stereoRecordBuffer.read();
    ASSERT_NE (record, nullptr);
    EXPECT_FALSE (record->active) << "source 0: the bypassed output";
    EXPECT_EQ (record->pointCount, 64u);
    for (int k = 0; k < 64; ++k)
        EXPECT_EQ (record->left[static_cast<std::size_t> (k)], static_cast<float> (k * 99 / 63));
    EXPECT_EQ (record->right[63], -99.0f);
    EXPECT_EQ (record->delayMs, 0.0f) << "a negative delay counts as 0";
}

TEST (ChainTelemetry, AudioThreadOperationsDoNotAllocate)
{
    ChainTelemetry telemetry;
    telemetry.prepare (64, 48000.0);
    correctTruePeakMeter output (makeSpec()), preFinal (makeSpec());
    Block block (2, 64);
    for (int i = 0; i < 64; ++i)
        block.data[0][static_cast<std::size_t> (i)] = block.data[1][static_cast<std::size_t> (i)] = std::sin (0.1f * i);
    // Counting starts only here, because building the telemetry, the meters and the block
    // allocates memory. Nothing inside the loop may construct a Block or another container.
    t2test::AllocationCounter counter;
    for (int b = 0; b < 200; ++b)
    {
        telemetry.resetReadouts();
        telemetry.grCapture.start (true, 64);
        telemetry.captureStereoTelemetry (block.view(), 1, true, 48000.0, 300, 64);
        auto values = validValues();
        const auto pre = Tessel2::measureBlockPeaks (preFinal, block.view());
        values.preFinalPeakDb = pre.samplePeakDb;
        telemetry.takeMeterResetRequest (output);
        telemetry.publishMeterRecord (block.view(), values, output);
        telemetry.grCapture.advance (false);
        // The 200 blocks cover eight periods of 25, and the due blocks 24, 49, 74 and so on
        // alternate between even and odd. Both the processed and the bypassed record are therefore
        // really published while allocations are counted.
        telemetry.publishChainStatus (64, b % 2 == 0, true, 48000.0, nullptr);
        if (b % 50 == 0)
            telemetry.requestMeterReset();
    }
    EXPECT_EQ (counter.allocations(), 0u);
}

} // namespace chain_telemetry_test
