// The first edition's engine object: its construction and destruction, the oversampled spec, the
// latency it reports against the delays measured through its resamplers, reset (monitor
// responses, bypass position, no allocation), and preparation at rates no host should send.

#include "editor/resources/BinaryData.h"
#include "legacy/LegacyTessel159Processor.h"
#include "legacy/core/SpecWrapper.h"
#include "legacy/tessel/Processors.h"
#include "legacy/tessel/params/Parameters.h"
#include "tests/support/TestSupport.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <thread>
#include <vector>

namespace processors_test
{

namespace
{

// Writes the 0 to 1 value straight into the parameter. JUCE's setValue does not notify the host,
// so an engine takes the change up at its next reset. Values in real units go through
// convertTo0to1 first.
void set (juce::RangedAudioParameter& p, float normalised)
{
    p.setValue (normalised);
}
using tessel2_legacy_core::SpecWrapper;
using tessel2_legacy_tessel::Processors;
using tessel2_legacy_tessel::params::Parameters;

/** An engine on a spec of its own, built and brought to the rate as the chain build does. */
struct Engine
{
    explicit Engine (std::uint64_t factorLog2 = 0, std::int32_t quality = 1)
        : engine (std::make_unique<Processors> (spec, &parameters, BinaryData::NS10NEWShort_wav,
                                                static_cast<std::uint64_t> (BinaryData::NS10NEWShort_wavSize), BinaryData::phone_wav,
                                                static_cast<std::uint64_t> (BinaryData::phone_wavSize), factorLog2, quality))
    {
    }

    // Changes the base spec, which notifies the engine and its members, then resets and recomputes
    // the latency. Calling updateLatency last means that a changed latency clears what the reset
    // put in the level-compensation ring; a test that reads the ring has to reset once more.
    Engine& at (double rate, int block = 512, int channels = 2)
    {
        spec->update (rate, block, channels);
        engine->reset();
        engine->updateLatency();
        return *this;
    }

    void setMonitorMode (int mode) { set (*parameters.monitorMode, parameters.monitorMode->convertTo0to1 (static_cast<float> (mode))); }

    // The order of these three members matters: the engine is built from the spec and from the
    // address of the parameters, so both must exist before it and outlive it.
    std::shared_ptr<SpecWrapper> spec = std::make_shared<SpecWrapper>();
    Parameters parameters;
    std::unique_ptr<Processors> engine;
};

/** The engine's own delay, measured: an impulse through its channel-0 up resampler and then its
    down resampler, in blocks of the spec's largest block; the peak's position in base samples. */
int measuredRoundTrip (Processors& engine)
{
    auto* up = engine.upsamplingEngine->upsamplers[0].get();
    auto* down = engine.upsamplingEngine->downsamplers[0].get();
    // Without resamplers the round trip is zero by definition, which is what the latency test
    // expects at factor 0.
    if (up == nullptr || down == nullptr)
        return 0;
    const int block = engine.getBaseSpec().maxBlockSize;
    up->clear();
    down->clear();
    std::vector<double> in (static_cast<std::size_t> (block), 0.0), trip;
    // Runs until at least 16384 base samples have gone in, 32 blocks at 512. The impulse sits in
    // the first block and the rest is silence that pushes it out. The block size must be above
    // zero or the loop would not advance.
    for (int start = 0; start < 16384; start += block)
    {
        std::fill (in.begin(), in.end(), 0.0);
        if (start == 0)
            in[0] = 1.0;
        const double* high = nullptr;
        // Each resampler hands back a pointer to its output and returns the number of samples
        // there. The count from the first is the input length of the second, and appending exactly
        // n samples keeps positions in the trip in base samples.
        const int m = up->process (in.data(), block, high);
        const double* low = nullptr;
        const int n = down->process (high, m, low);
        trip.insert (trip.end(), low, low + n);
    }
    // The impulse went through the engine's own resamplers, so the engine is reset before the
    // caller goes on with it.
    engine.reset();
    // Compares magnitudes, so a negative peak counts as well; of equal peaks the first one is
    // taken.
    const auto peak = std::max_element (trip.begin(), trip.end(), [] (double a, double b) { return std::abs (a) < std::abs (b); });
    return static_cast<int> (peak - trip.begin());
}

TEST (LegacyEngine, AtFactorZeroTheOversampledSpecIsTheBaseSpec)
{
    Engine e (0, 1);
    // After construction (its second preparation) and after every change of the base spec.
    EXPECT_DOUBLE_EQ (e.engine->oversampledSpec->sampleRate, e.spec->sampleRate);
    EXPECT_EQ (e.engine->oversampledSpec->maxBlockSize, e.spec->maxBlockSize);
    // A mono spec with an odd block size shows that all three fields follow the base spec, not
    // just the rate.
    e.at (48000.0, 300, 1);
    EXPECT_DOUBLE_EQ (e.engine->oversampledSpec->sampleRate, 48000.0);
    EXPECT_EQ (e.engine->oversampledSpec->maxBlockSize, 300);
    EXPECT_EQ (e.engine->oversampledSpec->numChannels, 1);
    EXPECT_EQ (e.engine->upsamplingEngine->getMode(), 0);
    EXPECT_EQ (e.engine->oversampledSpec->pools, nullptr);

    // Factor 3 means 2^3 = 8: 44100 Hz becomes 352800 Hz and a block of 256 becomes 2048, which
    // the band scratch buffers must hold too. The meter's oversampler stays at exponent 2,
    // fourfold, whatever the engine runs at.
    Engine eight (3, 0);
    eight.at (44100.0, 256);
    EXPECT_DOUBLE_EQ (eight.engine->oversampledSpec->sampleRate, 8 * 44100.0);
    EXPECT_EQ (eight.engine->oversampledSpec->maxBlockSize, 8 * 256);
    EXPECT_EQ (eight.engine->threeBandScratch.bands[2].getNumSamples(), 8 * 256);
    EXPECT_EQ (eight.engine->meterOversampler->getFactorLog2(), 2u);
    EXPECT_EQ (eight.engine->meterOversampler->getMode(), 2);
    EXPECT_EQ (eight.engine->meterOversampler->getQuality(), 0);
}

// The resampling engine limits the exponent to 3, while the engine's own getter still returns the
// 9 it was given. Code that needs the real ratio must therefore ask the resampling engine; here
// the rate is 8 times the base, not 512 times.
TEST (LegacyEngine, AFactorAbove3BuildsAnEightfoldEngine)
{
    Engine e (9, 0);
    EXPECT_EQ (e.engine->upsamplingEngine->getFactorLog2(), 3u);
    EXPECT_EQ (e.engine->getOversamplingExponent(), 9u);
    EXPECT_DOUBLE_EQ (e.engine->oversampledSpec->sampleRate, 8 * e.spec->sampleRate);
}

struct LatencyCase
{
    double rate;
    std::uint64_t factorLog2;
    std::int32_t quality;
    /** The stages' share; at 4 x 96 kHz one base sample more for the clip stage's low-pass. */
    int withoutEngineDelay;
};

class LegacyEngineLatency : public ::testing::TestWithParam<LatencyCase>
{
};

// Compares the reported latency with a delay found by sending an impulse through, not with the
// resamplers' own figure, so an error in that figure would show up here.
TEST_P (LegacyEngineLatency, IsTheStagesDelayPlusTheMeasuredResamplerRoundTrip)
{
    const auto c = GetParam();
    Engine e (c.factorLog2, c.quality);
    e.at (c.rate, 512);
    const int measured = measuredRoundTrip (*e.engine);
    if (c.factorLog2 == 0)
        EXPECT_EQ (measured, 0);
    else
        EXPECT_GT (measured, 0);
    EXPECT_EQ (e.engine->latencySamples, c.withoutEngineDelay + measured);
    // The dry and level-compensation delays follow it.
    EXPECT_EQ (e.engine->latencyDelay.delay, e.engine->latencySamples);
    // Both delays ask for room for twice the latency, so their capacity has to be requested anew
    // whenever the latency changes.
    EXPECT_EQ (e.engine->latencyDelay.requestedCapacity, 2 * e.engine->latencySamples);
    EXPECT_EQ (e.engine->dryDelay.requestedCapacity, 2 * e.engine->latencySamples);
}

INSTANTIATE_TEST_SUITE_P (Table, LegacyEngineLatency,
                          ::testing::Values (LatencyCase { 44100.0, 0, 1, 1330 }, LatencyCase { 44100.0, 2, 0, 1329 },
                                             LatencyCase { 44100.0, 3, 0, 1328 }, LatencyCase { 48000.0, 0, 1, 1448 },
                                             LatencyCase { 48000.0, 2, 0, 1446 }, LatencyCase { 48000.0, 3, 0, 1446 },
                                             LatencyCase { 96000.0, 0, 1, 2888 }, LatencyCase { 96000.0, 2, 0, 2887 },
                                             LatencyCase { 96000.0, 3, 0, 2886 }),
                          [] (const auto& info) {
                              // GoogleTest allows only letters, digits and underscores in these
                              // names, and std::to_string of a double would write a decimal point;
                              // the cast gives "44100Hz_factorLog2_2". Each pair of rate and
                              // factor must stay unique in the table, as the name carries nothing
                              // else.
                              return std::to_string (static_cast<int> (info.param.rate)) + "Hz_factorLog2_"
                                     + std::to_string (info.param.factorLog2);
                          });

TEST (LegacyEngine, TheStageDelaysOfTheLatencyAt44kHz4x)
{
    Engine e (2, 0);
    e.at (44100.0, 512);
    // The oversampled rate is 4 x 44100 = 176400 Hz, so 4410 samples are 25 ms; the base limiter's
    // 88 samples are about 2 ms. The delays checked below are each 4 samples longer than their
    // limiter's look-ahead.
    EXPECT_EQ (e.engine->oversampledLimiter.lookAheadSamples, 4410u);
    EXPECT_EQ (e.engine->baseLimiter.lookAheadSamples, 88u);
    EXPECT_EQ (e.engine->truePeakStage->getLatencySamples(), 132);
    EXPECT_EQ (e.engine->oversampledLimiterDelay.delay, 4414);
    EXPECT_EQ (e.engine->baseLimiterDelay.delay, 92);
    // The four fixed terms add up to 1329, the table's figure for 44.1 kHz at factor 2. The
    // limiter delay of 4414 oversampled samples is 1103.5 base samples, counted here as 1104.
    EXPECT_EQ (e.engine->latencySamples, 1104 + 5 + 88 + 132 + e.engine->upsamplingEngine->getLatencyInSamples());
}

TEST (LegacyEngine, ThePreparationInstallsTheFixedFilterDesigns)
{
    Engine e (2, 0);
    e.at (44100.0, 256);
    const auto& g = *e.engine;
    struct Design
    {
        const tessel2_legacy_core::dsp::SVFilter* filter;
        int type;
        double cutoff, q;
        double gainDb; // NaN: a design whose last call is not setGainDb
    };
    const double none = std::numeric_limits<double>::quiet_NaN();
    // The f suffixes matter: the filters hold these values as floats widened to double, and
    // 0.57735f differs from 0.57735 by far more than EXPECT_DOUBLE_EQ tolerates.
    const std::vector<Design> designs {
        { &g.preEqFilters[0], 4, 207.33, 0.525, -0.5 },     { &g.preEqFilters[3], 4, 3035.8, 0.107, 0.5 },
        { &g.wideBells2001[1], 4, 2001.1, 0.473, none },     { &g.wideBells150[0], 4, 150.0, 0.473, none },
        { &g.tapeEqFilters[8], 0, 40.0, 0.57735f, none },    { &g.tapeEqFilters[1], 0, 40000.0, 0.57735f, none },
        { &g.tapeEqFilters[10], 4, 14180.0, 0.8, none },     { &g.tapeEqFilters[15], 4, 193.0, 2.1, none },
        { &g.highEqFilters[1], 4, 32323.0, 0.1982, none },   { &g.preEqFiltersB[2], 0, 17500.0, 0.7071f, none },
        { &g.preEqFiltersB[3], 2, 12000.0, 0.57735f, 1.2 },  { &g.lowShelfFilters[1], 1, 150.0, 0.3, none },
        { &g.bandLimitFilters[1], 0, 3000.0, 0.7071f, none }, { &g.bandLimitFilters[2], 0, 400.0, 0.7071f, none },
        { &g.calmFilters[1], 4, 4000.0, 7.0, -1.5 },         { &g.calmFilters[3], 4, 8000.0, 7.0, -1.05 },
        { &g.calmFilters[4], 4, 16000.0, 7.0, -0.735 },      { &g.calmFilters[7], 4, 6000.0, 7.0, -1.25 },
        { &g.calmFilters[9], 4, 12000.0, 7.0, -0.875 },      { &g.midEqFilters[0], 4, 3200.0, 0.4838, none },
    };
    for (const auto& d : designs)
    {
        SCOPED_TRACE (testing::Message() << d.cutoff << " Hz");
        EXPECT_EQ (d.filter->type, d.type);
        EXPECT_DOUBLE_EQ (d.filter->cutoff, d.cutoff);
        EXPECT_DOUBLE_EQ (d.filter->Q, d.q);
        // NaN is unequal even to itself, so the marker has to be found with isnan.
        if (! std::isnan (d.gainDb))
        {
            // A is the square root of the linear gain, hence 40 and not 20: a gain of -1.5 dB
            // gives 10^(-0.0375), about 0.917.
            EXPECT_DOUBLE_EQ (d.filter->A, std::pow (10.0, d.gainDb / 40.0));
        }
    }
    EXPECT_DOUBLE_EQ (g.cleanFilters[0].A, std::pow (10.0, -1.0 / 40.0));
    EXPECT_DOUBLE_EQ (g.cleanFilters[1].cutoff, 200.0);
    // A base-rate bell re-derives its damping from its gain when the spec notifies it after the
    // engine's preparation.
    EXPECT_DOUBLE_EQ (g.calmFilters[0].k, 1.0 / (7.0 * g.calmFilters[0].A));
    EXPECT_DOUBLE_EQ (g.bandSplitStereo.standalone->lowMidHz, 150.0);
    EXPECT_DOUBLE_EQ (g.bandSplitMono.standalone->midHighHz, 3000.0);
}

TEST (LegacyEngine, DestroyingItLeavesNeitherSpecPointingAtItsMembers)
{
    auto spec = std::make_shared<SpecWrapper>();
    // A copy, taken before the engine registers anything, to compare the list with after the
    // engine is gone.
    const auto before = spec->listeners;
    Parameters parameters;
    std::shared_ptr<SpecWrapper> oversampled;
    {
        Processors engine (spec, &parameters, BinaryData::NS10NEWShort_wav, static_cast<std::uint64_t> (BinaryData::NS10NEWShort_wavSize),
                           BinaryData::phone_wav, static_cast<std::uint64_t> (BinaryData::phone_wavSize), 2, 0);
        // This second owner keeps the oversampled spec alive after the engine's destruction, so
        // that its listener list can still be read.
        oversampled = engine.oversampledSpec;
        EXPECT_GT (spec->listeners.size(), before.size());
        EXPECT_FALSE (oversampled->listeners.empty());
        // The engine stands ahead of its members in the list. Filters that listen to the base spec
        // are notified after it, and so see the designs its preparation installed.
        EXPECT_EQ (spec->listeners.front(), &engine);
        EXPECT_EQ (engine.getName(), "");
        spec->update (48000.0, 128, 2);
    }
    EXPECT_EQ (spec->listeners, before);
    EXPECT_TRUE (oversampled->listeners.empty());
    // The test's own pointer is the last one left: neither the engine nor a member of it still
    // holds the spec.
    EXPECT_EQ (oversampled.use_count(), 1);
}

TEST (LegacyEngine, AResetLoadsTheOtherMonitorResponseOnceAndAgainNothing)
{
    Engine e (0, 1);
    e.at (48000.0, 256);
    auto& stereo = e.engine->monitorConvolverStereo;
    auto& mono = e.engine->monitorConvolverMono;
    // The starting monitor mode needs no response, so bringing the engine to its rate has queued
    // nothing.
    EXPECT_EQ (stereo.queuedLoads, 0u);

    e.setMonitorMode (4); // Phone
    // The reset compares the parameter with loadedMonitorMode and queues one load in both the
    // stereo and the mono convolver when they differ.
    e.engine->reset();
    EXPECT_EQ (e.engine->loadedMonitorMode, 4);
    EXPECT_EQ (stereo.queuedLoads, 1u);
    EXPECT_EQ (mono.queuedLoads, 1u);
    EXPECT_FALSE (stereo.convolution->hasFailed());

    e.setMonitorMode (5); // N-10
    e.engine->reset();
    EXPECT_EQ (e.engine->loadedMonitorMode, 5);
    EXPECT_EQ (stereo.queuedLoads, 2u);
    EXPECT_EQ (mono.queuedLoads, 2u);
    EXPECT_EQ (stereo.queuedMonitorMode, 5);
    EXPECT_FALSE (mono.convolution->hasFailed());

    // The mode has not changed since the last reset, so the counts stay at 2. Without that
    // comparison each reset would load the response again.
    e.engine->reset();
    EXPECT_EQ (stereo.queuedLoads, 2u);
    EXPECT_EQ (mono.queuedLoads, 2u);
}

TEST (LegacyEngine, AFullRequestRingLeavesTheLoadedModeForALaterAttempt)
{
    Engine e (0, 1);
    e.at (44100.0, 128);
    auto& stereo = e.engine->monitorConvolverStereo;
    auto& mono = e.engine->monitorConvolverMono;
    // Bytes that merely take up request slots. They are declared outside the locked scope, so they
    // still exist while the loader drains the rings.
    const unsigned char junk[4] = { 1, 2, 3, 4 };
    {
        // Holding the loader's lock keeps its thread from draining the rings.
        const std::scoped_lock hold (e.engine->convolutionLoader->getMutex());
        // Queues requests until the ring refuses one. The loop has no other end, so it relies on
        // the lock that stops the loader from emptying slots meanwhile.
        for (auto* convolver : { &stereo, &mono })
            while (convolver->convolution->loadImpulseResponse (junk, sizeof (junk)))
            {
            }
        e.setMonitorMode (4);
        e.engine->reset(); // would wait for the lock, had it prepared or decoded here
        // The mode is recorded once the loads are queued, not when they are asked for. Staying at
        // 0 is what makes a later reset try again.
        EXPECT_EQ (e.engine->loadedMonitorMode, 0);
        EXPECT_EQ (stereo.queuedLoads, 0u);
        EXPECT_EQ (mono.queuedLoads, 0u);
        EXPECT_FALSE (stereo.convolution->hasFreeRequestSlot()); // nothing was decoded
        EXPECT_FALSE (mono.convolution->hasFreeRequestSlot());
    }
    // The lock was released with the scope, so the loader now empties both rings on its own
    // thread. Both need a free slot before the reset below can queue its pair of loads.
    ASSERT_TRUE (t2test::waitUntil ([&] { return stereo.convolution->hasFreeRequestSlot() && mono.convolution->hasFreeRequestSlot(); },
                                    std::chrono::seconds (30)));
    e.engine->reset();
    EXPECT_EQ (e.engine->loadedMonitorMode, 4);
    EXPECT_EQ (stereo.queuedLoads, 1u);
    EXPECT_EQ (mono.queuedLoads, 1u);
    e.engine->reset();
    EXPECT_EQ (stereo.queuedLoads, 1u);
    EXPECT_EQ (mono.queuedLoads, 1u);
}

TEST (LegacyEngine, AResetWhileBypassedStartsOnTheDrySide)
{
    Engine e (2, 0);
    e.at (48000.0, 128);
    EXPECT_EQ (e.engine->bypassFade.position, 0.0f);
    // The fade lasts 480 base samples, 10 ms at 48 kHz, though the engine runs at fourfold
    // oversampling.
    EXPECT_FLOAT_EQ (e.engine->bypassFade.step, 1.0f / 480.0f);
    set (*e.parameters.pass, 1.0f);
    e.engine->reset();
    // The reset puts the position at its end point at once, 1 for the dry side and 0 for the
    // processed side, with no fade to sit through.
    EXPECT_EQ (e.engine->bypassFade.position, 1.0f);
    set (*e.parameters.pass, 0.0f);
    e.engine->reset();
    EXPECT_EQ (e.engine->bypassFade.position, 0.0f);
}

TEST (LegacyEngine, AResetSeedsTheGainsAndTheDucker)
{
    Engine e (0, 1);
    auto& p = e.parameters;
    // The parameters are set before at(), so its reset already seeds the smoothers from them.
    set (*p.inputGain, p.inputGain->convertTo0to1 (-6.0f));
    set (*p.outputGain, p.outputGain->convertTo0to1 (3.0f));
    set (*p.peakLevel, p.peakLevel->convertTo0to1 (2.0f));
    set (*p.loudOn, 1.0f);
    set (*p.unity, 1.0f);
    set (*p.multiCompOn, 1.0f);
    e.at (48000.0, 64);
    // Read back from the parameters, since the trip through the normalised value can round what
    // was set.
    const double peak = p.peakLevel->get();
    const double input = p.inputGain->get();
    const auto& g = *e.engine;
    EXPECT_DOUBLE_EQ (g.gainSmoothers.s[0], std::pow (10.0, input / 20.0));
    EXPECT_DOUBLE_EQ (g.gainSmoothers.y[1], std::pow (10.0, p.outputGain->get() / 20.0));
    // With Unity on, the compensation undoes the peak level and the input gain: -(2 - 6) = +4 dB,
    // a factor of about 1.585.
    EXPECT_DOUBLE_EQ (g.gainSmoothers.s[2], std::pow (10.0, -(peak + input) / 20.0));
    EXPECT_DOUBLE_EQ (g.driveSmoother.s[0], std::pow (10.0, peak / 20.0));
    EXPECT_TRUE (g.multibandActive);
    // The level-compensation ring holds the compensation gain with Unity on (a latency change
    // clears it, so after the chain build's reset, latency update and reset).
    e.engine->reset();
    EXPECT_FLOAT_EQ (g.latencyDelay.ring.getReadPointer (1)[7], static_cast<float> (std::pow (10.0, -(peak + input) / 20.0)));
    EXPECT_EQ (g.ducker.getEntries().size(), 4u);
    EXPECT_EQ (g.ducker.ramp.getCurrentValue(), 1.0f);
    EXPECT_EQ (g.ducker.appliedValue (*p.loudOn), 1.0f);
    // Dim: the monitor ramp at the dim level.
    e.setMonitorMode (1);
    e.engine->reset();
    EXPECT_FLOAT_EQ (g.monitorRamp.getCurrentValue(), static_cast<float> (std::pow (10.0, -6.0 / 20.0)));
    // In Dim the peak level drops out of the sum, which leaves +6 dB against the input's -6 dB, a
    // factor of about 1.995.
    EXPECT_DOUBLE_EQ (g.gainSmoothers.s[2], std::pow (10.0, -input / 20.0)); // no peak level while dimmed
    // 960000 steps; at one step per sample that is 20 seconds at 48 kHz.
    EXPECT_EQ (g.monitorRamp.getStepsToTarget(), 20 * 48000);
}

TEST (LegacyEngine, ResetsAllocateNothingInTheMonitorModesWithoutAResponse)
{
    Engine e (2, 0);
    e.at (48000.0, 512);
    // One reset before the counter exists, so that any first-time work is not counted against the
    // thousand that follow.
    e.engine->reset();
    t2test::AllocationCounter counter;
    for (int i = 0; i < 1000; ++i)
        e.engine->reset();
    EXPECT_EQ (counter.allocations(), 0u);
    EXPECT_EQ (counter.deallocations(), 0u);
}

// -20 dBFS 1 kHz sine, stereo, at 44100 Hz.
std::vector<float> sine (int frames)
{
    std::vector<float> s (static_cast<std::size_t> (frames));
    // An amplitude of 0.1 is -20 dB below full scale, measured at the peak.
    for (int i = 0; i < frames; ++i)
        s[static_cast<std::size_t> (i)] = static_cast<float> (0.1 * std::sin (2.0 * std::numbers::pi * 1000.0 * i / 44100.0));
    return s;
}

double referenceLoudness (const std::vector<float>& mono, unsigned long rate)
{
    ebur128_state* state = ebur128_init (2, rate, EBUR128_MODE_I);
    std::vector<float> interleaved (2 * mono.size());
    // The same samples go to left and right, as feed does for a two-channel meter; a single
    // channel would read about 3 LU lower.
    for (std::size_t i = 0; i < mono.size(); ++i)
        interleaved[2 * i] = interleaved[2 * i + 1] = mono[i];
    ebur128_add_frames_float (state, interleaved.data(), mono.size());
    double lufs = 0.0;
    ebur128_loudness_global (state, &lufs);
    ebur128_destroy (&state);
    return lufs;
}

void feed (core::dsp::lufs::MultichannelLoudness& meter, const std::vector<float>& signal, int channels)
{
    core::dsp::DspBuffer block;
    block.setSize (channels, 512);
    // Feeds whole blocks and drops the remainder: of 441000 samples, 861 blocks take 440832 and
    // the last 168 are left out.
    for (std::size_t start = 0; start + 512 <= signal.size(); start += 512)
    {
        for (int ch = 0; ch < channels; ++ch)
            std::copy_n (signal.data() + start, 512, block.getWritePointer (ch));
        meter.process (block);
    }
}

TEST (LegacyEngine, AtANonIntegerRateTheMetersMeasureAtTheRoundedRate)
{
    Engine e (2, 0);
    e.at (44100.5, 512);
    // lround: 44101 Hz, whose K-weighting reads the same within far less than 0.1 LU.
    EXPECT_EQ (e.engine->outputLoudnessStereo.getSampleRate(), 44101.0);
    EXPECT_EQ (e.engine->outputLoudnessMono.getNumChannels(), 1);
    EXPECT_TRUE (e.engine->unityInputLoudness.isPrepared());
    EXPECT_EQ (e.engine->unityOutputLoudness.getSampleRate(), 44101.0);
    const auto signal = sine (10 * 44100);
    feed (e.engine->outputLoudnessStereo, signal, 2);
    EXPECT_NEAR (e.engine->outputLoudnessStereo.integratedLufs, referenceLoudness (signal, 44100), 0.1);
}

TEST (LegacyEngine, Below8kHzTheMetersAreLeftUnpreparedAndReadTheFloor)
{
    Engine e (2, 0);
    e.at (7000.0, 256);
    EXPECT_FALSE (e.engine->unityInputLoudness.isPrepared());
    core::dsp::DspBuffer block;
    block.setSize (2, 256);
    const auto signal = sine (256);
    for (int ch = 0; ch < 2; ++ch)
        std::copy (signal.begin(), signal.end(), block.getWritePointer (ch));
    // 200 blocks of 256 samples are 51200, over 7 seconds at 7 kHz. That outlasts the 3-second
    // short-term window, so the floor read below is not just a meter still filling up.
    for (int i = 0; i < 200; ++i)
    {
        e.engine->unityInputLoudness.process (block);
        e.engine->unityOutputLoudness.process (block);
    }
    EXPECT_EQ (e.engine->unityInputLoudness.loudnessLufs, -300.0f);
    EXPECT_EQ (e.engine->unityOutputLoudness.loudnessLufs, -300.0f);
    EXPECT_EQ (e.engine->outputLoudnessStereo.integratedLufs, -300.0f);
    EXPECT_EQ (e.engine->outputLoudnessMono.shortTermLufs, -300.0f);
    EXPECT_EQ (e.engine->unityOffsetLu, 0.0f);
    // The rest of the engine is prepared as usual at this rate; just the loudness meters stay out.
    EXPECT_GT (e.engine->latencySamples, 0);
}

TEST (LegacyEngine, Above768kHzThePreparationThrows)
{
    Engine e (2, 0);
    // The spec notifies its listeners inside update, so the engine's exception comes out of that
    // call.
    EXPECT_THROW (e.spec->update (800000.0, 512, 2), std::invalid_argument);

    Tessel2::ChainPrepareRequest request;
    request.sampleRate = 800000.0;
    request.blockSize = 256;
    request.numChannels = 2;
    request.generation = 1;
    request.valid = true;
    const Tessel2::legacy::MonitorResponses responses { BinaryData::NS10NEWShort_wav,
                                                        static_cast<std::uint64_t> (BinaryData::NS10NEWShort_wavSize),
                                                        BinaryData::phone_wav, static_cast<std::uint64_t> (BinaryData::phone_wavSize) };
    // The chain build lets the same exception through to its caller. The cast to void discards the
    // result, which is never produced.
    EXPECT_THROW ((void) Tessel2::legacy::LegacyTessel159Processor::build (1, request, Tessel2::LegacySettings {}, responses),
                  std::invalid_argument);
}

TEST (LegacyEngine, ManyEnginesAreBuiltAndDestroyedAtEveryFactor)
{
    // Under AddressSanitizer this shows construction, preparation and destruction clean; the
    // sanitizer builds build fewer of them, two prepared at each factor.
#ifdef T2_SANITIZED
    constexpr int engines = 30;
#else
    constexpr int engines = 100;
#endif
    // Each pair is a factor and its quality, combined as in the latency table.
    for (const auto& [factorLog2, quality] : { std::pair<std::uint64_t, std::int32_t> { 0, 1 }, { 2, 0 }, { 3, 0 } })
        for (int i = 0; i < engines; ++i)
        {
            Engine e (factorLog2, quality);
            // Prepares the engines at 0, 25, 50 and 75 of a hundred; the others are destroyed as
            // construction left them. Each engine goes at the end of its iteration, so one exists
            // at a time.
            if (i % 25 == 0)
                e.at (48000.0, 128);
        }
}
} // namespace

} // namespace processors_test
