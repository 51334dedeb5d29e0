#pragma once

#include "chain/ChainTelemetry.h"
#include "processor/ProductParameters.h"
#include "processor/chains/PreparedChain.h"
#include "processor/telemetry/ChainDisplayReads.h"
#include "processor/tonal/FrequencyResponseProcessor.h"

#include <cstdint>

namespace Tessel2
{
/** The editor's tonal-response feed for the normal engine: once per publisher tick it takes the
    active chain's tone settings and display state, holds the display state back by the chain's
    delay (so that the curve moves with what is heard), and sends the tonal-response thread a
    request when anything the curve depends on changed. The state it keeps is the thread object's
    `feed`; the hand-overs are the thread's request exchange and wake-up.

    Everything here runs on the message thread inside the publisher's tick. */
namespace tonalfeed
{
    using Response = Processor::FrequencyResponseProcessor;
    using FeedState = Response::FeedState;

    /** Two display values are the same within 1e-6 of the larger magnitude (at least 1). */
    inline constexpr double displayTolerance = 1.0e-6;
    /** A delay that moved by this much or less, in milliseconds, has not moved. */
    inline constexpr double delayTolerance = 0.01;

    /** What one tick reads, as the publisher hands it over. */
    struct Tick
    {
        /** A monotonic clock in milliseconds. */
        double nowMs = 0.0;
        /** The prepare request: whether one was ever made, and its sample rate. */
        bool requestValid = false;
        double requestSampleRate = 0.0;
        bool legacyEngineActive = false;
        /** The active-chain key (generation x 4 + factor). */
        std::uint64_t chainKey = 0;
        /** The normal chain the key names, held under its slot's reader for the tick; null when
            the key is not usable or the slot holds no chain of it. */
        PreparedChain* chain = nullptr;
        /** The latency the processor last reported, in samples. */
        std::int32_t reportedLatencySamples = 0;
    };

    /** One tick: reads the chain (when one is given and the first edition's engine is not in
        use), queues its display record, applies the entries that are due and, when anything
        changed since the last request (or none was sent since `requestSent` was cleared), sends
        the next request and wakes the thread. A chain that cannot be read gives the default,
        inactive request once. True when a request was sent. Throws std::bad_alloc. */
    bool run (Response& response, const ProductParameterRegistry& parameters, const Tick& tick);

    /** Step of `run`: queues `record` (its three delays filled) at `nowMs`. A record with the
        last display key and delays within `delayTolerance` of the last ones is not queued;
        otherwise each queue whose delay moved (or all, when none is stored) is emptied first,
        and every queue keeps its newest `queueLimit` entries. */
    void pushDisplayRecord (FeedState& feed, const ChainDisplayRecord& record, double nowMs);

    /** Step of `run`: applies the due entries of each queue (Calm, Multi, Silk) in order and
        returns the change mark: `changed`, or set when an applied entry differs from the state
        it replaces. */
    bool applyDueEntries (FeedState& feed, double nowMs, bool changed);

    /** The request for the feed's current state: the settings as they are, the current Calm
        slots (enabled where the snapshot is valid and the slot active), the Silk gains and the
        Clean readout for the first crossover, the Multi gains for the second, and the three
        stage flags only when `active`. Pure. */
    [[nodiscard]] Response::Request makeRequest (const TonalResponseSettings& settings, const FeedState& feed,
                                                 double sampleRate, std::uint64_t revision, bool active) noexcept;

    /** The curve to write on this tick: the thread's newest curve when its revision is one not
        taken before and it holds a curve; null otherwise (also while none was published). */
    [[nodiscard]] const TonalResponseCurve* takeCurve (Response& response) noexcept;
} // namespace tonalfeed

/** [message thread: the editor's publisher] The feed's tick against the processor: reads the
    chain that `tick.chainKey` names under its slot's reader (the caller's `tick.chain` is
    ignored) and runs the feed with it. True when a request was sent. */
bool runTonalResponseFeed (Processor& processor, Processor::FrequencyResponseProcessor& response,
                           tonalfeed::Tick tick);
} // namespace Tessel2
