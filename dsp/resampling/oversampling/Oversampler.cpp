/*
 * Raises a block to 2^factorLog2 times its rate through a chain of doubling stages, and brings it
 * back down through the same chain in reverse. The upward call leaves its result in the top
 * stage's buffer, and the downward call reads that same buffer, so whatever is done to the signal
 * in between must happen there. A flag and the stored length pair each downward call with the
 * upward call before it. Preparation builds the stages with either FIR or IIR filters and adds a
 * small delay that makes the total latency a whole number of base-rate samples.
 */
#include "dsp/resampling/oversampling/Oversampler.h"

#include "dsp/dynamics/AllpassFractionalDelay.h"
#include "dsp/dynamics/DelayLine.h"
#include "dsp/filters/DoubleDspBuffer.h"
#include "dsp/resampling/oversampling/FirHalfBandFilter.h"
#include "dsp/resampling/oversampling/IirHalfBandFilter.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace core::dsp
{
namespace
{
constexpr int maximumFactorLog2 = 4;
// The floor only matters at stage 3, whose table value of 45 dB is raised to 49; stage 2 asks for
// 55 already.
constexpr int smallestFirDecimatorAttenuation = 49;
// Below this the allpass compensation would run with its pole close to -1.
constexpr float smallestFraction = 0.618f;

struct StageSettings
{
    double interpolatorTransition, interpolatorAttenuation, decimatorTransition, decimatorAttenuation;
};

// The first stage must separate the signal from images right next to its band, so it has the
// narrowest transitions. Later stages see a signal that fills only the lower part of their band
// and can use wider, cheaper ones. Stage 2, for example, gets 0.1 and 70 dB up, 0.12 and 55 dB
// down.
StageSettings settingsFor (int stage) noexcept
{
    if (stage == 0)
        return { 0.05, 90.0, 0.06, 75.0 };
    return { 0.1, 90.0 - 10.0 * stage, 0.12, 75.0 - 10.0 * stage };
}

void toDouble (const float* in, double* out, int n) noexcept
{
    for (int i = 0; i < n; ++i)
        out[i] = in[i];
}

void toFloat (const double* in, float* out, int n) noexcept
{
    for (int i = 0; i < n; ++i)
        out[i] = static_cast<float> (in[i]);
}
} // namespace

/** Stage s, between 2^s and 2^(s+1) times the base rate; its input length is len. */
struct OversamplingStage
{
    DspBuffer buffer;            // channels x 2 len: the interpolated signal, the decimation's input
    DoubleDspBuffer firInput;    // 1 x 2 len
    DoubleDspBuffer firOutput;   // 1 x 2 len
    std::vector<IirHalfBandFilter> iirInterpolators; // one per channel pair
    std::vector<IirHalfBandFilter> iirDecimators;
    std::vector<std::pair<float, float>> heldOdd;    // per channel pair
    std::vector<std::unique_ptr<FirHalfBandFilter>> firInterpolators; // one per channel
    std::vector<std::unique_ptr<FirHalfBandFilter>> firDecimators;
    double interpolationLatency = 0.0; // samples at 2^s times the base rate
    double decimationLatency = 0.0;

    // buildStage fills only one filter family and always creates at least one pair in IIR mode, so
    // a non-empty list identifies the mode.
    [[nodiscard]] bool isIir() const noexcept { return ! iirInterpolators.empty(); }
};

struct Oversampler::Impl
{
    int numChannels = 1;
    int factorLog2 = 0;
    // Zero selects the IIR filters; every other value selects FIR.
    int firFlag = 1;
    // Stays 0 until prepare has run, and processSamplesUp refuses blocks while it is 0.
    int blockSize = 0;
    int currentLength = 0;
    int latency = 0;
    // True from a successful processSamplesUp until the matching processSamplesDown or a reset.
    bool busy = false;
    double upsamplingLatency = 0.0;
    double downsamplingLatency = 0.0;
    double filterLatency = 0.0;
    // The unit depends on the mode: base-rate samples for IIR, samples at the highest rate for
    // FIR.
    double compensation = 0.0;
    std::vector<OversamplingStage> stages;
    DspBuffer passThrough;
    AllpassFractionalDelay fractionalCompensation;
    DelayLine integerCompensation;

    void buildStage (int s, int length);
    void upStage (OversamplingStage& stage, const DspBuffer& input, int n) noexcept;
    void downStage (OversamplingStage& stage, const DspBuffer& destination, int n) noexcept;
};

// Appends one stage, where length is its largest input at its slower rate; every buffer holds
// twice that. Stages must be built in ascending order, because the position in the list decides
// which rate a stage runs at.
void Oversampler::Impl::buildStage (int s, int length)
{
    auto& stage = stages.emplace_back();
    const auto settings = settingsFor (s);
    stage.buffer.setSize (numChannels, 2 * length, false, true);

    if (firFlag != 0)
    {
        stage.firInput.setSize (1, 2 * length, true);
        stage.firOutput.setSize (1, 2 * length, true);
        const double decimatorAttenuation = std::max<double> (smallestFirDecimatorAttenuation, settings.decimatorAttenuation);
        // Each channel needs filters of its own because they hold signal history. Only the kernel
        // search is shared: once the first channel has run it, the others find its result
        // remembered.
        for (int c = 0; c < numChannels; ++c)
        {
            stage.firInterpolators.push_back (
                std::make_unique<FirHalfBandFilter> (true, settings.interpolatorTransition, settings.interpolatorAttenuation));
            stage.firDecimators.push_back (
                std::make_unique<FirHalfBandFilter> (false, settings.decimatorTransition, decimatorAttenuation));
        }
        // The FIR latency is counted at the stage's faster rate, so halving it gives samples at
        // the slower one.
        stage.interpolationLatency = stage.firInterpolators.front()->getLatency() * 0.5;
        stage.decimationLatency = stage.firDecimators.front()->getLatency() * 0.5;
    }
    else
    {
        // Rounding up gives an odd last channel a pair to itself: 3 channels need 2 pairs.
        const int pairs = (numChannels + 1) / 2;
        const auto interpolatorDesign = designHalfBandIir (settings.interpolatorAttenuation, settings.interpolatorTransition);
        const auto decimatorDesign = designHalfBandIir (settings.decimatorAttenuation, settings.decimatorTransition);
        for (int p = 0; p < pairs; ++p)
        {
            stage.iirInterpolators.emplace_back (interpolatorDesign);
            stage.iirDecimators.emplace_back (decimatorDesign);
            stage.heldOdd.emplace_back (0.0f, 0.0f);
        }
        // At DC the stage delays by the mean of its two branches. The inner 0.5 is the second
        // branch's one-sample offset at the faster rate, expressed at the slower rate, and the
        // outer 0.5 takes the mean. A delay sum of 3.5 gives 2 samples.
        stage.interpolationLatency = (stage.iirInterpolators.front().getDcDelaySum() + 0.5) * 0.5;
        stage.decimationLatency = (stage.iirDecimators.front().getDcDelaySum() + 0.5) * 0.5;
    }
}

void Oversampler::Impl::upStage (OversamplingStage& stage, const DspBuffer& input, int n) noexcept
{
    if (stage.isIir())
    {
        for (std::size_t p = 0; p < stage.iirInterpolators.size(); ++p)
        {
            const int a = 2 * static_cast<int> (p);
            const bool single = a + 1 >= numChannels;
            // A channel without a partner is fed to both halves of the filter, and the null output
            // discards the duplicate result.
            const int b = single ? a : a + 1;
            stage.iirInterpolators[p].interpolate (input.getReadPointer (a), input.getReadPointer (b),
                                                   stage.buffer.getWritePointer (a),
                                                   single ? nullptr : stage.buffer.getWritePointer (b), n);
        }
        return;
    }

    // One pair of double-precision rows serves all channels in turn, so each channel must be
    // converted back to float before the next one starts.
    double* const in = stage.firInput.getWritePointer (0);
    double* const out = stage.firOutput.getWritePointer (0);
    for (int c = 0; c < numChannels; ++c)
    {
        toDouble (input.getReadPointer (c), in, n);
        const int produced = stage.firInterpolators[static_cast<std::size_t> (c)]->process (in, n, out);
        jassert (produced == 2 * n);
        toFloat (out, stage.buffer.getWritePointer (c), std::min (produced, 2 * n));
    }
}

void Oversampler::Impl::downStage (OversamplingStage& stage, const DspBuffer& destination, int n) noexcept
{
    // n: output samples; the stage's buffer holds 2n.
    if (stage.isIir())
    {
        for (std::size_t p = 0; p < stage.iirDecimators.size(); ++p)
        {
            const int a = 2 * static_cast<int> (p);
            const bool single = a + 1 >= numChannels;
            const int b = single ? a : a + 1;
            // The last odd sample of each channel is kept here between blocks, since the next
            // block's first output depends on it.
            auto& held = stage.heldOdd[p];
            stage.iirDecimators[p].decimate (stage.buffer.getReadPointer (a), stage.buffer.getReadPointer (b),
                                             destination.getWritePointer (a),
                                             single ? nullptr : destination.getWritePointer (b), n, held.first,
                                             held.second);
        }
        return;
    }

    double* const in = stage.firInput.getWritePointer (0);
    double* const out = stage.firOutput.getWritePointer (0);
    for (int c = 0; c < numChannels; ++c)
    {
        // Reads 2n samples at the faster rate to produce n, the mirror of upStage.
        toDouble (stage.buffer.getReadPointer (c), in, 2 * n);
        const int produced = stage.firDecimators[static_cast<std::size_t> (c)]->process (in, 2 * n, out);
        jassert (produced == n);
        toFloat (out, destination.getWritePointer (c), std::min (produced, n));
    }
}

// Only stores the configuration; no stage exists until prepare is called. Out-of-range arguments
// assert in debug builds and are clamped otherwise.
Oversampler::Oversampler (int numChannels, int factorLog2, int firMode) : impl (std::make_unique<Impl>())
{
    jassert (numChannels >= 1 && factorLog2 >= 0 && factorLog2 <= maximumFactorLog2);
    impl->numChannels = std::max (1, numChannels);
    impl->factorLog2 = std::clamp (factorLog2, 0, maximumFactorLog2);
    impl->firFlag = firMode;
    impl->fractionalCompensation.setMaximumDelayInSamples (0);
    impl->integerCompensation.setMaximumDelayInSamples (0);
}

Oversampler::~Oversampler() = default;

// Rebuilds all stages for the given largest block, derives the latencies and sets the compensating
// delay, then clears all history. It allocates, and may run the FIR kernel search, so it belongs
// off the audio thread.
void Oversampler::prepare (int requestedBlockSize)
{
    auto& d = *impl;
    const int k = d.factorLog2;
    // Keeps blockSize << k, the longest row needed, within an int; for k = 4 the limit is
    // 134217727.
    const int largest = std::numeric_limits<int>::max() >> k;
    jassert (requestedBlockSize >= 1 && requestedBlockSize <= largest);
    const int blockSize = std::clamp (requestedBlockSize, 1, largest);

    d.blockSize = blockSize;
    d.stages.clear();
    d.stages.reserve (static_cast<std::size_t> (k));
    // With a block of 512 and k = 2, stage 0 takes 512 samples and yields 1024, and stage 1 takes
    // 1024 and yields 2048.
    for (int s = 0; s < k; ++s)
        d.buildStage (s, blockSize << s);

    d.upsamplingLatency = 0.0;
    d.downsamplingLatency = 0.0;
    for (int s = 0; s < k; ++s)
    {
        // Stage s reports its latency at 2^s times the base rate, so 6 samples at stage 1 count as
        // 3 here.
        const double scale = std::ldexp (1.0, -s);
        d.upsamplingLatency += d.stages[static_cast<std::size_t> (s)].interpolationLatency * scale;
        d.downsamplingLatency += d.stages[static_cast<std::size_t> (s)].decimationLatency * scale;
    }
    const double total = d.upsamplingLatency + d.downsamplingLatency;
    d.filterLatency = total;
    d.latency = static_cast<int> (std::ceil (total));
    d.compensation = 0.0;

    if (k == 0)
    {
        d.passThrough.setSize (d.numChannels, blockSize, false, true);
        d.latency = 0;
    }
    else if (d.firFlag == 0)
    {
        float fraction = static_cast<float> (d.latency - total);
        // The delay needed to reach the next whole sample lies in [0, 1). Short ones get a full
        // extra sample, which keeps the fraction between 0.618 and 1.618. A total of 3.2 gives 0.8
        // and a latency of 4; a total of 3.7 gives 0.3, which becomes 1.3 with a latency of 5.
        if (fraction < smallestFraction)
        {
            fraction += 1.0f;
            d.latency += 1;
        }
        d.fractionalCompensation.prepare (d.numChannels);
        d.fractionalCompensation.setDelay (fraction);
        d.compensation = d.fractionalCompensation.getDelay();
    }
    else
    {
        const int factor = 1 << k;
        d.integerCompensation.setMaximumDelayInSamples (factor);
        d.integerCompensation.prepare (d.numChannels);
        // Each FIR latency is a whole number of samples at its stage's faster rate, so the gap is
        // a whole number of samples at the highest rate and needs no fractional delay. With k = 2
        // and a total of 20.25, the latency is 21 and the delay 0.75 * 4 = 3.
        const double topRateSamples = std::round ((d.latency - total) * factor);
        const double clamped = std::clamp (topRateSamples, 0.0, static_cast<double> (d.integerCompensation.getMaximumDelay()));
        d.integerCompensation.setDelay (static_cast<float> (clamped));
        d.compensation = clamped;
    }
    // From here on the downward figure includes the compensation, so that the upward and downward
    // latencies add up to the reported whole number.
    d.downsamplingLatency = d.latency - d.upsamplingLatency;
    if (k == 0)
        d.downsamplingLatency = 0.0;

    reset();
}

// Clears every piece of signal history but keeps the sizes, designs and delay settings. An
// upsampled block still waiting for its downward pass is abandoned, and processSamplesDown will
// refuse it.
void Oversampler::reset() noexcept
{
    auto& d = *impl;
    for (auto& stage : d.stages)
    {
        stage.buffer.clear();
        for (auto& filter : stage.iirInterpolators)
            filter.reset();
        for (auto& filter : stage.iirDecimators)
            filter.reset();
        for (auto& held : stage.heldOdd)
            held = { 0.0f, 0.0f };
        for (auto& filter : stage.firInterpolators)
            filter->clear();
        for (auto& filter : stage.firDecimators)
            filter->clear();
    }
    d.passThrough.clear();
    d.fractionalCompensation.reset();
    // With the channel count it already has, prepare only clears the line's history and records.
    if (d.integerCompensation.getNumChannels() == d.numChannels)
        d.integerCompensation.prepare (d.numChannels);
    d.currentLength = 0;
    d.busy = false;
}

// Returns n << factorLog2 samples per channel, or an empty buffer if the channel count or length
// does not match what was prepared; a refused call changes no state. Blocks shorter than the
// prepared size are accepted.
DspBuffer Oversampler::processSamplesUp (const DspBuffer& input) noexcept
{
    auto& d = *impl;
    const int n = input.getNumSamples();
    if (input.getNumChannels() != d.numChannels || n > d.blockSize || d.blockSize == 0 || n < 0)
    {
        jassertfalse; // owners prepare for their largest block and channel count
        return {};
    }
    d.currentLength = n;
    d.busy = true;

    if (d.factorLog2 == 0)
    {
        for (int c = 0; c < d.numChannels; ++c)
            std::copy_n (input.getReadPointer (c), n, d.passThrough.getWritePointer (c));
        return d.passThrough.getSubRange (0, n);
    }

    // Decaying filter feedback can reach denormal values, which are slow on many processors; they
    // are flushed to zero until this scope ends.
    juce::ScopedNoDenormals noDenormals;
    const DspBuffer* source = &input;
    for (int s = 0; s < d.factorLog2; ++s)
    {
        auto& stage = d.stages[static_cast<std::size_t> (s)];
        d.upStage (stage, *source, n << s);
        // Each stage reads what the one before it wrote, with the caller's input used only by
        // stage 0.
        source = &stage.buffer;
    }
    return d.stages.back().buffer.getSubRange (0, n << d.factorLog2);
}

// Expects an output with the same channel count and length as the last upsampled block. On a
// mismatch, or without a preceding upward call, it returns and leaves the output untouched.
void Oversampler::processSamplesDown (const DspBuffer& output) noexcept
{
    auto& d = *impl;
    if (! d.busy || output.getNumChannels() != d.numChannels || output.getNumSamples() != d.currentLength)
    {
        jassertfalse; // every upsampling is followed by one downsampling of the same block
        return;
    }
    d.busy = false;
    const int n = d.currentLength;
    const int k = d.factorLog2;

    if (k == 0)
    {
        for (int c = 0; c < d.numChannels; ++c)
            std::copy_n (d.passThrough.getReadPointer (c), n, output.getWritePointer (c));
        return;
    }

    juce::ScopedNoDenormals noDenormals;
    // The FIR compensation has to run before decimation, because its delay is a count of
    // highest-rate samples and may be less than one base-rate sample.
    if (d.firFlag != 0)
    {
        auto& top = d.stages.back().buffer;
        for (int c = 0; c < d.numChannels; ++c)
            d.integerCompensation.process (c, top.getReadPointer (c), top.getWritePointer (c), n << k);
    }

    for (int s = k - 1; s >= 0; --s)
    {
        auto& stage = d.stages[static_cast<std::size_t> (s)];
        // Each stage decimates into the buffer of the stage below, overwriting the upsampled
        // signal there, which is no longer needed. With n = 256 and k = 2, stage 1 turns 1024
        // samples into 512 in stage 0's buffer, and stage 0 writes 256 to the output.
        const DspBuffer& destination = s == 0 ? output : d.stages[static_cast<std::size_t> (s - 1)].buffer;
        d.downStage (stage, destination, n << s);
    }

    // The IIR compensation is a fraction of a base-rate sample, so it runs last, in place on the
    // finished output.
    if (d.firFlag == 0)
    {
        if (d.numChannels == 2)
            d.fractionalCompensation.process (output, output);
        else
            for (int c = 0; c < d.numChannels; ++c)
                d.fractionalCompensation.delayChannel (c, output.getReadPointer (c), output.getWritePointer (c), n);
    }
}

int Oversampler::getLatencyInSamples() const noexcept { return impl->latency; }
double Oversampler::getUpsamplingLatency() const noexcept { return impl->upsamplingLatency; }
double Oversampler::getDownsamplingLatency() const noexcept { return impl->downsamplingLatency; }
// The filters' own delay before rounding and compensation, generally not a whole number.
double Oversampler::getFilterLatency() const noexcept { return impl->filterLatency; }
double Oversampler::getCompensationDelay() const noexcept { return impl->compensation; }
int Oversampler::getNumChannels() const noexcept { return impl->numChannels; }
int Oversampler::getFactorLog2() const noexcept { return impl->factorLog2; }
bool Oversampler::isFirMode() const noexcept { return impl->firFlag != 0; }
// The size after clamping, which can differ from the one requested.
int Oversampler::getPreparedBlockSize() const noexcept { return impl->blockSize; }

// Returns 0 for a stage that does not exist, for FIR stages and before prepare. Looking at the
// first pair is enough, as all pairs of a stage are built from the same design.
int Oversampler::getIirCoefficientCount (int stage, bool interpolator) const noexcept
{
    if (stage < 0 || stage >= static_cast<int> (impl->stages.size()))
        return 0;
    const auto& s = impl->stages[static_cast<std::size_t> (stage)];
    if (! s.isIir())
        return 0;
    return interpolator ? s.iirInterpolators.front().getNumCoefficients() : s.iirDecimators.front().getNumCoefficients();
}
} // namespace core::dsp
