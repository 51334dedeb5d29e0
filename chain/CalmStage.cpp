/*
 * Turns a Calm amount into settings for the spectral EQ and runs that EQ in place, steered by the
 * transient protection. Preparation fixes the control interval and passes the EQ's latency to the
 * protection, so it has to precede the first block. For a block, the amount becomes a depth, the
 * depth a settings record, and the protection reads the audio before the EQ changes it.
 */
#include "chain/CalmStage.h"

#include <algorithm>
#include <cmath>

namespace Tessel2
{
CalmStage::CalmStage (std::shared_ptr<core::SpecWrapper> baseSpec, const bool fast, const bool pristine)
    : fastFlag (fast), pristineFlag (pristine), spectralEq (baseSpec), transientProtection (baseSpec)
{
}

std::int32_t CalmStage::controlIntervalFor (const double sampleRate) noexcept
{
    // Checked apart because the clamp would let a NaN through to the integer cast. For finite
    // rates, 44100 / 3000 = 14.7 gives 15, and the tie 7500 / 3000 = 2.5 gives 2.
    if (! std::isfinite (sampleRate))
        return 1;
    const double rounded = std::nearbyint (sampleRate / 3000.0); // ties to even in the default mode
    return static_cast<std::int32_t> (std::clamp (rounded, 1.0, 4096.0));
}

float CalmStage::depthFor (const float calmAmount) noexcept
{
    const float b = std::clamp (std::isfinite (calmAmount) ? calmAmount / 3.0f : 0.0f, 0.0f, 1.0f);
    // Two straight pieces that meet at 14 dB: amount 0.75 gives b = 0.25, m = 0.875 and 7 dB;
    // amount 3 gives b = 1, m = 2 and 30 dB.
    const float m = b < 0.5f ? 3.5f * b : 4.0f * (b - 0.5f);
    return (2.0f * m + (b < 0.5f ? 0.0f : 3.5f)) * 4.0f;
}

SpectralDynamicEq::Settings CalmStage::settingsFor (const float depthDb) const noexcept
{
    SpectralDynamicEq::Settings s;
    s.bandKind = 4;
    s.mode = 1;
    s.segmentOctaves = 1.0f;
    s.depthDb = depthDb;
    s.rangeDb = 48.0f;
    s.kindMix = 1.0f;
    s.sensitivity = 0.25f;
    s.focus = 0.55f;
    s.qScale = 2.1f;
    s.qMin = 4.0f;
    s.qMax = 25.0f;
    s.speed = 0.35f;
    s.attackScale = 6.0f;
    s.harmonicPenalty = 0.25f;
    s.transientPenalty = 0.9f;
    s.duckLowHz = 2000.0f;
    s.duckHighHz = 17000.0f;
    s.qAdapt = 1.0f;
    s.glide = 1.0f;
    s.splitHz = 2500.0f;
    s.useLowSegment = 0;
    s.broadConfirm = 1.0f;
    s.topSplitHz = 12000.0f;
    s.topCount = 2;
    s.seriesWeight = 1.0f;
    s.minHz = 1000.0f;
    s.maxHz = 17000.0f;
    // Pristine wins when both flags are set. The hop is an eighth of the frame in all three rows.
    s.frameSize = pristineFlag ? 8192 : (fastFlag ? 1024 : 2048);
    s.hopSize = pristineFlag ? 1024 : (fastFlag ? 128 : 256);
    s.windowKind = pristineFlag ? 2 : 1;
    s.lookahead = pristineFlag ? 4096 : (fastFlag ? 0 : 1024);
    s.controlInterval = controlInterval;
    return s;
}

void CalmStage::prepare (const double sampleRate, const int maximumBlockSize)
{
    // Has to come first: settingsFor copies this member into the record.
    controlInterval = controlIntervalFor (sampleRate);
    auto initial = settingsFor (0.0f);
    initial.duckHighHz = 10000.0f; // the build's starting record; the first block writes 17000
    spectralEq.setSettings (initial);
    spectralEq.prepare (sampleRate, maximumBlockSize);
    transientProtection.getDetectors().specChanged();
    transientProtection.setAlignmentDelay (std::max (0, spectralEq.getLatencySamples()));
    transientProtection.reset();
    wasOn = false;
    lastSidechain = {};
}

void CalmStage::reset() noexcept
{
    spectralEq.reset();
    transientProtection.reset();
    wasOn = false;
    lastSidechain = {};
}

void CalmStage::processCalm (const core::dsp::DspBuffer& block, const float calmAmount) noexcept
{
    // Leaves lastSidechain untouched, so its getter still shows the previous non-empty block's
    // view.
    if (block.isEmpty())
        return;

    spectralEq.setSettings (settingsFor (depthFor (calmAmount)));

    // The protection resets itself on the amount's on/off edge and retunes its detectors' band
    // every block; in use it returns the delayed transient amounts, otherwise an empty view.
    lastSidechain = transientProtection.processBlock (block, calmAmount);
    wasOn = transientProtection.isActive();
    spectralEq.process (block, lastSidechain.isEmpty() ? nullptr : &lastSidechain);
}
} // namespace Tessel2
