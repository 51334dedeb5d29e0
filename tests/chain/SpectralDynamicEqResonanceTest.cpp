/*
 * Follows a resonance from detection to the cut in the audio and checks each stage against a
 * formula written out here. The first test streams a tone over noise through run; later ones enter
 * further down, giving allocateBands a made-up frame result or giving retargetBand a request and
 * stepping updateBand. allocateBands turns candidates into slots and requests and sets the band's
 * targets, and updateBand then moves the band towards them over time. Band state carries over
 * between calls, so the number and order of the steps decide the expected values.
 */
#include "tests/chain/SpectralDynamicEqTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>

namespace spectral_dynamic_eq_resonance_test
{

namespace
{
using namespace sdeqtest;
constexpr double fs = 44100.0;

/** |H| in dB of the analog bell (s^2 + s A/Q + 1) / (s^2 + s/(A Q) + 1), A = 10^(g/40), at f. */
double analogBellDb (double f, double centre, double gainDb, double q)
{
    const double a = std::pow (10.0, gainDb / 40.0);
    const std::complex<double> s (0.0, f / centre);
    // At the centre s is j, so s x s + 1 vanishes and the ratio becomes A x A, exactly the nominal
    // gain: for -30 dB, A = 0.178 and A x A = 0.0316. Away from the centre, Q decides how fast the
    // curve returns to 0 dB.
    const auto h = (s * s + s * (a / q) + 1.0) / (s * s + s / (a * q) + 1.0);
    return 20.0 * std::log10 (std::abs (h));
}

/** The level in dB of the component at `hz` over x[from, to), by correlation with a sine and cosine. */
double toneLevelDb (const std::vector<float>& x, double hz, std::size_t from, std::size_t to)
{
    double c = 0.0, s = 0.0;
    for (std::size_t i = from; i < to; ++i)
    {
        const double w = 2.0 * std::numbers::pi * hz * static_cast<double> (i) / fs;
        c += x[i] * std::cos (w);
        s += x[i] * std::sin (w);
    }
    const double n = static_cast<double> (to - from);
    // The factor 2 / n turns the correlation sums into the amplitude, so a sine of 0.1 reads -20
    // dB. Taking the hypotenuse makes the result independent of phase. The range must not be
    // empty, and it should span many cycles so that noise and other tones average out.
    return 20.0 * std::log10 (2.0 * std::hypot (c, s) / n);
}

// The channels share the tones but have different noise, because the seeds differ. A probe
// amplitude of 0 leaves the 500 Hz tone out.
struct ToneOverPink
{
    std::vector<float> left, right;
    explicit ToneOverPink (std::size_t n, double probeAmplitude = 0.0)
        : left (pinkNoise (n, 0.05f, 11)), right (pinkNoise (n, 0.05f, 12))
    {
        // The tone stands about 20 dB above the noise in the bins around it.
        addSine (left, 3000.0, 0.1, fs);
        addSine (right, 3000.0, 0.1, fs);
        if (probeAmplitude > 0.0)
        {
            addSine (left, 500.0, probeAmplitude, fs);
            addSine (right, 500.0, probeAmplitude, fs);
        }
    }
};

TEST (SpectralDynamicEqResonance, SineAbovePinkNoiseIsFoundCutAndServedBySlotOne)
{
    constexpr float depth = 30.0f;
    auto eq = makePrepared (chainSettings (Quality::Normal, fs, depth), fs);
    const auto n = static_cast<std::size_t> (fs * 2.5);
    ToneOverPink input (n, 0.05);
    auto left = input.left, right = input.right;
    bool checkedGainLaw = false;
    std::int64_t frame = 0;
    run (*eq, left, &right, 64, nullptr, [&] (std::size_t) {
        if (eq->lastFrame.frame == frame)
            return;
        frame = eq->lastFrame.frame;
        // The first frames are skipped to let the detection settle before an active request is
        // demanded in every new frame.
        if (frame < 20)
            return;
        // The request follows the gain law -C W^1.45 from the candidate it serves.
        const auto& request = eq->requests[1];
        ASSERT_TRUE (request.active) << frame;
        const auto& result = eq->lastFrame;
        for (int i = 0; i < result.count; ++i)
        {
            const auto& c = result.candidates[static_cast<std::size_t> (i)];
            // The request does not name its candidate, so it is recognised by kind, by frequency
            // and by a strength equal to the candidate's score limited to 1.
            if (c.kind == 0 && std::abs (c.centreHz - 3000.0f) < 30.0f && std::abs (request.strength - std::min (c.score, 1.0f)) < 1e-6f)
            {
                // The factors are 1.09 and 1.117, which scale the depth of 30 dB to a full cut of
                // 36.53 dB. A score of 0.5 then gives 0.5^1.45 = 0.366 and a request of -13.4 dB.
                const double cut = 30.0 * (1.2 - 0.2 * 0.55) * (1.18 - 0.18 * 0.35);
                EXPECT_NEAR (cut, 36.53, 0.01);
                EXPECT_NEAR (request.gainDb, -cut * std::pow (std::min (c.score, 1.0f), 1.45), 1e-3) << frame;
                checkedGainLaw = true;
                break;
            }
        }
    });
    // Makes sure that the search in the callback matched at least once, so the gain law was really
    // compared.
    EXPECT_TRUE (checkedGainLaw);

    const auto& result = eq->lastFrame;
    int found = -1;
    for (int i = 0; i < result.count && found < 0; ++i)
        if (result.candidates[static_cast<std::size_t> (i)].kind == 0 && std::abs (result.candidates[static_cast<std::size_t> (i)].centreHz - 3000.0f) < 30.0f)
            found = i;
    ASSERT_GE (found, 0);
    EXPECT_GE (result.candidates[static_cast<std::size_t> (found)].q, 4.0f);
    EXPECT_NEAR (eq->requests[1].centreHz, 3000.0f, 30.0f);
    // A second band close to the tone would add its own cut, so no other active request may lie
    // within 300 Hz.
    for (int s = 0; s < Eq::numBands; ++s)
    {
        if (s == 1)
            continue;
        const auto& r = eq->requests[static_cast<std::size_t> (s)];
        EXPECT_FALSE (r.active && std::abs (r.centreHz - 3000.0f) < 300.0f) << s;
    }
    for (int s = 6; s < Eq::numBands; ++s)
    {
        EXPECT_FALSE (eq->slots[static_cast<std::size_t> (s)].active) << s;
        EXPECT_FALSE (eq->bands[static_cast<std::size_t> (s)].started) << s;
    }

    // After 2 s the tone is cut as the analog bell of the snapshot's band predicts, and a probe
    // at 500 Hz is left alone. Output is compared with the input 1024 samples earlier.
    const auto* snapshot = eq->readSnapshot();
    ASSERT_NE (snapshot, nullptr);
    const double predicted = analogBellDb (3000.0, snapshot->centreHz[1], snapshot->effectiveGainDb[1], snapshot->designQ[1]);
    EXPECT_LT (predicted, -10.0);
    // The window covers the last half second, samples 88200 to 110250, long after the band has
    // reached its gain.
    const std::size_t from = static_cast<std::size_t> (fs * 2.0), to = n;
    // Delays the input as the object does, so that dry and processed levels are measured over the
    // same stretch of noise. The zeros put in front lie far before the measured window.
    const auto shifted = [] (const std::vector<float>& x) {
        std::vector<float> y (x.size(), 0.0f);
        std::copy (x.begin(), x.end() - 1024, y.begin() + 1024);
        return y;
    };
    const auto dryLeft = shifted (input.left);
    const double toneChange = toneLevelDb (left, 3000.0, from, to) - toneLevelDb (dryLeft, 3000.0, from, to);
    EXPECT_NEAR (toneChange, predicted, 0.5) << "centre " << snapshot->centreHz[1] << " gain " << snapshot->effectiveGainDb[1] << " Q " << snapshot->designQ[1];
    EXPECT_LT (std::abs (toneLevelDb (left, 500.0, from, to) - toneLevelDb (dryLeft, 500.0, from, to)), 0.5);
    EXPECT_LT (std::abs (toneLevelDb (right, 500.0, from, to) - toneLevelDb (shifted (input.right), 500.0, from, to)), 0.5);
}

/** A frame result holding one narrow candidate. */
Eq::FrameResult oneCandidate (float hz, float q, float score)
{
    Eq::FrameResult r;
    r.clear();
    r.count = 1;
    // The values follow the member order, so a reordered struct would silently change their
    // meaning. The last one is the kind, where 0 marks a narrow candidate.
    r.candidates[0] = { hz, 20.0f, q, 0.0f, score, 0 };
    return r;
}

TEST (SpectralDynamicEqResonance, NarrowStartWidensTowardsTheDetectedQ)
{
    auto eq = makePrepared (chainSettings (Quality::Normal, fs, 12.0f), fs);
    const float narrow = 22.785f;
    // A detected Q of 5 asks for 10.5; one of 12 asks for the ceiling 25, above the narrow start.
    for (const float detected : { 5.0f, 8.0f, 12.0f })
    {
        // Returns the slot to its first-frame state, so each detected Q begins with the narrow
        // start again.
        eq->reset();
        const float wanted = std::clamp (detected * 2.1f, 4.0f, 25.0f);
        double q = 0.0, amount = 0.0;
        for (int frame = 0; frame < 40; ++frame)
        {
            eq->allocateBands (oneCandidate (3000.0f, detected, 0.8f));
            const auto& request = eq->requests[1];
            ASSERT_TRUE (request.active);
            if (frame == 0)
                q = wanted < narrow ? narrow : wanted;
            else
            {
                // Adaptation grows by 1/8 a frame while the wanted Q is below the narrow start,
                // and the request moves a quarter of the way to the adapted Q.
                amount = wanted < narrow ? std::min (amount + 0.125, 1.0) : 0.0;
                // The path is geometric. For a wanted Q of 10.5, the second frame has amount 0.125
                // and an adapted Q of 22.785 x 0.461^0.125 = 20.68, so the request moves from
                // 22.785 to 22.26. From the ninth frame on the adapted Q equals the wanted one,
                // and the rest of the gap shrinks by a quarter each frame.
                const double adapted = wanted < narrow ? narrow * std::pow (wanted / narrow, amount) : wanted;
                q += (adapted - q) * 0.25;
            }
            EXPECT_NEAR (request.q, q, 1e-3 * q) << detected << " frame " << frame;
        }
        EXPECT_NEAR (eq->requests[1].q, wanted, 0.02 * wanted) << detected;
        EXPECT_EQ (eq->bands[1].qTarget, eq->requests[1].q);
    }
}

TEST (SpectralDynamicEqResonance, SlotsReleaseOnTheThirdMissAndTheBandFadesWhereItStands)
{
    auto eq = makePrepared (chainSettings (Quality::Normal, fs, 12.0f), fs);
    for (int frame = 0; frame < 5; ++frame)
        eq->allocateBands (oneCandidate (6000.0f, 6.0f, 0.9f));
    ASSERT_TRUE (eq->slots[2].active);
    const float centre = eq->requests[2].centreHz;
    Eq::FrameResult none;
    none.clear();
    for (int miss = 1; miss <= 3; ++miss)
    {
        eq->allocateBands (none);
        // The slot survives two misses and is freed on the third, but its request is already
        // inactive on the first. The centre stays put throughout, so the fading cut does not sweep
        // across the spectrum.
        EXPECT_EQ (eq->slots[2].active != 0, miss < 3) << miss;
        EXPECT_FALSE (eq->requests[2].active);
        EXPECT_EQ (eq->requests[2].centreHz, centre);
        EXPECT_EQ (eq->bands[2].gainTargetDb, 0.0f);
        EXPECT_FALSE (eq->bands[2].hasTarget);
    }
}

TEST (SpectralDynamicEqResonance, ASoundingBandFadesBeforeItMoves)
{
    auto eq = makePrepared (chainSettings (Quality::Normal, fs, 30.0f), fs);
    auto& band = eq->bands[1];
    eq->retargetBand (1, { 3000.0f, 10.0f, -20.0f, 1.0f, 0, 1 });
    // 3000 steps of 15 samples are about one second, enough for the gain to come within 1 dB of
    // its target.
    for (int step = 0; step < 3000; ++step)
        eq->updateBand (1, 15, 0.0f);
    ASSERT_LT (band.gainDb, -19.0f);

    // Small moves glide; a move of more than 0.09 octave waits until the band is within 0.12 dB.
    eq->retargetBand (1, { 3100.0f, 10.0f, -20.0f, 1.0f, 0, 1 });
    EXPECT_FALSE (band.pending);
    EXPECT_EQ (band.centreTargetHz, 3100.0f);
    // 3000 to 3100 Hz was 0.047 octave and could glide; this move to about 3561 Hz is 0.2 octave,
    // over the limit, so the new target is parked and the gain is sent to 0 first.
    const float moved = 3100.0f * std::exp2 (0.2f);
    eq->retargetBand (1, { moved, 10.0f, -20.0f, 1.0f, 0, 1 });
    EXPECT_TRUE (band.pending);
    EXPECT_EQ (band.gainTargetDb, 0.0f);
    bool recentred = false;
    // Falling from 20 dB to 0.12 dB takes about 5.1 release constants of 0.2555 s, some 3850
    // steps, so the bound leaves ample room and only prevents an endless loop.
    for (int step = 0; step < 20000 && ! recentred; ++step)
    {
        const float before = band.gainDb;
        const float centreBefore = band.centreHz;
        eq->updateBand (1, 15, 0.0f);
        if (band.centreHz == moved)
        {
            recentred = true;
            // This step's release brought the gain within 0.12 dB before the move was taken.
            EXPECT_LE (std::abs (before) * std::exp (-15.0 / (0.2555 * fs)), 0.12);
            // The lower limit shows that the move came as soon as it was allowed. The gain then
            // restarts from 0 at the new centre with the original target restored.
            EXPECT_GT (std::abs (before), 0.1f);
            EXPECT_EQ (band.gainDb, 0.0f);
            EXPECT_EQ (band.gainTargetDb, -20.0f);
        }
        else
            EXPECT_LT (std::abs (std::log2 (band.centreHz / centreBefore)), 0.01f);
    }
    EXPECT_TRUE (recentred);
}

TEST (SpectralDynamicEqResonance, SidechainDucksBandsInsideTheWindow)
{
    auto s = chainSettings (Quality::Normal, fs, 30.0f);
    auto eq = makePrepared (s, fs);
    // Bands at 800 Hz (below 0.5 x 2000), 1500 Hz (ramp), 5000 Hz (inside), 20500 Hz (above 1.2 x 17000).
    const std::array<float, 4> centres { 800.0f, 1500.0f, 5000.0f, 20500.0f };
    for (std::size_t i = 0; i < centres.size(); ++i)
    {
        eq->retargetBand (static_cast<int> (i), { centres[i], 8.0f, -12.0f, 1.0f, 0, 1 });
        for (int step = 0; step < 4000; ++step)
            eq->updateBand (static_cast<int> (i), 15, 0.0f);
    }
    const float dt = 15.0f / static_cast<float> (fs);
    for (std::size_t i = 0; i < centres.size(); ++i)
    {
        auto& band = eq->bands[i];
        // The window rises from 1000 to 2000 Hz and falls from 17000 to 20400 Hz. The four centres
        // therefore get the weights 0, 0.5, 1 and 0.
        const float expectedWeight = std::clamp ((centres[i] - 1000.0f) / 1000.0f, 0.0f, 1.0f)
                                     * std::clamp ((1.2f * 17000.0f - centres[i]) / (0.2f * 17000.0f), 0.0f, 1.0f);
        eq->updateBand (static_cast<int> (i), 15, 1.0f);
        // One step lasts 0.34 ms against an attack constant of 1 ms, so duck covers 29 percent of
        // the way to its weight: 0.288 at 5000 Hz and 0.144 at 1500 Hz.
        EXPECT_NEAR (band.duck, expectedWeight * (1.0f - std::exp (-dt / 0.001f)), 1e-4f) << centres[i];
        for (int step = 0; step < 100; ++step)
            eq->updateBand (static_cast<int> (i), 15, 1.0f);
        // After 100 more steps, about 34 ms, duck has settled at the weight. The 1500 Hz band
        // keeps half of its cut and the 5000 Hz band none.
        EXPECT_NEAR (band.effectiveGainDb, (1.0f - expectedWeight) * band.gainDb, 1e-3f) << centres[i];
        const float held = band.duck;
        eq->updateBand (static_cast<int> (i), 15, 0.0f);
        EXPECT_NEAR (band.duck, held * std::exp (-dt / 0.060f), 1e-4f) << centres[i];
    }

    // Through process: an all-ones sidechain lifts the 5 kHz cut within milliseconds; one shorter
    // than the block counts as none.
    std::vector<float> x (64, 0.0f), ones (64, 1.0f), shortOnes (63, 1.0f);
    float* table[] { x.data() };
    float* side[] { ones.data() };
    float* shortSide[] { shortOnes.data() };
    const core::dsp::DspBuffer shortView (shortSide, 1, 63), onesView (side, 1, 64);
    // These 400 blocks last 0.58 s, nearly ten release constants of 60 ms, so the duck left over
    // from the steps above fades away although the short sidechain is full of ones.
    for (int i = 0; i < 400; ++i)
        eq->process (core::dsp::DspBuffer (table, 1, 64), &shortView);
    EXPECT_LT (eq->bands[2].duck, 0.01f);
    // Five blocks are 7.3 ms, about seven attack constants, which brings the fully weighted band
    // close to 1. The outer bands have weight 0 and must stay at exactly 0.
    for (int i = 0; i < 5; ++i)
        eq->process (core::dsp::DspBuffer (table, 1, 64), &onesView);
    EXPECT_GT (eq->bands[2].duck, 0.9f);
    EXPECT_EQ (eq->bands[0].duck, 0.0f);
    EXPECT_EQ (eq->bands[3].duck, 0.0f);
}
} // namespace

} // namespace spectral_dynamic_eq_resonance_test
