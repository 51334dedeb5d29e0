#include "dsp/filters/eqkernel/SmoothedSarkkaSystem.h"

#include "dsp/filters/eqkernel/ModernSarkkaBackgroundWorker.h"

namespace Tessel2::SarkkaToneFilters
{
using core::dsp::modern_filter_detail::ModernSarkkaBackgroundWorker;

SmoothedSarkkaSystem::SmoothedSarkkaSystem (const ToneSectionFitter fitter) noexcept
    : fit (fitter)
{
}

SmoothedSarkkaSystem::~SmoothedSarkkaSystem()
{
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
        result.system = {};
        if (fit != nullptr)
            fit (result.system, request.settings, request.fitMode, request.sampleRate);
        result.settings = request.settings;
        result.fitMode = request.fitMode;
        result.sampleRate = request.sampleRate;
        return true; // published whatever the fit's valid byte says
    });
}

bool SmoothedSarkkaSystem::queueFit (const ToneSettings& settings, const std::int32_t fitMode, const double sampleRate) noexcept
{
    return exchange.queueRequest ([&] (FitRequest& request) {
        request.settings = settings;
        request.fitMode = fitMode;
        request.sampleRate = sampleRate;
    });
}
} // namespace Tessel2::SarkkaToneFilters
