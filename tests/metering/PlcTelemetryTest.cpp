/*
 * Checks a telemetry object that captures the input and output of a processing stage and derives
 * from them a spectral centroid shift in cents and a predicted loudness offset. A capture goes
 * through beginCaptureSlot, optionally writeStressInput, then completeCaptureSlot; full or
 * interrupted slots are queued, drainReadySlots analyses them, and readFrame hands out the latest
 * result. Most tests stop the analysis thread and drain on their own thread, which makes the
 * results repeatable, while the last one leaves the thread running beside a capturing thread.
 * Raising captureGeneration makes slots begun earlier worthless. Expected values come from stages
 * with a known effect and from a separate double-precision calculation.
 */
#include "metering/PlcTelemetry.h"

#include "tests/support/ReferenceFft.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

namespace plc_telemetry_test
{

using Tessel2::PlcCentroidSet;
using Tessel2::PlcStressAnalysis;
using Tessel2::PlcTelemetry;

namespace
{
using Signal = std::vector<std::vector<float>>;
constexpr double pi = std::numbers::pi;
// Only the addresses matter: a tag identifies a chain by pointer, so two objects with equal values
// still stand for two chains.
const int tagA = 0, tagB = 0;

// The channel pointers go into the caller's table, which must outlive the view, and two views in
// use at the same time need separate tables. There is no range check: start + count must stay
// within each channel.
core::dsp::DspBuffer viewOf (const Signal& x, std::size_t start, int count, std::vector<float*>& table)
{
    table.resize (x.size());
    for (std::size_t c = 0; c < x.size(); ++c)
        table[c] = const_cast<float*> (x[c].data()) + start;
    return core::dsp::DspBuffer (table.data(), static_cast<int> (x.size()), count);
}

Signal chirp (double rate, std::size_t length, float amplitude = 0.5f)
{
    Signal x (2, std::vector<float> (length));
    const double total = static_cast<double> (length) / rate;
    // With this k the frequency 40 · exp(k · t) grows 500-fold over the signal, from 40 Hz to 20
    // kHz, just below half of 44.1 kHz.
    const double k = std::log (500.0) / total;
    for (std::size_t i = 0; i < length; ++i)
    {
        const double t = static_cast<double> (i) / rate;
        // This is the integral of 2π · 40 · exp(k · t). Multiplying the current frequency by t
        // instead would sweep at the wrong rate.
        const double phase = 2 * pi * 40.0 * (std::exp (k * t) - 1.0) / k;
        x[0][i] = static_cast<float> (amplitude * std::sin (phase));
        // A lower level and a phase offset keep the two channels from being copies of each other.
        x[1][i] = static_cast<float> (amplitude * 0.8 * std::sin (phase + 0.3));
    }
    return x;
}

Signal noise (std::size_t length, float sigma, unsigned seed = 3)
{
    // One seeded generator fills the channels in turn, so they differ from each other but repeat
    // from run to run.
    std::mt19937 rng (seed);
    std::normal_distribution<float> n (0.0f, sigma);
    Signal x (2, std::vector<float> (length));
    for (auto& channel : x)
        for (auto& v : channel)
            v = n (rng);
    return x;
}

// Keeps the length: the first d samples are zeros and the last d input samples fall off the end.
Signal delayedBy (const Signal& x, std::size_t d)
{
    Signal y (x.size(), std::vector<float> (x[0].size(), 0.0f));
    for (std::size_t c = 0; c < x.size(); ++c)
        for (std::size_t i = d; i < x[c].size(); ++i)
            y[c][i] = x[c][i - d];
    return y;
}

/** A PLC prepared and then stopped: the test thread runs the analysis itself. */
struct StoppedPlc
{
    explicit StoppedPlc (double rate = 44100.0, int block = 512)
    {
        // prepare starts the analysis thread. Stopping it before the first capture leaves the test
        // thread as the only one that drains slots.
        plc.prepare (rate, block);
        plc.stop();
    }
    PlcTelemetry plc;
};

struct CaptureSpec
{
    int set = 1;
    int factor = 1;
    // Samples by which the output lags the input, as reported to the analysis; it does not delay
    // anything itself.
    int delay = 0;
    const void* tag = &tagA;
    int block = 64;
    // Zero means a plain centroid capture. Values from 4 up add the stress fields, which only set
    // 0 accepts.
    int stressLookAhead = 0;
    bool gainFlag = false;
    std::uint8_t mode = 0;
};

/** Captures a stage's input and output block by block, analysing whatever became ready. */
void captureStage (PlcTelemetry& plc, const Signal& in, const Signal& out, const CaptureSpec& s, std::size_t from = 0,
                   std::size_t to = 0)
{
    std::vector<float*> ti, to_;
    // A `to` of zero means the whole input.
    const auto end = to == 0 ? in[0].size() : to;
    // Only whole blocks are captured. 20000 samples in blocks of 64 give 312 blocks or 19968
    // samples, and the last 32 are left out.
    for (std::size_t pos = from; pos + static_cast<std::size_t> (s.block) <= end; pos += static_cast<std::size_t> (s.block))
    {
        const auto inView = viewOf (in, pos, s.block, ti);
        const bool stress = s.stressLookAhead > 0;
        // The stress block must equal the captured block or the request is refused, so it is taken
        // from the same field.
        const int index = plc.beginCaptureSlot (inView, s.set, s.factor, s.delay, s.tag, stress ? s.stressLookAhead : 0,
                                                stress ? s.block : 0, s.mode, s.gainFlag);
        // In a helper, ASSERT returns from the helper alone: the failure is recorded, but the
        // calling test carries on.
        ASSERT_GE (index, 0);
        if (stress)
            plc.writeStressInput (index, inView);
        plc.completeCaptureSlot (index, viewOf (out, pos, s.block, to_));
        // Draining after each block gives analysed slots back, so a long signal does not use up
        // the free ones.
        plc.drainReadySlots();
    }
}

// Reference: the centroid shift of a stage written out in double precision, every frame's
// spectrum from the test's own FFT.
double referenceCents (const Signal& in, const Signal& out, std::size_t analysed, double rate, int n, int d)
{
    std::vector<double> w (static_cast<std::size_t> (n));
    for (int i = 0; i < n; ++i)
    {
        // Dividing by n − 1 makes this window symmetric, with both end values 0. The stress
        // analysis uses a periodic window instead, so the two are not interchangeable.
        const double x = 2 * pi * i / (n - 1);
        w[static_cast<std::size_t> (i)] = 1 - 1.93 * std::cos (x) + 1.29 * std::cos (2 * x) - 0.388 * std::cos (3 * x) + 0.028 * std::cos (4 * x);
    }
    auto centroid = [&] (const Signal& s, std::size_t end) {
        std::vector<double> power (static_cast<std::size_t> (n / 2), 0.0);
        for (const auto& ch : s)
        {
            std::vector<std::complex<double>> a (static_cast<std::size_t> (n));
            for (int t = 0; t < n; ++t)
            {
                // The frame consists of the n samples just before `end`: with n = 2048, an end of
                // 2048 reads samples 0 to 2047.
                const auto idx = static_cast<std::ptrdiff_t> (end) - n + t;
                a[static_cast<std::size_t> (t)] = idx < 0 ? 0.0 : ch[static_cast<std::size_t> (idx)] * w[static_cast<std::size_t> (t)];
            }
            t2test::referenceFft (a);
            // Powers are summed over the channels before any root is taken, so phase differences
            // between channels cannot cancel. Bin 0 is skipped, since a constant offset has no
            // place in a centroid.
            for (int k = 1; k < n / 2; ++k)
                power[static_cast<std::size_t> (k)] += std::norm (a[static_cast<std::size_t> (k)]);
        }
        double num = 0, den = 0;
        const double f = rate / n;
        for (int k = 1; k * f < rate / 2 && k < n / 2; ++k)
        {
            // The weight of a bin is the root of its mean channel power, an amplitude and not a
            // power. Weighting by power would pull the centroid towards the strongest bins.
            const double e = std::sqrt (power[static_cast<std::size_t> (k)] / static_cast<double> (s.size())) / n;
            num += e * k * f;
            den += e;
        }
        // A nearly silent frame counts as 0 rather than being divided by almost nothing.
        return den > 1e-9 ? num / den : 0.0;
    };
    // The average covers 4/3 s, counted in hops of n / 2. At 44.1 kHz and n = 2048 that is 58800 /
    // 1024 = 57.42 hops, so 58 pairs are held.
    const double span = rate * 4.0 / 3.0 / (n / 2);
    const auto size = static_cast<std::size_t> (std::ceil (span));
    std::vector<std::pair<double, double>> held;
    // The input frame ends d samples before the output frame, so both cover the same material.
    // Starting at n + d keeps the earlier of the two from reaching before the signal.
    for (std::size_t t = static_cast<std::size_t> (n + d); t <= analysed; t += static_cast<std::size_t> (n / 2))
        held.emplace_back (centroid (in, t - static_cast<std::size_t> (d)), centroid (out, t));
    if (held.size() > size)
        held.erase (held.begin(), held.end() - static_cast<std::ptrdiff_t> (size));
    // The oldest pair counts only in part: with 58 held and a span of 57.42, c is 0.58 and 0.42 of
    // that pair remains. While fewer pairs than the span are held, c is 0 and they count in full.
    const double m = std::min (span, static_cast<double> (held.size()));
    const double c = static_cast<double> (held.size()) - m;
    double sa = 0, sb = 0;
    for (const auto& [a, b] : held)
    {
        sa += a;
        sb += b;
    }
    sa -= c * held.front().first;
    sb -= c * held.front().second;
    // Both sums cover the same span, so the ratio needs no division by the count. 1200 cents make
    // an octave, and a negative result means a darker output.
    return 1200 * std::log2 (sb / sa);
}
} // namespace

TEST (PlcTelemetry, PreparationSizesTheSlotsAndQueues)
{
    PlcTelemetry plc;
    EXPECT_FALSE (plc.isRunning());
    const auto before = plc.captureGeneration.load();
    plc.prepare (44100.0, 512);
    // Each prepare raises the generation by two, so slots begun before it cannot pass for current
    // ones.
    EXPECT_EQ (plc.captureGeneration.load() - before, 2u);
    EXPECT_TRUE (plc.isRunning());
    // The formula spelled out for the larger block below fits here too: a quarter second is 11025
    // samples, rounded up to 22 blocks of 512, and 2 * (1 + 22) + 4 = 50.
    EXPECT_EQ (plc.getSlotCount(), 50);
    EXPECT_EQ (plc.getCaptureSamples(), 512);
    EXPECT_EQ (plc.getSlot (0).samples.getNumChannels(), 8);
    // Eight times the block leaves room for the highest accepted factor, 8.
    EXPECT_EQ (plc.getSlot (0).samples.getNumSamples(), 8 * 512);
    // Preparing again while the thread runs must not lose a slot, which the count after the stop
    // confirms.
    plc.prepare (44100.0, 512);
    plc.stop();
    EXPECT_EQ (plc.countFreeSlotsWhileStopped(), 50u);

    // Larger blocks: J = the block, K from the quarter second at the rate.
    plc.prepare (96000.0, 2048);
    plc.stop();
    EXPECT_EQ (plc.getCaptureSamples(), 2048);
    EXPECT_EQ (plc.getSlotCount(), 2 * (1 + 12) + 4);
    EXPECT_EQ (plc.countFreeSlotsWhileStopped(), 30u);

    // A rate of 0 runs at 44100 Hz and gives finite results.
    for (const double bad : { 0.0, -5.0, std::nan ("") })
    {
        plc.prepare (bad, 512);
        plc.stop();
        EXPECT_EQ (plc.getHostRate(), 44100.0);
    }
    const auto x = chirp (44100.0, 20000);
    // The last prepare had a NaN rate, so this capture runs on the fallback. The FFT size of 2048
    // below is the one for 44100 Hz.
    captureStage (plc, x, x, { .set = 1 });
    const auto* frame = plc.readFrame();
    ASSERT_NE (frame, nullptr);
    EXPECT_TRUE (std::isfinite (frame->cents));
    EXPECT_EQ (plc.getCentroidSet (1).getFftSize(), 2048);
    plc.stopAnalysis();
    EXPECT_FALSE (plc.isRunning());
}

TEST (PlcTelemetry, BeginCaptureRefusesInvalidRequests)
{
    StoppedPlc s;
    auto& plc = s.plc;
    // One sample more than the largest slot, 8 * 512, so that the over-long case has real data
    // behind its view.
    const Signal x (2, std::vector<float> (8 * 512 + 1, 0.1f));
    std::vector<float*> table;
    struct Case
    {
        const char* what;
        int samples, set, factor, delay, lookAhead, stressBlock;
    };
    const std::vector<Case> cases {
        { "negative delay", 64, 1, 1, -1, 0, 0 },
        { "negative set", 64, -1, 1, 0, 0, 0 },
        { "set above 1", 64, 2, 1, 0, 0, 0 },
        { "empty block", 0, 1, 1, 0, 0, 0 },
        { "longer than a slot", 8 * 512 + 1, 1, 8, 0, 0, 0 },
        { "factor x J shorter than the block", 1024, 1, 1, 0, 0, 0 },
        { "factor above 8", 64, 1, 9, 0, 0, 0 },
        { "factor 0", 64, 1, 0, 0, 0, 0 },
        { "stress fields on set 1", 64, 1, 1, 0, 10, 64 },
        { "stress block unlike the block", 64, 0, 1, 0, 10, 32 },
        { "stress look-ahead below 4", 64, 0, 1, 0, 3, 64 },
    };
    for (const auto& c : cases)
    {
        // Taken anew for each case, so that a refusal must add exactly one to the counter.
        const auto refusedBefore = plc.getRefusedCaptures();
        EXPECT_EQ (plc.beginCaptureSlot (viewOf (x, 0, c.samples, table), c.set, c.factor, c.delay, &tagA, c.lookAhead,
                                         c.stressBlock, 0, false),
                   -1)
            << c.what;
        EXPECT_EQ (plc.getRefusedCaptures(), refusedBefore + 1) << c.what;
    }
    // The limits themselves are accepted.
    EXPECT_GE (plc.beginCaptureSlot (viewOf (x, 0, 8 * 512, table), 1, 8, 0, &tagA, 0, 0, 0, false), 0);
    EXPECT_GE (plc.beginCaptureSlot (viewOf (x, 0, 64, table), 0, 1, 0, &tagA, 4, 64, 0, false), 0);
    // Completing a refused capture must do no harm, because some callers further down pass the −1
    // on without testing it.
    plc.completeCaptureSlot (-1, viewOf (x, 0, 64, table));

    // Without a prepare there are no slots, so even a valid request gets −1.
    PlcTelemetry unprepared;
    EXPECT_EQ (unprepared.beginCaptureSlot (viewOf (x, 0, 64, table), 1, 1, 0, &tagA, 0, 0, 0, false), -1);
}

TEST (PlcTelemetry, EqualBlocksFillOneSlotAndAnyChangeQueuesItEarly)
{
    const Signal x (2, std::vector<float> (64, 0.25f));
    std::vector<float*> table;
    const auto block = viewOf (x, 0, 64, table);
    struct Change
    {
        const char* what;
        int factor, delay;
        const void* tag;
        int lookAhead;
        std::uint8_t mode;
        bool gain;
        int channels;
    };
    // With factor 2 a slot takes 2 * 512 = 1024 samples, so two blocks of 64 leave it open and
    // only a changed field can end it early.
    const Change base { "none", 2, 5, &tagA, 10, 0, false, 2 };
    // Each entry differs from the base in a single field, which shows that every one of these
    // fields separates slots by itself.
    std::vector<Change> changes {
        { "factor", 1, 5, &tagA, 10, 0, false, 2 }, { "delay", 2, 6, &tagA, 10, 0, false, 2 },
        { "tag", 2, 5, &tagB, 10, 0, false, 2 },    { "stress look-ahead", 2, 5, &tagA, 11, 0, false, 2 },
        { "mode flag", 2, 5, &tagA, 10, 1, false, 2 }, { "gain flag", 2, 5, &tagA, 10, 0, true, 2 },
        { "channels", 2, 5, &tagA, 10, 0, false, 1 },
    };
    for (const auto& change : changes)
    {
        StoppedPlc s;
        auto& plc = s.plc;
        auto begin = [&] (const Change& c) {
            return plc.beginCaptureSlot (c.channels == 1 ? block.getChannelRange (0, 1) : block, 0, c.factor, c.delay, c.tag,
                                         c.lookAhead, 64, c.mode, c.gain);
        };
        const int first = begin (base);
        ASSERT_GE (first, 0);
        plc.completeCaptureSlot (first, block);
        const int second = begin (base);
        EXPECT_EQ (second, first) << "equal blocks continue the slot";
        plc.completeCaptureSlot (second, block);
        // Two blocks of 64 in one slot.
        EXPECT_EQ (plc.getSlot (first).fill, 128);
        const int third = begin (change);
        EXPECT_NE (third, first) << change.what;
        plc.completeCaptureSlot (third, block);
        // The first slot went to the analysis early, with what it held.
        plc.drainReadySlots();
        // The drain took the queued first slot alone. The slot opened by the change is still being
        // filled, so an equal block goes on in it.
        const int fourth = begin (change);
        EXPECT_EQ (fourth, third) << change.what;
    }

    // A full slot (factor x J samples) is queued by its completion.
    StoppedPlc s;
    auto& plc = s.plc;
    int index = -1;
    // Eight blocks of 64 make the 512 samples that factor 1 allows.
    for (int i = 0; i < 8; ++i)
    {
        index = plc.beginCaptureSlot (block, 1, 1, 0, &tagA, 0, 0, 0, false);
        plc.completeCaptureSlot (index, block);
    }
    EXPECT_EQ (plc.countFreeSlotsWhileStopped(), 49u);
    EXPECT_EQ (plc.drainReadySlots(), 1);
    // The drained slot is free again, yet a new capture takes another one.
    EXPECT_NE (plc.beginCaptureSlot (block, 1, 1, 0, &tagA, 0, 0, 0, false), index);
}

TEST (PlcTelemetry, CaptureOperationsAllocateNothingAndNeverBlock)
{
    StoppedPlc s;
    auto& plc = s.plc;
    const auto x = noise (4096, 0.1f);
    // The tables get their two entries before counting starts, so the resize in viewOf does not
    // allocate inside the measured part.
    std::vector<float*> ti (2), to (2);
    t2test::AllocationCounter counter;
    int refusedForNoSlot = 0;
    // Far more blocks than slots, and nobody drains: the captures run out of slots and say so.
    for (int round = 0; round < 600; ++round)
    {
        // round % 60 keeps the view within the first 3840 of the 4096 samples.
        const auto view = viewOf (x, static_cast<std::size_t> (round % 60) * 64, 64, ti);
        const int a = plc.beginCaptureSlot (view, 0, 4, 6, &tagA, 10, 64, 1, true);
        if (a >= 0)
            plc.writeStressInput (a, view);
        plc.completeCaptureSlot (a, viewOf (x, 64, 64, to));
        // The delay changes every round, so each block for set 1 ends the slot before it after a
        // single block. With 50 slots and no drain, the supply runs out early in the 600 rounds.
        const int b = plc.beginCaptureSlot (view, 1, 1, round % 3, round % 2 == 0 ? &tagA : &tagB, 0, 0, 0, false);
        plc.completeCaptureSlot (b, view);
        refusedForNoSlot += (a < 0) + (b < 0);
    }
    // Rounds with no slot left are counted too, so running out must not allocate either.
    EXPECT_EQ (counter.allocations(), 0u);
    EXPECT_GT (refusedForNoSlot, 0);
    EXPECT_GT (plc.getDroppedCaptures(), 0u);
}

TEST (PlcTelemetry, CentroidSetSizes)
{
    PlcCentroidSet set;
    set.build ({ 1, 0, 2, &tagA }, 44100.0);
    EXPECT_EQ (set.getFftSize(), 2048);
    // The 57.42 hops of the 4/3 s span, rounded up as in referenceCents.
    EXPECT_EQ (set.getHistoryLength(), 58u);
    set.build ({ 4, 0, 2, &tagA }, 96000.0);
    // Four times 96 kHz is 384 kHz. The longer FFT keeps the bins about as wide as before: 23.4 Hz
    // against 21.5 Hz at 44.1 kHz.
    EXPECT_EQ (set.getFftSize(), 16384);
    // The order is the power of two: 11 gives 2048 points and 14 gives 16384, the same sizes as
    // above.
    EXPECT_EQ (PlcStressAnalysis::orderFor (44100.0), 11);
    EXPECT_EQ (PlcStressAnalysis::orderFor (4 * 96000.0), 14);
}

TEST (PlcTelemetry, AlignedIdentityStageGivesZeroCentsAndMisalignmentDoesNot)
{
    const double rate = 44100.0;
    // The spectrum of a chirp moves all the time, so frames taken even one sample apart have
    // different centroids.
    const auto x = chirp (rate, 60000);
    for (const int d : { 0, 5, 132 })
    {
        const auto y = delayedBy (x, static_cast<std::size_t> (d));
        for (const int reported : { d, d + 1, d - 1 })
        {
            if (reported < 0)
            {
                // With no delay, d − 1 is −1, which is refused at capture and never reaches the
                // analysis.
                StoppedPlc s;
                std::vector<float*> table;
                EXPECT_EQ (s.plc.beginCaptureSlot (viewOf (x, 0, 64, table), 1, 1, reported, &tagA, 0, 0, 0, false), -1);
                continue;
            }
            StoppedPlc s;
            captureStage (s.plc, x, y, { .set = 1, .delay = reported });
            const auto& set = s.plc.getCentroidSet (1);
            ASSERT_TRUE (set.isBuilt());
            // A wrongly reported delay is not detected: the set still counts as valid, and only
            // its cents are off.
            EXPECT_TRUE (set.isValid()) << d << " " << reported;
            // Exact zero can be demanded because aligned input and output frames hold the very
            // same samples.
            if (reported == d)
                EXPECT_EQ (set.getCents(), 0.0) << d;
            else
                EXPECT_NE (set.getCents(), 0.0) << d << " reported " << reported;
        }
    }
}

TEST (PlcTelemetry, LowPassStageDarkensTheSignalAsTheReferenceSays)
{
    const double rate = 44100.0;
    const auto x = noise (70000, 0.2f, 11);
    Signal y = x;
    // Coefficient of a one-pole low-pass at 2 kHz, about 0.752 at this rate.
    const double a = std::exp (-2 * pi * 2000.0 / rate);
    for (auto& ch : y)
    {
        double state = 0;
        for (auto& v : ch)
        {
            state = (1 - a) * v + a * state;
            v = static_cast<float> (state);
        }
    }
    StoppedPlc s;
    // A block of 512 fills a slot at once, so no samples stay behind in an open slot when the
    // result is read.
    captureStage (s.plc, x, y, { .set = 1, .delay = 0, .block = 512 });
    const auto& set = s.plc.getCentroidSet (1);
    ASSERT_TRUE (set.isValid());
    EXPECT_LT (set.getCents(), -100.0);
    // Captures stop at the last whole block: 70000 / 512 * 512 is 69632. The reference has to end
    // there too, or it would average other frames than the analysis.
    const std::size_t analysed = x[0].size() / 512 * 512;
    EXPECT_NEAR (set.getCents(), referenceCents (x, y, analysed, rate, 2048, 0), 1.0);
}

TEST (PlcTelemetry, FrameSumsBothSetsAndIsValidOnlyForOneChain)
{
    const auto x = noise (30000, 0.2f, 5);
    Signal dark = x;
    // Runs backwards so that ch[i - 1] is still the original sample. Going forwards would average
    // with values already filtered.
    for (auto& ch : dark)
        for (std::size_t i = ch.size() - 1; i > 0; --i)
            ch[i] = 0.5f * (ch[i] + ch[i - 1]);
    StoppedPlc s;
    auto& plc = s.plc;
    captureStage (plc, x, dark, { .set = 0, .tag = &tagA });
    const auto* frame = plc.readFrame();
    ASSERT_NE (frame, nullptr);
    EXPECT_FALSE (frame->centsValid) << "set 1 is missing";
    // The shift of set 0 is published although the flag says that the sum is incomplete.
    EXPECT_LT (frame->cents, 0.0f);

    captureStage (plc, x, x, { .set = 1, .tag = &tagA });
    EXPECT_FALSE (plc.readFrame()->centsValid) << "building set 1 restarted set 0";
    // Set 1 is built by now, so capturing set 0 again restarts nothing and both sets hold data of
    // the same chain.
    captureStage (plc, x, dark, { .set = 0, .tag = &tagA });
    frame = plc.readFrame();
    EXPECT_TRUE (frame->centsValid);
    // The sum is formed in double and narrowed once, as here. Adding two rounded floats could miss
    // the exact comparison.
    EXPECT_EQ (frame->cents, static_cast<float> (plc.getCentroidSet (0).getCents() + plc.getCentroidSet (1).getCents()));
    EXPECT_EQ (frame->epoch, plc.captureGeneration.load());
    const auto revision = frame->revision;

    captureStage (plc, x, dark, { .set = 1, .tag = &tagB });
    frame = plc.readFrame();
    EXPECT_GT (frame->revision, revision);
    EXPECT_FALSE (frame->centsValid) << "set 1 belongs to another chain";
    // The sum is still published for mixed chains, so a reader must look at centsValid before
    // using the cents.
    EXPECT_EQ (frame->cents, static_cast<float> (plc.getCentroidSet (0).getCents() + plc.getCentroidSet (1).getCents()));
}

TEST (PlcTelemetry, SlotsOfAnEarlierEpochAreIgnored)
{
    StoppedPlc s;
    auto& plc = s.plc;
    const auto x = chirp (44100.0, 40000);
    // 19968 samples are captured, exactly 39 slots of 512, so nothing is left in an open slot
    // before the generation changes.
    captureStage (plc, x, x, { .set = 1 }, 0, 20000);
    const auto revision = plc.readFrame()->revision;
    ASSERT_TRUE (plc.getCentroidSet (1).isValid());

    // Slots begun before the raise are dropped; the sets start over.
    std::vector<float*> ti, to;
    std::vector<int> begun;
    // Eight full slots are queued but not drained, so they are waiting when the generation goes
    // up.
    for (std::size_t pos = 20000; pos < 20000 + 8 * 512; pos += 512)
    {
        const int index = plc.beginCaptureSlot (viewOf (x, pos, 512, ti), 1, 1, 0, &tagA, 0, 0, 0, false);
        plc.completeCaptureSlot (index, viewOf (x, pos, 512, to));
    }
    plc.captureGeneration.fetch_add (1);
    plc.drainReadySlots();
    // An unchanged revision shows that the stale slots led to no new frame.
    EXPECT_EQ (plc.readFrame()->revision, revision);
    EXPECT_FALSE (plc.getCentroidSet (1).isValid());
    // Resumes at 20000 + 8 * 512 = 24096. The 15872 samples analysed from there are far less than
    // 4/3 s, so a set becomes valid before its history is full.
    captureStage (plc, x, x, { .set = 1 }, 24096);
    EXPECT_TRUE (plc.getCentroidSet (1).isValid());
    EXPECT_EQ (plc.readFrame()->epoch, plc.captureGeneration.load());
}

TEST (PlcTelemetry, StressModelValues)
{
    EXPECT_NEAR (PlcStressAnalysis::predict ({ 0.9, 0.05, 0.001, 0.002, 0.01, -0.02 }), -8.682066298523145, 1e-9);
    EXPECT_EQ (PlcStressAnalysis::predict ({ 1.0, 0.0, 0.0, 0.0, 0.0, 0.0 }), -8.5260305404663086);
    // The last feature is just 2e-6 away from neutral, yet the prediction moves by about 3.67 dB.
    // The neutral value therefore cannot stand in for almost neutral input.
    EXPECT_NEAR (PlcStressAnalysis::predict ({ 1.0, 0.0, 0.0, 0.0, 0.0, 2e-6 }), -4.8572, 1e-3);

    // The stress window is the periodic flat-top.
    const auto w = PlcStressAnalysis::makeWindow (8);
    // At index 0 all cosines are 1, so the signs alternate. At index 4 of 8 the odd ones are −1,
    // all terms add up and the window peaks at 1.
    EXPECT_NEAR (w[0], 0.21557895 - 0.41663158 + 0.277263158 - 0.083578947 + 0.006947368, 1e-7);
    EXPECT_NEAR (w[4], 0.21557895 + 0.41663158 + 0.277263158 + 0.083578947 + 0.006947368, 1e-7);
    // A periodic window of 8 mirrors around index 4. A symmetric one would pair index 1 with 6.
    EXPECT_NEAR (w[1], w[7], 1e-7);
}

TEST (PlcTelemetry, QuietLimiterGivesTheNeutralPredictionAndANanRestartsIt)
{
    const int lookAhead = 24, block = 64;
    const std::size_t threeSeconds = 132300, n2 = 2048;
    // Room for the first run, the 3 s and the FFT length needed after the NaN, and some spare, so
    // that no range below runs past the end.
    const std::size_t total = 140000 + threeSeconds + n2 + 2048;
    auto x = noise (total, 0.01f, 9);
    StoppedPlc s;
    auto& plc = s.plc;
    const CaptureSpec stress { .set = 0, .delay = lookAhead, .tag = &tagA, .block = block, .stressLookAhead = lookAhead, .gainFlag = true };
    // 140032 is 2188 blocks of 64 and a little more than the 132300 samples of 3 s.
    captureStage (plc, x, delayedBy (x, lookAhead), stress, 0, 140032);
    const auto& analysis = plc.getStressAnalysis();
    ASSERT_TRUE (analysis.isBuilt());
    EXPECT_TRUE (analysis.isValid());
    EXPECT_EQ (analysis.getPrediction(), -8.5260305404663086);
    EXPECT_EQ (plc.readFrame()->loudnessOffsetDb, static_cast<float> (-8.5260305404663086));
    EXPECT_TRUE (plc.readFrame()->stressValid);

    // One non-finite sample clears the history.
    const std::size_t nanAt = 140032 + 10;
    x[1][nanAt] = std::numeric_limits<float>::quiet_NaN();
    // Delayed again after the NaN was set, so the output carries it too, at 140042 + 24 = 140066.
    // That is still inside the one block captured next.
    const auto y = delayedBy (x, lookAhead);
    const std::size_t nanBlockEnd = 140032 + block;
    captureStage (plc, x, y, stress, 140032, nanBlockEnd);
    // Still false after nearly 3 s of finite material ...
    const std::size_t finiteFrom = nanBlockEnd;
    // In integers, (132300 − 1024) / 64 * 64 is 131264 samples, about 2.98 s. Ending on a whole
    // block lets the next call continue without a gap.
    captureStage (plc, x, y, stress, finiteFrom, finiteFrom + (threeSeconds - 1024) / block * block);
    EXPECT_FALSE (analysis.isValid());
    EXPECT_FALSE (plc.readFrame()->stressValid);
    // ... and true again by 3 s + N2 + the look-ahead (plus the slot that holds it back).
    captureStage (plc, x, y, stress, finiteFrom + (threeSeconds - 1024) / block * block,
                  finiteFrom + (threeSeconds + n2 + lookAhead + 512 + block) / block * block);
    // By now 134912 finite samples have followed, about 3.06 s.
    EXPECT_TRUE (analysis.isValid());
    EXPECT_EQ (analysis.getPrediction(), -8.5260305404663086);
}

TEST (PlcTelemetry, ALimiterThatWorksIsNotNeutral)
{
    const int lookAhead = 24, block = 64;
    // At this level about a fifth of the samples exceed 1.0, which gives a limiter plenty to do.
    const auto x = noise (150000, 0.8f, 2);
    StoppedPlc s;
    const CaptureSpec stress { .set = 0, .delay = lookAhead, .tag = &tagA, .block = block, .stressLookAhead = lookAhead,
                               .gainFlag = true, .mode = 1 };
    // The output is merely the delayed input at full level, so a mean gain below 0.99 cannot come
    // from comparing the levels of the two.
    captureStage (s.plc, x, delayedBy (x, lookAhead), stress);
    const auto& analysis = s.plc.getStressAnalysis();
    EXPECT_LT (analysis.getFeatures().meanGain, 0.99);
    EXPECT_GT (analysis.getFeatures().gainDeviation, 1e-4);
    EXPECT_NE (analysis.getPrediction(), -8.5260305404663086);
    EXPECT_TRUE (std::isfinite (analysis.getPrediction()));
}

TEST (PlcTelemetry, FailedRebuildLeavesTheSetUnbuiltUntilTheNextChange)
{
    StoppedPlc s;
    auto& plc = s.plc;
    const auto x = chirp (44100.0, 30000);
    std::vector<float*> ti, to;
    // Fill one slot, then fail the first allocation of its analysis.
    int index = -1;
    // Fills a slot without draining, so that the build of set 1 falls inside the failure scope
    // below.
    for (int i = 0; i < 8; ++i)
    {
        index = plc.beginCaptureSlot (viewOf (x, static_cast<std::size_t> (i) * 64, 64, ti), 1, 1, 0, &tagA, 0, 0, 0, false);
        plc.completeCaptureSlot (index, viewOf (x, static_cast<std::size_t> (i) * 64, 64, to));
    }
    {
        t2test::AllocationFailure failure (1);
        // The slot counts as handled even though its analysis could not be built.
        EXPECT_EQ (plc.drainReadySlots(), 1);
        EXPECT_TRUE (failure.happened());
    }
    EXPECT_FALSE (plc.getCentroidSet (1).isBuilt());
    EXPECT_EQ (plc.countFreeSlotsWhileStopped(), 50u) << "the slot went back";
    // The same configuration does not try again; a new one does.
    captureStage (plc, x, x, { .set = 1 }, 512, 8192);
    EXPECT_FALSE (plc.getCentroidSet (1).isBuilt());
    // One more sample of delay is enough to count as a new configuration. Whether it fits the
    // signal does not matter, as only the build and the validity are checked.
    captureStage (plc, x, x, { .set = 1, .delay = 1 }, 8192);
    EXPECT_TRUE (plc.getCentroidSet (1).isBuilt());
    EXPECT_TRUE (plc.getCentroidSet (1).isValid());
}

// Run under ThreadSanitizer: the audio side captures while the thread analyses and a reader
// takes frames; the audio side never waits for either.
TEST (PlcTelemetry, CaptureAndAnalysisRunSideBySide)
{
    PlcTelemetry plc;
    // The analysis thread is left running here, so this test never calls drainReadySlots itself.
    plc.prepare (48000.0, 256);
    const auto x = chirp (48000.0, 48000);
    std::atomic<bool> producing { true };
    std::atomic<std::uint64_t> refused { 0 };
    std::thread audio ([&] {
        std::vector<float*> ti (2), to (2);
        for (int round = 0; round < 6; ++round)
            for (std::size_t pos = 0; pos + 64 <= x[0].size(); pos += 64)
            {
                const auto view = viewOf (x, pos, 64, ti);
                const int a = plc.beginCaptureSlot (view, 0, 1, 0, &tagA, 8, 64, 0, true);
                if (a >= 0)
                    plc.writeStressInput (a, view);
                plc.completeCaptureSlot (a, viewOf (x, pos, 64, to));
                const int b = plc.beginCaptureSlot (view, 1, 1, 0, &tagA, 0, 0, 0, false);
                plc.completeCaptureSlot (b, view);
                refused += (a < 0) + (b < 0);
                // A short pause after every 64 blocks gives the analysis time to return slots.
                if (pos % 4096 == 0)
                    std::this_thread::sleep_for (std::chrono::microseconds (200));
            }
        producing = false;
    });
    std::uint64_t lastRevision = 0;
    // If no frame ever arrives, the loop ends here and the revision check after it fails instead
    // of the test hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (30);
    // Goes on until the producer is done and at least one frame was seen, since a fast producer
    // could finish before the first frame.
    while ((producing || lastRevision == 0) && std::chrono::steady_clock::now() < deadline)
    {
        if (const auto* frame = plc.readFrame())
        {
            // The same frame may be read twice, so an equal revision is fine, but it must never go
            // back.
            EXPECT_GE (frame->revision, lastRevision);
            lastRevision = frame->revision;
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
    // The capturing thread ends before the analysis is stopped, so no capture is under way at that
    // point.
    audio.join();
    EXPECT_GT (lastRevision, 0u);
    plc.stopAnalysis();
}

} // namespace plc_telemetry_test
