#pragma once

#include "dsp/filters/eqkernel/ModernSarkkaBackgroundTask.h"
#include "dsp/filters/eqkernel/SarkkaSlotExchange.h"
#include "dsp/tone/SarkkaToneFilters.h"

#include <array>
#include <cstdint>

namespace Tessel2::SarkkaToneFilters
{
/** The exchange between a mastering chain's audio thread and the coefficient worker for the
    chain's state-space tone system: the chain asks for tone settings once per block
    (requestSettings), the worker runs the fit for the newest request and publishes the fitted
    system whatever its valid byte, and the chain adopts a published system that matches what it
    asks for, starting a crossfade from the one that played before.

    Threads: runBackgroundUpdate belongs to the worker. Everything else (requestSettings,
    endCrossfade, the owner's fields below and the exchange's owner side) belongs to one thread at
    a time: the chain-preparation thread while it builds the chain, then the audio thread. The
    owner side is lock-free and allocation-free. The chain constructs it with the fit routine and
    calls registerWithWorker once; the destructor unregisters. */
class SmoothedSarkkaSystem : private core::dsp::modern_filter_detail::ModernSarkkaBackgroundTask
{
public:
    struct FitRequest
    {
        ToneSettings settings {};
        std::int32_t fitMode = 2;
        double sampleRate = 44100.0;
    };

    /** A result slot: the fitted system and what it was fitted from. */
    struct FittedResult
    {
        SarkkaSystem system {};
        ToneSettings settings {};
        std::int32_t fitMode = 2;
        double sampleRate = 44100.0;
    };

    using Exchange = core::dsp::modern_filter_detail::SarkkaSlotExchange<FitRequest, FittedResult>;

    /** Settings for a sample rate: the last request posted and not yet seen fitted (pending), or
        the settings of the current system (applied). Only a record that is set and has the valid
        status counts. */
    struct SettingsRecord
    {
        ToneSettings settings {};
        double sampleRate = 0.0;
        std::int32_t status = 0;
        bool isSet = false;

        [[nodiscard]] bool holds() const noexcept { return isSet && status == validStatus; }
    };

    static constexpr std::int32_t validStatus = 2;
    static constexpr std::int32_t fitAllBands = 2;
    static constexpr int noResult = Exchange::none;

    explicit SmoothedSarkkaSystem (ToneSectionFitter fitter) noexcept;
    ~SmoothedSarkkaSystem() override;

    SmoothedSarkkaSystem (const SmoothedSarkkaSystem&) = delete;
    SmoothedSarkkaSystem& operator= (const SmoothedSarkkaSystem&) = delete;

    void registerWithWorker();

    /** Worker thread: fits the newest queued settings. */
    void runBackgroundUpdate() noexcept override;

    /** Owner (audio) thread: queues settings for a fit; false when no request slot is free. */
    bool queueFit (const ToneSettings& settings, std::int32_t fitMode, double rate) noexcept;

    /** Owner (audio) thread, once per block: while no crossfade runs, adopts the newest published
        system when it matches `settings` at `sampleRate` (and gives it back otherwise); then posts
        a request for `settings` unless the current system or the request in flight has them
        already. When every request slot is busy the request waits for a later block. Lock-free,
        allocation-free. */
    void requestSettings (const ToneSettings& settings) noexcept;

    /** Owner (audio) thread, when the crossfade has run its length: clears the previous state,
        forgets the previous result and frees its slot unless it is the current one. */
    void endCrossfade() noexcept;

    /** Owner (audio) thread: the record a result id plays; ids outside 0 .. 2 play the fallback
        record. Only ids the owner holds (current, previous) may be read. */
    [[nodiscard]] const SarkkaSystem& systemFor (int resultId) const noexcept;
    [[nodiscard]] const SarkkaSystem& currentSystem() const noexcept { return systemFor (currentResultId); }
    [[nodiscard]] const SarkkaSystem& previousSystem() const noexcept { return systemFor (previousResultId); }

    [[nodiscard]] bool isCrossfading() const noexcept { return crossfadeCounter < crossfadeLength; }

    /** Two settings at two rates ask for the same system: sameValues, rates within 0.5 Hz. */
    [[nodiscard]] static bool matches (const ToneSettings& a, double rateA, const ToneSettings& b, double rateB) noexcept;

    /** The chain's crossfade between two systems: 20 ms, at least one sample. */
    [[nodiscard]] static std::int32_t crossfadeSamplesFor (double sampleRate) noexcept;

    /** The owner side of the exchange (candidate, current and fading results). */
    [[nodiscard]] Exchange& getExchange() noexcept { return exchange; }
    [[nodiscard]] const Exchange& getExchange() const noexcept { return exchange; }

    // ---- the owner's fields (owner thread only) ---------------------------------------------

    /** The rate the system is prepared for; requests are posted for it. */
    double sampleRate = 44100.0;
    /** The running states of two systems: activeState plays the current one, previousState the
        one fading out. Adopting a system clears the inactive state and makes it the active one. */
    std::array<SarkkaProcessState, 2> processStates {};
    int activeState = 0;
    int previousState = 1;
    /** The result slots the two states play (noResult: the fallback record). */
    int currentResultId = noResult;
    int previousResultId = noResult;
    SettingsRecord pending {};
    SettingsRecord applied {};
    /** Samples of the running crossfade so far and its length; none runs while the counter is
        at or above the length. The tone stage advances the counter. */
    std::int32_t crossfadeCounter = 0;
    std::int32_t crossfadeLength = 0;
    /** Played while no result is current; the chain build fills it. */
    SarkkaSystem fallbackSystem {};

private:
    ToneSectionFitter fit;
    Exchange exchange;
};
} // namespace Tessel2::SarkkaToneFilters
