#pragma once

#include "dsp/filters/eqkernel/ModernSarkkaBackgroundTask.h"
#include "dsp/filters/eqkernel/SarkkaSlotExchange.h"
#include "dsp/tone/SarkkaToneFilters.h"

#include <cstdint>

namespace Tessel2::SarkkaToneFilters
{
/** The exchange between a mastering chain's audio thread and the coefficient worker for the
    chain's state-space tone system: the chain queues tone settings, the worker runs the fit for
    the newest of them and publishes the fitted system whatever its valid byte, and the chain
    adopts it (its crossfade and working states are the chain's).

    Threads: the exchange's owner side belongs to the chain's audio thread, runBackgroundUpdate
    to the worker. The chain constructs it with the fit routine, calls registerWithWorker once;
    the destructor unregisters. */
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

    explicit SmoothedSarkkaSystem (ToneSectionFitter fitter) noexcept;
    ~SmoothedSarkkaSystem() override;

    SmoothedSarkkaSystem (const SmoothedSarkkaSystem&) = delete;
    SmoothedSarkkaSystem& operator= (const SmoothedSarkkaSystem&) = delete;

    void registerWithWorker();

    /** Worker thread: fits the newest queued settings. */
    void runBackgroundUpdate() noexcept override;

    /** Audio thread: queues settings for a fit; false when no request slot is free. */
    bool queueFit (const ToneSettings& settings, std::int32_t fitMode, double sampleRate) noexcept;

    /** The owner side of the exchange (candidate, current and fading results). */
    [[nodiscard]] Exchange& getExchange() noexcept { return exchange; }

private:
    ToneSectionFitter fit;
    Exchange exchange;
};
} // namespace Tessel2::SarkkaToneFilters
