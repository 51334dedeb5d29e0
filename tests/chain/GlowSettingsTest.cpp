// The Glow stage's fixed reverb voicing, against the voicing table written out here value by value
// (every value the single-precision float its decimal figure gives).

#include "chain/GlowSettings.h"

#include "dsp/filters/DspBuffer.h"
#include "dsp/filters/SpecWrapper.h"
#include "dsp/resampling/reverb/DattorroVerb5Engine.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

namespace glow_settings_test
{

using core::dsp::DspBuffer;
using core::dsp::reverb::DattorroVerb5;
using core::dsp::reverb::EarlyReflectionTap;
using Plate = DattorroVerb5::PlateParameter;
using Host = DattorroVerb5::HostParameter;

namespace
{
// One early reflection. The rows in Voicing::taps are filled by position, so these fields must
// keep their order: swapping timeMs with gain, or invert with cross, would still compile and
// change the expected table.
struct TapRow
{
    bool enabled;
    float timeMs, gain;
    bool invert, cross;
};

/** The voicing, in the order it is applied. */
struct Voicing
{
    // The one double in the table, compared as 64 bits. It does not follow the spec's rate: the
    // tests read 20000 Hz back from the engine with specs of 48 kHz and of 20 kHz.
    double internalRate = 20000.0;
    float predelayMs = 25.0f;
    float tilt = 50.0f;
    float tapTimeScale = 1.55105841f;
    // Only the first tap has a gain above 0. Taps 2 to 4 are enabled with gain 0, and taps 5 to 8
    // are disabled but still have set times, so values behind a zero gain or an off switch are
    // checked too.
    TapRow taps[8] = {
        { true, 0.0f, 2.0f, false, false },
        { true, 62.3376656f, 0.0f, false, false },
        { true, 72.727272f, 0.0f, true, true },
        { true, 135.064911f, 0.0f, false, false },
        { false, 100.0f, 0.0f, false, false },
        { false, 125.0f, 0.0f, false, false },
        { false, 150.0f, 0.0f, false, false },
        { false, 175.0f, 0.0f, false, false },
    };
    float inputHighPassHz = 10.0f;
    float inputLowPassHz = 2119.61255f;
    float inputSectionAmount = 0.0f;
    float inputSectionHz = 1000.0f;
    float decay = 0.175534323f;
    // Several names differ from the reverb's own. levelDb and highCutHz are compared with
    // shelfGainDb and shelfHz, lowDecayScale and lowCutHz with bassMultiplier and crossoverHz;
    // expectVoicing holds the pairing.
    float levelDb = -24.0f;
    float highCutHz = 2789.63745f;
    float lowDecayScale = 1.0f;
    float lowCutHz = 314.527802f;
    float inputDiffusion1 = 0.296103895f;
    float inputDiffusion2 = 0.625f;
    float decayDiffusion1 = 0.7f;
    float decayDiffusion2Scale = 1.0f;
    // diffusionMix, tankMix and mix3 are compared with earlyLevel, lateLevel and directLevel.
    float diffusionMix = 0.649350584f;
    float tankMix = 1.07792211f;
    float mix3 = 0.0f;
    float tankInputGain = 0.506493509f;
    float size = 0.725412428f;
    float modRate = 1.0f;
    float modDepth = 1.0f;
    float modRandomness = 0.0f;
    float outputLowPassAmount = 0.0f;
    float outputLowPassHz = 1200.0f;
    float outputHighPassHz = 10.0f;
    // Two float steps below 8000: floats between 4096 and 8192 lie 2^-11, about 0.00049, apart. A
    // comparison by bits tells it from 8000.
    float outputTopCutHz = 7999.99902f;
    float outputShelfAmount = -0.597402573f;
    float outputShelfHz = 2236.55615f;
    float outputGain = 0.480519503f;
};

std::shared_ptr<core::SpecWrapper> makeSpec (double rate = 48000.0, int block = 64)
{
    // The spec takes the block size first and the rate last, the reverse of this helper's
    // parameters.
    return std::make_shared<core::SpecWrapper> (block, 2, rate);
}

// Compares bit patterns, which is stricter than ==: -0.0 and 0.0 differ. The text of the first
// argument goes into the message, and as the macro ends in a stream a caller can append more to
// it.
#define EXPECT_SAME_FLOAT(actual, expected) EXPECT_EQ (std::bit_cast<std::uint32_t> (actual), std::bit_cast<std::uint32_t> (expected)) << #actual

// Reads the reverb's parameter record, not the engine, so it also works before an engine exists. A
// value added to the voicing needs a field in Voicing and a line here, or it goes unchecked.
void expectVoicing (const DattorroVerb5::Parameters& p)
{
    const Voicing v;
    EXPECT_EQ (std::bit_cast<std::uint64_t> (p.internalRate), std::bit_cast<std::uint64_t> (v.internalRate));
    EXPECT_SAME_FLOAT (p.predelayMs, v.predelayMs);
    EXPECT_SAME_FLOAT (p.reflectionTilt, v.tilt);
    EXPECT_SAME_FLOAT (p.reflectionSpread, v.tapTimeScale);
    for (int i = 0; i < 8; ++i)
    {
        SCOPED_TRACE (testing::Message() << "tap " << i + 1);
        const auto& tap = p.reflections[static_cast<std::size_t> (i)];
        EXPECT_EQ (tap.enabled, v.taps[i].enabled);
        EXPECT_SAME_FLOAT (tap.timeMs, v.taps[i].timeMs);
        EXPECT_SAME_FLOAT (tap.gain, v.taps[i].gain);
        EXPECT_EQ (tap.invert, v.taps[i].invert);
        EXPECT_EQ (tap.crossChannel, v.taps[i].cross);
    }
    EXPECT_SAME_FLOAT (p.inputLowCutHz, v.inputHighPassHz);
    EXPECT_SAME_FLOAT (p.inputHighCutHz, v.inputLowPassHz);
    EXPECT_SAME_FLOAT (p.inputDarkAmount, v.inputSectionAmount);
    EXPECT_SAME_FLOAT (p.inputDarkHz, v.inputSectionHz);
    EXPECT_SAME_FLOAT (p.decay, v.decay);
    EXPECT_SAME_FLOAT (p.shelfGainDb, v.levelDb);
    EXPECT_SAME_FLOAT (p.shelfHz, v.highCutHz);
    EXPECT_SAME_FLOAT (p.bassMultiplier, v.lowDecayScale);
    EXPECT_SAME_FLOAT (p.crossoverHz, v.lowCutHz);
    EXPECT_SAME_FLOAT (p.inputDiffusion1, v.inputDiffusion1);
    EXPECT_SAME_FLOAT (p.inputDiffusion2, v.inputDiffusion2);
    EXPECT_SAME_FLOAT (p.decayDiffusion1, v.decayDiffusion1);
    EXPECT_SAME_FLOAT (p.decayDiffusion2Scale, v.decayDiffusion2Scale);
    EXPECT_SAME_FLOAT (p.earlyLevel, v.diffusionMix);
    EXPECT_SAME_FLOAT (p.inputGain, v.tankInputGain);
    EXPECT_SAME_FLOAT (p.size, v.size);
    EXPECT_SAME_FLOAT (p.directLevel, v.mix3);
    EXPECT_SAME_FLOAT (p.modRate, v.modRate);
    EXPECT_SAME_FLOAT (p.modDepth, v.modDepth);
    EXPECT_SAME_FLOAT (p.modRandomness, v.modRandomness);
    EXPECT_SAME_FLOAT (p.lateLevel, v.tankMix);
    EXPECT_SAME_FLOAT (p.outputDarkAmount, v.outputLowPassAmount);
    EXPECT_SAME_FLOAT (p.outputDarkHz, v.outputLowPassHz);
    EXPECT_SAME_FLOAT (p.outputLowCutHz, v.outputHighPassHz);
    EXPECT_SAME_FLOAT (p.outputHighCutHz, v.outputTopCutHz);
    EXPECT_SAME_FLOAT (p.outputSoftAmount, v.outputShelfAmount);
    EXPECT_SAME_FLOAT (p.outputSoftHz, v.outputShelfHz);
    EXPECT_SAME_FLOAT (p.outputGain, v.outputGain);
}

/** Runs noise (a different signal on each channel) through in 64-sample blocks, with `between`
    called before block `at`; the wet output, both channels one after the other. */
template <typename Between>
std::vector<float> runNoise (DattorroVerb5& reverb, int blocks, int at, Between&& between)
{
    // Local and seeded alike on every call, so two runs get identical input and any difference in
    // output comes from the reverb.
    std::mt19937 random (5);
    std::uniform_real_distribution<float> u (-0.5f, 0.5f);
    DspBuffer in, wet;
    in.setSize (2, 64);
    wet.setSize (2, 64);
    std::vector<float> out;
    for (int b = 0; b < blocks; ++b)
    {
        // The callback has no access to the generator, so calling it does not shift the noise that
        // follows.
        if (b == at)
            between();
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 64; ++i)
                in.getWritePointer (ch)[i] = u (random);
        reverb.process (in, wet);
        // Each block appends 64 left samples and then 64 right ones, so 300 blocks give 38400
        // values.
        for (int ch = 0; ch < 2; ++ch)
            out.insert (out.end(), wet.getReadPointer (ch), wet.getReadPointer (ch) + 64);
    }
    return out;
}
} // namespace

TEST (GlowSettings, OneApplicationGivesTheVoicing)
{
    for (const bool withEngine : { false, true })
    {
        SCOPED_TRACE (withEngine ? "with an engine" : "without an engine");
        DattorroVerb5 reverb (makeSpec());
        // The constructor leaves the reverb without an engine; specChanged creates it. Both paths
        // must end in the same record.
        if (withEngine)
            reverb.specChanged();
        // Starts at 0 and is 1 after an application. The caller owns it and hands the same
        // variable to later applications.
        float marker = 0.0f;
        Tessel2::applyGlowSettings (reverb, marker);
        expectVoicing (reverb.getParameters());
        EXPECT_EQ (marker, 1.0f);
    }
}

TEST (GlowSettings, TheDecayIsTheReverbsFixedDecay)
{
    DattorroVerb5 reverb (makeSpec());
    float marker = 0.0f;
    Tessel2::applyGlowSettings (reverb, marker);
    EXPECT_SAME_FLOAT (reverb.getParameters().decay, DattorroVerb5::fixedDecay);
    // Pins the exact float, so a change to fixedDecay and the voicing together would still be
    // noticed. 0x3E33BF45 is 1.4042746 / 8 = 0.17553432.
    EXPECT_EQ (std::bit_cast<std::uint32_t> (reverb.getParameters().decay), 0x3E33BF45u);
    EXPECT_EQ (reverb.getParameters().decay, 0.17553432f);
}

// Without an engine the values wait in the record; the first preparation hands all of them on.
TEST (GlowSettings, FirstPreparationAppliesTheWholeVoicing)
{
    DattorroVerb5 reverb (makeSpec());
    float marker = 0.0f;
    Tessel2::applyGlowSettings (reverb, marker);
    {
        // Held only for the look at the engine and released at the end of this scope, so
        // specChanged runs with the mutex free.
        const std::scoped_lock lock (reverb.getMutex());
        ASSERT_EQ (reverb.getEngine(), nullptr);
    }

    reverb.specChanged();
    // Stays locked to the end of the test, because the engine pointer is read throughout.
    const std::scoped_lock lock (reverb.getMutex());
    auto* engine = reverb.getEngine();
    ASSERT_NE (engine, nullptr);
    const Voicing v;
    EXPECT_EQ (engine->getInternalSpec()->sampleRate, 20000.0);
    EXPECT_EQ (engine->getPredelayMs(), v.predelayMs);
    for (int i = 0; i < 8; ++i)
    {
        const auto& tap = engine->getReflection (i);
        EXPECT_EQ (tap.enabled, v.taps[i].enabled) << i;
        EXPECT_EQ (tap.timeMs, v.taps[i].timeMs) << i;
        EXPECT_EQ (tap.gain, v.taps[i].gain) << i;
    }

    // Every value lies inside the engine's ranges at 20 kHz, so each arrives as it is.
    const std::pair<Plate, float> plate[] = {
        { Plate::decay, v.decay },
        { Plate::shelfGainDb, v.levelDb },
        { Plate::shelfHz, v.highCutHz },
        { Plate::bassMultiplier, v.lowDecayScale },
        { Plate::crossoverHz, v.lowCutHz },
        { Plate::inputDiffusion1, v.inputDiffusion1 },
        { Plate::inputDiffusion2, v.inputDiffusion2 },
        { Plate::decayDiffusion1, v.decayDiffusion1 },
        { Plate::decayDiffusion2Scale, v.decayDiffusion2Scale },
        { Plate::inputGain, v.tankInputGain },
        { Plate::size, v.size },
        { Plate::modRate, v.modRate },
        { Plate::modDepth, v.modDepth },
        { Plate::modRandomness, v.modRandomness },
    };
    // The engine keeps its values in two groups with separate getters, these and the host group
    // below, so each table needs its own loop.
    for (const auto& [which, value] : plate)
        EXPECT_SAME_FLOAT (engine->getPlateParameter (which), value) << static_cast<int> (which);

    // The highest frequency here is 7999.99902 Hz, below even the 9000 Hz limit of a 20 kHz spec,
    // so no clamp changes a value on its way in.
    const std::pair<Host, float> host[] = {
        { Host::inputLowCutHz, v.inputHighPassHz },
        { Host::inputHighCutHz, v.inputLowPassHz },
        { Host::inputDarkAmount, v.inputSectionAmount },
        { Host::inputDarkHz, v.inputSectionHz },
        { Host::earlyLevel, v.diffusionMix },
        { Host::lateLevel, v.tankMix },
        { Host::directLevel, v.mix3 },
        { Host::outputDarkAmount, v.outputLowPassAmount },
        { Host::outputDarkHz, v.outputLowPassHz },
        { Host::outputLowCutHz, v.outputHighPassHz },
        { Host::outputHighCutHz, v.outputTopCutHz },
        { Host::outputSoftAmount, v.outputShelfAmount },
        { Host::outputSoftHz, v.outputShelfHz },
        { Host::outputGain, v.outputGain },
    };
    for (const auto& [which, value] : host)
    {
        EXPECT_SAME_FLOAT (engine->getHostParameter (which), value) << static_cast<int> (which);
        // Applied with the engine's preparation: no ramp towards it.
        EXPECT_EQ (engine->getHostRamp (which).getCurrentValue(), value) << static_cast<int> (which);
    }
}

// The chain build applies the voicing again to a chain whose constructor applied it: that must
// not disturb the sound, whether it comes at once or while the first application still ramps.
TEST (GlowSettings, ApplyingAgainChangesNothing)
{
    // Builds a new reverb for every run so that no tail carries over. An argument of -1 matches no
    // block number, which gives the reference run a single application.
    const auto once = [] (int againAt) {
        auto reverb = std::make_unique<DattorroVerb5> (makeSpec());
        reverb->specChanged();
        // Captured by reference, so the second application sees what the first one left in it.
        float marker = 0.0f;
        Tessel2::applyGlowSettings (*reverb, marker);
        return runNoise (*reverb, 300, againAt, [&] {
            if (againAt >= 0)
                Tessel2::applyGlowSettings (*reverb, marker);
        });
    };
    const auto reference = once (-1);
    // Block 0 repeats the application before any audio, block 10 comes after 13 ms and block 200
    // after 267 ms, when the reverb is full of sound. The vectors are compared sample by sample
    // without tolerance.
    for (const int at : { 0, 10, 200 })
        EXPECT_EQ (once (at), reference) << "applied again before block " << at;

    // Nor does it move a record that holds the voicing already.
    DattorroVerb5 reverb (makeSpec());
    // There is no engine in this part, so only the record is tested.
    float marker = 0.0f;
    Tessel2::applyGlowSettings (reverb, marker);
    Tessel2::applyGlowSettings (reverb, marker);
    expectVoicing (reverb.getParameters());
}

// At 20 kHz the input and output frequencies are held to 0.45 x 20 kHz; the voicing's top cut
// lies below that and passes as it is.
TEST (GlowSettings, FilterFrequenciesAreHeldBelowNineKilohertzAtTwentyKilohertz)
{
    // The limit follows the spec's rate, which is why the rate is lowered: at the default 48 kHz
    // the same rule would give 21600 Hz and let all four values below through.
    DattorroVerb5 reverb (makeSpec (20000.0));
    reverb.specChanged();
    float marker = 0.0f;
    Tessel2::applyGlowSettings (reverb, marker);
    {
        // The scope ends the lock before the setters below are called.
        const std::scoped_lock lock (reverb.getMutex());
        ASSERT_EQ (reverb.getEngine()->getInternalSpec()->sampleRate, 20000.0);
        EXPECT_SAME_FLOAT (reverb.getEngine()->getHostParameter (Host::outputHighCutHz), 7999.99902f);
    }
    reverb.setInputHighCutHz (12000.0f);
    // Only 0.5 Hz above the limit, so a limit set slightly too high would show.
    reverb.setInputDarkHz (9000.5f);
    reverb.setOutputHighCutHz (15000.0f);
    reverb.setOutputSoftHz (20000.0f);
    const std::scoped_lock lock (reverb.getMutex());
    const auto* engine = reverb.getEngine();
    for (const auto which : { Host::inputHighCutHz, Host::inputDarkHz, Host::outputHighCutHz, Host::outputSoftHz })
        EXPECT_EQ (engine->getHostParameter (which), 9000.0f) << static_cast<int> (which);
    // With the record unclamped, the full value is still there to hand on if the limit later
    // rises.
    EXPECT_EQ (reverb.getParameters().outputHighCutHz, 15000.0f); // the record keeps the value as given
}

} // namespace glow_settings_test
