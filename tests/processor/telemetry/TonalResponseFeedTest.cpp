// The tonal-response feed: its queues and delays with a fake clock and a fake chain (the thread
// held, the test reads the request exchange), the conversion of the feed's state into a request,
// the request through the thread's own computation, the curve taking, the chain reads it uses
// (tone settings from the host parameters, the display delays) and the active chain's read.

#include "processor/telemetry/TonalResponseFeed.h"

#include "chain/NormalProcessor.h"
#include "runtime/threads/MessageThreadDeleteQueue.h"
#include "tests/processor/ProcessorTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <vector>

namespace tonal_response_feed_test
{

using namespace Tessel2;
using Response = Processor::FrequencyResponseProcessor;
using Request = Response::Request;
using FeedState = Response::FeedState;

namespace
{
/** A chain with the readouts and the display record a test gives it. */
class FakeChain final : public PreparedChain
{
public:
    // Starts as a readable chain at 48 kHz with no delay of its own: delayA is 0 and -1 in delayB
    // stands for no Calm delay. displayKey 1 marks the first record; a test raises it to announce
    // a change.
    FakeChain()
    {
        readouts.sampleRate = 48000.0;
        readouts.delayA = 0;
        readouts.delayB = -1;
        readouts.available = true;
        record.valid = true;
        record.displayActive = true;
        record.displayKey = 1;
    }

    std::int32_t getLatencySamples() const noexcept override { return 0; }
    std::int32_t getFixedBlockLength() const noexcept override { return 64; }
    MeterReadouts getMeterReadouts() const noexcept override { return readouts; }
    // The pointer refers to the member, so a test can edit the record between ticks and the feed
    // sees the edit at its next read. Null imitates a chain that has published nothing.
    const ChainDisplayRecord* readDisplayRecord() noexcept override { return published ? &record : nullptr; }

    MeterReadouts readouts;
    ChainDisplayRecord record;
    bool published = true;

protected:
    void resetChain() noexcept override {}
};

/** The feed with a held tonal-response thread, a fake chain and a clock the test moves. */
struct Feed
{
    // The thread must be stopped before the first tick, or it could take a request that the test
    // wants to read. The Calm snapshot is marked valid because a snapshot without that mark
    // enables no slot.
    Feed()
    {
        response->stop(); // the test is the exchange's reader
        chain.record.calm.valid = 1;
    }

    /** One tick at `now` ms; true when a request was sent. */
    bool tick (double now, bool withChain = true)
    {
        // The tick is built anew from the members, so changing key, latency or the chain's record
        // between calls is how a test describes what happened in the processor. Everything the
        // feed remembers lives in response->feed.
        tonalfeed::Tick t;
        t.nowMs = now;
        t.requestValid = true;
        t.requestSampleRate = 48000.0;
        t.chainKey = key;
        t.chain = withChain ? &chain : nullptr;
        t.reportedLatencySamples = latency;
        return tonalfeed::run (*response, parameters, t);
    }

    /** The newest request when one arrived since the last call. */
    const Request* newRequest() { return response->requests.readNew(); }

    FeedState& state() { return response->feed; }

    ProductParameterRegistry parameters; // unbound: every switch off, every value 0
    std::unique_ptr<Response> response = std::make_unique<Response> ([] { return true; });
    FakeChain chain;
    // A key is the preparation generation times 4 plus the factor, so this is generation 7, factor
    // 1. Adding 4 moves to the next preparation with the same factor.
    std::uint64_t key = 4 * 7 + 1;
    std::int32_t latency = 2048;
};

// The curve has 512 points spaced evenly in log frequency from 5 Hz to 20 kHz, a ratio of 4000.
// For 1000 Hz this is 511 * ln 200 / ln 4000 = 326.4, so point 326.
int nearestPoint (double hz)
{
    return static_cast<int> (std::lround (511.0 * std::log (hz / 5.0) / std::log (4000.0)));
}
} // namespace

//==============================================================================
// Chain reads.

TEST (ChainDisplayReads, ToneSettingsComeFromTheHostParameters)
{
    auto processor = t2test::makeProcessor();
    auto& p = processor->getParameterRegistry();
    // Converts a value in the parameter's own units to the host's 0 to 1 range, so the tests below
    // can write plain values. A failed ASSERT leaves only this lambda, not the whole test.
    const auto set = [] (auto& holder, float value) {
        auto* parameter = holder.typedParameter();
        ASSERT_NE (parameter, nullptr);
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
    };
    FakeChain chain;
    chain.readouts.fast = true;
    chain.readouts.sampleRate = 96000.0;

    // The selector's two ends and its middle are checked. The tolerance grows with the frequency,
    // as a fixed one would be too strict at 10 kHz or too loose at 800 Hz.
    for (const auto& [select, hz] : { std::pair { 0.0f, 800.0f }, std::pair { 0.5f, 3200.0f }, std::pair { 1.0f, 10000.0f } })
    {
        set (p.midEqSelect, select);
        EXPECT_NEAR (toneSettingsFromChain (p, chain).tone.midFrequencyHz, hz, 1.0e-4f * hz) << select;
    }

    // The tone switch gates the amount: at 100 the result is 1 with the switch on and exactly 0
    // with it off, although boxTone keeps its value.
    set (p.boxTone, 100.0f);
    set (p.toneOn, 1.0f);
    EXPECT_NEAR (toneSettingsFromChain (p, chain).tone.aura, 1.0f, 1.0e-6f);
    set (p.toneOn, 0.0f);
    EXPECT_EQ (toneSettingsFromChain (p, chain).tone.aura, 0.0f);

    // Two points are needed because the mapping is not a plain division by 100: 20 gives 0.2, but
    // 80 gives 0.46. The style below is turned round, with 0.25 arriving as 0.75.
    set (p.tapeAmount, 80.0f);
    EXPECT_FLOAT_EQ (toneSettingsFromChain (p, chain).tape.amount, 0.46f);
    set (p.tapeAmount, 20.0f);
    EXPECT_FLOAT_EQ (toneSettingsFromChain (p, chain).tape.amount, 0.2f);
    set (p.tapeStyle, 0.25f);
    EXPECT_FLOAT_EQ (toneSettingsFromChain (p, chain).tape.style, 0.75f);

    // A mix of 50 costs 1 dB while the switch is on; with it off the gain is exactly 0 dB,
    // whatever the mix says.
    set (p.cleanMix, 50.0f);
    set (p.clean, 1.0f);
    EXPECT_FLOAT_EQ (toneSettingsFromChain (p, chain).cleanGainDb, -1.0f);
    set (p.clean, 0.0f);
    EXPECT_EQ (toneSettingsFromChain (p, chain).cleanGainDb, 0.0f);

    // The low gain is set while its band is off, to show that the switch travels as a separate
    // flag and the gain is still carried as 3.
    set (p.low, 3.0f);
    set (p.lowOn, 0.0f);
    set (p.normalPass, 1.0f);
    set (p.dcFilter, 1.0f);
    set (p.tape, 1.0f);
    const auto s = toneSettingsFromChain (p, chain);
    EXPECT_EQ (s.tone.low, 3.0f);
    EXPECT_FALSE (s.tone.lowOn);
    EXPECT_TRUE (s.tone.midOn);
    EXPECT_TRUE (s.bypass);
    EXPECT_TRUE (s.dcFilter);
    EXPECT_TRUE (s.tape.enabled);
    EXPECT_TRUE (s.tape.highLoss);
    EXPECT_FALSE (s.tape.rampChanges);
    EXPECT_TRUE (s.sixBandTone);
    EXPECT_EQ (s.chainSampleRate, 96000.0);

    // A chain without readouts is shown at 44100 Hz.
    chain.readouts = {};
    EXPECT_EQ (toneSettingsFromChain (p, chain).chainSampleRate, 44100.0);
    // The six-band tone was on while the readouts said Fast; with default readouts it is off as
    // well.
    EXPECT_FALSE (toneSettingsFromChain (p, chain).sixBandTone);
}

TEST (ChainDisplayReads, DelaysSubtractTheCalmTermAndTheToneSystem)
{
    FakeChain chain;
    // The Calm term is the smaller of the two delays, here 100 samples. The tone system takes 11
    // more, but just for a chain that is not Fast.
    chain.readouts.delayA = 128; // N / 2
    chain.readouts.delayB = 100; // the look-ahead: the smaller one counts
    chain.readouts.fast = false;
    EXPECT_FLOAT_EQ (chainDelayMs (chain, 300), 3.9375f); // (300 - 100 - 11) / 48
    EXPECT_FLOAT_EQ (calmDisplayDelayMs (chain, 300), 200.0f / 48.0f);
    // A result below zero is held at 0: 110 - 100 - 11 is -1 sample, and 99 - 100 is -1 for the
    // Calm delay.
    EXPECT_EQ (chainDelayMs (chain, 110), 0.0f);
    EXPECT_EQ (chainDelayMs (chain, -5), 0.0f);
    EXPECT_EQ (calmDisplayDelayMs (chain, 99), 0.0f);

    // A Fast chain drops the 11 samples, so the chain delay equals the Calm delay of 200 samples.
    // Without a Calm delay the full 300 remain.
    chain.readouts.fast = true;
    EXPECT_FLOAT_EQ (chainDelayMs (chain, 300), 200.0f / 48.0f);
    chain.readouts.delayB = -1; // no Calm delay
    EXPECT_FLOAT_EQ (chainDelayMs (chain, 300), 300.0f / 48.0f);
    chain.readouts.fast = false;
    chain.readouts.delayA = 0;
    EXPECT_NEAR (calmDisplayDelayMs (chain, 2048), 42.6667f, 1.0e-4f);
}

//==============================================================================
// The conversion.

TEST (TonalResponseFeed, TheRequestCarriesEveryFieldWhereItBelongs)
{
    FeedState s;
    // Slot numbers are built into the values, so a shifted index or an exchange of frequency, gain
    // and Q is noticed. Every third slot is active: 0, 3 and so on up to 30.
    for (std::size_t i = 0; i < 32; ++i)
    {
        s.calm.centreHz[i] = 100.0f + static_cast<float> (i);
        s.calm.effectiveGainDb[i] = -0.5f * static_cast<float> (i);
        s.calm.designQ[i] = 1.0f + 0.1f * static_cast<float> (i);
        // The request has no use for the strength. A value as odd as 99 would stand out if it were
        // copied in place of the gain or the Q.
        s.calm.strength[i] = 99.0f;
        s.calm.active[i] = i % 3 == 0 ? 1 : 0;
    }
    s.calm.valid = 1;
    s.silkGains = { 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f };
    s.multiGains = { 1.1f, 1.2f, 1.3f, 1.4f, 1.5f, 1.6f };
    s.cleanReadout = 0.75f;
    TonalResponseSettings settings;
    settings.tone = { false, true, false, 1.5f, -2.5f, 3.5f, 2000.0f, 0.25f };
    settings.tape = { 0.3f, 0.4f, true, true, false };
    settings.cleanGainDb = -1.25f;
    settings.dcFilter = true;
    settings.bypass = false;
    settings.sixBandTone = true;
    settings.chainSampleRate = 88200.0;

    // Sixteen combinations show that a stage is on just when its own flag and the overall active
    // flag are both set, and that no stage leaks into another.
    for (const bool calm : { false, true })
        for (const bool silk : { false, true })
            for (const bool multi : { false, true })
                for (const bool active : { false, true })
                {
                    s.calmActive = calm, s.silkActive = silk, s.multiActive = multi;
                    const auto r = tonalfeed::makeRequest (settings, s, 96000.0, 12345, active);
                    EXPECT_EQ (r.dynamicEqOn, active && calm);
                    EXPECT_EQ (r.crossoverAOn, active && silk);
                    EXPECT_EQ (r.crossoverBOn, active && multi);
                    EXPECT_EQ (r.active, active);
                }

    const auto r = tonalfeed::makeRequest (settings, s, 96000.0, 12345, true);
    EXPECT_EQ (r.settings.tone, settings.tone);
    EXPECT_EQ (r.settings.tape.style, 0.3f);
    EXPECT_EQ (r.settings.tape.amount, 0.4f);
    EXPECT_TRUE (r.settings.tape.enabled && r.settings.tape.highLoss && ! r.settings.tape.rampChanges);
    EXPECT_EQ (r.settings.cleanGainDb, -1.25f);
    EXPECT_TRUE (r.settings.dcFilter);
    EXPECT_FALSE (r.settings.bypass);
    EXPECT_TRUE (r.settings.sixBandTone);
    EXPECT_EQ (r.settings.chainSampleRate, 88200.0);
    for (std::size_t i = 0; i < 32; ++i)
    {
        // Exact comparison is right here: the values are copied, not computed, and the expected
        // side repeats the expression that filled them.
        EXPECT_EQ (r.bandFrequencyHz[i], 100.0f + static_cast<float> (i)) << i;
        EXPECT_EQ (r.bandGainDb[i], -0.5f * static_cast<float> (i)) << i;
        EXPECT_EQ (r.bandQ[i], 1.0f + 0.1f * static_cast<float> (i)) << i;
        EXPECT_EQ (r.bandEnabled[i], i % 3 == 0) << i;
    }
    // The Silk gains feed crossover A and the Multi gains crossover B; the clean readout becomes
    // the mix of A.
    EXPECT_EQ (r.gainsA, s.silkGains);
    EXPECT_EQ (r.gainsB, s.multiGains);
    EXPECT_EQ (r.mixA, 0.75f);
    EXPECT_EQ (r.sampleRate, 96000.0);
    EXPECT_EQ (r.revision, 12345u);

    // A snapshot whose valid byte is 0 enables no slot.
    s.calm.valid = 0;
    const auto invalid = tonalfeed::makeRequest (settings, s, 96000.0, 1, true);
    for (std::size_t i = 0; i < 32; ++i)
        EXPECT_FALSE (invalid.bandEnabled[i]) << i;
}

TEST (TonalResponseFeed, SilkMultiAndCalmShapeTheThreadsCurveWhereTheyShould)
{
    // Here the thread is left running, unlike in the Feed fixture, so the curves come from the
    // real computation.
    Response response ([] { return true; });
    std::uint64_t revision = 0;
    const auto curveOf = [&] (const FeedState& s) {
        TonalResponseSettings settings;
        settings.bypass = false;
        settings.tape.enabled = false;
        settings.tone.midFrequencyHz = 3200.0f;
        settings.chainSampleRate = 48000.0;
        // The request has to be published before the wake, or the thread could look, find nothing
        // new and go back to waiting.
        response.requests.publish (tonalfeed::makeRequest (settings, s, 48000.0, ++revision, true));
        response.wake();
        const TonalResponseCurve* found = nullptr;
        // The thread works on its own time, so an older curve may still be the readable one.
        // Matching the revision makes sure the curve belongs to this request; every call uses a
        // new number.
        EXPECT_TRUE (t2test::waitUntil ([&] {
            const auto* c = response.curves.read();
            if (c != nullptr && c->revision == revision)
                found = c;
            return found != nullptr;
        }, std::chrono::seconds (20)));
        // The curve is copied out because the pointer belongs to the exchange, and later calls of
        // this lambda read from it again.
        return found != nullptr ? *found : TonalResponseCurve {};
    };

    FeedState flat;
    // All three stages are on in the reference too, so the later differences come from the gains
    // and not from switching a crossover in.
    flat.silkActive = flat.multiActive = flat.calmActive = true;
    flat.cleanReadout = 1.0f;
    const auto reference = curveOf (flat);
    const auto at = [] (const TonalResponseCurve& c, double hz) { return c.db[static_cast<std::size_t> (nearestPoint (hz))]; };

    auto silk = flat;
    // Halving the two highest gains is about -6 dB there. At 5 kHz the Silk curve must drop by
    // over 3 dB, while 200 Hz lies far below and must hardly move.
    silk.silkGains = { 1, 1, 1, 1, 0.5f, 0.5f };
    const auto silkCurve = curveOf (silk);
    EXPECT_LT (at (silkCurve, 5000.0), at (reference, 5000.0) - 3.0f);
    EXPECT_LT (std::abs (at (silkCurve, 200.0) - at (reference, 200.0)), 0.2f);

    // The same gains on the Multi crossover, whose high split is at 8800 Hz here.
    auto multi = flat;
    multi.multiGains = { 1, 1, 1, 1, 0.5f, 0.5f };
    const auto multiCurve = curveOf (multi);
    // 5 kHz is below the Multi split and may shift by the skirt of the filter at most; 16 kHz is
    // above it and takes the cut.
    EXPECT_LT (std::abs (at (multiCurve, 5000.0) - at (reference, 5000.0)), 1.5f);
    EXPECT_LT (at (multiCurve, 16000.0), at (reference, 16000.0) - 3.0f);

    auto calm = flat;
    // One slot with a 6 dB cut at 1000 Hz. At its centre the curve must move by the full -6 dB,
    // and a decade lower by almost nothing.
    calm.calm.valid = 1;
    calm.calm.active[7] = 1;
    calm.calm.centreHz[7] = 1000.0f;
    calm.calm.designQ[7] = 2.0f;
    calm.calm.effectiveGainDb[7] = -6.0f;
    const auto calmCurve = curveOf (calm);
    EXPECT_NEAR (at (calmCurve, 1000.0) - at (reference, 1000.0), -6.0f, 0.1f);
    EXPECT_LT (std::abs (at (calmCurve, 100.0) - at (reference, 100.0)), 0.1f);
}

//==============================================================================
// The feed.

TEST (TonalResponseFeed, ACalmSnapshotWaitsForTheChainLatency)
{
    Feed f; // 2048 samples at 48 kHz, no Calm delay: the Calm state waits 42.67 ms
    ASSERT_TRUE (f.tick (0.0));
    ASSERT_NE (f.newRequest(), nullptr);
    // Let the first record take effect.
    ASSERT_TRUE (f.tick (50.0));
    const auto* settled = f.newRequest();
    ASSERT_NE (settled, nullptr);
    EXPECT_TRUE (settled->dynamicEqOn && settled->crossoverAOn && settled->crossoverBOn);
    // The snapshot is valid, but its slot 5 is not active yet. This is the state the change below
    // is measured against.
    EXPECT_FALSE (settled->bandEnabled[5]);
    const auto settledRevision = settled->revision;

    // A new Calm snapshot, read at 100 ms; Silk and Multi unchanged (their 42.44 ms pass unseen).
    f.chain.record.displayKey = 2;
    f.chain.record.calm.active[5] = 1;
    f.chain.record.calm.centreHz[5] = 2500.0f;
    f.chain.record.calm.designQ[5] = 3.0f;
    f.chain.record.calm.effectiveGainDb[5] = -4.0f;
    // The changed key puts the record in the queues at 100 ms. Nothing is due yet, so there is no
    // request.
    EXPECT_FALSE (f.tick (100.0));
    for (const double t : { 110.0, 130.0, 142.5, 142.66 })
        EXPECT_FALSE (f.tick (t)) << t;
    EXPECT_EQ (f.newRequest(), nullptr);
    // The snapshot is due at 100 + 2048 / 48 = 142.667 ms, hence the refusal at 142.66 and the
    // request at 142.67.
    EXPECT_TRUE (f.tick (142.67));
    const auto* r = f.newRequest();
    ASSERT_NE (r, nullptr);
    EXPECT_TRUE (r->bandEnabled[5]);
    EXPECT_EQ (r->bandFrequencyHz[5], 2500.0f);
    EXPECT_EQ (r->revision, settledRevision + 1);
}

TEST (TonalResponseFeed, TheSameKeyAndDelaysPushNothingAndSendNothing)
{
    Feed f;
    ASSERT_TRUE (f.tick (0.0));
    EXPECT_EQ (f.state().calmBandQueue.size(), 1u);
    // The first request was already sent, the key is unchanged and no entry is due before 42 ms,
    // so this tick has nothing to do.
    EXPECT_FALSE (f.tick (1.0));
    EXPECT_EQ (f.state().calmBandQueue.size(), 1u);
    EXPECT_EQ (f.state().silkGainQueue.size(), 1u);
    EXPECT_EQ (f.state().multiGainQueue.size(), 1u);
    (void) f.newRequest();
    EXPECT_FALSE (f.tick (2.0));
    EXPECT_EQ (f.newRequest(), nullptr);
}

TEST (TonalResponseFeed, ADelayMovingBy5MicrosecondsNeitherEmptiesNorPushes)
{
    Feed f;
    f.chain.readouts.sampleRate = 192000.0; // one sample is 0.0052 ms
    ASSERT_TRUE (f.tick (0.0));
    // One sample at 192 kHz is less than the feed counts as a moved delay, so the queued entries
    // keep their place.
    f.latency += 1;
    EXPECT_FALSE (f.tick (1.0));
    EXPECT_EQ (f.state().calmBandQueue.size(), 1u);
    EXPECT_EQ (f.state().silkGainQueue.size(), 1u);
    EXPECT_NEAR (f.state().lastDelays->calmMs, 2048.0 / 192.0, 1.0e-4); // not stored again

    // Two samples (0.0104 ms) move it.
    f.latency += 1;
    // The change is measured from the stored delay of 2048 samples, not from the last tick. Small
    // steps therefore add up: the second one brings it to 0.0104 ms and the queues are emptied.
    f.tick (2.0);
    EXPECT_EQ (f.state().calmBandQueue.size(), 1u); // emptied, then pushed
    EXPECT_NEAR (f.state().lastDelays->calmMs, 2050.0 / 192.0, 1.0e-4);
}

TEST (TonalResponseFeed, OnlyTheCalmQueueEmptiesWhenOnlyItsDelayMoves)
{
    // Silk and Multi share the chain delay, so only the Calm delay moves alone: a chain that is
    // not Fast, with a latency between the Calm term and the Calm term + 11.
    Feed f;
    // With a Calm term of 100 and a latency of 105, the Calm delay is 5 samples, while the chain
    // delay would be 105 - 111 and is held at 0.
    f.chain.readouts.delayA = 100;
    f.chain.readouts.delayB = 100;
    f.latency = 105;
    f.tick (0.0);
    ASSERT_TRUE (f.state().lastDelays.has_value());
    EXPECT_NEAR (f.state().lastDelays->calmMs, 5.0 / 48.0, 1.0e-6);
    EXPECT_EQ (f.state().lastDelays->silkMs, 0.0f);
    EXPECT_EQ (f.state().lastDelays->multiMs, 0.0f);

    // The queues as the next records find them: one entry each, two of them not yet due.
    FeedState& s = f.state();
    ChainDisplayRecord r = f.chain.record;
    r.calmDelayMs = 5.0f / 48.0f, r.silkDelayMs = 0.0f, r.multiDelayMs = 0.0f;
    r.displayKey = 10;
    // With no stored delays the next push starts from emptied queues, so the entry left by the
    // tick above is gone and the count is 1.
    s.lastDelays.reset();
    tonalfeed::pushDisplayRecord (s, r, 1000.0);
    ASSERT_EQ (s.calmBandQueue.size(), 1u);
    r.displayKey = 11;
    tonalfeed::pushDisplayRecord (s, r, 1000.0);
    ASSERT_EQ (s.silkGainQueue.size(), 2u);
    // One sample more latency: 0.0208 ms on the Calm delay only.
    r.displayKey = 12;
    // The Calm queue is emptied and takes the new record, leaving 1. The other two delays stay at
    // 0, so their queues grow to 3.
    r.calmDelayMs = 6.0f / 48.0f;
    tonalfeed::pushDisplayRecord (s, r, 1000.0);
    EXPECT_EQ (s.calmBandQueue.size(), 1u);
    EXPECT_EQ (s.silkGainQueue.size(), 3u);
    EXPECT_EQ (s.multiGainQueue.size(), 3u);

    // Through the feed: the stored delays follow the latency.
    f.latency = 106;
    // With a latency of 106 the Calm delay grows to 6 samples, and the chain delay is still held
    // at 0 because 106 is below 111.
    f.chain.record.displayKey = 20;
    f.tick (2000.0);
    EXPECT_NEAR (f.state().lastDelays->calmMs, 6.0 / 48.0, 1.0e-6);
    EXPECT_EQ (f.state().lastDelays->silkMs, 0.0f);
}

TEST (TonalResponseFeed, MoreThan256ChangesWithinOneDelayKeepTheNewest256)
{
    Feed f;
    // The key, the Calm sequence, the clean readout and the first Multi gain carry the same
    // number, so one look at an entry tells which change it came from.
    for (std::uint64_t k = 1; k <= 300; ++k)
    {
        f.chain.record.displayKey = k;
        f.chain.record.calm.sequence = static_cast<std::int64_t> (k);
        f.chain.record.cleanReadout = static_cast<float> (k);
        f.chain.record.multiBandGains[0] = static_cast<float> (k);
        // 300 changes at 0.01 ms intervals span 3 ms, well within the delay of 42 ms, so no entry
        // falls due and the queues can only shrink by their limit.
        f.tick (0.01 * static_cast<double> (k));
    }
    const auto& s = f.state();
    ASSERT_EQ (s.calmBandQueue.size(), 256u);
    ASSERT_EQ (s.silkGainQueue.size(), 256u);
    ASSERT_EQ (s.multiGainQueue.size(), 256u);
    // 300 - 256 = 44 entries were dropped from the front, so the oldest one left is number 45.
    EXPECT_EQ (s.calmBandQueue.front().snapshot.sequence, 45);
    EXPECT_EQ (s.calmBandQueue.back().snapshot.sequence, 300);
    EXPECT_EQ (s.silkGainQueue.front().cleanReadout, 45.0f);
    EXPECT_EQ (s.multiGainQueue.front().gains[0], 45.0f);
}

TEST (TonalResponseFeed, AnotherActiveChainEmptiesEveryQueue)
{
    Feed f;
    f.tick (0.0);
    f.chain.record.displayKey = 2;
    f.tick (1.0);
    ASSERT_EQ (f.state().calmBandQueue.size(), 2u);
    (void) f.newRequest();

    // Entries queued for the old chain must not be applied to the new one, even though the factor
    // and the delays are the same.
    f.key += 4; // the next preparation
    f.chain.record.displayKey = 3;
    EXPECT_TRUE (f.tick (2.0)); // the change mark sends a request
    EXPECT_EQ (f.state().calmBandQueue.size(), 1u);
    // One entry means the old ones are gone and the new chain's record was pushed in the same
    // tick.
    EXPECT_EQ (f.state().silkGainQueue.size(), 1u);
    EXPECT_EQ (f.state().multiGainQueue.size(), 1u);
    EXPECT_EQ (f.state().lastChainKey, f.key);
    const auto* r = f.newRequest();
    ASSERT_NE (r, nullptr);
    EXPECT_FALSE (r->crossoverAOn); // the current state went back to its reset values
}

TEST (TonalResponseFeed, AChainThatCannotBeReadGivesOneDefaultInactiveRequest)
{
    Feed f;
    ASSERT_TRUE (f.tick (0.0));
    const auto* first = f.newRequest();
    ASSERT_NE (first, nullptr);
    EXPECT_TRUE (first->active);
    EXPECT_FALSE (first->settings.bypass);
    const auto firstRevision = first->revision;

    // Losing the chain is a change in itself: it sends a request at once, with default settings
    // and every stage off, and drops the queued entries.
    EXPECT_TRUE (f.tick (1.0, false));
    const auto* r = f.newRequest();
    ASSERT_NE (r, nullptr);
    EXPECT_FALSE (r->active);
    EXPECT_FALSE (r->dynamicEqOn || r->crossoverAOn || r->crossoverBOn);
    EXPECT_TRUE (r->settings.approximatelyEquals (TonalResponseSettings {}));
    EXPECT_EQ (r->revision, firstRevision + 1);
    EXPECT_TRUE (f.state().calmBandQueue.empty());

    // The inactive state has been sent, so further ticks without a chain stay silent instead of
    // repeating it.
    EXPECT_FALSE (f.tick (2.0, false));
    EXPECT_FALSE (f.tick (3.0, false));
    EXPECT_EQ (f.newRequest(), nullptr);

    // The first edition's engine reads no chain either.
    Feed legacy;
    tonalfeed::Tick t;
    // A chain is handed in on purpose: the engine flag has to win over a chain that could be read.
    t.requestValid = true;
    t.legacyEngineActive = true;
    t.chain = &legacy.chain;
    t.chainKey = legacy.key;
    ASSERT_TRUE (tonalfeed::run (*legacy.response, legacy.parameters, t));
    EXPECT_FALSE (legacy.newRequest()->active);
    // Nor does a processor that was never prepared.
    Feed unprepared;
    t.legacyEngineActive = false;
    // The chain is present again, but without a valid preparation it is ignored, and the request
    // names 44100 Hz.
    t.requestValid = false;
    t.chain = &unprepared.chain;
    ASSERT_TRUE (tonalfeed::run (*unprepared.response, unprepared.parameters, t));
    const auto* u = unprepared.newRequest();
    EXPECT_FALSE (u->active);
    EXPECT_EQ (u->sampleRate, 44100.0);
}

TEST (TonalResponseFeed, AClearedSentFlagSendsTheNextRevision)
{
    Feed f;
    ASSERT_TRUE (f.tick (0.0));
    ASSERT_TRUE (f.tick (50.0)); // the first record applied
    EXPECT_FALSE (f.tick (60.0));
    // Two requests were sent and neither was read; the exchange hands over the newest, the one
    // from 50 ms.
    const auto last = f.newRequest()->revision;
    f.response->requestSent = false; // what a new editor does
    EXPECT_TRUE (f.tick (70.0));
    // The same content is sent again under the next number. Reusing the old revision would make it
    // look like a request that was already answered.
    EXPECT_EQ (f.newRequest()->revision, last + 1);
    EXPECT_TRUE (f.response->requestSent);
    EXPECT_FALSE (f.tick (80.0));
}

TEST (TonalResponseFeed, ARecordThatIsNotValidIsIgnoredButDueEntriesStillApply)
{
    Feed f;
    ASSERT_TRUE (f.tick (0.0));
    // The new key alone would cause a push; the invalid mark must prevent it, so the queue keeps
    // the single entry from the first tick.
    f.chain.record.valid = false;
    f.chain.record.displayKey = 9;
    EXPECT_FALSE (f.tick (10.0));
    EXPECT_EQ (f.state().calmBandQueue.size(), 1u);
    // Draining the queues does not depend on the current record: the entries pushed at 0 ms are
    // due by 42.67 ms and take effect here.
    EXPECT_TRUE (f.tick (50.0)); // the first record's entries apply
    EXPECT_TRUE (f.state().calmBandQueue.empty());
    f.chain.published = false; // a chain that has published nothing yet
    EXPECT_FALSE (f.tick (60.0));
}

TEST (TonalResponseFeed, TakingTheCurveWritesEachNewRevisionOnce)
{
    Response response ([] { return true; });
    // With the thread stopped, the test can be the one that publishes curves.
    response.stop(); // the test writes the curves
    EXPECT_EQ (tonalfeed::takeCurve (response), nullptr);

    TonalResponseCurve c;
    c.revision = 3;
    c.valid = true;
    c.db[0] = -2.0f;
    response.curves.publish (c);
    const auto* taken = tonalfeed::takeCurve (response);
    ASSERT_NE (taken, nullptr);
    EXPECT_EQ (taken->db[0], -2.0f);
    // The revision taken last is remembered, so the same curve is handed out once and the second
    // call returns null.
    EXPECT_EQ (tonalfeed::takeCurve (response), nullptr);

    c.revision = 4;
    c.valid = false;
    response.curves.publish (c);
    EXPECT_EQ (tonalfeed::takeCurve (response), nullptr);
    // An invalid curve is not handed out, yet its revision counts as seen.
    EXPECT_EQ (response.feed.lastCurveRevision, 4u);
}

//==============================================================================
// The processor's side.

TEST (TonalResponseFeed, TheActiveChainIsReadOnlyWithAUsableKey)
{
    auto factory = std::make_shared<t2test::TestChainFactory>();
    auto processor = t2test::makeProcessor (factory);
    processor->prepareToPlay (48000.0, 512);
    ASSERT_TRUE (t2test::waitForAllChains (*processor));
    const auto generation = processor->getPreparationGeneration();

    struct Case
    {
        std::uint64_t key;
        bool found;
    };
    // Factors 1 and 0 of the current generation are found. Remainder 3 names no factor, the next
    // generation does not exist yet, and key 1 means generation 0.
    for (const auto c : { Case { generation * 4 + 1, true }, Case { generation * 4 + 0, true }, Case { generation * 4 + 3, false },
                          Case { (generation + 1) * 4 + 1, false }, Case { 1, false } })
    {
        // Reset for each case, so the check holds whether the processor skips the callback or
        // passes it null.
        PreparedChain* seen = nullptr;
        processor->useActiveNormalChain (c.key, [&] (PreparedChain* chain) { seen = chain; });
        EXPECT_EQ (seen != nullptr, c.found) << c.key;
        if (seen != nullptr)
        {
            // The remainder of the key picks the slot, so the chain handed out must be the one in
            // that slot and not merely some chain.
            EXPECT_EQ (seen, processor->readChainSlot (normalEngineKind, static_cast<int> (c.key % 4)));
        }
    }

    // The feed through the processor: the test chain has no display record, but it is read.
    Response response ([] { return true; });
    // The exchange allows the test to read the request only while the thread is not reading it.
    response.stop();
    tonalfeed::Tick t;
    t.requestValid = true;
    t.requestSampleRate = 48000.0;
    t.chainKey = generation * 4 + 1;
    ASSERT_TRUE (runTonalResponseFeed (*processor, response, t));
    const auto* r = response.requests.readNew();
    ASSERT_NE (r, nullptr);
    // Being active depends on the chain being readable; a missing display record does not make the
    // request inactive.
    EXPECT_TRUE (r->active);
    EXPECT_EQ (response.feed.lastChainKey, t.chainKey);
    processor->releaseResources();
}

TEST (TonalResponseFeed, TheNormalChainHandsOutItsDisplayAndStereoRecords)
{
    NormalChainParameters params;
    std::atomic<bool> truePeak { false };
    // The switch is bound by address, so it has to live as long as the parameters use it.
    params.bindTruePeakSwitch (&truePeak);
    ChainPrepareRequest request;
    request.sampleRate = 48000.0;
    request.blockSize = 512;
    request.numChannels = 2;
    request.generation = 1;
    request.valid = true;
    NormalProcessor::BuildLinks links;
    // No loader is started for this chain; the test calls processBlock itself.
    links.startLoader = false;
    auto chain = NormalProcessor::build (params, 0, request, links);
    PreparedChain& prepared = *chain;
    // Null before the first block: there is no record to hand out until processing has published
    // one.
    EXPECT_EQ (prepared.readDisplayRecord(), nullptr);
    EXPECT_EQ (prepared.readStereoRecord(), nullptr);

    const int n = chain->getFixedBlockLength();
    core::dsp::DspBuffer block, side;
    block.setSize (2, n);
    side.setSize (2, n);
    // 4800 samples are 100 ms at 48 kHz, divided into as many whole blocks as the chain's fixed
    // length allows.
    for (int b = 0; b < 4800 / n; ++b) // 100 ms: about three records of each
    {
        // The phase runs on across blocks, which keeps the sine free of jumps, and the second
        // channel is one radian ahead so that left and right differ.
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < n; ++i)
                block.getWritePointer (c)[i] = 0.25f * std::sin (0.05f * static_cast<float> (b * n + i) + static_cast<float> (c));
        // Both flags are set before every block, so the test does not depend on whether processing
        // clears them.
        chain->fixedBlocks.telemetryWasActive = true;
        chain->fixedBlocks.stereoTelemetryWanted = true;
        chain->processBlock (block, 0, false, side);
    }
    const auto* display = prepared.readDisplayRecord();
    ASSERT_NE (display, nullptr);
    EXPECT_TRUE (display->valid);
    // The key has moved past its first value, so more than one display record was made during the
    // run.
    EXPECT_GT (display->displayKey, 1u);
    EXPECT_EQ (display->displayKey, chain->telemetry.getDisplayKey());
    EXPECT_EQ (prepared.readDisplayRecord(), display); // the same again while nothing new arrived
    const auto* stereo = prepared.readStereoRecord();
    ASSERT_NE (stereo, nullptr);
    EXPECT_TRUE (stereo->valid);
    EXPECT_GT (stereo->pointCount, 0u);
    EXPECT_EQ (stereo->revision, chain->telemetry.getStereoRevision());
    // The prepared reference and both record pointers come from this chain, so they must not be
    // used past this line.
    chain.reset();
    // The queue's callback is run by hand, after the chain is gone, so that objects handed over
    // for deletion do not wait for a timer.
    for (int pass = 0; pass < 2; ++pass)
        core::threads::MessageThreadDeleteQueue::getInstance()->timerCallback();
}

} // namespace tonal_response_feed_test
