/*
 * Holds back a chain's display values until their delay has passed and turns them into curve
 * requests. On a tick, `run` reads the settings and the newest display record, splits the record
 * over three queues, applies the entries that are due, and publishes a request if the outcome
 * differs from the last one sent. The state between ticks lives in `response.feed`, including what
 * was last sent. Curves come back on their own path through `takeCurve`, so a request and its
 * curve need not meet in one tick.
 */
#include "processor/telemetry/TonalResponseFeed.h"

#include "metering/TelemetryFrame.h"

#include <algorithm>
#include <cmath>

namespace Tessel2
{
namespace tonalfeed
{
    namespace
    {
        /** Equal within the display tolerance; a NaN on either side differs. */
        bool sameValue (const float a, const float b) noexcept
        {
            const double x = a, y = b;
            // The 1.0 makes the tolerance absolute for small values and relative for large ones:
            // 0.1 and 0.2 may differ by one `displayTolerance`, values near 1000 by about a
            // thousand times that.
            return std::abs (x - y) <= displayTolerance * std::max ({ std::abs (x), std::abs (y), 1.0 });
        }

        bool sameDelay (const float a, const float b) noexcept
        {
            return std::abs (static_cast<double> (a) - static_cast<double> (b)) <= delayTolerance;
        }

        bool calmDiffers (const FeedState& s, const FeedState::CalmEntry& e) noexcept
        {
            if (s.calmActive != e.active)
                return true;
            // Two inactive states count as equal whatever their snapshots hold, since
            // `makeRequest` switches the dynamic EQ off for both.
            if (! e.active)
                return false;
            for (std::size_t i = 0; i < static_cast<std::size_t> (SpectralDynamicEq::numBands); ++i)
            {
                if (s.calm.active[i] != e.snapshot.active[i])
                    return true;
                // Values are compared for active bands only. An inactive band whose centre moved
                // causes no new request, because it goes out disabled anyway.
                if (e.snapshot.active[i] != 0
                    && (! sameValue (s.calm.centreHz[i], e.snapshot.centreHz[i]) || ! sameValue (s.calm.designQ[i], e.snapshot.designQ[i])
                        || ! sameValue (s.calm.effectiveGainDb[i], e.snapshot.effectiveGainDb[i])))
                    return true;
            }
            return false;
        }

        template <typename Entry>
        void trim (std::deque<Entry>& queue)
        {
            // The oldest entries go first, so an overflow loses the values due soonest and keeps
            // the newest.
            while (queue.size() > FeedState::queueLimit)
                queue.pop_front();
        }

        /** Back to the state of a feed that has seen no chain. */
        void forgetChain (FeedState& s)
        {
            s.calmBandQueue.clear();
            s.silkGainQueue.clear();
            s.multiGainQueue.clear();
            s.calm = {};
            s.calmActive = false;
            s.silkGains.fill (1.0f);
            s.cleanReadout = 0.0f;
            s.silkActive = false;
            s.multiGains.fill (1.0f);
            s.multiActive = false;
            // Without stored delays the next record counts as new even if its key equals
            // `lastDisplayKey`, so the first record of a new chain is not skipped.
            s.lastDelays.reset();
        }
    } // namespace

    void pushDisplayRecord (FeedState& s, const ChainDisplayRecord& r, const double nowMs)
    {
        // A record that is read again on a later tick has the same key and delays and is not
        // queued twice. With the same key but a changed delay it is queued again.
        const bool stored = s.lastDelays.has_value();
        if (stored && r.displayKey == s.lastDisplayKey && sameDelay (r.calmDelayMs, s.lastDelays->calmMs)
            && sameDelay (r.silkDelayMs, s.lastDelays->silkMs) && sameDelay (r.multiDelayMs, s.lastDelays->multiMs))
            return;

        // A queue is emptied when its own delay changes, because its entries must stay in due
        // order. An entry pushed at 1000 with delay 50 is due at 1050; one pushed at 1010 with
        // delay 10 is due at 1020 but would wait behind it, as `applyDueEntries` looks at the
        // front alone.
        if (! stored || ! sameDelay (r.calmDelayMs, s.lastDelays->calmMs))
            s.calmBandQueue.clear();
        if (! stored || ! sameDelay (r.silkDelayMs, s.lastDelays->silkMs))
            s.silkGainQueue.clear();
        if (! stored || ! sameDelay (r.multiDelayMs, s.lastDelays->multiMs))
            s.multiGainQueue.clear();
        // Stored after the three comparisons above, which need the former delays.
        s.lastDelays = FeedState::Delays { r.calmDelayMs, r.silkDelayMs, r.multiDelayMs };
        s.lastDisplayKey = r.displayKey;

        // A negative or NaN delay counts as 0, so such an entry is due at once: delay -5 at time
        // 1000 gives 1000.
        const auto due = [nowMs] (const float delay) { return nowMs + std::max (0.0, static_cast<double> (delay)); };
        s.calmBandQueue.push_back ({ due (r.calmDelayMs), r.calm, r.displayActive });
        s.silkGainQueue.push_back ({ due (r.silkDelayMs), r.silkBandGains, r.cleanReadout, r.displayActive });
        s.multiGainQueue.push_back ({ due (r.multiDelayMs), r.multiBandGains, r.displayActive });
        trim (s.calmBandQueue);
        trim (s.silkGainQueue);
        trim (s.multiGainQueue);
    }

    // `changed` comes in true when the caller already knows of a change. The comparisons are then
    // skipped, but due values are still applied.
    bool applyDueEntries (FeedState& s, const double nowMs, bool changed)
    {
        // All due entries are drained, so the state ends at the latest due one: with entries due
        // at 1020, 1040 and 1060, a tick at 1045 applies two. A difference met on the way counts
        // even if a later entry undoes it.
        while (! s.calmBandQueue.empty() && s.calmBandQueue.front().dueMs <= nowMs)
        {
            // `e` refers into the queue, so `pop_front` has to come after the last use of it.
            const auto& e = s.calmBandQueue.front();
            if (! changed && calmDiffers (s, e))
                changed = true;
            s.calm = e.snapshot;
            s.calmActive = e.active;
            s.calmBandQueue.pop_front();
        }
        while (! s.multiGainQueue.empty() && s.multiGainQueue.front().dueMs <= nowMs)
        {
            const auto& e = s.multiGainQueue.front();
            // Gains matter for the comparison while the entry is active; between two inactive
            // states they are stored without reporting a change.
            if (! changed && (s.multiActive != e.active || (e.active && ! nearlyEqualSix (s.multiGains, e.gains))))
                changed = true;
            s.multiGains = e.gains;
            s.multiActive = e.active;
            s.multiGainQueue.pop_front();
        }
        while (! s.silkGainQueue.empty() && s.silkGainQueue.front().dueMs <= nowMs)
        {
            const auto& e = s.silkGainQueue.front();
            // The clean readout is compared as well as the gains, because it goes into the request
            // as `mixA`.
            if (! changed
                && (s.silkActive != e.active
                    || (e.active && (! nearlyEqualSix (s.silkGains, e.gains) || ! sameValue (s.cleanReadout, e.cleanReadout)))))
                changed = true;
            s.silkGains = e.gains;
            s.cleanReadout = e.cleanReadout;
            s.silkActive = e.active;
            s.silkGainQueue.pop_front();
        }
        return changed;
    }

    Response::Request makeRequest (const TonalResponseSettings& settings, const FeedState& s, const double sampleRate,
                                   const std::uint64_t revision, const bool active) noexcept
    {
        Response::Request r;
        r.settings = settings;
        for (std::size_t i = 0; i < static_cast<std::size_t> (SpectralDynamicEq::numBands); ++i)
        {
            r.bandFrequencyHz[i] = s.calm.centreHz[i];
            r.bandGainDb[i] = s.calm.effectiveGainDb[i];
            r.bandQ[i] = s.calm.designQ[i];
            // A band needs both a valid snapshot and its own active flag.
            r.bandEnabled[i] = s.calm.valid != 0 && s.calm.active[i] != 0;
        }
        r.gainsA = s.silkGains;
        r.gainsB = s.multiGains;
        r.mixA = s.cleanReadout;
        r.sampleRate = sampleRate;
        r.revision = revision;
        r.active = active;
        // Bypass or a missing chain clears all three switches, while the band values and gains are
        // still filled in.
        r.dynamicEqOn = active && s.calmActive;
        r.crossoverAOn = active && s.silkActive;
        r.crossoverBOn = active && s.multiActive;
        return r;
    }

    bool run (Response& response, const ProductParameterRegistry& parameters, const Tick& tick)
    {
        auto& s = response.feed;
        TonalResponseSettings settings;
        std::uint64_t key = 0;
        bool chainRead = false;
        bool haveRecord = false;
        ChainDisplayRecord record;
        // Without a usable chain the key stays 0 and `active` becomes false. Coming from a chain
        // with another key, this clears the feed and sends one inactive request; later ticks in
        // the same state send nothing.
        if (! tick.legacyEngineActive && tick.requestValid && tick.chain != nullptr)
        {
            settings = toneSettingsFromChain (parameters, *tick.chain);
            if (const auto* newest = tick.chain->readDisplayRecord(); newest != nullptr && newest->valid)
            {
                // The record is copied so that its delays can be set here. They depend on the
                // reported latency, so a latency change reaches `pushDisplayRecord` even when the
                // chain's record is the same.
                record = *newest;
                record.calmDelayMs = calmDisplayDelayMs (*tick.chain, tick.reportedLatencySamples);
                record.silkDelayMs = chainDelayMs (*tick.chain, tick.reportedLatencySamples);
                record.multiDelayMs = record.silkDelayMs;
                haveRecord = true;
            }
            key = tick.chainKey;
            // A chain without a valid display record still counts as read, so its settings alone
            // can produce a curve.
            chainRead = true;
        }
        // A rate that is zero, negative, NaN or infinite is replaced by 44100.
        const double sampleRate = tick.requestSampleRate > 0.0 && std::isfinite (tick.requestSampleRate) ? tick.requestSampleRate : 44100.0;

        bool changed = false;
        // This must come before the push below: `forgetChain` empties the queues and would discard
        // the new chain's first record.
        if (key != s.lastChainKey)
        {
            s.lastChainKey = key;
            forgetChain (s);
            changed = true;
        }
        if (haveRecord)
            pushDisplayRecord (s, record, tick.nowMs);
        // Applying after the push lets an entry with no delay take effect in the same tick.
        changed = applyDueEntries (s, tick.nowMs, changed);

        const bool active = chainRead && ! settings.bypass;
        // The first request goes out regardless, since nothing has been sent to compare with.
        // Rates within 0.5 Hz count as equal: 48000.4 after 48000 sends nothing, 48001 does.
        if (response.requestSent && settings.approximatelyEquals (s.lastSettings) && active == s.lastActive && ! changed
            && std::abs (sampleRate - s.lastSampleRate) <= 0.5)
            return false;

        // The job number travels as the request's revision and rises by one for each request sent.
        s.jobNumber += 1;
        // The slot is filled before it is published, and the wake-up follows the publish so that
        // the request is already there to be found.
        response.requests.writeSlot() = makeRequest (settings, s, sampleRate, s.jobNumber, active);
        response.requests.publish();
        response.wake();
        response.requestSent = true;
        // The last values are stored on a send and not on skipped ticks, so small changes add up
        // against the last request until they exceed the tolerance.
        s.lastSettings = settings;
        s.lastSampleRate = sampleRate;
        s.lastActive = active;
        return true;
    }

    const TonalResponseCurve* takeCurve (Response& response) noexcept
    {
        const auto* curve = response.curves.read();
        if (curve == nullptr || curve->revision == response.feed.lastCurveRevision)
            return nullptr;
        // The revision is noted before validity is checked, so an invalid curve is passed over
        // once and not examined again on later ticks.
        response.feed.lastCurveRevision = curve->revision;
        return curve->valid ? curve : nullptr;
    }
} // namespace tonalfeed

// `tick` is taken by value, so filling in its chain leaves the caller's copy unchanged.
bool runTonalResponseFeed (Processor& processor, Processor::FrequencyResponseProcessor& response, tonalfeed::Tick tick)
{
    bool sent = false;
    // `run` works inside the callback because the chain pointer is meant for use there. It accepts
    // a null chain, which leads to an inactive request.
    processor.useActiveNormalChain (tick.chainKey, [&] (PreparedChain* chain) {
        tick.chain = chain;
        sent = tonalfeed::run (response, processor.getParameterRegistry(), tick);
    });
    return sent;
}
} // namespace Tessel2
