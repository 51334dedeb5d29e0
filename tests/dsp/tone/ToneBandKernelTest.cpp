// Mode 7 of the tone band: the state-space EQ kernel chosen, designed and played through the band,
// measured against the analog responses it realises.

#include "ToneBandTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <numbers>
#include <thread>
#include <vector>

namespace tone_band_kernel_test
{

namespace
{
using namespace tonetest;
using Tessel2::ToneBand;
using Tessel2::ToneBandSettings;
using cd = std::complex<double>;
namespace mfd = core::dsp::modern_filter_detail;

constexpr double pi = std::numbers::pi;
constexpr int kernelDelay = 11; // half-width 12

/** A mode-7 snapshot of a band request; `prepared` 0 asks for the section bank. */
ToneBandSettings kernelSettings (int family, int response, int order, float frequencyHz, float gainDb, int prepared, bool direct)
{
    ToneBandSettings s;
    s.type = 7;
    s.kernelBand.family = family;
    s.kernelBand.response = response;
    s.kernelBand.order = order;
    s.kernelBand.frequencyHz = frequencyHz;
    s.kernelBand.gainDb = gainDb;
    s.kernelPreferPrepared = prepared;
    s.kernelDirect = direct;
    return s;
}

/** The analog bell of the classic section, s in radians per sample. */
cd analogBell (double w, double centre, double q, double gainDb)
{
    const double a = std::sqrt (std::pow (10.0, gainDb / 20.0));
    const cd s (0.0, w);
    return (s * s + a * centre / q * s + centre * centre) / (s * s + centre / (a * q) * s + centre * centre);
}

/** The magnitude of an analog Butterworth high-pass of order n at cutoff wc (radians per sample). */
double butterworthHighpass (double w, double wc, int n)
{
    return 1.0 / std::sqrt (1.0 + std::pow (wc / w, 2.0 * n));
}

cd measureBand (ToneBand& band, double w)
{
    return measureSine ([&] (std::vector<float>& y) { runMono (band, y); }, w, 8000, 2000);
}

/** Applies `s` (every apply, as an owner re-applying its snapshot does) until the kernel plays
    the set designed for it, processing a block of silence between tries. */
bool applyUntilPlaying (ToneBand& band, const ToneBandSettings& s)
{
    const auto request = ToneBand::kernelRequestFor (s);
    return t2test::waitUntil ([&] {
        band.applySettings (s);
        std::vector<float> silence (64, 0.0f);
        runMono (band, silence);
        return band.sarkkaKernel.isActiveDesign (request, band.sampleRate);
    }, std::chrono::seconds (10));
}

std::unique_ptr<ToneBand> makeBand (double fs)
{
    // A rate of 0 or below is the band's own value only; the spec needs a real one.
    auto band = std::make_unique<ToneBand> (makeSpec (fs > 0.0 ? fs : 48000.0));
    band->sampleRate = fs;
    return band;
}

TEST (ToneBandKernel, DefaultBellBankFollowsTheAnalogBellWithElevenSamplesOfDelay)
{
    const double fs = 48000.0;
    auto band = makeBand (fs);
    band->applySettings (kernelSettings (0, 5, 2, 1000.0f, 6.0f, 0, false));

    EXPECT_EQ (band->sarkkaKernel.getDirectSectionCount(), 1);
    EXPECT_EQ (band->sarkkaKernel.getLatencySamples(), kernelDelay);

    const double centre = 2.0 * pi * 1000.0 / fs;
    for (const double hz : { 100.0, 700.0, 1000.0, 1500.0, 5000.0, 12000.0, 0.4 * fs })
    {
        const double w = 2.0 * pi * hz / fs;
        const cd expected = analogBell (w, centre, 0.70710677, 6.0) * std::polar (1.0, -kernelDelay * w);
        band->reset();
        band->applySettings (kernelSettings (0, 5, 2, 1000.0f, 6.0f, 0, false));
        const cd measured = measureBand (*band, w);
        EXPECT_NEAR (toDb (std::abs (measured)), toDb (std::abs (expected)), 0.1) << hz << " Hz";
        EXPECT_LT (std::abs (std::arg (measured / expected)), 0.02) << hz << " Hz";
    }
}

TEST (ToneBandKernel, AnalogSectionsOfTheClassicFamilyAndTheEmptyButterworthPairs)
{
    ToneBand::EllipticPrototypeCache cache;
    std::array<mfd::AnalogSection, 4> out {};

    // A 12 dB low shelf keeps its full gain at DC.
    ASSERT_EQ (ToneBand::kernelAnalogSections (kernelSettings (0, 6, 2, 200.0f, 12.0f, 0, false), 48000.0, cache, out), 1u);
    EXPECT_NEAR (out[0].num[2] / out[0].den[2], std::pow (10.0, 12.0 / 20.0), 1e-5);

    // Cascaded Butterworth pairs know no band-pass: nothing to play, and audio passes unchanged.
    const auto bandPass = kernelSettings (6, 2, 4, 1000.0f, 0.0f, 0, false);
    EXPECT_EQ (ToneBand::kernelAnalogSections (bandPass, 48000.0, cache, out), 0u);
    auto band = makeBand (48000.0);
    band->applySettings (bandPass);
    EXPECT_EQ (band->sarkkaKernel.getDirectSectionCount(), 0);
    std::vector<float> x (300);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float> (std::sin (0.1 * static_cast<double> (i)));
    auto y = x;
    runMono (*band, y);
    EXPECT_EQ (x, y);
}

TEST (ToneBandKernel, ARateWithinHalfAHertzChangesNothing)
{
    const auto s = kernelSettings (0, 5, 2, 1000.0f, 6.0f, 0, false);
    auto steady = makeBand (48000.0);
    auto nudged = makeBand (48000.0);
    steady->applySettings (s);
    nudged->applySettings (s);

    std::vector<float> a (1024), b;
    for (std::size_t i = 0; i < a.size(); ++i)
        a[i] = static_cast<float> (std::sin (0.05 * static_cast<double> (i)) + (i == 300 ? 1.0 : 0.0));
    b = a;
    std::vector<float> a1 (a.begin(), a.begin() + 512), a2 (a.begin() + 512, a.end());
    std::vector<float> b1 (b.begin(), b.begin() + 512), b2 (b.begin() + 512, b.end());
    runMono (*steady, a1);
    runMono (*nudged, b1);
    nudged->sampleRate = 48000.4;
    nudged->applySettings (s);
    runMono (*steady, a2);
    runMono (*nudged, b2);
    EXPECT_EQ (a1, b1);
    EXPECT_EQ (a2, b2);
}

// Odd prototype orders give a first-order section; each realisation must carry it rather than
// silence the band.
TEST (ToneBandKernel, OddOrderPrototypeIsHeardInEveryRealisation)
{
    const double fs = 48000.0;
    const double wc = 2.0 * pi * 1000.0 / fs;
    struct Case { const char* name; int prepared; bool direct; };
    for (const Case c : { Case { "section bank", 0, false }, Case { "background set", 1, false }, Case { "direct set", 1, true } })
    {
        const auto s = kernelSettings (1, 1, 3, 1000.0f, 0.0f, c.prepared, c.direct);
        auto band = makeBand (fs);
        if (c.prepared == 1 && ! c.direct)
            ASSERT_TRUE (applyUntilPlaying (*band, s)) << c.name;
        else
            band->applySettings (s);
        EXPECT_GT (band->sarkkaKernel.getLatencySamples(), 0) << c.name;

        for (const double hz : { 600.0, 1000.0, 3000.0, 10000.0, 0.4 * fs })
        {
            const double w = 2.0 * pi * hz / fs;
            const cd measured = measureBand (*band, w);
            EXPECT_NEAR (toDb (std::abs (measured)), toDb (butterworthHighpass (w, wc, 3)), 0.1) << c.name << " " << hz << " Hz";
        }
    }
}

// The fade lasts 10 ms of the band's rate; a band without a usable rate (0 or negative, where the
// designs fall back to 44.1 kHz) fades over 512 samples.
TEST (ToneBandKernel, AdoptionCrossfadesFromTheOldSetToTheNewOne)
{
    struct Case { double fs; std::size_t fadeLength; };
    for (const Case c : { Case { 48000.0, 480 }, Case { 0.0, 512 }, Case { -44100.0, 512 } })
    {
        const double fs = c.fs;
        const std::size_t length = c.fadeLength;
        const auto first = kernelSettings (1, 0, 4, 800.0f, 0.0f, 1, false);
        const auto second = kernelSettings (1, 0, 4, 3000.0f, 0.0f, 1, false);
        auto band = makeBand (fs);
        ASSERT_TRUE (applyUntilPlaying (*band, first)) << fs;
        std::vector<float> settle (600, 0.0f); // lets the fade-in from the dry signal finish
        runMono (*band, settle);

        // The references: the same two designs committed directly, from silence as the band is.
        auto directFirst = makeBand (fs), directSecond = makeBand (fs);
        auto firstDirect = first, secondDirect = second;
        firstDirect.kernelDirect = secondDirect.kernelDirect = true;
        directFirst->applySettings (firstDirect);
        directSecond->applySettings (secondDirect);

        // Post the second request, and wait in silence (the states stay zero) until it is adopted.
        const auto request = ToneBand::kernelRequestFor (second);
        ASSERT_TRUE (t2test::waitUntil ([&] {
            band->applySettings (second);
            return band->sarkkaKernel.isActiveDesign (request, fs);
        }, std::chrono::seconds (10))) << fs;
        ASSERT_TRUE (band->sarkkaKernel.isCrossfading()) << fs;
        ASSERT_EQ (band->sarkkaKernel.getFadeLength(), length) << fs;

        std::vector<float> x (1000);
        for (std::size_t i = 0; i < x.size(); ++i)
            x[i] = static_cast<float> (0.5 * std::sin (0.07 * static_cast<double> (i)) + 0.3 * std::sin (0.61 * static_cast<double> (i)));
        auto y = x, a = x, b = x;
        const auto split = static_cast<std::ptrdiff_t> (length - 1);
        std::vector<float> head (y.begin(), y.begin() + split), tail (y.begin() + split, y.end());
        runMono (*band, head, static_cast<int> (split));
        EXPECT_TRUE (band->sarkkaKernel.isCrossfading()) << fs; // one sample of the fade left
        runMono (*band, tail);
        EXPECT_FALSE (band->sarkkaKernel.isCrossfading()) << fs;
        std::copy (head.begin(), head.end(), y.begin());
        std::copy (tail.begin(), tail.end(), y.begin() + split);
        runMono (*directFirst, a);
        runMono (*directSecond, b);

        for (std::size_t i = 0; i < x.size(); ++i)
        {
            const double t = std::min (1.0, static_cast<double> (i + 1) / static_cast<double> (length));
            const double weight = (3.0 - 2.0 * t) * t * t;
            ASSERT_NEAR (y[i], a[i] + weight * (b[i] - a[i]), 2e-5) << fs << " Hz, sample " << i;
        }

        // The outgoing slots go back to the exchange: further adoptions keep finding free slots.
        for (const float hz : { 1200.0f, 5000.0f, 2000.0f })
        {
            ASSERT_TRUE (applyUntilPlaying (*band, kernelSettings (1, 0, 4, hz, 0.0f, 1, false))) << fs << " Hz rate, " << hz;
            std::vector<float> fade (600, 0.0f);
            runMono (*band, fade);
        }
    }
}

// A set whose only non-zero weight is the direct term plays the input half-width - 1 samples late,
// bit for bit, on both channels of the pair step, and reports that delay.
TEST (ToneBandKernel, SlotWithOnlyTheDirectTermIsAPureDelay)
{
    struct Case { int halfTaps; int order; };
    for (const Case c : { Case { 12, 0 }, Case { 12, 8 }, Case { 1, 2 }, Case { 20, 4 } })
    {
        auto band = makeBand (48000.0);
        const auto s = kernelSettings (6, 2, 4, 1000.0f, 0.0f, 0, false); // mode 7, nothing playing yet
        band->applySettings (s);
        ASSERT_EQ (band->sarkkaKernel.getLatencySamples(), 0);

        auto set = mfd::SarkkaStateSpaceSet::empty();
        set.halfTaps = c.halfTaps;
        set.order = c.order;
        set.latency = c.halfTaps - 1;
        set.d = 1.0;
        set.valid = 1;
        band->commitKernelDesign (set, ToneBand::kernelRequestFor (s), 48000.0);
        const int delay = c.halfTaps - 1;
        EXPECT_EQ (band->sarkkaKernel.getLatencySamples(), delay) << c.halfTaps;

        std::vector<float> left (300), right (300);
        for (std::size_t n = 0; n < left.size(); ++n)
        {
            left[n] = static_cast<float> (std::sin (0.37 * static_cast<double> (n)) + (n == 5 ? 1.0 : 0.0));
            right[n] = static_cast<float> (0.25 * std::cos (1.1 * static_cast<double> (n)) - (n == 40 ? 0.5 : 0.0));
        }
        auto outLeft = left, outRight = right;
        runStereo (*band, outLeft, outRight, 37);
        for (std::size_t n = 0; n < left.size(); ++n)
        {
            const bool early = n < static_cast<std::size_t> (delay);
            ASSERT_EQ (outLeft[n], early ? 0.0f : left[n - static_cast<std::size_t> (delay)]) << c.halfTaps << "/" << c.order << " sample " << n;
            ASSERT_EQ (outRight[n], early ? 0.0f : right[n - static_cast<std::size_t> (delay)]) << c.halfTaps << "/" << c.order << " sample " << n;
        }
    }
}

TEST (ToneBandKernel, KnobDragEndsWithTheFinalResponse)
{
    const double fs = 48000.0;
    auto band = makeBand (fs);
    std::vector<float> block (64);
    for (int i = 0; i < static_cast<int> (fs) / 64; ++i)
    {
        const float hz = 500.0f + 3.0f * static_cast<float> (i);
        band->applySettings (kernelSettings (1, 1, 4, hz, 0.0f, 1, false));
        for (std::size_t n = 0; n < block.size(); ++n)
            block[n] = static_cast<float> (std::sin (0.01 * static_cast<double> (i * 64 + static_cast<int> (n))));
        runMono (*band, block);
    }
    const auto last = kernelSettings (1, 1, 4, 2000.0f, 0.0f, 1, false);
    ASSERT_TRUE (applyUntilPlaying (*band, last));
    std::vector<float> fade (600, 0.0f);
    runMono (*band, fade);

    const double wc = 2.0 * pi * 2000.0 / fs;
    for (const double hz : { 1000.0, 2000.0, 8000.0 })
    {
        const double w = 2.0 * pi * hz / fs;
        EXPECT_NEAR (toDb (std::abs (measureBand (*band, w))), toDb (butterworthHighpass (w, wc, 4)), 0.1) << hz;
    }
}

TEST (ToneBandKernel, SettingsAndProcessingAllocateNothing)
{
    auto band = makeBand (48000.0);
    std::vector<float> left (64, 0.25f), right (64, -0.25f);
    runStereo (*band, left, right); // first touch outside the count
    t2test::AllocationCounter counter;
    for (int i = 0; i < 20; ++i)
    {
        const float hz = 400.0f + 50.0f * static_cast<float> (i);
        band->applySettings (kernelSettings (i % 3 == 0 ? 0 : 5, 1, 5, hz, 3.0f, i % 2, i % 4 == 1));
        runStereo (*band, left, right);
    }
    EXPECT_EQ (counter.allocations(), 0u);
}

// Direct commits on this thread while the coefficient worker designs posted requests: the
// sanitizer build checks the hand-over.
TEST (ToneBandKernel, DirectCommitsWhileTheWorkerDesigns)
{
    auto band = makeBand (48000.0);
    std::vector<float> left (64), right (64);
    for (int i = 0; i < 200; ++i)
    {
        const float hz = 300.0f + 17.0f * static_cast<float> (i % 50);
        band->applySettings (kernelSettings (3, i % 2, 4, hz, 0.0f, 1, i % 3 == 0));
        for (std::size_t n = 0; n < left.size(); ++n)
            left[n] = right[n] = static_cast<float> (std::sin (0.03 * static_cast<double> (i * 64 + static_cast<int> (n))));
        runStereo (*band, left, right);
        for (std::size_t n = 0; n < left.size(); ++n)
            ASSERT_TRUE (std::isfinite (left[n]) && std::isfinite (right[n]));
        if (i % 10 == 0)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
}
} // namespace

} // namespace tone_band_kernel_test
