/*
 * Holds two three-band dynamics stages that share one pattern: split the block with a crossover,
 * write each band's gains into views, then apply the gains to the block in place. One stage has
 * fixed compressor curves and a depth picked from a few steps; the other works on compressors
 * handed in by the caller and moves its band edges with a mid frequency. The gain views are set to
 * one before any band writes to them, so a band that is skipped passes at unity gain. Crossover
 * and compressor states carry over between blocks and are reset when a stage or band is switched
 * or the edges move.
 */
#include "chain/BandStages.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace Tessel2
{
namespace
{
/** Equal within single-precision tolerance: within the smallest normal float, or within the
    larger magnitude times the float epsilon. A non-finite value equals only what compares equal. */
bool approximatelyEqual (const float a, const float b) noexcept
{
    // Subtracting two equal infinities would give a value that is not a number, so these cases are
    // settled by comparison alone.
    if (! std::isfinite (a) || ! std::isfinite (b))
        return a == b;
    const float difference = std::abs (a - b);
    // The tolerance grows with the values: around 1000 Hz it is about 0.00012 Hz. The FLT_MIN test
    // covers values at or next to zero.
    return difference <= FLT_MIN || difference <= std::max (std::abs (a), std::abs (b)) * FLT_EPSILON;
}

// The table rows below are filled by position, so the order of these fields must match the
// columns. Band k owns rows 2k and 2k + 1.
struct SilkBandCurve
{
    float thresholdDb, lowerKneeDb, rangeDb, upperKneeDb, releaseMs;
};

// Compressors 0 to 5: each band's upward (relative) and downward compressor.
constexpr std::array<SilkBandCurve, 6> silkCurves { {
    { 0.0f, 3.3f, 0.0f, 2.5f, 60.0f },
    { 4.0f, 1.638f, 96.0f, 1.0f, 120.0f },
    { -102.72f, 3.3f, 54.1f, 2.5f, 60.0f },
    { -34.08f, 1.638f, 96.0f, 1.0f, 96.0f },
    { -92.76f, 3.3f, 45.0f, 2.5f, 60.0f },
    { -39.35f, 1.638f, 96.0f, 1.0f, 96.0f },
} };

/** The last gain of channel 0 and channel 1 (channel 0 again for a one-channel view). */
void storeLastGains (const core::dsp::DspBuffer& gains, float& left, float& right) noexcept
{
    const int n = gains.getNumSamples();
    // An empty view leaves both outputs as they were, so callers must have given them a meaningful
    // value before.
    if (n <= 0 || gains.getNumChannels() <= 0)
        return;
    left = gains.getReadPointer (0)[n - 1];
    right = gains.getReadPointer (std::min (1, gains.getNumChannels() - 1))[n - 1];
}
} // namespace

void applyThreeBandGains (core::dsp::DynamicMinimumPhaseThreeWayCrossover<float, 2>& crossover, const core::dsp::DspBuffer& block,
                          const core::dsp::ThreeBandViews& gains) noexcept
{
    // The three listed lengths use a variant with the size fixed at compile time. Any other
    // length, 32 for instance, takes the per-sample variant, so no block size is refused.
    switch (block.getNumSamples())
    {
        case 8: crossover.applyBandGains<8> (block, block, gains.low, gains.mid, gains.high); break;
        case 16: crossover.applyBandGains<16> (block, block, gains.low, gains.mid, gains.high); break;
        case 64: crossover.applyBandGains<64> (block, block, gains.low, gains.mid, gains.high); break;
        default: crossover.applyBandGainsPerSample (block, block, gains.low, gains.mid, gains.high); break;
    }
}

//==============================================================================
SilkStage::SilkStage (std::shared_ptr<core::SpecWrapper> baseSpec)
    : silk (baseSpec), silkCrossover (baseSpec, lowMidHz, midHighHz)
{
    // Ratio, depth and band gains are not set here; processSilk sets them before it computes
    // gains.
    for (int i = 0; i < 6; ++i)
    {
        auto& compressor = silk.getBandCompressor (i);
        const auto& curve = silkCurves[static_cast<std::size_t> (i)];
        compressor.setThreshold (curve.thresholdDb);
        compressor.setLowerKneeWidth (curve.lowerKneeDb);
        compressor.setRange (curve.rangeDb);
        compressor.setUpperKneeWidth (curve.upperKneeDb);
        compressor.setReleaseTime (curve.releaseMs);
        compressor.setLookahead (0.0f);
        compressor.setGainLimit (100.0);
    }
    silk.setBandTimeConstants ({ 16.0f, 25.6f }, { 8.0f, 4.8f }, { 16.0f, 9.6f });
    // The muted flag is read back in processSilk and passed along with the band when its gains are
    // computed.
    silk.setBandMuted (0, true);
    silk.setBandMuted (1, false);
    silk.setBandMuted (2, false);
    // The gains come from one object and the audio split from another, so both must be given the
    // same two frequencies.
    silk.setSplitFrequencies (lowMidHz, midHighHz);
    silk.getWetDryCrossover().setSplitFrequencies (lowMidHz);
    silk.reset();
    silkCrossover.setEdges (lowMidHz, midHighHz);
    silkCrossover.updateCoefficients();
    silkCrossover.reset();
}

// The clamp keeps the table index valid for any choice. Choice 0 gives 0; choice 3 gives 0.3 x
// log10(1 + 8.4375 x 0.03) = 0.0294.
float SilkStage::depthFor (const int choice) noexcept
{
    constexpr std::array<float, 4> amounts { 0.0f, 0.01f, 0.02f, 0.03f };
    const float amount = amounts[static_cast<std::size_t> (std::clamp (choice, 0, 3))];
    return 0.3f * std::log10 (1.0f + 0.375f * 9.0f * 2.5f * std::min (1.0f, amount));
}

// Rises in a straight line from 1 at depth 0; the depth of choice 3 gives about 1.118.
float SilkStage::makeupFor (const float depth) noexcept
{
    return 1.0f + 4.01187229f * depth;
}

// Leaves silkActive to the caller and counts the event, which sets it apart from reset.
void SilkStage::switchReset() noexcept
{
    silk.reset();
    silkCrossover.reset();
    ++switchResets;
}

void SilkStage::reset() noexcept
{
    silk.reset();
    silkCrossover.reset();
    // With the flag cleared, the next block with an active choice goes through switchReset again.
    silkActive = false;
}

void SilkStage::processSilk (const core::dsp::DspBuffer& block, const float silkChoice, ChainTelemetry& telemetry,
                             const bool displayTelemetryEnabled) noexcept
{
    const int n = block.getNumSamples();
    if (n <= 0)
        return;

    // Converting a value that is not a number to int is undefined, so such a choice counts as off,
    // and the clamp comes before the cast. 1.4 becomes 1, 2.5 becomes 3, and -7 becomes -1, which
    // is off as well.
    const int choice = std::isfinite (silkChoice) ? static_cast<int> (std::clamp (std::round (silkChoice), -1.0f, 3.0f)) : 0;
    if (choice < 1)
    {
        // The reset happens once, on the change from on to off; further blocks while off only
        // refresh the readouts.
        if (silkActive)
        {
            switchReset();
            silkActive = false;
        }
        telemetry.silkBandGains.fill (1.0f);
        return;
    }
    if (! silkActive)
    {
        switchReset();
        silkActive = true;
    }

    // Depth and makeup are derived from the choice for every block, so a change between active
    // choices takes effect without a reset.
    const float depth = depthFor (choice);
    const float makeup = makeupFor (depth);
    silk.setDepth (depth);
    silk.setBandGains (makeup, makeup, makeup);
    for (int i = 0; i < 6; ++i)
        if (auto& compressor = silk.getBandCompressor (i); compressor.getRatio() != bandRatio)
            compressor.setRatio (bandRatio);

    const auto bands = silkCrossover.splitBands (block);
    const auto gains = silkCrossover.gainViews (block.getNumChannels(), n);
    core::dsp::setThreeBandGainsToUnity (gains);
    const std::array<const core::dsp::DspBuffer*, 3> bandViews { &bands.low, &bands.mid, &bands.high };
    const std::array<const core::dsp::DspBuffer*, 3> gainViews { &gains.low, &gains.mid, &gains.high };
    // The index passed is the band's first row in silkCurves: 0, 2 and 4.
    for (int k = 0; k < 3; ++k)
        silk.computeBandGain (*bandViews[static_cast<std::size_t> (k)], *gainViews[static_cast<std::size_t> (k)], 2 * k,
                              silk.isBandMuted (k), makeup);

    // Each band fills two neighbouring readouts, left then right, so the mid band uses 2 and 3.
    // While the display is off they keep their last values.
    if (displayTelemetryEnabled)
        for (std::size_t k = 0; k < 3; ++k)
            storeLastGains (*gainViews[k], telemetry.silkBandGains[2 * k], telemetry.silkBandGains[2 * k + 1]);

    applyThreeBandGains (silkCrossover, block, gains);
}

//==============================================================================
MultiStage::MultiStage (std::shared_ptr<core::SpecWrapper> baseSpec)
    : spec (baseSpec), multiCrossover (std::move (baseSpec), 1163.6364f, 8800.0f)
{
}

// Places the edges a factor of 2.75 below and above the mid frequency: 3200 Hz gives 1163.6 and
// 8800 Hz, the constructor's starting edges. The clamp does not catch a frequency that is not a
// number; followMidFrequency filters that out first.
std::array<float, 2> MultiStage::edgesFor (const float midFrequencyHz, const double sampleRate) noexcept
{
    const float fc = std::clamp (midFrequencyHz, 800.0f, 10000.0f);
    // The upper limit lies just below half the sample rate. A rate that is not finite or is below
    // 24000 counts as 24000, so the limit is at least 11976 Hz.
    const auto r = static_cast<float> (0.499 * std::max (std::isfinite (sampleRate) ? sampleRate : 0.0, 24000.0));
    const float lowMid = fc / 2.75f < 1.0f ? 1.0f : std::min (std::max (r / 1.001f, 1.0f), fc / 2.75f);
    // The upper edge stays at least 0.1 % above the lower one and within the limit. At 44100 Hz a
    // mid frequency of 10000 Hz asks for 27500 Hz and gets 22005.9 Hz.
    const float midHigh = fc * 2.75f < 1.001f * lowMid ? 1.001f * lowMid : std::min (r, fc * 2.75f);
    return { lowMid, midHigh };
}

void MultiStage::followMidFrequency (const float midFrequencyHz) noexcept
{
    if (! std::isfinite (midFrequencyHz))
        return; // keep the edges in use
    const auto [lowMid, midHigh] = edgesFor (midFrequencyHz, spec != nullptr ? spec->sampleRate : 44100.0);
    // Without this exit every block would redesign and reset the crossover, and its state would be
    // lost each time.
    if (approximatelyEqual (lowMid, multiCrossover.getRequestedLowMidHz())
        && approximatelyEqual (midHigh, multiCrossover.getRequestedMidHighHz()))
        return;
    // The coefficients are computed from the new edges, and the state that belongs to the old
    // filters is dropped afterwards.
    multiCrossover.setEdges (lowMid, midHigh);
    multiCrossover.updateCoefficients();
    multiCrossover.reset();
    ++crossoverDesigns;
}

void MultiStage::reset() noexcept
{
    multiCrossover.reset();
}

void MultiStage::processMulti (const core::dsp::DspBuffer& block, const MultiSettings& settings, const BandCompressors& compressors,
                               ChainTelemetry& telemetry, const bool telemetryEnabled) noexcept
{
    // Readouts go to neutral before any early return and even with telemetry off, so they show no
    // old values.
    for (std::size_t b = 0; b < 3; ++b)
        telemetry.gainReductionReadouts[b] = 0.0f;
    telemetry.multiBandGains.fill (1.0f);
    const int n = block.getNumSamples();
    const int channels = block.getNumChannels();
    if (n <= 0 || channels <= 0)
        return;

    followMidFrequency (settings.midFrequencyHz);

    const auto bands = multiCrossover.splitBands (block);
    const auto gains = multiCrossover.gainViews (channels, n);
    core::dsp::setThreeBandGainsToUnity (gains);
    const std::array<const core::dsp::DspBuffer*, 3> bandViews { &bands.low, &bands.mid, &bands.high };
    const std::array<const core::dsp::DspBuffer*, 3> gainViews { &gains.low, &gains.mid, &gains.high };
    // At most two channels feed the detectors, even if the block has more.
    const int detected = std::clamp (channels, 1, 2);

    for (std::size_t b = 0; b < 3; ++b)
    {
        auto* compressor = compressors[b];
        if (compressor == nullptr)
            continue;
        // A band that is off is reset on every block, so its compressor starts afresh when
        // switched on. Its gain view remains at unity.
        if (! settings.bandOn[b])
        {
            compressor->reset();
            continue;
        }

        if (compressor->getAttackTime() != attackMs[b])
            compressor->setAttackTime (attackMs[b]);
        if (compressor->getReleaseTime() != releaseMs[b])
            compressor->setReleaseTime (releaseMs[b]);
        // A threshold that is not finite falls back to the highest allowed one; the rest are
        // clamped to the band's own range.
        const float requested = std::isfinite (settings.thresholdsDb[b]) ? settings.thresholdsDb[b] : highestThresholdDb;
        const double threshold = std::clamp (requested, lowestThresholdDb[b], highestThresholdDb);
        if (compressor->getThreshold() != threshold)
            compressor->setThreshold (threshold);
        if (compressor->getKneeWidth() != kneeDb)
            compressor->setKneeWidth (kneeDb);
        if (compressor->getRatio() != ratio)
            compressor->setRatio (ratio);
        if (compressor->getGainFloor() != floorDb)
            compressor->setGainFloor (floorDb);

        const auto& gainView = *gainViews[b];
        const auto bandGains = compressor->computeGains (*bandViews[b], detected, n);
        // Only the overlap of both views is copied; cells outside it keep the unity gain set
        // earlier.
        const int rows = std::min (gainView.getNumChannels(), bandGains.getNumChannels());
        const int m = std::min (gainView.getNumSamples(), bandGains.getNumSamples());
        for (int c = 0; c < rows; ++c)
            std::copy_n (bandGains.getReadPointer (c), m, gainView.getWritePointer (c));

        if (telemetryEnabled)
        {
            // For a single channel this local takes the repeated gain and the right readout stays
            // at 1, unlike in the silk stage, where both readouts get channel 0.
            float right = 1.0f;
            storeLastGains (gainView, telemetry.multiBandGains[2 * b], right);
            if (gainView.getNumChannels() > 1)
                telemetry.multiBandGains[2 * b + 1] = right;
            const double lowest = compressor->getGainFloor();
            float reduction = 0.0f;
            for (int c = 0; c < detected; ++c)
            {
                const double state = compressor->getGainState (c);
                // Limits the state to the range from the floor to 0 before the sign is turned:
                // -4.5 reads as a reduction of 4.5, and a positive state as 0. The larger value of
                // the detected channels is shown.
                const double g = lowest > state ? lowest : std::min (state, 0.0);
                reduction = std::max (reduction, static_cast<float> (-g));
            }
            telemetry.gainReductionReadouts[b] = reduction;
        }
    }

    // Runs even when all three bands are off, so the block still passes through the crossover, at
    // unity gain.
    applyThreeBandGains (multiCrossover, block, gains);
}
} // namespace Tessel2
