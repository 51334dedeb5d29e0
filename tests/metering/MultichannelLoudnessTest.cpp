/*
 * Drives a loudness meter with synthetic signals and compares its momentary, short-term,
 * integrated and per-channel readings with levels worked out by hand or with a second meter fed
 * the same material. A test prepares a meter or keeps its default state, builds a Signal, and
 * passes ranges of it to process in blocks through feedRange or feedAll. The readings are public
 * members examined between feeds, and the meter carries its windows from one feed to the next, so
 * the order and the boundaries of the ranges decide what is expected. A reading of −300 stands for
 * silence or for no valid value yet.
 */
#include "metering/MultichannelLoudness.h"

#include "tests/metering/LoudnessTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace multichannel_loudness_test
{

using core::dsp::lufs::MultichannelLoudness;
using namespace t2test::loudness;

namespace
{
// Seconds are rounded to sample positions in the same way at both ends, so two calls that share a
// boundary neither skip nor repeat a sample. At 44.1 kHz, 0.39 s becomes sample 17199 whether it
// ends one range or starts the next.
void feedRange (MultichannelLoudness& meter, Signal& signal, double fromSeconds, double toSeconds, int blockSize = 512)
{
    const auto from = static_cast<std::size_t> (std::llround (fromSeconds * signal.sampleRate));
    // Only the end is held to the signal's length; the caller must keep the start inside it.
    const auto to = std::min (signal.numSamples(), static_cast<std::size_t> (std::llround (toSeconds * signal.sampleRate)));
    feed (signal, from, to, blockSize, [&] (const auto& block) { meter.process (block); });
}

void feedAll (MultichannelLoudness& meter, Signal& signal, int blockSize = 512)
{
    feed (signal, 0, signal.numSamples(), blockSize, [&] (const auto& block) { meter.process (block); });
}

// Only std::invalid_argument is caught, so another exception type escapes and fails the test. The
// fallback text differs from the expected messages, which makes a missing throw show up as an
// ordinary mismatch.
std::string invalidArgumentMessage (const std::function<void()>& call)
{
    try
    {
        call();
    }
    catch (const std::invalid_argument& e)
    {
        return e.what();
    }
    return "(nothing thrown)";
}

/** The same sine in the channels listed, silence elsewhere. */
Signal sineIn (double sampleRate, int numChannels, const std::vector<int>& active, double levelDb, double seconds)
{
    // The tone is generated once and copied, so the active channels are identical and in phase,
    // and the expected sums follow from the channel count alone.
    auto tone = sineSequence (sampleRate, 1, { { levelDb, seconds } });
    Signal signal;
    signal.sampleRate = sampleRate;
    signal.channels.assign (static_cast<std::size_t> (numChannels), std::vector<float> (tone.numSamples(), 0.0f));
    // The indices are not checked: each must lie in [0, numChannels).
    for (const int c : active)
        signal.channels[static_cast<std::size_t> (c)] = tone.channels[0];
    return signal;
}

const double stereoSine23 = -23.0; // a stereo 1 kHz sine at −23 dBFS reads −23 LUFS
// One channel carries half the power of the stereo pair: 10 · log10(1/2) is about −3.01 dB, so a
// single channel of the −23 LUFS tone reads about −26.01.
const double oneChannelOffset = -10.0 * std::log10 (2.0);
} // namespace

TEST (MultichannelLoudness, ConstructedForStereoAt48kHzReadingSilence)
{
    // There is deliberately no prepare call here: the constructor alone must leave a meter that
    // can measure.
    MultichannelLoudness meter;
    EXPECT_EQ (meter.getNumChannels(), 2);
    EXPECT_EQ (meter.getSampleRate(), 48000.0);
    EXPECT_EQ (meter.momentaryLufs, -300.0f);
    EXPECT_EQ (meter.shortTermLufs, -300.0f);
    EXPECT_EQ (meter.integratedLufs, -300.0f);
    ASSERT_EQ (meter.channelMomentaryLufs.size(), 2u);

    auto signal = sineIn (48000.0, 2, { 0, 1 }, -23.0, 3.0);
    feedAll (meter, signal);
    EXPECT_NEAR (meter.integratedLufs, stereoSine23, 0.1);
}

// Integrated loudness waits for the first full 400 ms gating block: the 40th sub-block.
TEST (MultichannelLoudness, IntegratedLoudnessStartsAtTheFortiethSubBlock)
{
    MultichannelLoudness meter;
    meter.prepareStereo (2, 512, 44100.0);
    auto signal = sineIn (44100.0, 2, { 0, 1 }, -23.0, 1.0);
    // 0.39 s is 17199 samples, or 39 sub-blocks of 441. The momentary reading already moves
    // because it needs no full window, while the integrated one still waits.
    feedRange (meter, signal, 0.0, 0.39, 100);
    EXPECT_EQ (meter.integratedLufs, -300.0f);
    EXPECT_GT (meter.momentaryLufs, -300.0f);
    // Single-sample blocks go up to sample 17596, 44 short of the 17640 that complete the fortieth
    // sub-block, so a start that comes slightly early would be noticed.
    feedRange (meter, signal, 0.39, 0.399, 1);
    EXPECT_EQ (meter.integratedLufs, -300.0f);
    feedRange (meter, signal, 0.399, 0.4, 1);
    EXPECT_NEAR (meter.integratedLufs, stereoSine23, 0.1);
}

// Until a window is full its missing time counts as silence; at 44.1 kHz the divisors are
// 17640 and 132300 samples.
TEST (MultichannelLoudness, PartlyFilledWindowsCountTheMissingTimeAsSilence)
{
    MultichannelLoudness meter;
    meter.prepareStereo (2, 512, 44100.0);
    auto signal = sineIn (44100.0, 2, { 0, 1 }, -23.0, 4.0);
    // The offsets are in dB relative to the reading of a full window.
    struct Check { double seconds, momentaryOffset, shortTermOffset; };
    double position = 0.0;
    // After 0.1 s the momentary window holds 4410 of 17640 samples, a quarter of the power or
    // −6.02 dB, and the short-term window holds 4410 of 132300, a thirtieth or −14.77 dB. An
    // offset of 0 means that the window is full.
    for (const auto& c : { Check { 0.1, 10.0 * std::log10 (4410.0 / 17640.0), 10.0 * std::log10 (4410.0 / 132300.0) },
                           Check { 0.2, 10.0 * std::log10 (0.5), 10.0 * std::log10 (8820.0 / 132300.0) },
                           Check { 1.0, 0.0, 10.0 * std::log10 (1.0 / 3.0) },
                           Check { 2.0, 0.0, 10.0 * std::log10 (2.0 / 3.0) }, Check { 3.5, 0.0, 0.0 } })
    {
        // Each range starts where the last one ended, so the meter sees one unbroken sine.
        feedRange (meter, signal, position, c.seconds, 300);
        position = c.seconds;
        EXPECT_NEAR (meter.momentaryLufs, stereoSine23 + c.momentaryOffset, 0.02) << c.seconds;
        EXPECT_NEAR (meter.shortTermLufs, stereoSine23 + c.shortTermOffset, 0.02) << c.seconds;
        // The per-channel windows follow the same missing-time rule, so both offsets add up in dB.
        for (const float channel : meter.channelMomentaryLufs)
            EXPECT_NEAR (channel, stereoSine23 + oneChannelOffset + c.momentaryOffset, 0.02) << c.seconds;
    }
}

TEST (MultichannelLoudness, SilenceAndSignalBelowTheAbsoluteGateNeverReachIntegratedLoudness)
{
    MultichannelLoudness meter;
    // −80 lies below the −70 LUFS absolute gate. Momentary and short-term readings are not gated
    // and show the level, while the integrated reading has no block to average.
    auto quiet = sineIn (48000.0, 2, { 0, 1 }, -80.0, 5.0);
    feedAll (meter, quiet);
    EXPECT_EQ (meter.integratedLufs, -300.0f);
    EXPECT_NEAR (meter.momentaryLufs, -80.0, 0.1);
    EXPECT_NEAR (meter.shortTermLufs, -80.0, 0.1);

    Signal silence;
    silence.sampleRate = 48000.0;
    // Four seconds are longer than the 3 s short-term window, so no quiet sine is left in either
    // window when the readings are checked.
    silence.channels.assign (2, std::vector<float> (4 * 48000, 0.0f));
    feedAll (meter, silence);
    EXPECT_EQ (meter.integratedLufs, -300.0f);
    EXPECT_EQ (meter.momentaryLufs, -300.0f);
    EXPECT_EQ (meter.shortTermLufs, -300.0f);
    EXPECT_EQ (meter.channelMomentaryLufs[0], -300.0f);
}

// The running window sums keep a rounding residue once loud sub-blocks have left them; digital
// silence must still read −300, not a very quiet signal.
TEST (MultichannelLoudness, SilenceAfterALoudPassageReadsMinus300NotARoundingResidue)
{
    MultichannelLoudness meter;
    auto signal = noise (48000.0, 2, 2.5, -6.0, 12);
    Signal silence;
    // 2.5 s of noise and 3.4 s of silence make 5.9 s, which is where the second range below ends.
    silence.channels.assign (2, std::vector<float> (static_cast<std::size_t> (3.4 * 48000.0), 0.0f));
    signal.append (silence);
    // At 3.5 s the noise ended a second ago, so the 400 ms window is empty. The 3 s window still
    // reaches back into the noise, which is why the short-term reading is not checked yet.
    feedRange (meter, signal, 0.0, 3.5);
    EXPECT_EQ (meter.momentaryLufs, -300.0f);
    EXPECT_EQ (meter.channelMomentaryLufs[0], -300.0f);
    // Now 3.4 s have passed since the noise, so the short-term window has emptied as well.
    feedRange (meter, signal, 3.5, 5.9);
    EXPECT_EQ (meter.momentaryLufs, -300.0f);
    EXPECT_EQ (meter.shortTermLufs, -300.0f);
    EXPECT_EQ (meter.channelMomentaryLufs[1], -300.0f);
    EXPECT_GT (meter.integratedLufs, -10.0f) << "the loud passage stays in the integrated reading";
}

TEST (MultichannelLoudness, ChannelRolesWeighTheChannels)
{
    // Role 0 weighs 1.0 and role 1 weighs 1.41, so channels 4 and 5 are the surround pair in this
    // layout.
    const std::vector<std::uint32_t> roles { 0, 0, 0, 0, 1, 1 };
    MultichannelLoudness front, surround;
    front.prepare (roles, 512, 48000.0);
    surround.prepare (roles, 512, 48000.0);
    auto inFront = sineIn (48000.0, 6, { 0, 1 }, -23.0, 5.0);
    auto inSurround = sineIn (48000.0, 6, { 4, 5 }, -23.0, 5.0);
    feedAll (front, inFront);
    feedAll (surround, inSurround);

    // About 1.49 dB. Both meters get the same tone, so any calibration error cancels in the
    // difference and the tolerance can be as tight as 0.001.
    const double expected = 10.0 * std::log10 (1.41);
    EXPECT_NEAR (surround.momentaryLufs - front.momentaryLufs, expected, 0.001);
    EXPECT_NEAR (surround.shortTermLufs - front.shortTermLufs, expected, 0.001);
    EXPECT_NEAR (surround.integratedLufs - front.integratedLufs, expected, 0.001);
    // The differences would also hold if both meters were off by the same amount; this check ties
    // them to an absolute level.
    EXPECT_NEAR (front.integratedLufs, stereoSine23, 0.1);
    // Each channel's own reading is unweighted.
    EXPECT_NEAR (surround.channelMomentaryLufs[4], front.channelMomentaryLufs[0], 0.001);
    EXPECT_EQ (surround.channelMomentaryLufs[0], -300.0f);
}

TEST (MultichannelLoudness, AnLfeChannelCountsOnlyForItsOwnReading)
{
    // Role 2 has weight 0: the sine in channel 1 adds nothing to the three summed readings but
    // keeps its full level, about −26.01, in the channel's own.
    const std::vector<std::uint32_t> roles { 0, 2 };
    MultichannelLoudness meter;
    meter.prepare (roles, 512, 48000.0);
    EXPECT_EQ (meter.getChannelWeight (1), 0.0);
    auto signal = sineIn (48000.0, 2, { 1 }, -23.0, 4.0);
    feedAll (meter, signal);
    EXPECT_EQ (meter.momentaryLufs, -300.0f);
    EXPECT_EQ (meter.shortTermLufs, -300.0f);
    EXPECT_EQ (meter.integratedLufs, -300.0f);
    EXPECT_NEAR (meter.channelMomentaryLufs[1], stereoSine23 + oneChannelOffset, 0.05);
}

TEST (MultichannelLoudness, AnUnknownRoleKeepsTheChannelsWeight)
{
    MultichannelLoudness meter;
    const std::vector<std::uint32_t> surround { 1, 1 };
    meter.prepare (surround, 512, 48000.0);
    const std::vector<std::uint32_t> unknownThenFront { 7, 0, 99 };
    // Roles 7 and 99 are unknown. Channel 0 therefore keeps the 1.41 of the first prepare, channel
    // 1 is set to 1.0 by role 0, and channel 2 did not exist before.
    meter.prepare (unknownThenFront, 512, 48000.0);
    EXPECT_EQ (meter.getChannelWeight (0), 1.41);
    EXPECT_EQ (meter.getChannelWeight (1), 1.0);
    EXPECT_EQ (meter.getChannelWeight (2), 1.0) << "a new channel starts at 1.0";
}

TEST (MultichannelLoudness, ABlockOfAnotherChannelCountIsIgnored)
{
    MultichannelLoudness meter, reference;
    meter.prepareStereo (1, 512, 48000.0);
    reference.prepareStereo (1, 512, 48000.0);
    auto stereo = sineIn (48000.0, 2, { 0, 1 }, -10.0, 2.0);
    // Stereo blocks reach a meter prepared for one channel. They must be dropped whole, without
    // measuring even their first channel.
    feedAll (meter, stereo);
    EXPECT_EQ (meter.momentaryLufs, -300.0f);

    auto mono = noise (48000.0, 1, 4.0, -20.0, 5);
    feedAll (meter, mono);
    feedAll (reference, mono);
    // Exact equality with a meter that never saw the stereo blocks shows that they left no trace
    // in later measurements.
    EXPECT_EQ (meter.momentaryLufs, reference.momentaryLufs);
    EXPECT_EQ (meter.shortTermLufs, reference.shortTermLufs);
    EXPECT_EQ (meter.integratedLufs, reference.integratedLufs);
}

TEST (MultichannelLoudness, SixtyFourChannelsAreTheLimit)
{
    MultichannelLoudness meter;
    const std::vector<std::uint32_t> roles64 (64, 0);
    ASSERT_NO_THROW (meter.prepare (roles64, 512, 48000.0));
    EXPECT_EQ (meter.getNumChannels(), 64);

    std::vector<int> all (64);
    for (int c = 0; c < 64; ++c)
        all[static_cast<std::size_t> (c)] = c;
    auto signal = sineIn (48000.0, 64, all, -40.0, 3.0);
    feedAll (meter, signal);
    // One channel at −40 dBFS reads about −43.01, and 64 equal channels add 18.06 dB, which gives
    // about −24.95. The 3 s signal just fills the short-term window, so no missing-time offset
    // applies.
    EXPECT_NEAR (meter.shortTermLufs, -40.0 + oneChannelOffset + 10.0 * std::log10 (64.0), 0.05);
    EXPECT_NEAR (meter.channelMomentaryLufs[63], -40.0 + oneChannelOffset, 0.05);

    const std::vector<std::uint32_t> roles65 (65, 0);
    EXPECT_EQ (invalidArgumentMessage ([&] { meter.prepare (roles65, 512, 48000.0); }), "Invalid loudness layout/block size");
    // The refused layout must leave the earlier one in force.
    EXPECT_EQ (meter.getNumChannels(), 64);
}

TEST (MultichannelLoudness, RefusesBadPreparationsAndKeepsItsReadings)
{
    const std::string rateMessage = "Loudness requires an integer sample rate in [8000, 768000]";
    const std::string layoutMessage = "Invalid loudness layout/block size";
    const std::string stereoMessage = "Multichannel loudness requires explicit channel roles";
    const std::vector<std::uint32_t> stereo { 0, 0 };
    const std::vector<std::uint32_t> none;

    // The call is stored as a function so that each case can run on a fresh meter inside the loop.
    struct Case { std::function<void (MultichannelLoudness&)> prepare; std::string message; };
    // Each case has a single fault, so the expected message does not depend on the order in which
    // prepare makes its checks. The rate cases cover a fraction, one step beyond either limit, NaN
    // and infinity.
    const std::vector<Case> cases {
        { [&] (auto& m) { m.prepare (stereo, 512, 44100.5); }, rateMessage },
        { [&] (auto& m) { m.prepare (stereo, 512, 7999.0); }, rateMessage },
        { [&] (auto& m) { m.prepare (stereo, 512, 768001.0); }, rateMessage },
        { [&] (auto& m) { m.prepare (stereo, 512, std::numeric_limits<double>::quiet_NaN()); }, rateMessage },
        { [&] (auto& m) { m.prepare (stereo, 512, -std::numeric_limits<double>::infinity()); }, rateMessage },
        { [&] (auto& m) { m.prepareStereo (2, 512, 48000.25); }, rateMessage },
        { [&] (auto& m) { m.prepare (none, 512, 48000.0); }, layoutMessage },
        { [&] (auto& m) { m.prepare (stereo, 0, 48000.0); }, layoutMessage },
        { [&] (auto& m) { m.prepare (stereo, -512, 48000.0); }, layoutMessage },
        { [&] (auto& m) { m.prepareStereo (2, 0, 48000.0); }, layoutMessage },
        { [&] (auto& m) { m.prepareStereo (0, 512, 48000.0); }, stereoMessage },
        { [&] (auto& m) { m.prepareStereo (3, 512, 48000.0); }, stereoMessage },
        { [&] (auto& m) { m.prepareStereo (6, 512, 48000.0); }, stereoMessage },
    };

    auto signal = musicLike (48000.0, 6.0, 21);
    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        // The default state is already stereo at 48 kHz, the rate of the signal, so neither meter
        // needs a prepare that could hide what the refused one does.
        MultichannelLoudness meter, reference;
        feedRange (meter, signal, 0.0, 3.0);
        feedRange (reference, signal, 0.0, 3.0);
        const float momentary = meter.momentaryLufs, shortTerm = meter.shortTermLufs, integrated = meter.integratedLufs;

        EXPECT_EQ (invalidArgumentMessage ([&] { cases[i].prepare (meter); }), cases[i].message) << "case " << i;
        EXPECT_EQ (meter.momentaryLufs, momentary);
        EXPECT_EQ (meter.shortTermLufs, shortTerm);
        EXPECT_EQ (meter.integratedLufs, integrated);
        EXPECT_EQ (meter.getNumChannels(), 2);
        EXPECT_EQ (meter.getSampleRate(), 48000.0);

        // Unchanged readings alone would not prove that the state behind them survived. Both
        // meters go on with the same 3 s, and equal results show that the refused call disturbed
        // nothing they depend on.
        feedRange (meter, signal, 3.0, 6.0);
        feedRange (reference, signal, 3.0, 6.0);
        EXPECT_EQ (meter.integratedLufs, reference.integratedLufs) << "case " << i;
        EXPECT_EQ (meter.shortTermLufs, reference.shortTermLufs) << "case " << i;
    }

    // Both limits belong to the accepted range, here even with one channel and a block size of 1.
    for (const double rate : { 8000.0, 768000.0 })
    {
        MultichannelLoudness meter;
        EXPECT_NO_THROW (meter.prepareStereo (1, 1, rate)) << rate;
    }
}

TEST (MultichannelLoudness, ResetAndPrepareStartAfresh)
{
    auto signal = musicLike (44100.0, 8.0, 4);
    MultichannelLoudness fresh, reused;
    fresh.prepareStereo (2, 512, 44100.0);
    auto other = noise (96000.0, 5, 3.0, -12.0, 9);
    const std::vector<std::uint32_t> fiveChannels { 0, 0, 0, 1, 1 };
    // Another channel count, block size and rate come first, so the later stereo prepare has to
    // replace all three.
    reused.prepare (fiveChannels, 64, 96000.0);
    feedAll (reused, other);
    EXPECT_GT (reused.integratedLufs, -300.0f);

    reused.prepareStereo (2, 512, 44100.0);
    EXPECT_EQ (reused.integratedLufs, -300.0f);
    EXPECT_EQ (reused.getChannelWeight (0), 1.0);
    feedAll (reused, signal);
    // No prepare follows, so reset must clear the measurement yet keep the 44.1 kHz stereo setup
    // for the comparison below.
    reused.reset();
    EXPECT_EQ (reused.integratedLufs, -300.0f);
    EXPECT_EQ (reused.momentaryLufs, -300.0f);
    EXPECT_EQ (reused.shortTermLufs, -300.0f);
    EXPECT_EQ (reused.channelMomentaryLufs[1], -300.0f);

    // Blocks of 1000 and 96 samples cut the signal differently, so this also checks that readings
    // do not depend on block size, up to float rounding.
    feedAll (fresh, signal, 1000);
    feedAll (reused, signal, 96);
    EXPECT_FLOAT_EQ (reused.integratedLufs, fresh.integratedLufs);
    EXPECT_FLOAT_EQ (reused.shortTermLufs, fresh.shortTermLufs);
    EXPECT_FLOAT_EQ (reused.momentaryLufs, fresh.momentaryLufs);
}

// A non-finite sample upstream shows as −300 while it lies in a window and is gone afterwards;
// the integrated reading never takes it in.
TEST (MultichannelLoudness, RecoversOnceANonFiniteSampleHasLeftItsWindows)
{
    for (const float bad : { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity() })
    {
        MultichannelLoudness meter;
        auto signal = sineIn (48000.0, 2, { 0, 1 }, -23.0, 12.0);
        // The bad sample sits just after 4 s, in channel 0 only.
        signal.channels[0][4 * 48000 + 5] = bad;
        // At 4.2 s both windows contain the sample, and it spoils the sums over the channels.
        // Channel 1 is measured on its own and still reads correctly.
        feedRange (meter, signal, 0.0, 4.2);
        EXPECT_EQ (meter.momentaryLufs, -300.0f);
        EXPECT_EQ (meter.shortTermLufs, -300.0f);
        EXPECT_EQ (meter.channelMomentaryLufs[0], -300.0f);
        EXPECT_NEAR (meter.channelMomentaryLufs[1], stereoSine23 + oneChannelOffset, 0.05);
        EXPECT_NEAR (meter.integratedLufs, stereoSine23, 0.1);

        // At 5.0 s the momentary window reaches back to 4.6 s and is past the sample, while the
        // short-term window reaches back to 2.0 s and still holds it.
        feedRange (meter, signal, 4.2, 5.0);
        EXPECT_NEAR (meter.momentaryLufs, stereoSine23, 0.1);
        EXPECT_EQ (meter.shortTermLufs, -300.0f);
        // At 12 s the short-term window starts at 9 s. A NaN kept in a running sum or in recursive
        // filter state would never fade, so normal readings here show that neither holds one.
        feedRange (meter, signal, 5.0, 12.0);
        EXPECT_NEAR (meter.momentaryLufs, stereoSine23, 0.1);
        EXPECT_NEAR (meter.shortTermLufs, stereoSine23, 0.1);
        EXPECT_NEAR (meter.integratedLufs, stereoSine23, 0.1);
    }
}

} // namespace multichannel_loudness_test
