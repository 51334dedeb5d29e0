/*
 * Carries tone settings to a worker-side fit and brings the fitted system back, swapping it in
 * with a crossfade. A request leaves through queueFit, runBackgroundUpdate fits it into a result
 * slot labelled with its settings and rate, and a later requestSettings call compares that label
 * with what is wanted by then, adopting the slot or giving it back. Adoption swaps the two process
 * states and restarts the crossfade counter; endCrossfade later clears the outgoing state and lets
 * its slot go.
 */
#include "dsp/filters/eqkernel/SmoothedSarkkaSystem.h"

#include "dsp/filters/eqkernel/ModernSarkkaBackgroundWorker.h"

#include <algorithm>
#include <cmath>

namespace Tessel2::SarkkaToneFilters
{
using core::dsp::modern_filter_detail::ModernSarkkaBackgroundWorker;

SmoothedSarkkaSystem::SmoothedSarkkaSystem (const ToneSectionFitter fitter) noexcept
    : fit (fitter)
{
}

SmoothedSarkkaSystem::~SmoothedSarkkaSystem()
{
    // Unregistering happens in the destructor body, while fit and exchange, which
    // runBackgroundUpdate uses, still exist.
    if (auto* worker = ModernSarkkaBackgroundWorker::existingInstance())
        worker->removeTask (this);
}

void SmoothedSarkkaSystem::registerWithWorker()
{
    ModernSarkkaBackgroundWorker::instance().addTask (this);
}

void SmoothedSarkkaSystem::runBackgroundUpdate() noexcept
{
    exchange.serve ([this] (const FitRequest& request, FittedResult& result) {
        // Resetting first means a null fitter yields a default system instead of whatever the slot
        // held before.
        result.system = {};
        if (fit != nullptr)
            fit (result.system, request.settings, request.fitMode, request.sampleRate);
        result.settings = request.settings;
        result.fitMode = request.fitMode;
        result.sampleRate = request.sampleRate;
        return true; // published whatever the fit's valid byte says
    });
}

bool SmoothedSarkkaSystem::queueFit (const ToneSettings& settings, const std::int32_t fitMode, const double rate) noexcept
{
    return exchange.queueRequest ([&] (FitRequest& request) {
        request.settings = settings;
        request.fitMode = fitMode;
        request.sampleRate = rate;
    });
}

bool SmoothedSarkkaSystem::matches (const ToneSettings& a, const double rateA, const ToneSettings& b, const double rateB) noexcept
{
    return ToneSettings::sameValues (a, b) && std::abs (rateA - rateB) <= 0.5;
}

std::int32_t SmoothedSarkkaSystem::crossfadeSamplesFor (const double rate) noexcept
{
    const double samples = std::round (0.02 * rate);
    // The negated test also catches NaN, and the cap keeps the cast within int32 range. 44100 Hz
    // gives 882 samples; 20 Hz gives 0.4, rounds to 0 and returns 1.
    if (! (samples >= 1.0))
        return 1;
    return static_cast<std::int32_t> (std::min (samples, 1.0e9));
}

void SmoothedSarkkaSystem::requestSettings (const ToneSettings& settings) noexcept
{
    // During a crossfade both process states are in use, so there is no free one to adopt into.
    if (crossfadeCounter >= crossfadeLength)
    {
        exchange.claimCandidate();
        const int claimed = exchange.candidateSlot();
        if (claimed != noResult)
        {
            const auto& result = exchange.result (claimed);
            if (matches (result.settings, result.sampleRate, settings, sampleRate))
            {
                // Read before applied is overwritten below: the first adoption has no earlier
                // fitted system to fade from, so it sets the counter to the length and plays at
                // once.
                const bool appliedBefore = applied.holds();

                const int fresh = 1 - activeState;
                clearProcessState (processStates[static_cast<std::size_t> (fresh)]);
                previousState = activeState;
                activeState = fresh;

                previousResultId = currentResultId;
                currentResultId = claimed;
                exchange.promoteCandidate (appliedBefore);

                applied = { settings, result.sampleRate, validStatus, true };
                if (pending.holds() && matches (pending.settings, pending.sampleRate, applied.settings, applied.sampleRate))
                    pending.isSet = false;

                crossfadeCounter = appliedBefore ? 0 : crossfadeLength;
            }
            else
            {
                // The fit no longer in flight: when it was the pending request's, a later return
                // to those settings has to post them again.
                if (pending.holds() && matches (pending.settings, pending.sampleRate, result.settings, result.sampleRate))
                    pending.isSet = false;
                exchange.releaseCandidate();
            }
        }
    }

    // With A applied and B pending, a return to A stops here; B's result is later claimed, fails
    // the match and clears pending.
    if (applied.holds() && matches (applied.settings, applied.sampleRate, settings, sampleRate))
        return;
    if (pending.holds() && matches (pending.settings, pending.sampleRate, settings, sampleRate))
        return;

    if (queueFit (settings, fitAllBands, sampleRate))
        pending = { settings, sampleRate, validStatus, true };
}

void SmoothedSarkkaSystem::endCrossfade() noexcept
{
    clearProcessState (processStates[static_cast<std::size_t> (previousState)]);
    previousResultId = noResult;
    exchange.releaseFading();
}

const SarkkaSystem& SmoothedSarkkaSystem::systemFor (const int resultId) const noexcept
{
    if (resultId >= 0 && resultId < Exchange::slotCount)
        return exchange.result (resultId).system;
    return fallbackSystem;
}
} // namespace Tessel2::SarkkaToneFilters
