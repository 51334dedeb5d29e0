/*
 * Checks three things about a tape EQ bank: how a style and an amount become nine filter bands,
 * when a parameter change costs new designs, and whether the played audio follows the analog
 * curves of those bands. The mapping is tested through the static mapToBands alone, without audio.
 * The other tests prepare a bank, hand it parameters through setParameters or process, then read
 * its design counter, ramp and bands.
 */
#include "dsp/tone/TapeEqBank.h"
#include "tests/dsp/tone/ToneBandTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace tape_eq_bank_test
{

using Tessel2::TapeEqBank;

namespace
{
TapeEqBank::Parameters record (const float style, const float amount, const bool enabled = true)
{
    TapeEqBank::Parameters p;
    p.style = style;
    p.amount = amount;
    p.enabled = enabled;
    return p;
}

void expectBand (const TapeEqBank::Band& b, const int type, const float hz, const float q, const float gainDb, const char* what)
{
    EXPECT_EQ (b.type, type) << what;
    // The frequency tolerance grows with the frequency: 0.01 Hz up to 100 Hz, then 0.01 % of the
    // value, so 14180 Hz may be off by 1.418 Hz.
    EXPECT_NEAR (b.frequencyHz, hz, 0.01f * std::max (1.0f, hz / 100.0f)) << what;
    EXPECT_NEAR (b.q, q, 1e-4f) << what;
    EXPECT_NEAR (b.gainDb, gainDb, 1e-3f) << what;
}
} // namespace

TEST (TapeEqBank, DisabledLeavesTheAudioUntouched)
{
    TapeEqBank bank (tonetest::makeSpec (48000.0));
    bank.prepare (48000.0);
    std::vector<float> l (256), r (256);
    for (std::size_t n = 0; n < l.size(); ++n)
        l[n] = r[n] = static_cast<float> (std::sin (0.01 * static_cast<double> (n)));
    const auto before = l;
    float* table[] { l.data(), r.data() };
    core::dsp::DspBuffer view (table, 2, 256);
    bank.process (view, record (0.3f, 0.4f, false));
    EXPECT_EQ (bank.getActiveBandCount(), 0u);
    EXPECT_EQ (l, before);
    EXPECT_EQ (r, before);
}

TEST (TapeEqBank, MapsStyleAndAmountToTheNineBands)
{
    {
        const auto b = TapeEqBank::mapToBands (record (0.4f, 0.0f), 48000.0);
        expectBand (b[0], 1, 2.0f, 0.18f, 0.0f, "amount 0: high-pass");
        for (std::size_t i = 1; i < 9; ++i)
            EXPECT_EQ (b[i].gainDb, 0.0f) << i;
    }
    {
        const auto b = TapeEqBank::mapToBands (record (0.0f, 0.46f), 48000.0);
        expectBand (b[0], 1, 31.16f, 0.4495f, 0.0f, "s 0: high-pass");
        EXPECT_EQ (b[1].gainDb, 0.0f);
        EXPECT_EQ (b[2].gainDb, 0.0f);
        expectBand (b[3], 5, 49.7f, 0.707f, 1.127f, "s 0: head bump");
        EXPECT_EQ (b[4].gainDb, 0.0f);
        // For amount 0.46 this is 0.7 * log10 (5.14), about 0.498. Band 5 takes -3.1 times that,
        // about -1.543 dB, which the literal below checks apart from the formula.
        const double ripple = 0.7 * std::log10 (1.0 + 9.0 * 0.46);
        expectBand (b[5], 5, 76.0f, 1.404f, static_cast<float> (-3.1 * ripple), "band 5");
        EXPECT_NEAR (b[5].gainDb, -1.543f, 1e-3f);
        expectBand (b[6], 5, 108.0f, 1.6f, static_cast<float> (1.3 * ripple), "band 6");
        expectBand (b[7], 5, 141.0f, 1.6f, static_cast<float> (-0.8 * ripple), "band 7");
        expectBand (b[8], 5, 193.0f, 2.1f, static_cast<float> (0.75 * ripple), "band 8");
    }
    {
        const float a = 0.3f;
        const auto b = TapeEqBank::mapToBands (record (1.0f, a), 48000.0);
        // At style 1 the four ripple bands drop to exactly 0 dB, and bands 1, 2 and 4, flat at
        // style 0, take over. With a = 0.3 the shelf loses about 0.587 dB.
        for (std::size_t i = 5; i < 9; ++i)
            EXPECT_EQ (b[i].gainDb, 0.0f) << i;
        expectBand (b[3], 5, 80.5f, 3.0f, 0.7f * a, "s 1: head bump");
        expectBand (b[4], 5, 80.5f, 2.0f, 1.5f * a, "s 1: band 4");
        expectBand (b[1], 5, 14180.0f, 0.8f, 0.525f * a, "s 1: presence");
        expectBand (b[2], 7, 20000.0f, 0.625f, -0.9f * a / 0.46f, "s 1: shelf loss");
    }
    {
        // At a low rate both upper bands are held at 0.45 of the rate, here 9922.5 Hz, which keeps
        // them below Nyquist at 11025 Hz.
        const auto b = TapeEqBank::mapToBands (record (0.5f, 0.3f), 22050.0);
        EXPECT_FLOAT_EQ (b[1].frequencyHz, 0.45f * 22050.0f);
        EXPECT_FLOAT_EQ (b[2].frequencyHz, 0.45f * 22050.0f);
    }
}

TEST (TapeEqBank, ReappliesOnlyWhatChangedAndAgainAfterReset)
{
    TapeEqBank bank (tonetest::makeSpec (48000.0));
    bank.prepare (48000.0);
    bank.setParameters (record (0.2f, 0.3f));
    const auto designs = bank.getDesignCount();
    bank.setParameters (record (0.2f, 0.3f));
    EXPECT_EQ (bank.getDesignCount(), designs);
    // A reset must drop the memory of what was last applied: the same record then costs exactly
    // one more design, although a repeat without a reset costs none.
    bank.reset();
    bank.setParameters (record (0.2f, 0.3f));
    EXPECT_EQ (bank.getDesignCount(), designs + 1);
}

TEST (TapeEqBank, RampsTheRootOfTheAmountEveryEightSamples)
{
    const double fs = 48000.0;
    TapeEqBank bank (tonetest::makeSpec (fs));
    bank.prepare (fs);
    auto p = record (0.5f, 0.0f);
    p.rampChanges = true;
    std::vector<float> l (1000, 0.1f), r (1000, 0.1f);
    float* table[] { l.data(), r.data() };
    core::dsp::DspBuffer view (table, 2, 64);
    bank.process (view, p);
    const auto length = static_cast<int> (std::floor (0.01 * fs));
    EXPECT_EQ (bank.getAmountRamp().length, length);

    p.amount = 0.25f;
    const auto before = bank.getDesignCount();
    bank.setParameters (p);
    EXPECT_EQ (bank.getAmountRamp().remaining, length);
    // The ramp runs on the square root of the amount, so 0.25 gives a target of 0.5.
    EXPECT_FLOAT_EQ (bank.getAmountRamp().target, 0.5f);
    EXPECT_EQ (bank.getDesignCount(), before); // the ramp redesigns as it runs

    core::dsp::DspBuffer block (table, 2, 64);
    bank.process (block, p);
    // One design per 8 samples makes 8 for this block of 64, and 416 of the ramp's 480 samples (10
    // ms at 48 kHz) remain.
    EXPECT_EQ (bank.getDesignCount(), before + 8);
    EXPECT_EQ (bank.getAmountRamp().remaining, length - 64);
    EXPECT_NEAR (bank.getAmountRamp().current, 0.5f * 64.0f / static_cast<float> (length), 1e-5f);
    // The bands are designed from the ramped root squared again: 0.5 * 64 / 480 is about 0.0667,
    // so the amount in use here is about 0.0044.
    EXPECT_NEAR (bank.getBands()[3].gainDb,
                 TapeEqBank::mapToBands ({ 0.5f, std::pow (0.5f * 64.0f / static_cast<float> (length), 2.0f), true, true, true }, fs)[3].gainDb,
                 1e-5f);
    // Ten more blocks are 640 samples, past the 416 left, so the ramp must stop on its target
    // instead of running over.
    for (int i = 0; i < 10; ++i)
        bank.process (block, p);
    EXPECT_EQ (bank.getAmountRamp().remaining, 0);
    EXPECT_FLOAT_EQ (bank.getAmountRamp().current, 0.5f);
}

namespace
{
using cd = std::complex<double>;
/** Analog prototypes of the bank's bands, unwarped, s = j w in radians per second. */
cd prototype (const TapeEqBank::Band& b, const double f)
{
    // Dividing by the band's own frequency puts its corner or centre at s = j. There the high-pass
    // has magnitude q and the bell reaches a * a = g. The type 7 shelf goes from 1 at low
    // frequencies to g at high ones.
    const cd s (0.0, f / b.frequencyHz);
    const double q = b.q, g = std::pow (10.0, b.gainDb / 20.0);
    if (b.type == 1)
        return s * s / (s * s + s / q + 1.0);
    if (b.type == 7)
    {
        const double a = std::sqrt (g);
        return a * (a * s * s + std::sqrt (a) / q * s + 1.0) / (s * s + std::sqrt (a) / q * s + a);
    }
    const double a = std::sqrt (g);
    return (s * s + s * a / q + 1.0) / (s * s + s / (a * q) + 1.0);
}
} // namespace

TEST (TapeEqBank, FollowsTheAnalogPrototypes)
{
    const double fs = 48000.0;
    for (const auto& p : { record (0.0f, 0.46f), record (0.6f, 0.3f), record (1.0f, 0.46f) })
    {
        TapeEqBank bank (tonetest::makeSpec (fs));
        bank.prepare (fs);
        for (const double f : { 25.0, 50.0, 80.0, 120.0, 200.0, 500.0, 2000.0, 6000.0, 12000.0 })
        {
            const double w = 2.0 * std::numbers::pi * f / fs;
            const cd measured = tonetest::measureSine ([&] (std::vector<float>& y) {
                // Each frequency starts from a reset bank, so that the previous sine does not
                // carry over into the measurement.
                bank.reset();
                for (std::size_t start = 0; start < y.size(); start += 64)
                {
                    float* table[] { y.data() + start };
                    core::dsp::DspBuffer view (table, 1, static_cast<int> (std::min<std::size_t> (64, y.size() - start)));
                    bank.process (view, p);
                }
            }, w, 24000, 4000);
            // The bands' responses multiply, and a bell of 0 dB contributes 1. getBands is read
            // after the audio run because process is what hands p to the bank.
            cd reference = 1.0;
            for (const auto& b : bank.getBands())
                reference *= prototype (b, f);
            EXPECT_NEAR (tonetest::toDb (std::abs (measured)), tonetest::toDb (std::abs (reference)), 0.1) << f << " Hz, style " << p.style;
        }
    }
}

TEST (TapeEqBank, ProcessesWithoutAllocating)
{
    TapeEqBank bank (tonetest::makeSpec (48000.0));
    bank.prepare (48000.0);
    std::vector<float> l (64, 0.1f), r (64, 0.1f);
    float* table[] { l.data(), r.data() };
    core::dsp::DspBuffer view (table, 2, 64);
    t2test::AllocationCounter counter;
    for (int i = 0; i < 16; ++i)
    {
        auto p = record (static_cast<float> (i % 4) * 0.25f, 0.1f + 0.02f * static_cast<float> (i));
        p.rampChanges = (i & 1) != 0;
        bank.process (view, p);
        // The mono view covers the first channel only, so each round also switches the channel
        // count, while rampChanges alternates from round to round.
        core::dsp::DspBuffer mono = view.getChannelRange (0, 1);
        bank.process (mono, p);
    }
    bank.reset();
    EXPECT_EQ (counter.allocations(), 0u);
}

} // namespace tape_eq_bank_test
