// The tonal response thread: its request and curve exchanges, the cached static curve against a
// brute-force transform of the same processors, and the analytic parts against the processors
// they describe, measured with sines.

#include "processor/tonal/FrequencyResponseProcessor.h"

#include "chain/ToneStages.h"
#include "dsp/dynamics/utility/DCFilter.h"
#include "tests/dsp/tone/ToneBandTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <memory>
#include <numbers>
#include <thread>
#include <vector>

namespace frequency_response_processor_test
{

namespace
{
using Tessel2::ToneBand;
using Response = Tessel2::Processor::FrequencyResponseProcessor;
using Request = Response::Request;
using Curve = Response::Curve;
using cd = std::complex<double>;
constexpr double pi = std::numbers::pi;

// Owns the response thread together with the flag its callback reads. The callback captures
// `this`, so a fixture must stay where it was built. `wanted` is declared before `thread`: members
// are destroyed in reverse order, so the flag is still there while the thread object is torn down.
struct Fixture
{
    std::atomic<bool> wanted { true };
    std::unique_ptr<Response> thread = std::make_unique<Response> ([this] { return wanted.load(); });

    // Fills the writer's slot first and publishes second, so the thread cannot pick up a
    // half-written request. With `wake` false the request is left for the thread to find by
    // itself. Requests come from one thread at a time in these tests.
    void post (const Request& r, bool wake = true)
    {
        thread->requests.writeSlot() = r;
        thread->requests.publish();
        if (wake)
            thread->wake();
    }

    /** The newest curve once it carries `revision`, else null. */
    const Curve* awaitCurve (std::uint64_t revision, std::chrono::milliseconds timeout = std::chrono::seconds (10))
    {
        // Polls until a curve with exactly this revision shows up; an older or a newer one does
        // not count, and the wait then ends in null at the timeout. The pointer leads into the
        // exchange rather than to a copy, so the tests finish with one curve before they wait for
        // the next.
        const Curve* found = nullptr;
        t2test::waitUntil ([&] {
            const Curve* c = thread->curves.read();
            if (c != nullptr && c->revision == revision)
                found = c;
            return found != nullptr;
        }, timeout);
        return found;
    }
};

// The rate goes into both the request and its settings, which have to agree. Everything else keeps
// its default, and the default settings are bypassed, so a test that wants the static processors
// in the curve must clear `bypass` itself.
Request activeRequest (std::uint64_t revision, double fs = 48000.0)
{
    Request r;
    r.revision = revision;
    r.active = true;
    r.sampleRate = fs;
    r.settings.chainSampleRate = fs;
    return r;
}

// phaseY values lie on a circle of length 1, so the distance is taken the short way round. For
// 0.99 and 0.01, d is 0.98 and the result is 0.02; a plain difference would fail two nearly equal
// phases on either side of the wrap.
double phaseDistance (double a, double b)
{
    const double d = std::fmod (std::abs (a - b), 1.0);
    return std::min (d, 1.0 - d);
}

TEST (FrequencyResponseProcessor, RequestsFlatInactiveRepeatedAndUnwantedAndWithoutAWakeUp)
{
    Fixture f;

    // Bypassed and active: a flat curve.
    f.post (activeRequest (1));
    const Curve* flat = f.awaitCurve (1);
    ASSERT_NE (flat, nullptr);
    EXPECT_TRUE (flat->valid && flat->active);
    for (int j = 0; j < Response::pointCount; ++j)
    {
        EXPECT_NEAR (flat->db[static_cast<std::size_t> (j)], 0.0f, 0.01f) << j;
        EXPECT_NEAR (flat->phaseY[static_cast<std::size_t> (j)], 0.5f, 1e-4f) << j;
    }

    // Inactive: exactly 0 dB and 0.5, still published with its revision.
    auto inactive = activeRequest (2);
    inactive.active = false;
    inactive.settings.bypass = false;
    // A low shelf with the bypass off would bend the curve clearly, so the exact zeros below show
    // that `active` being false overrides the settings.
    inactive.settings.tone.low = 6.0f;
    f.post (inactive);
    const Curve* zero = f.awaitCurve (2);
    ASSERT_NE (zero, nullptr);
    EXPECT_FALSE (zero->active);
    for (int j = 0; j < Response::pointCount; ++j)
    {
        EXPECT_EQ (zero->db[static_cast<std::size_t> (j)], 0.0f);
        EXPECT_EQ (zero->phaseY[static_cast<std::size_t> (j)], 0.5f);
    }

    // The same revision again is ignored, whatever it holds.
    const auto computed = f.thread->getStaticCurveCount();
    auto repeated = activeRequest (2);
    repeated.settings.bypass = false;
    repeated.settings.tone.high = -5.0f;
    f.post (repeated);
    // That nothing happens cannot be awaited, so the thread gets a fixed 300 ms in which it could
    // wrongly act. No new computation and no new record afterwards mean the request was dropped.
    std::this_thread::sleep_for (std::chrono::milliseconds (300));
    EXPECT_EQ (f.thread->getStaticCurveCount(), computed);
    EXPECT_FALSE (f.thread->curves.hasNewRecord());

    // Not wanted: left for later, then taken once wanted.
    f.wanted = false;
    f.post (activeRequest (3));
    std::this_thread::sleep_for (std::chrono::milliseconds (300));
    EXPECT_FALSE (f.thread->curves.hasNewRecord());
    // Raising the flag sends no wake-up of its own, so the thread also has to come back to the
    // waiting request by itself.
    f.wanted = true;
    EXPECT_NE (f.awaitCurve (3), nullptr);

    // Published without a wake-up: the thread looks on its own.
    f.post (activeRequest (4), false);
    // The timeout is one second instead of the usual ten, which puts an upper limit on how long an
    // unannounced request may lie unnoticed.
    EXPECT_NE (f.awaitCurve (4, std::chrono::seconds (1)), nullptr);
}

TEST (FrequencyResponseProcessor, GridAndPhaseValues)
{
    EXPECT_NEAR (Response::gridFrequency (0), 5.0, 1e-9);
    EXPECT_NEAR (Response::gridFrequency (511), 20000.0, 1e-6);
    // These three values fit 0.5 minus the phase in turns, wrapped into one turn: a quarter turn
    // gives 0.25, and three quarters give -0.25, which wraps to 0.75. A positive phase below half
    // a turn therefore lies under 0.5.
    EXPECT_FLOAT_EQ (Response::phaseY (0.0), 0.5f);
    EXPECT_FLOAT_EQ (Response::phaseY (pi / 2.0), 0.25f);
    EXPECT_FLOAT_EQ (Response::phaseY (2.0 * pi - pi / 2.0), 0.75f);
}

/** The impulse response of the same static processors, built afresh, transformed directly at
    f over a window long enough for every decay. */
struct BruteForce
{
    std::vector<float> h;
    // Samples by which the chosen tone path delays the impulse; `at` turns the phase back by this
    // amount.
    int delay = 0;

    // Sends a unit impulse in place through tone, clean band and tape, in that order, leaving the
    // impulse response of the whole static chain in `h`. The spec's block size equals the length,
    // so one call per processor covers it. The DC filter, dynamic EQ and crossovers are left out,
    // because the curve adds those analytically.
    explicit BruteForce (const Response::CurveSettings& s, double fs, int length = 1 << 17)
    {
        h.assign (static_cast<std::size_t> (length), 0.0f);
        h[0] = 1.0f;
        auto spec = std::make_shared<core::SpecWrapper> (length, 1, fs);
        float* table[] { h.data() };
        // The view points at the memory of `h`, so `h` must not be resized while the processors
        // run.
        core::dsp::DspBuffer view (table, 1, length);
        if (s.sixBandTone)
        {
            using Bands = std::array<ToneBand, Tessel2::SarkkaToneFilters::toneBandCount>;
            std::unique_ptr<Bands> bands (new Bands { ToneBand (spec), ToneBand (spec), ToneBand (spec),
                                                      ToneBand (spec), ToneBand (spec), ToneBand (spec) });
            Tessel2::SarkkaToneFilters::configureToneBands (*bands, s.tone, fs, Tessel2::SarkkaToneFilters::topShelfFrequency (fs));
            for (auto& b : *bands)
                b.process (view);
        }
        else
        {
            auto tone = s.tone;
            // The fitted path needs a mid frequency inside the band. The upper limit follows the
            // rate: 0.45 * 32000 gives 14400 Hz, and 0.45 * 48000 gives 21600 Hz.
            tone.midFrequencyHz = std::clamp (tone.midFrequencyHz, 20.0f, static_cast<float> (0.45 * fs));
            Tessel2::SarkkaToneFilters::SarkkaSystem system;
            Tessel2::SarkkaToneFilters::fitToneSections (system, tone, 2, fs);
            auto state = std::make_unique<Tessel2::SarkkaToneFilters::SarkkaProcessState>();
            Tessel2::SarkkaToneFilters::processSections (*state, view, system);
            // The section path comes out 11 samples late, while the published curve carries no
            // such delay. At 48 kHz a 1 kHz tone would be off by 11 * 1000 / 48000, about 0.23 of
            // a turn, far beyond the 0.002 the tests allow.
            delay = 11;
        }
        ToneBand clean (spec);
        // The sign is flipped on the way in: a cleanGainDb of -1 passes +1 to cleanSnapshot.
        clean.updateSettings (Tessel2::ToneStages::cleanSnapshot (-s.cleanGainDb), fs);
        clean.process (view);
        Tessel2::TapeEqBank tape (spec);
        tape.prepare (fs);
        tape.process (view, s.tape);
    }

    // Evaluates the Fourier sum at one frequency directly, with no bins or interpolation, by
    // turning `rot` one step per sample. The cost is a pass over the full response for each
    // frequency, so callers pick their points sparingly.
    cd at (double f, double fs) const
    {
        cd sum = 0.0;
        const cd step = std::polar (1.0, -2.0 * pi * f / fs);
        cd rot = 1.0;
        for (std::size_t n = 0; n < h.size(); ++n)
        {
            sum += static_cast<double> (h[n]) * rot;
            rot *= step;
            // Repeated multiplication lets rounding creep into the length of `rot`, so it is
            // brought back to 1 after each 1024 samples; otherwise late samples would be weighted
            // wrongly.
            if ((n & 1023) == 1023)
                rot /= std::abs (rot);
        }
        // The positive exponent takes out the delay of the tone path; with a delay of 0 the factor
        // is 1.
        return sum * std::polar (1.0, 2.0 * pi * f * delay / fs);
    }
};

TEST (FrequencyResponseProcessor, StaticCurveMatchesTheProcessorsItMeasures)
{
    struct Case { double fs; bool sixBands; float tapeAmount; bool tapeOn; };
    // Between them the cases cover three sample rates, both tone paths, and the tape stage on and
    // off.
    for (const Case c : { Case { 44100.0, true, 0.3f, true }, Case { 48000.0, false, 0.1f, true }, Case { 96000.0, true, 1.0f, false },
                          Case { 48000.0, true, 0.46f, true } })
    {
        Fixture f;
        auto r = activeRequest (7, c.fs);
        r.settings.bypass = false;
        r.settings.sixBandTone = c.sixBands;
        r.settings.tone = { true, true, true, 4.0f, -3.0f, 2.5f, 1500.0f, 0.6f };
        r.settings.tape.amount = c.tapeAmount;
        r.settings.tape.style = 0.4f;
        r.settings.tape.enabled = c.tapeOn;
        r.settings.cleanGainDb = -1.0f;
        f.post (r);
        const Curve* curve = f.awaitCurve (7);
        ASSERT_NE (curve, nullptr);

        const BruteForce reference (r.settings, c.fs);
        for (int j = 0; j < Response::pointCount; j += 3)
        {
            const double hz = Response::gridFrequency (j);
            const auto p = static_cast<std::size_t> (j);
            // Below 50 Hz the curve is merely required to be finite and within its 48 dB limits;
            // the close comparison with the reference starts above that.
            if (hz < 50.0)
            {
                EXPECT_TRUE (std::isfinite (curve->db[p]) && std::abs (curve->db[p]) <= 48.0f) << hz;
                continue;
            }
            if (hz > std::min (20000.0, c.fs / 2.0))
                break;
            const cd h = reference.at (hz, c.fs);
            const double db = 20.0 * std::log10 (std::abs (h));
            // The published level stops at -48 dB, so deep points are skipped before that limit,
            // or a phase taken from very little signal, can spoil the comparison.
            if (db < -40.0)
                continue;
            EXPECT_NEAR (curve->db[p], db, 0.05) << c.fs << " Hz rate, " << hz << " Hz";
            // The phase is counted in turns, so 0.002 stands for about 0.7 degrees.
            EXPECT_LT (phaseDistance (curve->phaseY[p], Response::phaseY (std::arg (h))), 0.002) << c.fs << " Hz rate, " << hz << " Hz";
        }
    }
}

/** A T1 band holding the dynamic EQ's matched bell: the processor that term describes. */
std::unique_ptr<ToneBand> dynamicBandReference (double fs, float hz, float db, float q)
{
    // Starts from a clean snapshot at 0 dB and writes the bell into its design B, so that the bell
    // is what shapes the signal.
    auto s = Tessel2::ToneStages::cleanSnapshot (0.0f);
    s.designB.frequencyHz = hz;
    s.designB.q = q;
    s.designB.gainDb = db;
    auto band = std::make_unique<ToneBand> (std::make_shared<core::SpecWrapper> (512, 1, fs));
    band->updateSettings (s, fs);
    return band;
}

// At 32 kHz the grid runs past Nyquist: the static curve holds its value at bin 8192 (16 kHz) from
// there on, while the analytic terms go on to 20 kHz, where a sampled filter repeats its response
// mirrored about Nyquist. The bell's sines above Nyquist are the same samples as their aliases.
TEST (FrequencyResponseProcessor, AtThirtyTwoKilohertzTheStaticPartStopsAtNyquistAndTheAnalyticPartsGoOn)
{
    constexpr double fs = 32000.0;
    for (const bool sixBands : { true, false })
    {
        Fixture f;
        auto r = activeRequest (1, fs);
        r.settings.bypass = false;
        r.settings.sixBandTone = sixBands;
        r.settings.tone = { true, true, true, 3.0f, -2.0f, 4.0f, 2000.0f, 0.3f };
        r.settings.tape.amount = 0.3f;
        r.settings.tape.style = 0.6f;
        r.settings.cleanGainDb = 1.5f;
        r.dynamicEqOn = true;
        r.bandEnabled[0] = true;
        // The bell's centre is 4 kHz below Nyquist, so its mirror image lies 4 kHz above, at 20
        // kHz. The curve should therefore climb towards the 9 dB peak again at the end of the
        // grid.
        r.bandFrequencyHz[0] = 12000.0f;
        r.bandGainDb[0] = 9.0f;
        r.bandQ[0] = 3.0f;
        f.post (r);
        const Curve* curve = f.awaitCurve (1);
        ASSERT_NE (curve, nullptr);

        // One reference value is enough for the static part, since the curve holds its Nyquist
        // value for the points checked here.
        const cd nyquist = BruteForce (r.settings, fs).at (fs / 2.0, fs);
        // Guards the test itself: a static value near the -48 dB limit would leave the sum with
        // the bell clipped.
        ASSERT_GT (20.0 * std::log10 (std::abs (nyquist)), -40.0);
        auto bell = dynamicBandReference (fs, 12000.0f, 9.0f, 3.0f);
        int checked = 0;
        double lowest = 1e9, highest = -1e9;
        for (int j = 0; j < Response::pointCount; ++j)
        {
            const double hz = Response::gridFrequency (j);
            // Starts just above 16 kHz, so a point at or next to Nyquist does not enter the
            // comparison.
            if (hz < 16010.0)
                continue;
            const double w = 2.0 * pi * hz / fs;
            const cd dyn = tonetest::measureSine ([&] (std::vector<float>& y) { tonetest::runMono (*bell, y); }, w, 4000, 4000);
            const cd expected = nyquist * dyn;
            const auto p = static_cast<std::size_t> (j);
            EXPECT_NEAR (curve->db[p], 20.0 * std::log10 (std::abs (expected)), 0.05) << sixBands << ", " << hz << " Hz";
            EXPECT_LT (phaseDistance (curve->phaseY[p], Response::phaseY (std::arg (expected))), 0.002) << sixBands << ", " << hz << " Hz";
            lowest = std::min (lowest, static_cast<double> (curve->db[p]));
            highest = std::max (highest, static_cast<double> (curve->db[p]));
            ++checked;
        }
        // With 512 points at equal ratios from 5 Hz to 20 kHz, neighbours differ by about 1.6 %.
        // Point 498 then lies near 16.2 kHz and point 497 near 15.9 kHz, which leaves 498 to 511,
        // or 14 points. The count keeps the loop from passing without checking anything.
        EXPECT_EQ (checked, 14);
        EXPECT_GT (highest - lowest, 1.0); // the analytic term still moves above Nyquist (a constant would be the clamp)
    }
}

// A low cut of 120 dB leaves the lowest points far below -96 dB: the transform's value there is
// rounding noise, so it carries no phase, and the published phase is the analytic terms' alone
// (zero phase, 0.5, with none; the DC filter's with it). Points above -96 dB keep their phase.
TEST (FrequencyResponseProcessor, PointsBelowMinus96DbCarryNoStaticPhase)
{
    constexpr double fs = 48000.0;
    auto r = activeRequest (1, fs);
    r.settings.bypass = false;
    r.settings.sixBandTone = true;
    r.settings.tone.low = -120.0f;
    r.settings.tape.enabled = false;

    const BruteForce reference (r.settings, fs);
    // The two lists leave a gap on purpose: silent points lie at least 9 dB under the -96 dB
    // threshold and audible ones far above it, so a small error in the level cannot put a point on
    // the wrong side.
    std::vector<int> silent, audible;
    for (int j = 0; j < 300; j += 2)
    {
        const double db = 20.0 * std::log10 (std::abs (reference.at (Response::gridFrequency (j), fs)));
        if (db < -105.0)
            silent.push_back (j);
        else if (db > -60.0 && Response::gridFrequency (j) >= 50.0)
            audible.push_back (j);
    }
    // Without enough points in both lists the loops below would pass by checking next to nothing.
    ASSERT_GE (silent.size(), 5u);
    ASSERT_GE (audible.size(), 5u);

    Fixture f;
    f.post (r);
    const Curve* plain = f.awaitCurve (1);
    ASSERT_NE (plain, nullptr);
    for (const int j : silent)
    {
        // Exact comparisons are right here: the level sits on the lower limit of the curve and the
        // phase is the fixed value for none, so neither carries rounding.
        EXPECT_EQ (plain->db[static_cast<std::size_t> (j)], -48.0f) << Response::gridFrequency (j);
        EXPECT_EQ (plain->phaseY[static_cast<std::size_t> (j)], 0.5f) << Response::gridFrequency (j);
    }
    for (const int j : audible)
    {
        const cd h = reference.at (Response::gridFrequency (j), fs);
        EXPECT_LT (phaseDistance (plain->phaseY[static_cast<std::size_t> (j)], Response::phaseY (std::arg (h))), 0.002)
            << Response::gridFrequency (j);
    }

    // With the DC filter the silent points take its phase, measured on the filter itself.
    r.revision = 2;
    r.settings.dcFilter = true;
    f.post (r);
    const Curve* filtered = f.awaitCurve (2);
    ASSERT_NE (filtered, nullptr);
    auto spec = std::make_shared<core::SpecWrapper> (512, 1, fs);
    int visible = 0;
    for (const int j : silent)
    {
        // A fresh, reset filter for each frequency keeps the tail of the previous sine out of the
        // measurement.
        core::dsp::DCFilter dc (spec);
        dc.reset();
        const double w = 2.0 * pi * Response::gridFrequency (j) / fs;
        const cd measured = tonetest::measureSine ([&] (std::vector<float>& y) { dc.process (y); }, w, 60000, 48000);
        // 0.05 radians is about 0.008 turns, eight times the tolerance of the check below, so such
        // a point would fail if the DC filter's phase were absent.
        visible += std::abs (std::arg (measured)) > 0.05 ? 1 : 0; // a phase the test can tell from none
        EXPECT_LT (phaseDistance (filtered->phaseY[static_cast<std::size_t> (j)], Response::phaseY (std::arg (measured))), 1e-3)
            << Response::gridFrequency (j);
    }
    EXPECT_GE (visible, 3);
}

// Counts static computations across three requests. The second changes dynamic EQ and gain values
// and must reuse the cached static curve, while the third changes a tone setting and must compute
// a new one. Each count is read after the matching curve has arrived, so the work for it is done.
TEST (FrequencyResponseProcessor, FastChangingPartsRunNoImpulse)
{
    Fixture f;
    auto r = activeRequest (1);
    r.settings.bypass = false;
    r.settings.tone.mid = 3.0f;
    f.post (r);
    ASSERT_NE (f.awaitCurve (1), nullptr);
    EXPECT_EQ (f.thread->getStaticCurveCount(), 1u);

    r.revision = 2;
    r.dynamicEqOn = true;
    r.bandEnabled[0] = true;
    r.bandFrequencyHz[0] = 2000.0f;
    r.bandGainDb[0] = -4.0f;
    r.bandQ[0] = 2.0f;
    r.gainsA = { 0.5f, 0.5f, 1.0f, 1.0f, 2.0f, 2.0f };
    f.post (r);
    ASSERT_NE (f.awaitCurve (2), nullptr);
    EXPECT_EQ (f.thread->getStaticCurveCount(), 1u);

    r.revision = 3;
    r.settings.tone.mid = 3.5f;
    f.post (r);
    ASSERT_NE (f.awaitCurve (3), nullptr);
    EXPECT_EQ (f.thread->getStaticCurveCount(), 2u);
}

TEST (FrequencyResponseProcessor, DcFilterTermMatchesTheDcFilter)
{
    Fixture f;
    auto r = activeRequest (1, 48000.0);
    // The settings stay bypassed, so the static part is flat and the curve shows the DC filter
    // alone. The level is compared here; the phase is checked by the test on silent points.
    r.settings.dcFilter = true;
    f.post (r);
    const Curve* curve = f.awaitCurve (1);
    ASSERT_NE (curve, nullptr);

    auto spec = std::make_shared<core::SpecWrapper> (512, 1, 48000.0);
    for (const int j : { 0, 40, 100, 200 })
    {
        core::dsp::DCFilter dc (spec);
        dc.reset();
        const double w = 2.0 * pi * Response::gridFrequency (j) / 48000.0;
        const cd measured = tonetest::measureSine ([&] (std::vector<float>& y) { dc.process (y); }, w, 60000, 48000);
        EXPECT_NEAR (curve->db[static_cast<std::size_t> (j)], tonetest::toDb (std::abs (measured)), 0.01) << Response::gridFrequency (j);
    }
}

TEST (FrequencyResponseProcessor, DynamicBandsMatchTheMatchedBellOfABand)
{
    Fixture f;
    auto r = activeRequest (1, 44100.0);
    r.dynamicEqOn = true;
    struct Band { float hz, db, q; };
    const std::array<Band, 3> bands { Band { 150.0f, -6.0f, 0.8f }, Band { 3000.0f, 4.0f, 3.0f }, Band { 12000.0f, -9.0f, 1.5f } };
    for (std::size_t i = 0; i < bands.size(); ++i)
    {
        r.bandEnabled[i] = true;
        r.bandFrequencyHz[i] = bands[i].hz;
        r.bandGainDb[i] = bands[i].db;
        r.bandQ[i] = bands[i].q;
    }
    r.bandEnabled[5] = true; // skipped: not finite
    // A NaN that got through would spread to the whole curve, and EXPECT_NEAR fails on NaN, so the
    // comparisons below also prove the skip.
    r.bandFrequencyHz[5] = std::numeric_limits<float>::quiet_NaN();
    f.post (r);
    const Curve* curve = f.awaitCurve (1);
    ASSERT_NE (curve, nullptr);

    auto spec = std::make_shared<core::SpecWrapper> (512, 1, 44100.0);
    std::vector<std::unique_ptr<ToneBand>> reference;
    for (const auto& b : bands)
    {
        auto s = Tessel2::ToneStages::cleanSnapshot (0.0f);
        s.designB.frequencyHz = b.hz;
        s.designB.q = b.q;
        s.designB.gainDb = b.db;
        reference.push_back (std::make_unique<ToneBand> (spec));
        reference.back()->updateSettings (s, 44100.0);
    }
    for (const int j : { 60, 200, 300, 380, 450, 500 })
    {
        const double w = 2.0 * pi * Response::gridFrequency (j) / 44100.0;
        const cd measured = tonetest::measureSine ([&] (std::vector<float>& y) {
            // The bands run one after another on the same buffer, so the measured response is the
            // product of the three bells, their decibels added.
            for (auto& band : reference)
                tonetest::runMono (*band, y);
        }, w, 20000, 4000);
        EXPECT_NEAR (curve->db[static_cast<std::size_t> (j)], tonetest::toDb (std::abs (measured)), 0.01) << Response::gridFrequency (j);
    }
}

TEST (FrequencyResponseProcessor, CrossoverTermsFollowTheirOwnCrossoversAndTheMidFrequency)
{
    Fixture f;
    auto r = activeRequest (1, 48000.0);
    r.settings.tone.midFrequencyHz = 3200.0f;
    r.crossoverAOn = true;
    r.crossoverBOn = true;
    // At 1 the expected response takes gainsA just as they stand.
    r.mixA = 1.0f;
    // Neighbouring bands share a gain, so the six values reduce to the three ways of a crossover:
    // 0.5, 1.5 and 0.9 here, and 1.2, 0.7 and 1.4 for gainsB.
    r.gainsA = { 0.5f, 0.5f, 1.5f, 1.5f, 0.9f, 0.9f };
    r.gainsB = { 1.2f, 1.2f, 0.7f, 0.7f, 1.4f, 1.4f };
    f.post (r);
    const Curve* curve = f.awaitCurve (1);
    ASSERT_NE (curve, nullptr);

    auto spec = std::make_shared<core::SpecWrapper> (1, 2, 48000.0);
    // The splits of `b` lie a factor of 2.75 either side of the mid frequency: 3200 / 2.75 =
    // 1163.6364 and 3200 * 2.75 = 8800. Those of `a` stay at 225 and 2500 Hz, unrelated to it.
    core::dsp::DynamicMinimumPhaseThreeWayCrossover<float, 2> a (spec, 225.0f, 2500.0f), b (spec, 1163.6364f, 8800.0f);
    for (int j = 0; j < Response::pointCount; j += 7)
    {
        const double hz = Response::gridFrequency (j);
        // The crossovers act in series, so their complex responses multiply.
        const cd h = a.frequencyResponse (hz, 0.5f, 1.5f, 0.9f) * b.frequencyResponse (hz, 1.2f, 0.7f, 1.4f);
        EXPECT_NEAR (curve->db[static_cast<std::size_t> (j)], 20.0 * std::log10 (std::abs (h)), 1e-3) << hz;
        EXPECT_LT (phaseDistance (curve->phaseY[static_cast<std::size_t> (j)], Response::phaseY (std::arg (h))), 1e-4) << hz;
    }
}

// One thread posts requests while the test thread reads curves, so both exchanges run under load
// at once. Revisions in between may be overtaken by newer ones; the test asks for the last alone,
// as that one must not be lost.
TEST (FrequencyResponseProcessor, WriterPostingEvery16MillisecondsAgainstTheThread)
{
    Fixture f;
    std::atomic<bool> done { false };
    std::thread writer ([&] {
        for (std::uint64_t rev = 1; rev <= 30; ++rev)
        {
            auto r = activeRequest (rev);
            // Two of three revisions are bypassed, so the static settings keep changing and the
            // thread has real work between posts. Revision 30, the one awaited, has the bypass
            // off.
            r.settings.bypass = (rev % 3) != 0;
            r.settings.tone.low = static_cast<float> (rev % 5);
            f.post (r);
            std::this_thread::sleep_for (std::chrono::milliseconds (16));
        }
        done = true;
    });
    while (! done.load())
    {
        (void) f.thread->curves.read();
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }
    // The writer uses `f` and `done` by reference, so it has to end before either goes out of
    // scope.
    writer.join();
    EXPECT_NE (f.awaitCurve (30), nullptr);
}
} // namespace

} // namespace frequency_response_processor_test
