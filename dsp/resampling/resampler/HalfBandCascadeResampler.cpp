/*
 * Changes the sample rate by a power of two, from 2 to 256, through a chain of factor-two filter
 * stages. The constructor fetches one kernel per stage, pads the total delay to a whole number of
 * low-rate samples and sizes the buffers. Processing then hands a block from stage to stage
 * through two alternating rows, and the last stage writes the row that the caller reads.
 */
#include "dsp/resampling/resampler/HalfBandCascadeResampler.h"

#include "dsp/resampling/resampler/FirFilterCache.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace core::dsp::resampling
{
FirLowpassSpec HalfBandCascadeResampler::stageSpec (int stage, bool up, double transitionPercent, double attenuationDb) noexcept
{
    const double t = std::isfinite (transitionPercent) ? std::clamp (transitionPercent, 1e-4, 100.0) : 2.0;
    const double scale = std::ldexp (1.0, stage); // 2^s: the stage's Nyquist frequency over the lower rate
    // Normalised to the Nyquist frequency of the stage's faster rate, 2^s times the lower rate.
    const double stopBand = 1.0 - 0.5 / scale;
    // At 2 percent, stage 0 passes up to 0.49 and stops from 0.5. Stage 1 passes up to 0.245 and
    // stops only from 0.75, where the first image of the low-rate band begins, so its wider
    // transition needs a far shorter kernel.
    const double passBand = (1.0 - t / 100.0) * 0.5 / scale;
    FirLowpassSpec spec;
    spec.stopBandStart = stopBand;
    spec.transitionPercent = 100.0 * (stopBand - passBand) / stopBand;
    spec.attenuationDb = attenuationDb;
    // Doubling the rate with inserted zeros halves the level, which a gain of 2 restores.
    spec.gain = up ? 2.0 : 1.0;
    return spec;
}

HalfBandCascadeResampler::HalfBandCascadeResampler (bool up, int log2Factor, int maxInputLength,
                                                    double transitionPercent, double attenuationDb)
    : upsampling (up),
      factorLog2 (std::clamp (log2Factor, 1, 8)),
      maxInLen (std::max (1, maxInputLength))
{
    jassert (log2Factor >= 1 && log2Factor <= 8);
    const int factor = 1 << factorLog2;
    // The upsampled block must stay countable.
    maxInLen = std::min (maxInLen, std::numeric_limits<int>::max() >> factorLog2);

    std::vector<std::shared_ptr<const FirLowpassKernel>> kernels;
    int delay = 0; // at the higher rate
    for (int s = 0; s < factorLog2; ++s)
    {
        kernels.push_back (FirFilterCache::getLowpass (stageSpec (s, up, transitionPercent, attenuationDb)));
        delay += kernels.back()->getLatency() << (factorLog2 - 1 - s);
    }
    // With a factor of 4 and stage latencies of 100 and 10, delay is 2 * 100 + 10 = 210; a pad of
    // 2 gives 212, exactly 53 low-rate samples. The outer remainder makes the pad 0 when delay is
    // already a multiple.
    const int pad = (factor - delay % factor) % factor;
    delayHigh = delay + pad;
    delayLow = delayHigh / factor;

    // The pad lives in the stage that runs at the higher rate.
    stages.reserve (static_cast<std::size_t> (factorLog2));
    if (up)
    {
        for (int s = 0; s < factorLog2; ++s)
            stages.emplace_back (kernels[static_cast<std::size_t> (s)], PolyphaseFirFilter::Kind::interpolateByTwo,
                                 s == factorLog2 - 1 ? pad : 0);
    }
    else
    {
        // Fastest stage first, so that the long kernel of stage 0 runs at the lowest rate here
        // too.
        for (int s = factorLog2 - 1; s >= 0; --s)
            stages.emplace_back (kernels[static_cast<std::size_t> (s)], PolyphaseFirFilter::Kind::decimateByTwo,
                                 s == factorLog2 - 1 ? pad : 0);
    }

    // Intermediate rows hold what the stage in between gives for maxInLen inputs.
    const auto largestIntermediate = static_cast<std::size_t> (up ? (maxInLen << (factorLog2 - 1)) : (maxInLen + 1) / 2);
    work[0].assign (largestIntermediate, 0.0);
    work[1].assign (largestIntermediate, 0.0);
    result.assign (static_cast<std::size_t> (getMaxOutLen (maxInLen)), 0.0);
}

int HalfBandCascadeResampler::getMaxOutLen (int inputs) const noexcept
{
    const int factor = 1 << factorLog2;
    inputs = std::max (0, inputs);
    // Decimation rounds up: 5 inputs at a factor of 4 count as 2 outputs.
    return upsampling ? inputs * factor : (inputs + factor - 1) / factor;
}

void HalfBandCascadeResampler::clear() noexcept
{
    for (auto& stage : stages)
        stage.clear();
}

int HalfBandCascadeResampler::process (const double* input, int length, const double*& output) noexcept
{
    // Set before the early return, so that an empty block also yields a valid pointer; the next
    // call overwrites the row behind it.
    output = result.data();
    jassert (length <= maxInLen);
    length = std::clamp (length, 0, maxInLen);
    if (length == 0)
        return 0;

    const double* source = input;
    int count = length;
    const auto last = stages.size() - 1;
    for (std::size_t s = 0; s < stages.size(); ++s)
    {
        double* destination = s == last ? result.data() : work[s & 1].data();
        count = stages[s].process (source, count, destination);
        source = destination;
    }
    return count;
}
} // namespace core::dsp::resampling
