#include "metering/LegacyTelemetry.h"

#include "dsp/filters/SpecWrapper.h"

#include <algorithm>
#include <cmath>

namespace Tessel2
{
namespace
{
int lookBackSamples (double rate)
{
    const double samples = std::ceil (2.0 * rate);
    return std::isfinite (samples) ? static_cast<int> (std::clamp (samples, 2.0, static_cast<double> (1 << 24))) : 2;
}

constexpr int historyBlocksPerRecord = 16;
} // namespace

LegacyTelemetry::LegacyTelemetry (std::shared_ptr<core::SpecWrapper> specToKeep)
    : spec (std::move (specToKeep))
{
    lookBack.setMaximumDelayInSamples (static_cast<int> (std::lround (2.0 * spec->sampleRate)));
    (void) lookBack.prepare (std::max (1, spec->numChannels));
    capture.setSize (std::max (1, spec->numChannels), std::max (1, spec->maxBlockSize));
    history.prepare (std::max (1, spec->maxBlockSize), historyBlocksPerRecord, spec->sampleRate);
    reset();
}

void LegacyTelemetry::prepare()
{
    capture.setSize (std::max (1, spec->numChannels), std::max (1, spec->maxBlockSize));
    lookBack.setMaximumDelayInSamples (lookBackSamples (spec->sampleRate));
    (void) lookBack.prepare (std::max (1, spec->numChannels));
    history.prepare (std::max (1, spec->maxBlockSize), historyBlocksPerRecord, spec->sampleRate);
}

void LegacyTelemetry::reset() noexcept
{
    capture.clear();
    history.reset();
    publishedInputLevelDb = publishedOutputLevelDb = levelFloorDb;
    publishedLoudness = loudnessFloorDb;
    chainFields = {};
}

void LegacyTelemetry::onScopeBlock (const core::dsp::DspBuffer& block) noexcept
{
    const int n = block.getNumSamples();
    if (! scopeEnabled.load (std::memory_order_acquire) || n <= 0 || block.getNumChannels() <= 0)
        return;
    const float* left = block.getReadPointer (0);
    const float* right = block.getReadPointer (block.getNumChannels() >= 2 ? 1 : 0);

    double lr = 0.0, ll = 0.0, rr = 0.0;
    for (int i = 0; i < n; ++i)
    {
        const double l = std::isfinite (left[i]) ? left[i] : 0.0;
        const double r = std::isfinite (right[i]) ? right[i] : 0.0;
        lr += l * r;
        ll += l * l;
        rr += r * r;
    }
    const double root = std::sqrt (ll * rr);
    const double levelL = std::sqrt (ll), levelR = std::sqrt (rr);

    auto& record = scopeRecords.writeSlot();
    record.correlation = static_cast<float> (root > 1.0e-12 ? std::clamp (lr / root, -1.0, 1.0) : 0.0);
    record.balance = static_cast<float> (levelL + levelR > 1.0e-12 ? std::clamp ((levelR - levelL) / (levelR + levelL), -1.0, 1.0) : 0.0);
    const int points = std::min (n, LegacyScopeRecord::maxPoints);
    record.left.fill (0.0f);
    record.right.fill (0.0f);
    for (int i = 0; i < points; ++i)
    {
        const auto at = points > 1 ? static_cast<int> ((static_cast<std::int64_t> (i) * (n - 1)) / (points - 1)) : 0;
        record.left[static_cast<std::size_t> (i)] = std::isfinite (left[at]) ? left[at] : 0.0f;
        record.right[static_cast<std::size_t> (i)] = std::isfinite (right[at]) ? right[at] : 0.0f;
    }
    record.pointCount = points;
    record.hold = false;
    record.holdValue = 0.0f;
    record.sequence = ++scopeSequence;
    record.valid = true;
    scopeRecords.publish();
}
} // namespace Tessel2
