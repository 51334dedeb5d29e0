/*
 * Compresses a stereo signal in three bands, each with an upward and then a downward compressor
 * followed by a band gain. There are two ways in, and both drive the same six compressors and so
 * share their state: process splits, compresses and recombines the audio itself, while
 * computeBandGain yields just the gain curve of one band the owner has split. Ratios are set by
 * setDepth, not by the constructor, and the band gains start at 0, so the owner sets both before
 * audio runs. The second splitter and the wet/dry crossover are kept here for the owner: process
 * uses neither.
 */
#include "dsp/dynamics/ott/OTT.h"

#include "dsp/filters/SpecWrapper.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cstring>

namespace semacro
{
namespace
{
void multiplyInPlace (float* x, const float* g, int n) noexcept
{
    for (int i = 0; i < n; ++i)
        x[i] *= g[i];
}

void scaleInPlace (float* x, float gain, int n) noexcept
{
    for (int i = 0; i < n; ++i)
        x[i] *= gain;
}
} // namespace

template <typename SampleType, int NumChannels, template <std::size_t> class Crossover>
OTT<SampleType, NumChannels, Crossover>::OTT (std::shared_ptr<core::SpecWrapper> specToUse)
    : core::Proc<SampleType, NumChannels> (specToUse),
      splitter (specToUse, initialLowMidHz, initialMidHighHz),
      secondSplitter (specToUse, initialLowMidHz, initialMidHighHz),
      wetDry (specToUse)
{
    // Takes the lower split alone. setSplitFrequencies does not touch this crossover, so a later
    // change of its tuning has to go through getWetDryCrossover.
    wetDry.setSplitFrequencies (initialLowMidHz);
    for (std::size_t i = 0; i < compressors.size(); ++i)
    {
        auto compressor = std::make_unique<BandCompressor> (specToUse);
        compressor->getFollower().setMode (0);
        compressor->setProgramDependentRelease (false);
        compressor->getFollower().setWeights (1.0e-6f, 1.0f - 1.0e-6f);
        // Slots 0, 2 and 4 become upward, 1, 3 and 5 downward. The 2b and 2b + 1 indexing in the
        // other methods depends on this order.
        compressor->setUpward (i % 2 == 0);
        compressors[i] = std::move (compressor);
    }
    // Sizes the work buffers at construction. The qualified name makes plain that this class's
    // version runs, since virtual dispatch in a constructor would not reach a derived override.
    OTT::specChanged();
}

template <typename SampleType, int NumChannels, template <std::size_t> class Crossover>
OTT<SampleType, NumChannels, Crossover>::~OTT() = default;

template <typename SampleType, int NumChannels, template <std::size_t> class Crossover>
void OTT<SampleType, NumChannels, Crossover>::specChanged()
{
    // A spec whose block size is still 0 gives one-sample buffers instead of empty ones.
    const int samples = std::max (1, this->spec->maxBlockSize);
    firstWork.setSize (2, samples, false, true);
    secondWork.setSize (2, samples, false, true);
}

template <typename SampleType, int NumChannels, template <std::size_t> class Crossover>
void OTT<SampleType, NumChannels, Crossover>::process (const DspBuffer& first, const DspBuffer& second,
                                                       const void*, bool skip) noexcept
{
    // Returns before the splitter, so its filters do not advance and `second` is not written.
    if (skip)
        return;

    // The band views own nothing: they point into the splitter's band buffers.
    const core::dsp::ThreeBandViews bands = splitter.process (first);
    // Bypass leaves out the compressors and band gains but not the crossover: the signal is still
    // split and recombined.
    if (! bypassed)
    {
        const DspBuffer* views[numBands] = { &bands.low, &bands.mid, &bands.high };
        for (int b = 0; b < numBands; ++b)
        {
            const auto i = static_cast<std::size_t> (b);
            // A muted band is not silenced. It reaches recombine uncompressed and without its band
            // gain, which matches the gain of 1.0 that computeBandGain reports for it.
            if (bandMuted[i])
                continue;
            const DspBuffer& band = *views[b];
            // Both run in place on the splitter's buffer, so the downward compressor detects on
            // the upward one's output and recombine picks up the result.
            compressors[2 * i]->process (band, band);
            compressors[2 * i + 1]->process (band, band);
            for (int c = 0; c < band.getNumChannels(); ++c)
                scaleInPlace (band.getWritePointer (c), bandGains[i], band.getNumSamples());
        }
    }
    // Limits the write to the shorter length: with 256 band samples and room for 512 in `second`,
    // the last 256 stay untouched.
    splitter.recombine (second.getSubRange (0, std::min (second.getNumSamples(), bands.low.getNumSamples())));
}

// Feeding a compressor ones as its signal makes its output the gain itself, while the band serves
// as detector. For a band sample of 0.1, an upward gain of 2 puts 0.2 in the detector; a downward
// gain of 0.9 and a bandGain of 1.5 then give 2 x 0.9 x 1.5 = 2.7.
template <typename SampleType, int NumChannels, template <std::size_t> class Crossover>
void OTT<SampleType, NumChannels, Crossover>::computeBandGain (const DspBuffer& band, const DspBuffer& gain, int upIndex,
                                                               bool muted, float bandGain) noexcept
{
    jassert (gain.getNumSamples() >= 0);
    jassert (upIndex >= 0 && upIndex + 1 < static_cast<int> (compressors.size()));
    // Capped at the size specChanged prepared, so a longer block trips the assertion below and
    // cannot overrun the work buffers.
    const int n = std::min (gain.getNumSamples(), firstWork.getNumSamples());
    jassert (n == gain.getNumSamples());
    const int gainChannels = std::min (gain.getNumChannels(), 2);
    const auto out = gain.getChannelRange (0, gainChannels).getSubRange (0, n);
    // The ones serve twice: as the neutral result when the method returns early, and as the signal
    // the upward compressor turns into its gain.
    for (int c = 0; c < gainChannels; ++c)
        std::fill_n (out.getWritePointer (c), n, 1.0f);

    // The compressors do not run here, so their state stands still while a band is muted or
    // bypassed.
    if (muted || bypassed || upIndex < 0 || upIndex + 1 >= static_cast<int> (compressors.size()))
        return;

    // The views may differ in size. With 64 gain samples and 48 band samples, the last 16 keep the
    // value 1.0, without bandGain.
    const int shared = std::min (gainChannels, band.getNumChannels());
    const int length = std::min (n, band.getNumSamples());
    const auto detector = firstWork.getChannelRange (0, shared).getSubRange (0, length);
    const auto downward = secondWork.getChannelRange (0, gainChannels).getSubRange (0, length);
    const auto gainView = out.getSubRange (0, length);
    // A copy, because the detector is multiplied by the upward gain further down and the caller's
    // band must stay unchanged.
    for (int c = 0; c < shared; ++c)
        std::memcpy (detector.getWritePointer (c), band.getReadPointer (c), static_cast<std::size_t> (length) * sizeof (float));

    auto& up = *compressors[static_cast<std::size_t> (upIndex)];
    auto& down = *compressors[static_cast<std::size_t> (upIndex + 1)];

    up.process (gainView, detector);
    // The downward compressor hears the band after upward compression.
    for (int c = 0; c < shared; ++c)
        multiplyInPlace (detector.getWritePointer (c), gainView.getReadPointer (c), length);

    // Starts from ones again in a separate buffer, so that the downward gain comes out alone and
    // the upward gain in gainView survives to be multiplied with it.
    for (int c = 0; c < gainChannels; ++c)
        std::fill_n (downward.getWritePointer (c), length, 1.0f);
    down.process (downward, detector);

    for (int c = 0; c < gainChannels; ++c)
    {
        multiplyInPlace (gainView.getWritePointer (c), downward.getReadPointer (c), length);
        scaleInPlace (gainView.getWritePointer (c), bandGain, length);
    }
}

template <typename SampleType, int NumChannels, template <std::size_t> class Crossover>
void OTT<SampleType, NumChannels, Crossover>::setBandTimeConstants (TimePair low, TimePair mid, TimePair high) noexcept
{
    const TimePair pairs[numBands] = { low, mid, high };
    for (std::size_t b = 0; b < numBands; ++b)
    {
        // Sets attack times alone; release times are not touched here.
        compressors[2 * b]->setAttackTime (pairs[b].upwardMs);
        compressors[2 * b + 1]->setAttackTime (pairs[b].downwardMs);
    }
}

template <typename SampleType, int NumChannels, template <std::size_t> class Crossover>
void OTT<SampleType, NumChannels, Crossover>::setDepth (float newDepth) noexcept
{
    depth = newDepth;
    const double x = newDepth;
    const double upwardRatio = 1.0 + 3.0 * static_cast<double> (upwardRatioScale) * x * x;
    const double downwardRatio = 1.0 + 99.0 * static_cast<double> (downwardRatioScale) * x * x * x * x * x;
    for (std::size_t b = 0; b < numBands; ++b)
    {
        compressors[2 * b]->setRatio (upwardRatio);
        compressors[2 * b + 1]->setRatio (downwardRatio);
    }
}

template <typename SampleType, int NumChannels, template <std::size_t> class Crossover>
void OTT<SampleType, NumChannels, Crossover>::setBandMuted (int band, bool muted) noexcept
{
    jassert (band >= 0 && band < numBands);
    // Repeats the assertion's test so that a release build ignores a bad index instead of writing
    // outside the array.
    if (band >= 0 && band < numBands)
        bandMuted[static_cast<std::size_t> (band)] = muted;
}

template <typename SampleType, int NumChannels, template <std::size_t> class Crossover>
void OTT<SampleType, NumChannels, Crossover>::setRatioScales (float upward, float downward) noexcept
{
    // Just stored. setDepth recomputes even for an unchanged value, so setDepth (getDepth()) puts
    // new scales into effect.
    upwardRatioScale = upward;
    downwardRatioScale = downward;
}

template <typename SampleType, int NumChannels, template <std::size_t> class Crossover>
void OTT<SampleType, NumChannels, Crossover>::setSplitFrequencies (double lowMidHz, double midHighHz) noexcept
{
    splitter.setCrossoverFrequencies (lowMidHz, midHighHz);
    secondSplitter.setCrossoverFrequencies (lowMidHz, midHighHz);
}

// Clears signal state; band gains, mutes, depth, ratio scales and the bypass flag keep their
// values.
template <typename SampleType, int NumChannels, template <std::size_t> class Crossover>
void OTT<SampleType, NumChannels, Crossover>::reset() noexcept
{
    splitter.reset();
    secondSplitter.reset();
    wetDry.reset();
    for (auto& compressor : compressors)
        compressor->reset();
    firstWork.clear();
    secondWork.clear();
}

// The member definitions live in this source file, so each combination of template arguments in
// use needs its own instantiation here, paired with the extern declaration in the header.
template class OTT<float, 2, core::dsp::ModernSVFilterThreeWayCrossover>;
} // namespace semacro
