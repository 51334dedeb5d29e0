/*
 * Drives one equaliser kernel through its life: requesting a design, building its set in the
 * background step, adopting and fading it in, installing a set directly, running direct sections,
 * and resetting. The asynchronous path takes three calls in order: applyBackgroundDesign queues a
 * request, runBackgroundUpdate designs it, and a later applyBackgroundDesign for the same design
 * adopts the result. Until that last call the audio passes through unchanged or the previous state
 * goes on playing. Output is checked with sine measurements against analog responses, or sample by
 * sample against a second kernel. The helpers at the top build sets and sections without a kernel,
 * for synchronous installs and as references.
 */
#include "dsp/filters/eqkernel/EqSectionDesignDouble.h"
#include "dsp/filters/eqkernel/ModernSarkkaEqKernel.h"
#include "dsp/filters/eqkernel/SectionStateSpace.h"
#include "tests/dsp/filters/eqkernel/EqKernelTestHelpers.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

namespace modern_sarkka_eq_kernel_test
{

using namespace core::dsp::modern_filter_detail;
using namespace t2test::eqkernel;

// These kernels are registered with no worker: the tests run the background step themselves, so
// every hand-over happens in a known order.

namespace
{
std::unique_ptr<Kernel> makeKernel() { return std::make_unique<Kernel>(); }

// Runs the same two steps as a background design, but in the caller: analog sections first, then
// the state-space set built from them. The result goes to installDesign or serves as a ready set,
// so no request slot is involved.
SarkkaStateSpaceSet designSet (const SarkkaEqDesign& design, const double fs)
{
    EllipticPrototypeCacheDouble cache;
    std::array<PreciseAnalogSection, maximumEqSections> sections {};
    const int count = designEqSectionsDouble (design, cache, sections, fs);
    // The array has room for maximumEqSections, but just the first count entries were filled by
    // the design, so the span stops there. The default entries after them must not enter the
    // cascade.
    return buildSectionStateSpace (std::span (sections.data(), static_cast<std::size_t> (count)), design.halfTaps,
                                   design.quadratureIntervals, fs);
}

// Stops after the analog stage, so a test can compute the response of the sections themselves and
// compare the kernel's output with it.
std::vector<PreciseAnalogSection> designSections (const SarkkaEqDesign& design, const double fs)
{
    EllipticPrototypeCacheDouble cache;
    std::array<PreciseAnalogSection, maximumEqSections> sections {};
    const int count = designEqSectionsDouble (design, cache, sections, fs);
    // Copies the filled entries into a vector whose size is the section count, which lets callers
    // iterate over it without passing the count along.
    return { sections.begin(), sections.begin() + count };
}

// Geometric steps spread the points evenly over the octaves. At 48 kHz the loop gives 40, 84,
// 176.4 and so on up to about 15129 Hz; the next step, about 31771 Hz, is past the limit of 19200
// Hz.
std::vector<double> measurementFrequencies (const double fs)
{
    std::vector<double> f;
    for (double x = 40.0; x <= 0.4 * fs; x *= 2.1)
        f.push_back (x);
    // The steps rarely land on the limit, so it is added by itself to have the top of the range
    // measured at each rate.
    f.push_back (0.4 * fs);
    return f;
}
} // namespace

TEST (ModernSarkkaEqKernel, PassesAudioUnchangedUntilADesignIsAdopted)
{
    auto kernel = makeKernel();
    kernel->runBackgroundUpdate(); // nothing requested: returns at once
    // The fixed seed makes the noise the same in each run, so a failure can be repeated.
    std::mt19937 random (7);
    std::uniform_real_distribution<float> noise (-1.0f, 1.0f);
    for (int n = 0; n < 1000; ++n)
    {
        const float x = noise (random);
        // Exact equality, not a tolerance: with no set the sample must come back bit for bit.
        // Cycling through channels 0, 1 and 2 shows that this does not depend on the channel.
        ASSERT_EQ (kernel->processSample (n % 3, x), x);
        kernel->advanceFrame();
    }
    EXPECT_EQ (kernel->getLatencySamples(), 0);

    // Requested but not designed yet: still unchanged.
    EXPECT_TRUE (kernel->applyBackgroundDesign (bellDesign (1000.0f, 1.0f, 6.0f), 48000.0, {}));
    // The background mode counts as enabled from the first accepted request, before any set exists
    // to play.
    EXPECT_TRUE (kernel->isBackgroundEnabled());
    EXPECT_EQ (kernel->processSample (0, 0.25f), 0.25f);
}

// A published and adopted set, measured with sines, against the analog response written out
// independently (cookbook bell, Butterworth closed form) and against the 11-sample delay.
TEST (ModernSarkkaEqKernel, AdoptedSetFollowsTheAnalogResponseAtAFixedDelay)
{
    struct Case
    {
        const char* name;
        SarkkaEqDesign design;
        // Returns a complex value so that bells can be checked in phase as well as in magnitude.
        std::function<cd (double f)> analog;
    };
    // The inner lambda captures by value because it is called long after the parameters f0, q and
    // g have gone out of scope.
    const auto bell = [] (float f0, float q, float g) {
        return Case { "bell", bellDesign (f0, q, g), [=] (double f) { return analogBell (f, f0, q, g); } };
    };
    // Type 1 selects the highpass, type 0 the lowpass. The closed form gives a magnitude alone,
    // stored with a zero imaginary part, so these cases carry no usable phase.
    const auto butterworth = [] (int type, int order, float fc) {
        return Case { type == 1 ? "Butterworth highpass" : "Butterworth lowpass", familyDesign (1, type, order, fc),
                      [=] (double f) { return cd (butterworthMagnitude (f, fc, order, type == 1), 0.0); } };
    };
    const std::vector<Case> cases { bell (1000.0f, 1.0f, 6.0f), bell (5000.0f, 2.0f, -9.0f), bell (12000.0f, 0.7f, 4.0f),
                                    bell (20000.0f, 1.5f, 6.0f), butterworth (0, 4, 1000.0f), butterworth (1, 5, 3000.0f),
                                    butterworth (0, 3, 15000.0f) };
    for (const double fs : { 44100.0, 48000.0, 96000.0, 192000.0 })
        for (const auto& c : cases)
        {
            // A new kernel for each rate and design, so no earlier set is there to crossfade from
            // and no filter state is carried over.
            auto kernel = makeKernel();
            designAndAdopt (*kernel, c.design, fs);
            ASSERT_TRUE (kernel->isActiveDesign (c.design, fs)) << c.name;
            EXPECT_EQ (kernel->getLatencySamples(), 11);
            for (const double f : measurementFrequencies (fs))
            {
                const cd measured = measureGain (*kernel, f, fs, 2048, 4096);
                const cd reference = c.analog (f);
                EXPECT_TRUE (withinTenthDb (std::abs (measured), std::abs (reference)))
                    << c.name << " at " << c.design.frequencyHz << " Hz, fs " << fs << ", measured at " << f << " Hz: "
                    << decibels (std::abs (measured)) << " dB, analog " << decibels (std::abs (reference)) << " dB";
                // Family 0 is the bell, the one case here whose reference has a real phase.
                if (c.design.family == 0)
                {
                    // Bells: the phase is the analog phase delayed by 11 samples.
                    const cd delayed = reference * std::polar (1.0, -2.0 * pi * f / fs * 11.0);
                    // Taking the argument of the quotient avoids comparing two wrapped angles. The
                    // delay alone can be several turns: at 12 kHz and 48 kHz sampling, 11 samples
                    // are 2.75 turns. The quotient leaves just the small remaining error, which
                    // must stay under half a degree.
                    EXPECT_LT (std::abs (std::arg (measured / delayed)), 0.5 * pi / 180.0) << c.name << " at " << f << " Hz, fs " << fs;
                }
            }
        }
}

TEST (ModernSarkkaEqKernel, ImpulseComesOutElevenSamplesLate)
{
    auto kernel = makeKernel();
    const auto design = bellDesign (3000.0f, 1.0f, 6.0f);
    designAndAdopt (*kernel, design, 48000.0);
    // Starts the filter from rest, so that nothing processed while adopting the design adds to the
    // impulse response and index n is n samples after the impulse.
    kernel->clearState();
    std::vector<float> response;
    for (int n = 0; n < 64; ++n)
    {
        response.push_back (kernel->processSample (0, n == 0 ? 1.0f : 0.0f));
        kernel->advanceFrame();
    }
    // Compares magnitudes, so a negative peak would be found too. The index of the largest sample
    // is then the delay, which must agree with the reported latency.
    const auto peak = std::max_element (response.begin(), response.end(), [] (float a, float b) { return std::fabs (a) < std::fabs (b); });
    EXPECT_EQ (peak - response.begin(), 11);
    EXPECT_EQ (kernel->getLatencySamples(), 11);
}

// The first set fades in from the dry signal over round (0.01 fs) samples with the smooth step
// (3 - 2t) t^2; a kernel that installed the same set synchronously gives the wet signal.
TEST (ModernSarkkaEqKernel, FirstSetFadesInFromTheDrySignal)
{
    for (const auto& [fs, length] : { std::pair { 44100.0, 441u }, std::pair { 48000.0, 480u }, std::pair { 96000.0, 960u } })
    {
        const auto design = bellDesign (2000.0f, 1.0f, 9.0f);
        auto fading = makeKernel();
        auto wet = makeKernel();
        // Both kernels get the same input from sample 0 on, so their filter states match and the
        // outputs differ by the fade weight alone.
        wet->installDesign (designSet (design, fs), design, fs);
        EXPECT_EQ (wet->getFadeLength(), 0u);

        EXPECT_TRUE (fading->applyBackgroundDesign (design, fs, {}));
        fading->runBackgroundUpdate();
        EXPECT_TRUE (fading->applyBackgroundDesign (design, fs, {}));
        ASSERT_TRUE (fading->isPlayingSet());
        // Crossfading means going from one set to another; a fade from the dry signal does not
        // count as one.
        EXPECT_FALSE (fading->isCrossfading());
        EXPECT_EQ (fading->getFadeLength(), length);

        // Runs 200 samples past the end of the fade, where the output must equal the wet signal.
        for (unsigned n = 0; n < length + 200; ++n)
        {
            const float x = static_cast<float> (std::sin (0.07 * n));
            const float y = fading->processSample (0, x);
            const float w = wet->processSample (0, x);
            fading->advanceFrame();
            wet->advanceFrame();
            // The count starts at n + 1, so the first sample already has a little of the wet
            // signal and the last one of the fade has t = 1. With length 480, n = 239 gives t =
            // 0.5 and a weight of (3 - 1) * 0.25 = 0.5.
            const float t = static_cast<float> (std::min (n + 1, length)) / static_cast<float> (length);
            const float expected = n < length ? x + (w - x) * (3.0f - 2.0f * t) * t * t : w;
            ASSERT_NEAR (y, expected, 1.0e-6f) << "fs " << fs << " sample " << n;
        }
        EXPECT_FALSE (fading->isFading());
    }
}

// Requests queued faster than the worker serves them: only the newest is designed, and the
// stale ones free their slots.
TEST (ModernSarkkaEqKernel, OnlyTheNewestOfQueuedRequestsIsDesigned)
{
    auto kernel = makeKernel();
    const double fs = 48000.0;
    for (const float f : { 1000.0f, 1100.0f, 1200.0f })
        ASSERT_TRUE (kernel->applyBackgroundDesign (bellDesign (f, 1.0f, 6.0f), fs, {}));
    EXPECT_FALSE (kernel->requestDesign (bellDesign (1300.0f, 1.0f, 6.0f), fs, {})); // all three slots are taken

    // A single background step is enough: it goes to 1200 Hz directly instead of working through
    // 1000 and 1100 Hz first.
    kernel->runBackgroundUpdate();
    EXPECT_TRUE (kernel->applyBackgroundDesign (bellDesign (1200.0f, 1.0f, 6.0f), fs, {}));
    EXPECT_TRUE (kernel->isActiveDesign (bellDesign (1200.0f, 1.0f, 6.0f), fs));
    // Every request slot is free again.
    for (const float f : { 2000.0f, 2100.0f, 2200.0f })
        EXPECT_TRUE (kernel->requestDesign (bellDesign (f, 1.0f, 6.0f), fs, {}));
}

// A request refused because every slot was taken is not recorded, so the same design asked for
// again is queued then and ends up playing (while a set plays meanwhile).
TEST (ModernSarkkaEqKernel, RefusedRequestIsQueuedByALaterCall)
{
    auto kernel = makeKernel();
    const double fs = 48000.0;
    designAndAdopt (*kernel, bellDesign (500.0f, 1.0f, 3.0f), fs);
    ASSERT_TRUE (kernel->isPlayingSet());

    // Fills all three request slots while the 500 Hz set is playing, so that the next request has
    // to be refused.
    for (const float f : { 1000.0f, 1100.0f, 1200.0f })
        ASSERT_TRUE (kernel->applyBackgroundDesign (bellDesign (f, 1.0f, 6.0f), fs, {}));
    const auto last = bellDesign (1300.0f, 1.0f, 6.0f);
    EXPECT_FALSE (kernel->applyBackgroundDesign (last, fs, {}));

    kernel->runBackgroundUpdate();                                 // designs 1200 Hz, drops the others
    EXPECT_TRUE (kernel->applyBackgroundDesign (last, fs, {}));    // releases 1200 Hz, queues 1300 Hz
    EXPECT_FALSE (kernel->isActiveDesign (bellDesign (1200.0f, 1.0f, 6.0f), fs));
    kernel->runBackgroundUpdate();
    EXPECT_TRUE (kernel->applyBackgroundDesign (last, fs, {}));
    EXPECT_TRUE (kernel->isActiveDesign (last, fs));
    // The 500 Hz set was playing all along, so the new one fades in from it and not from the dry
    // signal.
    EXPECT_TRUE (kernel->isCrossfading());
}

// Uses the full request slots as a probe: once they are taken, a request can return true just when
// it needs no slot, that is, when its design is already active or pending.
TEST (ModernSarkkaEqKernel, ActiveOrPendingDesignsQueueNothing)
{
    auto kernel = makeKernel();
    const double fs = 48000.0;
    const auto active = bellDesign (800.0f, 1.0f, 3.0f);
    designAndAdopt (*kernel, active, fs);

    auto reserved = active;
    reserved.reserved = 0.9f; // not part of a design's identity
    // Had this request taken a slot, only two would be left and the 920 Hz request below would be
    // refused.
    EXPECT_TRUE (kernel->requestDesign (reserved, fs + 0.4, {}));
    const auto pending = bellDesign (900.0f, 1.0f, 3.0f);
    EXPECT_TRUE (kernel->requestDesign (pending, fs, {}));
    EXPECT_TRUE (kernel->requestDesign (bellDesign (910.0f, 1.0f, 3.0f), fs, {}));
    EXPECT_TRUE (kernel->requestDesign (bellDesign (920.0f, 1.0f, 3.0f), fs, {}));
    // The slots are full now, yet the pending and the active designs are satisfied.
    EXPECT_FALSE (kernel->requestDesign (bellDesign (930.0f, 1.0f, 3.0f), fs, {}));
    // A rate that differs by half a hertz still counts as the same design, so this matches the 920
    // Hz request already waiting.
    EXPECT_TRUE (kernel->requestDesign (bellDesign (920.0f, 1.0f, 3.0f), fs - 0.5, {}));
    EXPECT_TRUE (kernel->requestDesign (active, fs, {}));
    // A difference of 1 Hz in the rate makes it another design. It needs a slot of its own, and
    // there is none.
    EXPECT_FALSE (kernel->requestDesign (active, fs + 1.0, {}));
}

// The wanted design changes between the background step and the adopting call. A finished result
// is played only if it matches the design asked for in that call.
TEST (ModernSarkkaEqKernel, ResultNotWantedAnyMoreIsReleased)
{
    auto kernel = makeKernel();
    const double fs = 48000.0;
    const auto first = bellDesign (1000.0f, 1.0f, 6.0f), second = bellDesign (4000.0f, 1.0f, 6.0f);
    EXPECT_TRUE (kernel->applyBackgroundDesign (first, fs, {}));
    kernel->runBackgroundUpdate();
    EXPECT_TRUE (kernel->applyBackgroundDesign (second, fs, {})); // the first result is released, not played
    // No set was playing before, so releasing the result leaves the kernel on the dry signal.
    EXPECT_FALSE (kernel->isPlayingSet());
    EXPECT_EQ (kernel->processSample (0, 0.5f), 0.5f);
    kernel->advanceFrame();
    kernel->runBackgroundUpdate();
    EXPECT_TRUE (kernel->applyBackgroundDesign (second, fs, {}));
    EXPECT_TRUE (kernel->isActiveDesign (second, fs));
}

// After a reset, a design requested before it is never played, and nothing of the old set comes
// back: audio passes unchanged until a new design is adopted.
TEST (ModernSarkkaEqKernel, ResetDropsRequestsAndTheSetPlaying)
{
    auto kernel = makeKernel();
    const double fs = 48000.0;
    const auto old = bellDesign (1000.0f, 1.0f, 6.0f), queued = bellDesign (2000.0f, 1.0f, 6.0f);
    designAndAdopt (*kernel, old, fs);
    // Leaves one request waiting in its slot while the old set plays, so the reset has both to
    // deal with.
    EXPECT_TRUE (kernel->applyBackgroundDesign (queued, fs, {}));
    kernel->reset();
    EXPECT_FALSE (kernel->isBackgroundEnabled());
    EXPECT_EQ (kernel->getLatencySamples(), 0);

    const auto next = bellDesign (3000.0f, 1.0f, 6.0f);
    EXPECT_TRUE (kernel->applyBackgroundDesign (next, fs, {})); // must not bring the old set back
    EXPECT_FALSE (kernel->isPlayingSet());
    EXPECT_EQ (kernel->processSample (0, 0.5f), 0.5f);
    kernel->advanceFrame();
    kernel->runBackgroundUpdate(); // the request from before the reset is stale: only the new one is designed
    EXPECT_TRUE (kernel->applyBackgroundDesign (next, fs, {}));
    EXPECT_TRUE (kernel->isActiveDesign (next, fs));
    EXPECT_FALSE (kernel->isCrossfading()); // faded in from the dry signal, not from the old set
}

TEST (ModernSarkkaEqKernel, SynchronousInstallPlaysAtOnceAndAnInvalidSetPassesThrough)
{
    const double fs = 96000.0;
    const auto design = bellDesign (6000.0f, 2.0f, -6.0f);
    auto kernel = makeKernel();
    EXPECT_TRUE (kernel->applyBackgroundDesign (bellDesign (100.0f, 1.0f, 1.0f), fs, {})); // in flight
    kernel->installDesign (designSet (design, fs), design, fs);
    EXPECT_FALSE (kernel->isBackgroundEnabled());
    EXPECT_FALSE (kernel->isFading());
    EXPECT_TRUE (kernel->isActiveDesign (design, fs));
    // At its centre frequency a bell has exactly its set gain: -6 dB is a factor of about 0.501.
    EXPECT_TRUE (withinTenthDb (std::abs (measureGain (*kernel, 6000.0, fs, 2048, 4096)), std::pow (10.0, -6.0 / 20.0)));
    kernel->runBackgroundUpdate();
    // Asks for the 100 Hz design by name, so a surviving result would match and replace the
    // installed set.
    kernel->adoptReadySet (bellDesign (100.0f, 1.0f, 1.0f), fs); // the request in flight was dropped
    EXPECT_TRUE (kernel->isActiveDesign (design, fs));

    // An empty set is installed under a valid design; what decides about playing is the set, not
    // the design that comes with it.
    kernel->installDesign (SarkkaStateSpaceSet::empty(), design, fs);
    EXPECT_FALSE (kernel->isPlayingSet());
    EXPECT_EQ (kernel->processSample (0, -0.3f), -0.3f);
}

// Odd orders hold a first-order section; their sets play the design instead of silence.
TEST (ModernSarkkaEqKernel, OddOrderDesignsAreNotSilent)
{
    const double fs = 48000.0;
    struct Case
    {
        int family, type, order;
    };
    for (const auto& [family, type, order] : { Case { 1, 0, 3 }, Case { 1, 1, 5 }, Case { 1, 0, 7 }, Case { 2, 0, 3 },
                                              Case { 3, 0, 5 }, Case { 5, 0, 3 }, Case { 4, 1, 3 }, Case { 1, 0, 1 } })
    {
        const auto design = familyDesign (family, type, order, 2000.0f);
        const auto sections = designSections (design, fs);
        // Makes sure that the case really contains a first-order section; without one the
        // measurements below would not test what the name says.
        ASSERT_TRUE (std::any_of (sections.begin(), sections.end(), [] (const auto& s) { return s.order == 1; }));
        auto kernel = makeKernel();
        designAndAdopt (*kernel, design, fs);
        ASSERT_TRUE (kernel->isPlayingSet()) << "family " << family << " order " << order;
        for (const double f : { 300.0, 1500.0, 2000.0, 2500.0, 6000.0 })
        {
            // The reference is the response of the designed sections, so this checks how the
            // kernel plays them and not the design formulas.
            const double reference = std::abs (cascadeResponse (sections, f, fs));
            EXPECT_TRUE (withinTenthDb (std::abs (measureGain (*kernel, f, fs, 2048, 4096)), reference))
                << "family " << family << " type " << type << " order " << order << " at " << f << " Hz";
        }
    }
}

// Direct mode: the owner's single-precision sections in cascade.
TEST (ModernSarkkaEqKernel, DirectSectionsFollowTheirAnalogResponse)
{
    const double fs = 48000.0;
    // The centre frequency in radians per sample, about 0.327; the section coefficients are
    // written in this unit.
    const double w = 2.0 * pi * 2500.0 / fs;
    // The square root of the linear gain. The bell's s terms are a * w above and w / a below, so
    // at the centre the gain is their ratio a * a, about 1.995 or 6 dB.
    const double a = std::pow (10.0, 6.0 / 40.0);
    const std::array analog { makeSecondOrderSection (1.0f, static_cast<float> (a * w), static_cast<float> (w * w), 1.0f,
                                                      static_cast<float> (w / a), static_cast<float> (w * w)),
                              makeFirstOrderSection (0.0f, static_cast<float> (4.0 * w), 1.0f, static_cast<float> (4.0 * w)) };
    // A first-order lowpass follows the bell, with its corner at 4 * 2500 = 10000 Hz. That is the
    // factor 1 / |1 + j f / 10000| in the reference below.
    std::array<SarkkaSection, 2> records {};
    for (std::size_t i = 0; i < analog.size(); ++i)
        records[i] = designSarkkaSection (analog[i], 12, 10, fs);

    auto kernel = makeKernel();
    designAndAdopt (*kernel, bellDesign (1000.0f, 1.0f, 3.0f), fs); // a set held meanwhile
    kernel->useDirectSections (records);
    EXPECT_FALSE (kernel->isPlayingSet());
    EXPECT_EQ (kernel->getDirectSectionCount(), 2);
    // In cascade the delays add up: 11 samples for each of the two sections.
    EXPECT_EQ (kernel->getLatencySamples(), 22);
    for (const double f : { 100.0, 1000.0, 2500.0, 6000.0, 12000.0 })
    {
        const double reference = std::abs (analogBell (f, 2500.0, 1.0, 6.0)) / std::abs (cd (1.0, f / 10000.0));
        EXPECT_TRUE (withinTenthDb (std::abs (measureGain (*kernel, f, fs, 2048, 4096)), reference)) << f << " Hz";
    }

    // Back to the held set: it plays again without a new design.
    EXPECT_TRUE (kernel->applyBackgroundDesign (bellDesign (1000.0f, 1.0f, 3.0f), fs, {}));
    EXPECT_TRUE (kernel->isPlayingSet());
    EXPECT_TRUE (withinTenthDb (std::abs (measureGain (*kernel, 1000.0, fs, 2048, 4096)), std::pow (10.0, 3.0 / 20.0)));
}

// Block processing (channels 0 and 1 in one pass) equals sample-by-sample processing; channel
// c beyond eight uses the state of c - 8.
TEST (ModernSarkkaEqKernel, BlockProcessingMatchesSampleProcessing)
{
    const double fs = 48000.0;
    // Two kernels prepared alike, since each keeps its own filter state and fade position; one
    // takes the whole buffer, the other single samples.
    auto block = makeKernel(), samples = makeKernel();
    for (auto* k : { block.get(), samples.get() })
    {
        EXPECT_TRUE (k->applyBackgroundDesign (bellDesign (700.0f, 1.0f, 6.0f), fs, {}));
        k->runBackgroundUpdate();
        EXPECT_TRUE (k->applyBackgroundDesign (bellDesign (700.0f, 1.0f, 6.0f), fs, {})); // fading in
    }
    core::dsp::DspBuffer buffer;
    // Three channels cover the pair done in one pass and a channel left over. The 1024 samples
    // span the 480 of the fade and 544 after it.
    buffer.setSize (3, 1024);
    std::vector<std::vector<float>> expected (3, std::vector<float> (1024));
    // Each channel gets a sine of its own frequency, so swapped channels or mixed states would
    // show up.
    for (int ch = 0; ch < 3; ++ch)
        for (int n = 0; n < 1024; ++n)
            buffer.getWritePointer (ch)[n] = static_cast<float> (std::sin (0.01 * (ch + 1) * n));
    // This must run before process below, which overwrites the buffer that both kernels take their
    // input from.
    for (int n = 0; n < 1024; ++n)
    {
        for (int ch = 0; ch < 3; ++ch)
            expected[static_cast<std::size_t> (ch)][static_cast<std::size_t> (n)] = samples->processSample (ch, buffer.getReadPointer (ch)[n]);
        // Called once per frame, after all three channels, not once per channel.
        samples->advanceFrame();
    }
    block->process (buffer);
    for (int ch = 0; ch < 3; ++ch)
        for (int n = 0; n < 1024; ++n)
            ASSERT_FLOAT_EQ (buffer.getReadPointer (ch)[n], expected[static_cast<std::size_t> (ch)][static_cast<std::size_t> (n)]);
}

TEST (ModernSarkkaEqKernel, AudioThreadWorkAllocatesNothing)
{
    const double fs = 48000.0;
    auto kernel = makeKernel();
    // The set, the buffer and the kernel are made before the counter starts, because building them
    // may allocate.
    const auto set = designSet (bellDesign (3000.0f, 1.0f, 6.0f), fs);
    core::dsp::DspBuffer buffer;
    buffer.setSize (2, 256);
    const auto analog = makeSecondOrderSection (1.0f, 0.2f, 0.1f, 1.0f, 0.1f, 0.1f);

    // Counts from here on. The loop holds no test assertions, so the counts belong to the kernel
    // calls and the section design.
    t2test::AllocationCounter counter;
    // Each round goes through requests, a synchronous install, direct sections and a reset, with a
    // processed block after each change of mode. Repeating it with a new frequency also covers
    // starting again from the state a reset leaves.
    for (int round = 0; round < 4; ++round)
    {
        const auto design = bellDesign (1000.0f + 100.0f * round, 1.0f, 6.0f);
        (void) kernel->applyBackgroundDesign (design, fs, std::span (&analog, 1));
        kernel->process (buffer);
        (void) kernel->applyBackgroundDesign (design, fs, std::span (&analog, 1));
        kernel->process (buffer);
        kernel->installDesign (set, bellDesign (3000.0f, 1.0f, 6.0f), fs);
        kernel->process (buffer);
        const std::array records { designSarkkaSection (analog, 12, 10, fs) };
        kernel->useDirectSections (records);
        kernel->process (buffer);
        kernel->reset();
    }
    EXPECT_EQ (counter.allocations(), 0u);
    // Freeing memory on the audio thread can block just as allocating can, so it is counted as
    // well.
    EXPECT_EQ (counter.deallocations(), 0u);
}

} // namespace modern_sarkka_eq_kernel_test
