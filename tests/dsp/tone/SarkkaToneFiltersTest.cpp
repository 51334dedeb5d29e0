/*
 * Tests the tone stage from control settings down to single audio samples. One path configures six
 * ToneBand objects, which are compared with bands set up directly through setSingleSection. The
 * other fits the active rows into a SarkkaSystem record, runs audio through processSections with a
 * SarkkaProcessState, and compares the output with three references: the response solved from the
 * record, analog formulas written out here, and the EQ kernel's eight-state code. A record must be
 * fitted before it is played, and the state carries filter and delay memory from block to block,
 * so tests that need silence start with a new state.
 */
#include "dsp/tone/SarkkaToneFilters.h"
#include "dsp/tone/ToneBand.h"
#include "dsp/filters/eqkernel/EqSectionDesignDouble.h"
#include "dsp/filters/eqkernel/SectionStateSpace.h"
#include "tests/dsp/tone/ToneBandTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <memory>
#include <numbers>
#include <vector>

namespace sarkka_tone_filters_test
{

using namespace Tessel2::SarkkaToneFilters;
using cd = std::complex<double>;

namespace
{
constexpr double pi = std::numbers::pi;

// Only the three switches are cleared. Aura and the mid frequency keep their defaults, and the
// tests below count on those being 0 and 800 Hz: a default aura above 1e-6 would make three rows
// active and turn the expected invalid record into a valid one.
ToneSettings allOff()
{
    ToneSettings s;
    s.lowOn = s.midOn = s.highOn = false;
    return s;
}

// The switches stay at their defaults, which must be on for this to activate all six rows; the
// twelve-state check depends on it. The aura of 1 is the upper end of its range, where its three
// rows have gains of -0.5, 0.5 and -0.54 dB.
ToneSettings allOn (const float gainDb, const float midHz)
{
    ToneSettings s;
    s.low = s.mid = s.high = gainDb;
    s.midFrequencyHz = midHz;
    s.aura = 1.0f;
    return s;
}

/** The record's own transfer function at w (radians per sample), as processing runs it:
    H = C (I - Phi z^-1)^-1 G(z) + D z^-11 with G(z) = sum_k Gamma_k z^-k. */
cd recordResponse (const SarkkaSystem& sys, const double w)
{
    // The record stores its matrix and taps with a fixed stride of 12 whatever the state count,
    // while the local matrix is packed to n columns. Hence r * 12 + j on the one side and r * n +
    // j on the other; mixing them up would still work at n = 12 and fail for smaller systems.
    const int n = sys.stateCount;
    const cd zi = std::polar (1.0, -w);
    std::vector<cd> m (static_cast<std::size_t> (n * n)), g (static_cast<std::size_t> (n));
    for (int r = 0; r < n; ++r)
        for (int j = 0; j < n; ++j)
            m[static_cast<std::size_t> (r * n + j)] = (r == j ? 1.0 : 0.0) - sys.transition[static_cast<std::size_t> (r * 12 + j)] * zi;
    // The upper bound is inclusive: a half width of 12 gives taps 0 to 24, which is 25 delays of
    // the input. The sum leaves G(z) in g, the right-hand side of (I - Phi z^-1) x = G(z).
    for (int k = 0; k <= 2 * sys.tapHalfWidth; ++k)
        for (int r = 0; r < n; ++r)
            g[static_cast<std::size_t> (r)] += sys.inputTaps[static_cast<std::size_t> (k * 12 + r)] * std::pow (zi, k);
    // Gaussian elimination with partial pivoting.
    for (int c = 0; c < n; ++c)
    {
        // The row with the largest magnitude in column c becomes the pivot, so the division below
        // does not run on a needlessly small number. Matrix and right-hand side must swap the same
        // rows, or the equations no longer belong to their values.
        int p = c;
        for (int r = c + 1; r < n; ++r)
            if (std::abs (m[static_cast<std::size_t> (r * n + c)]) > std::abs (m[static_cast<std::size_t> (p * n + c)]))
                p = r;
        for (int j = 0; j < n; ++j)
            std::swap (m[static_cast<std::size_t> (c * n + j)], m[static_cast<std::size_t> (p * n + j)]);
        std::swap (g[static_cast<std::size_t> (c)], g[static_cast<std::size_t> (p)]);
        for (int r = c + 1; r < n; ++r)
        {
            const cd f = m[static_cast<std::size_t> (r * n + c)] / m[static_cast<std::size_t> (c * n + c)];
            for (int j = c; j < n; ++j)
                m[static_cast<std::size_t> (r * n + j)] -= f * m[static_cast<std::size_t> (c * n + j)];
            g[static_cast<std::size_t> (r)] -= f * g[static_cast<std::size_t> (c)];
        }
    }
    // Back substitution from the last row up: x[r] needs the entries after it, which are already
    // solved. The inverse itself is never formed.
    std::vector<cd> x (static_cast<std::size_t> (n));
    for (int r = n - 1; r >= 0; --r)
    {
        cd sum = g[static_cast<std::size_t> (r)];
        for (int j = r + 1; j < n; ++j)
            sum -= m[static_cast<std::size_t> (r * n + j)] * x[static_cast<std::size_t> (j)];
        x[static_cast<std::size_t> (r)] = sum / m[static_cast<std::size_t> (r * n + r)];
    }
    // The direct path enters 11 samples late, in line with the latency the record reports, and the
    // state outputs are then added to it.
    cd y = sys.direct * std::pow (zi, 11);
    for (int r = 0; r < n; ++r)
        y += sys.output[static_cast<std::size_t> (r)] * x[static_cast<std::size_t> (r)];
    return y;
}

/** The analog tone curve written out from its section formulas (s = j w, w in radians per
    sample), independent of the section designer and the state-space code. */
cd analogSection (const int type, const double f, const double q, const double gainDb, const double fs, const double w)
{
    // The frequency limits keep wc above zero and below Nyquist. The gain becomes a linear factor,
    // so 6 dB gives g = 1.995.
    const double fc = std::clamp (f, 0.001, 0.49 * fs);
    const double wc = std::max (1.0e-8, 2.0 * pi * fc / fs);
    const double g = std::pow (10.0, gainDb / 20.0);
    const cd s (0.0, w);
    // Bell: at w = wc the terms s * s and wc * wc cancel, leaving sqrt (g) * sqrt (g) = g, the
    // full gain. Far from wc, on either side, the ratio tends to 1.
    if (type == 5)
        return (s * s + s * wc * std::sqrt (g) / q + wc * wc) / (s * s + s * wc / (std::sqrt (g) * q) + wc * wc);
    if (type == 6)
    {
        // Low shelf: the gain is g at DC and 1 towards infinity. Shifting the corner by the fourth
        // root of g makes the magnitude at wc exactly sqrt (g), half the gain in dB, for a boost
        // and a cut alike.
        const double wl = wc / std::pow (g, 0.25);
        return (s * s + std::sqrt (g) * wl / q * s + g * wl * wl) / (s * s + wl / q * s + wl * wl);
    }
    // Any type other than 5 and 6 ends here as a high shelf, with gain 1 at DC and g towards
    // infinity. The corner moves the opposite way to the low shelf, again to leave half the dB
    // gain at wc.
    const double wh = wc * std::pow (g, 0.25);
    return (g * s * s + std::sqrt (g) * wh / q * s + wh * wh) / (s * s + wh / q * s + wh * wh);
}

// Multiplies the active rows only, with the same thresholds the fit is tested against. Aura and
// mid frequency are taken as given, without the limits the band configuration applies, so settings
// passed in should already lie in range, as those from allOn do.
cd analogCascade (const ToneSettings& t, const double fs, const double w)
{
    cd h = 1.0;
    if (t.lowOn && std::fabs (t.low) > 1e-5f)
        h *= analogSection (6, 150.0f, 0.3f, t.low, fs, w);
    if (t.midOn && std::fabs (t.mid) > 1e-5f)
        h *= analogSection (5, t.midFrequencyHz, 0.4838f, t.mid, fs, w);
    if (t.aura > 1e-6f)
    {
        h *= analogSection (5, 207.33f, 0.525f, -0.5f * t.aura, fs, w);
        h *= analogSection (5, 3035.8f, 0.107f, 0.5f * t.aura, fs, w);
    }
    // The High bell scales with the sample rate: 20000 Hz at 44.1 kHz becomes about 21768.7 Hz at
    // 48 kHz.
    if (t.highOn && std::fabs (t.high) > 1e-5f)
        h *= analogSection (5, static_cast<float> (std::min (20000.0 * fs / 44100.0, 0.455 * fs)), 0.247f, t.high, fs, w);
    // The shelf here sits at 0.45 fs up to a limit of 20000 Hz: 19845 Hz at 44.1 kHz, 20000 Hz at
    // 48 kHz. That differs from topShelfFrequency, which supplies the shelf frequency for the
    // ToneBand path.
    if (t.aura > 1e-6f)
        h *= analogSection (7, static_cast<float> (std::clamp (0.45 * fs, 20.0, 20000.0)), 1.5f, -0.54f * t.aura, fs, w);
    return h;
}

// Plays a unit impulse in one block through a fresh state. Processing is in place, so x holds the
// response afterwards. The length must be at least 1, because the impulse is written to x[0].
std::vector<float> impulseResponse (const SarkkaSystem& sys, const int length)
{
    SarkkaProcessState state {};
    std::vector<float> x (static_cast<std::size_t> (length), 0.0f);
    x[0] = 1.0f;
    float* table[] { x.data() };
    core::dsp::DspBuffer view (table, 1, length);
    processSections (state, view, sys);
    return x;
}

// A direct sum rather than an FFT, so the response can be read at any w and not just on a bin
// grid. It treats the response as finished after h.size() samples; the callers use 16384 so that
// the tail has died away.
cd dft (const std::vector<float>& h, const double w)
{
    cd sum = 0.0;
    for (std::size_t n = 0; n < h.size(); ++n)
        sum += static_cast<double> (h[n]) * std::polar (1.0, -w * static_cast<double> (n));
    return sum;
}

// Takes the ratio of two responses, whose argument is their phase difference already wrapped to
// -pi..pi. Subtracting two separate arguments could show a false jump of 2 pi where one of them
// wraps.
double wrappedPhase (const cd ratio)
{
    return std::fabs (std::arg (ratio));
}
} // namespace

TEST (ToneTopShelf, PlacesTheHalfCutAtTheTopFrequency)
{
    struct Case { double rate; float expected; };
    for (const Case c : { Case { 44100.0, 16877.69f }, Case { 48000.0, 17779.82f }, Case { 96000.0, 19870.08f }, Case { 8000.0, 3061.71f } })
        EXPECT_NEAR (topShelfFrequency (c.rate), c.expected, 0.1f) << c.rate;
    // A rate of zero or NaN must fall back to the 44.1 kHz result, not produce a zero or NaN
    // frequency.
    EXPECT_EQ (topShelfFrequency (0.0), topShelfFrequency (44100.0));
    EXPECT_EQ (topShelfFrequency (std::nan ("")), topShelfFrequency (44100.0));
}

TEST (ToneBandConfiguration, DesignsTheSixRowsAsSingleSections)
{
    struct Expected { int type; float hz, q, gain; };
    // Rows are in band order: Low, Mid, the two aura bells, High, and the aura shelf. Rows that
    // are off are still expected, with a gain of 0, since the configuration sets all six bands
    // each time.
    struct Case { const char* name; double fs; ToneSettings s; std::array<Expected, 6> rows; };
    // Two cases for the limits of the mid frequency: 10 kHz at a 16 kHz rate must come down to
    // 0.45 * 16000 = 7200 Hz, and 5 Hz must rise to 20 Hz.
    ToneSettings mid10k = allOff();
    mid10k.midOn = true;
    mid10k.mid = 3.0f;
    mid10k.midFrequencyHz = 10000.0f;
    ToneSettings mid5 = mid10k;
    mid5.midFrequencyHz = 5.0f;
    ToneSettings auraHigh = allOff();
    auraHigh.aura = 1.7f;
    auraHigh.highOn = true;
    auraHigh.high = -4.0f;
    ToneSettings auraLow = auraHigh;
    auraLow.aura = -0.2f;
    const float top44 = topShelfFrequency (44100.0), top96 = topShelfFrequency (96000.0), top16 = topShelfFrequency (16000.0);
    const std::vector<Case> cases {
        { "Mid 10 kHz at 16 kHz", 16000.0, mid10k,
          { { { 6, 150, 0.3f, 0 }, { 5, 7200, 0.4838f, 3 }, { 5, 207.33f, 0.525f, 0 }, { 5, 3035.8f, 0.107f, 0 },
              { 5, static_cast<float> (std::min (20000.0 * 16000 / 44100, 0.455 * 16000)), 0.247f, 0 }, { 7, top16, 1.5f, 0 } } } },
        { "Mid 5 Hz", 44100.0, mid5,
          { { { 6, 150, 0.3f, 0 }, { 5, 20, 0.4838f, 3 }, { 5, 207.33f, 0.525f, 0 }, { 5, 3035.8f, 0.107f, 0 },
              { 5, 20000, 0.247f, 0 }, { 7, top44, 1.5f, 0 } } } },
        { "aura 1.7 acts as 1, High at 96 kHz", 96000.0, auraHigh,
          { { { 6, 150, 0.3f, 0 }, { 5, 800, 0.4838f, 0 }, { 5, 207.33f, 0.525f, -0.5f }, { 5, 3035.8f, 0.107f, 0.5f },
              { 5, static_cast<float> (20000.0 * 96000.0 / 44100.0), 0.247f, -4 }, { 7, top96, 1.5f, -0.54f } } } },
        { "aura -0.2 acts as 0", 96000.0, auraLow,
          { { { 6, 150, 0.3f, 0 }, { 5, 800, 0.4838f, 0 }, { 5, 207.33f, 0.525f, 0 }, { 5, 3035.8f, 0.107f, 0 },
              { 5, static_cast<float> (20000.0 * 96000.0 / 44100.0), 0.247f, -4 }, { 7, top96, 1.5f, 0 } } } },
        { "all off", 44100.0, allOff(),
          { { { 6, 150, 0.3f, 0 }, { 5, 800, 0.4838f, 0 }, { 5, 207.33f, 0.525f, 0 }, { 5, 3035.8f, 0.107f, 0 },
              { 5, 20000, 0.247f, 0 }, { 7, top44, 1.5f, 0 } } } },
    };
    for (const auto& c : cases)
    {
        auto spec = tonetest::makeSpec (c.fs);
        std::array<Tessel2::ToneBand, 6> bands { { Tessel2::ToneBand (std::shared_ptr (spec)), Tessel2::ToneBand (std::shared_ptr (spec)),
                                                   Tessel2::ToneBand (std::shared_ptr (spec)), Tessel2::ToneBand (std::shared_ptr (spec)),
                                                   Tessel2::ToneBand (std::shared_ptr (spec)), Tessel2::ToneBand (std::shared_ptr (spec)) } };
        // The shelf frequency is handed in ready-made. Every rate other than 44.1 and 96 kHz gets
        // the 16 kHz value here, so a case at a new rate needs its own entry.
        configureToneBands (bands, c.s, c.fs, c.fs == 44100.0 ? top44 : (c.fs == 96000.0 ? top96 : top16));
        for (std::size_t i = 0; i < 6; ++i)
        {
            // The reference band goes through setSingleSection with the expected numbers, so the
            // coefficients can be compared for exact equality instead of within a tolerance.
            Tessel2::ToneBand reference { std::shared_ptr<core::SpecWrapper> (spec) };
            reference.setSingleSection (c.rows[i].type, c.rows[i].hz, c.rows[i].q, c.rows[i].gain, c.fs);
            const auto& got = bands[i].sections[0].coefficients.head;
            const auto& want = reference.sections[0].coefficients.head;
            EXPECT_EQ (bands[i].mode, 2) << c.name << " band " << i;
            EXPECT_EQ (bands[i].activeSectionCount, 1u) << c.name << " band " << i;
            EXPECT_EQ (got.kind, want.kind) << c.name << " band " << i;
            EXPECT_EQ (got.b1, want.b1) << c.name << " band " << i;
            EXPECT_EQ (got.b2, want.b2) << c.name << " band " << i;
            EXPECT_EQ (got.a1, want.a1) << c.name << " band " << i;
            EXPECT_EQ (got.a2, want.a2) << c.name << " band " << i;
            EXPECT_EQ (got.gain, want.gain) << c.name << " band " << i;
        }
    }
}

TEST (ToneSystemFit, InactiveControlsGiveTheInvalidRecord)
{
    // 0.000005 dB lies below the 1e-5 dB threshold, so a switched-on control with next to no gain
    // must count as inactive.
    ToneSettings tiny = allOff();
    tiny.lowOn = true;
    tiny.low = 0.000005f;
    for (const auto& s : { allOff(), tiny })
    {
        SarkkaSystem r;
        // The record is filled with false values first, which shows that the fit resets it and
        // does not merely return early.
        r.valid = true;
        r.stateCount = 5;
        fitToneSections (r, s, 2, 48000.0);
        EXPECT_FALSE (r.valid);
        EXPECT_EQ (r.stateCount, 0);
        // Even an invalid record keeps its half width of 12 and latency of 11, so the reported
        // delay does not change when the controls go flat.
        EXPECT_EQ (r.tapHalfWidth, 12);
        EXPECT_EQ (r.latencySamples, 11);
        for (double v : r.inputTaps)
            EXPECT_EQ (v, 0.0);
    }
    // An infinite gain is active by the threshold test, yet must end in an invalid record and not
    // in infinite coefficients.
    ToneSettings broken = allOn (6.0f, 1000.0f);
    broken.mid = std::numeric_limits<float>::infinity();
    SarkkaSystem r;
    fitToneSections (r, broken, 2, 48000.0);
    EXPECT_FALSE (r.valid);
}

TEST (ToneSystemFit, CountsTwoStatesPerActiveRow)
{
    // Aura alone drives three rows, two bells and a shelf, hence 3 * 2 = 6 states. With all
    // controls on it is 6 * 2 = 12, the full capacity of the record.
    ToneSettings aura = allOff();
    aura.aura = 1.0f;
    SarkkaSystem r;
    fitToneSections (r, aura, 2, 44100.0);
    EXPECT_TRUE (r.valid);
    EXPECT_EQ (r.stateCount, 6);

    fitToneSections (r, allOn (3.0f, 3200.0f), 2, 44100.0);
    EXPECT_TRUE (r.valid);
    EXPECT_EQ (r.stateCount, 12);
    // The tap table has room for 41 rows of 12, but a half width of 12 uses only rows 0 to 24. The
    // rest must be zero, and row 24 must not be, which pins the width from both sides.
    for (std::size_t k = 25; k < 41; ++k)
        for (std::size_t i = 0; i < 12; ++i)
            EXPECT_EQ (r.inputTaps[k * 12 + i], 0.0);
    bool tap24Used = false;
    for (std::size_t i = 0; i < 12; ++i)
        tap24Used = tap24Used || r.inputTaps[24 * 12 + i] != 0.0;
    EXPECT_TRUE (tap24Used);
}

TEST (ToneSystemResponse, ProcessingFollowsTheRecordAndTheAnalogCascade)
{
    for (const double fs : { 44100.0, 48000.0, 96000.0 })
        for (const float gain : { -6.0f, 6.0f })
            for (const float midHz : { 800.0f, 3200.0f, 10000.0f })
            {
                const ToneSettings s = allOn (gain, midHz);
                SarkkaSystem sys;
                fitToneSections (sys, s, 2, fs);
                ASSERT_TRUE (sys.valid);
                const auto h = impulseResponse (sys, 16384);
                double worstDb = 0.0, worstPhase = 0.0, worstSelfDb = 0.0, worstSelfPhase = 0.0;
                for (int i = 0; i <= 60; ++i)
                {
                    // 61 points spaced evenly in log frequency from 20 Hz to 0.45 fs. At 48 kHz
                    // that ends at 21600 Hz, with point 30 near 657 Hz.
                    const double hz = 20.0 * std::pow (0.45 * fs / 20.0, i / 60.0);
                    const double w = 2.0 * pi * hz / fs;
                    const cd measured = dft (h, w);
                    const cd own = recordResponse (sys, w);
                    // The first comparison is between the processed audio and the record's own
                    // response. It isolates errors of the processing loop, so its limits are far
                    // tighter than those against the analog curve, which also include the error of
                    // the fit.
                    worstSelfDb = std::max (worstSelfDb, std::fabs (tonetest::toDb (std::abs (measured)) - tonetest::toDb (std::abs (own))));
                    worstSelfPhase = std::max (worstSelfPhase, wrappedPhase (measured / own));
                    // The analog curve has no latency, so it is delayed by 11 samples before
                    // phases are compared.
                    const cd analog = analogCascade (s, fs, w) * std::polar (1.0, -11.0 * w);
                    worstDb = std::max (worstDb, std::fabs (tonetest::toDb (std::abs (measured)) - tonetest::toDb (std::abs (analog))));
                    // Phase is checked only up to 0.4 fs, while magnitude is checked over the
                    // whole range up to 0.45 fs.
                    if (hz <= 0.4 * fs)
                        worstPhase = std::max (worstPhase, wrappedPhase (measured / analog));
                }
                const std::string name = std::to_string (fs) + " Hz, " + std::to_string (gain) + " dB, Mid " + std::to_string (midHz);
                EXPECT_LT (worstSelfDb, 0.01) << name;
                EXPECT_LT (worstSelfPhase, 0.001) << name;
                EXPECT_LT (worstDb, gain == 6.0f && midHz == 800.0f ? 0.1 : 0.6) << name;
                EXPECT_LT (worstPhase, 0.04) << name;
            }
}

TEST (ToneSystemResponse, MidBellAloneAtFortyEightKilohertz)
{
    ToneSettings s = allOff();
    s.midOn = true;
    s.mid = 6.0f;
    s.midFrequencyHz = 1000.0f;
    SarkkaSystem sys;
    fitToneSections (sys, s, 2, 48000.0);
    ASSERT_TRUE (sys.valid);
    EXPECT_EQ (sys.stateCount, 2);
    const auto h = impulseResponse (sys, 16384);
    const auto gainAt = [&] (double hz) { return tonetest::toDb (std::abs (dft (h, 2.0 * pi * hz / 48000.0))); };
    EXPECT_NEAR (gainAt (1000.0), 6.0, 0.01);
    // The bell is symmetric on a log frequency axis: w and wc * wc / w have the same gain. With
    // the centre at 1000 Hz, 100 Hz and 10000 Hz are such a pair, so one analog value of 0.268 dB
    // serves for both.
    const double analog100 = tonetest::toDb (std::abs (analogSection (5, 1000.0, 0.4838f, 6.0, 48000.0, 2.0 * pi * 100.0 / 48000.0)));
    EXPECT_NEAR (analog100, 0.268, 0.001);
    EXPECT_NEAR (gainAt (100.0), analog100, 0.01);
    EXPECT_NEAR (gainAt (10000.0), analog100, 0.01);

    // The largest sample must fall at index 11, where the direct path puts the impulse; this ties
    // the reported latency to the audio.
    std::size_t peak = 0;
    for (std::size_t n = 0; n < h.size(); ++n)
        if (std::fabs (h[n]) > std::fabs (h[peak]))
            peak = n;
    EXPECT_EQ (peak, 11u);
    EXPECT_NEAR (h[11], 1.0916, 0.001);
    // The windowed-sinc input model rings ahead of the peak: small, alternating in sign and
    // growing towards it.
    for (std::size_t n = 0; n <= 10; ++n)
    {
        EXPECT_GT (std::fabs (h[n]), 0.0001) << n;
        EXPECT_LT (std::fabs (h[n]), 0.017) << n;
        if (n > 0)
        {
            EXPECT_LT (h[n] * h[n - 1], 0.0f) << n;
        }
    }
    EXPECT_NEAR (std::fabs (h[10]), 0.016, 0.001);
}

TEST (ToneSystemProcessing, InvalidRecordIsAnElevenSampleDelayAcrossBlocks)
{
    SarkkaProcessState state {};
    std::vector<float> out;
    // The ramp runs on across the three blocks, 1 to 14, so a delay line that lost its place at a
    // block edge would show up as a gap or a repeat.
    float next = 1.0f;
    for (const int n : { 5, 5, 4 })
    {
        std::vector<float> block (static_cast<std::size_t> (n));
        for (auto& v : block)
            v = next++;
        float* table[] { block.data() };
        core::dsp::DspBuffer view (table, 1, n);
        processSections (state, view, SarkkaSystem::invalid());
        out.insert (out.end(), block.begin(), block.end());
    }
    const std::vector<float> expected { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3 };
    EXPECT_EQ (out, expected);
    // The write position wraps after 11 samples: 5 + 5 + 4 = 14, and 14 - 11 = 3.
    EXPECT_EQ (state.delayPosition, 3u);
}

TEST (ToneSystemProcessing, ChannelsAndMemories)
{
    SarkkaSystem sys;
    fitToneSections (sys, allOn (4.0f, 3200.0f), 2, 48000.0);
    ASSERT_TRUE (sys.valid);
    std::vector<float> left (300), right (300);
    for (std::size_t n = 0; n < left.size(); ++n)
    {
        // The two channels get different signals, and the left one an extra impulse at sample 7,
        // so swapped channels or leakage between them cannot pass unnoticed.
        left[n] = static_cast<float> (std::sin (0.05 * static_cast<double> (n)) + (n == 7 ? 1.0 : 0.0));
        right[n] = static_cast<float> (0.3 * std::cos (0.31 * static_cast<double> (n)));
    }

    // The pair gives each channel bit for bit what the one-channel path gives it.
    SarkkaProcessState stereo {}, monoL {}, monoR {};
    auto l = left, r = right, l1 = left, r1 = right;
    float* pair[] { l.data(), r.data() };
    processSections (stereo, core::dsp::DspBuffer (pair, 2, 300), sys);
    float* one[] { l1.data() };
    processSections (monoL, core::dsp::DspBuffer (one, 1, 300), sys);
    float* other[] { r1.data() };
    processSections (monoR, core::dsp::DspBuffer (other, 1, 300), sys);
    EXPECT_EQ (l, l1);
    EXPECT_EQ (r, r1);

    // Mono then stereo on one state: the pair's channel 0 starts from its own (silent) memory.
    SarkkaProcessState shared {}, fresh {};
    auto a = left;
    float* at[] { a.data() };
    processSections (shared, core::dsp::DspBuffer (at, 1, 300), sys);
    auto b = left, c = right, b2 = left, c2 = right;
    float* bt[] { b.data(), c.data() };
    processSections (shared, core::dsp::DspBuffer (bt, 2, 300), sys);
    float* bt2[] { b2.data(), c2.data() };
    processSections (fresh, core::dsp::DspBuffer (bt2, 2, 300), sys);
    EXPECT_EQ (b, b2);
    // The mono run did leave its mark, but in channels, not in pairChannels. Without this check
    // the test would also pass if the mono block had never touched the state.
    EXPECT_NE (shared.channels[0].x, SarkkaChannelState {}.x);

    // No samples change nothing.
    const auto before = shared.pairChannels[0].history;
    const auto index = shared.pairChannels[0].writeIndex;
    // Empty blocks are tried with a valid and an invalid record, since the two take different
    // paths. The delay position is still 0 because no samples have gone through the invalid path
    // on this state.
    processSections (shared, core::dsp::DspBuffer (bt, 2, 0), sys);
    processSections (shared, core::dsp::DspBuffer (bt, 2, 0), SarkkaSystem::invalid());
    EXPECT_EQ (shared.pairChannels[0].history, before);
    EXPECT_EQ (shared.pairChannels[0].writeIndex, index);
    EXPECT_EQ (shared.delayPosition, 0u);
}

TEST (ToneSystemProcessing, RunsWithoutAllocating)
{
    SarkkaSystem sys;
    fitToneSections (sys, allOn (4.0f, 3200.0f), 2, 48000.0);
    auto spec = tonetest::makeSpec (48000.0);
    std::array<Tessel2::ToneBand, 6> bands { { Tessel2::ToneBand (std::shared_ptr (spec)), Tessel2::ToneBand (std::shared_ptr (spec)),
                                               Tessel2::ToneBand (std::shared_ptr (spec)), Tessel2::ToneBand (std::shared_ptr (spec)),
                                               Tessel2::ToneBand (std::shared_ptr (spec)), Tessel2::ToneBand (std::shared_ptr (spec)) } };
    auto state = std::make_unique<SarkkaProcessState>();
    std::vector<float> l (64, 0.25f), r (64, -0.25f);
    float* table[] { l.data(), r.data() };
    core::dsp::DspBuffer view (table, 2, 64);
    // The counter starts after all buffers, bands and the state exist, so only the loop is
    // measured.
    t2test::AllocationCounter counter;
    // Each pass runs a stereo block with the valid record, a mono block with the invalid one, and
    // a new band configuration. The gain cycles through 0, 1 and 2 dB, so rows also switch between
    // inactive and active.
    for (int i = 0; i < 8; ++i)
    {
        processSections (*state, view, sys);
        processSections (*state, view.getChannelRange (0, 1), SarkkaSystem::invalid());
        configureToneBands (bands, allOn (static_cast<float> (i % 3), 1000.0f + static_cast<float> (i)), 48000.0, 17779.82f);
    }
    EXPECT_EQ (counter.allocations(), 0u);
}

// A tone system of up to eight states, fitted into the twelve-state record and played by
// processSections, gives the EQ kernel's eight-state set and step bit for bit.
TEST (ToneSystemProcessing, MatchesTheEightStatePathBitForBit)
{
    namespace d = core::dsp::modern_filter_detail;
    const double fs = 48000.0;
    ToneSettings lowMid = allOff();
    lowMid.lowOn = lowMid.midOn = true;
    lowMid.low = 4.0f;
    lowMid.mid = -3.0f;
    lowMid.midFrequencyHz = 2000.0f;
    ToneSettings aura = allOff();
    aura.aura = 0.8f;
    struct Row { int type; float hz, q, gain; };
    // The rows list what the fit should select, in its order. Gains are written as the same float
    // products, such as -0.5f * 0.8f, because a differently rounded value would break the exact
    // comparison. The shelf is at 20000 Hz since 0.45 * 48000 = 21600 exceeds the limit.
    const std::vector<std::pair<ToneSettings, std::vector<Row>>> cases {
        { lowMid, { { 6, 150.0f, 0.3f, 4.0f }, { 5, 2000.0f, 0.4838f, -3.0f } } },
        { aura, { { 5, 207.33f, 0.525f, -0.5f * 0.8f }, { 5, 3035.8f, 0.107f, 0.5f * 0.8f }, { 7, 20000.0f, 1.5f, -0.54f * 0.8f } } },
    };
    for (const auto& [settings, rows] : cases)
    {
        std::vector<d::PreciseAnalogSection> sections;
        for (const auto& r : rows)
        {
            d::SarkkaEqDesign design;
            design.responseType = r.type;
            design.family = 0;
            design.order = 2;
            design.frequencyHz = r.hz;
            design.q = r.q;
            design.gainDb = r.gain;
            d::EllipticPrototypeCacheDouble cache;
            std::array<d::PreciseAnalogSection, d::maximumEqSections> out {};
            const int n = d::designEqSectionsDouble (design, cache, out, fs);
            // Only the first n entries of the fixed-size array were filled by the designer. The
            // sections are appended in row order, which fixes the order of the states.
            sections.insert (sections.end(), out.begin(), out.begin() + n);
        }
        const auto set = d::buildSectionStateSpace (sections, 12, 10, fs);
        ASSERT_EQ (set.valid, 1);
        SarkkaSystem sys;
        fitToneSections (sys, settings, 2, fs);
        ASSERT_TRUE (sys.valid);
        ASSERT_EQ (sys.stateCount, set.order);
        const int n = set.order;
        // The kernel's set has a stride of 8 and the record one of 12. Entries within n must match
        // exactly, and those outside must be zero so that the larger matrix adds nothing.
        for (int r = 0; r < 12; ++r)
            for (int j = 0; j < 12; ++j)
                ASSERT_EQ (sys.transition[static_cast<std::size_t> (r * 12 + j)],
                           r < n && j < n ? set.phi[static_cast<std::size_t> (r * 8 + j)] : 0.0);
        for (int k = 0; k < 41; ++k)
            for (int r = 0; r < 12; ++r)
                ASSERT_EQ (sys.inputTaps[static_cast<std::size_t> (k * 12 + r)], r < n ? set.gamma[static_cast<std::size_t> (k * 8 + r)] : 0.0);

        std::vector<float> l (400), r (400);
        for (std::size_t i = 0; i < l.size(); ++i)
        {
            l[i] = static_cast<float> (std::sin (0.07 * static_cast<double> (i)) + (i == 5 ? 1.0 : 0.0));
            r[i] = static_cast<float> (-0.5 * std::cos (0.19 * static_cast<double> (i)));
        }
        auto state = std::make_unique<SarkkaProcessState>();
        auto pl = l, pr = r, ml = l;
        float* pair[] { pl.data(), pr.data() };
        processSections (*state, core::dsp::DspBuffer (pair, 2, 400), sys);
        float* mono[] { ml.data() };
        // The mono run may follow the stereo run on the same state because the two use separate
        // memories; it therefore still matches m, which starts fresh.
        processSections (*state, core::dsp::DspBuffer (mono, 1, 400), sys);
        d::StateSpaceChannelState a, b, m;
        for (std::size_t i = 0; i < l.size(); ++i)
        {
            // The kernel step returns double precision and is rounded to float only here, at the
            // output. Rounding any earlier would change the later samples through the state.
            const auto [yl, yr] = d::stepStateSpaceSetStereo (a, b, set, l[i], r[i]);
            ASSERT_EQ (pl[i], static_cast<float> (yl)) << i;
            ASSERT_EQ (pr[i], static_cast<float> (yr)) << i;
            ASSERT_EQ (ml[i], static_cast<float> (d::stepStateSpaceSet (m, set, l[i]))) << i;
        }
    }
}

} // namespace sarkka_tone_filters_test
