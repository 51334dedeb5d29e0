#include "legacy/tessel/Processors.h"

#include "dsp/filters/crossover/StandaloneThreeWayCrossover.h"
#include "legacy/core/dsp/BufferPoolCollection.h"
#include "legacy/tessel/LateStages.h"
#include "legacy/tessel/OversampledSection.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <tuple>
#include <utility>

namespace tessel2_legacy_tessel
{
namespace
{
using tessel2_legacy_core::SpecWrapper;
using tessel2_legacy_core::dsp::SVFilter;

template <typename Block, std::size_t... I>
std::array<Block, sizeof...(I)> blocksOn (const std::shared_ptr<SpecWrapper>& spec, std::index_sequence<I...>)
{
    return { { ((void) I, Block (spec))... } };
}

template <typename Block, std::size_t N>
std::array<Block, N> blocksOn (const std::shared_ptr<SpecWrapper>& spec)
{
    return blocksOn<Block> (spec, std::make_index_sequence<N>());
}

std::shared_ptr<SpecWrapper> makeOversampledSpec (const SpecWrapper& base)
{
    auto spec = std::make_shared<SpecWrapper>();
    spec->update (base.sampleRate * 4.0, base.maxBlockSize * 4, base.numChannels);
    return spec;
}

std::unique_ptr<core::dsp::convolution_loading::LoaderThread> startedLoader()
{
    std::unique_ptr<core::dsp::convolution_loading::LoaderThread> loader;
    core::dsp::convolution_loading::startLoaderThread (loader);
    return loader;
}

template <std::size_t N>
std::unique_ptr<core::dsp::StandaloneThreeWayCrossover<N>> crossoverFor (const SpecWrapper& spec)
{
    return std::make_unique<core::dsp::StandaloneThreeWayCrossover<N>> (std::max (spec.maxBlockSize, 1), spec.sampleRate, 150.0, 3000.0);
}

double decibelsToGain (double dB) noexcept
{
    return std::pow (10.0, dB / 20.0);
}

/** Rates the loudness meters measure at: a non-integer rate is rounded. */
double meterRate (double sampleRate) noexcept
{
    return static_cast<double> (std::lround (sampleRate));
}

void silenceNonFinite (const core::dsp::DspBuffer& block) noexcept
{
    for (int ch = 0; ch < block.getNumChannels(); ++ch)
    {
        float* x = block.getWritePointer (ch);
        for (int i = 0; i < block.getNumSamples(); ++i)
            if (! std::isfinite (x[i]))
                x[i] = 0.0f;
    }
}

constexpr double besselQ = static_cast<double> (0.57735f);
constexpr double butterworthQ = static_cast<double> (0.7071f);
} // namespace

Processors::Processors (std::shared_ptr<SpecWrapper> baseSpec, params::Parameters* parameterSet, const void* nearFieldIrData,
                        std::uint64_t nearFieldIrSize, const void* phoneIrData, std::uint64_t phoneIrSize, std::uint64_t factorLog2,
                        std::int32_t quality)
    // 1., 2. Registered on the base spec; the oversampled spec at four times its rate and block.
    : tessel2_legacy_core::SpecListener (baseSpec, ""),
      oversampledSpec (makeOversampledSpec (*baseSpec)),
      parameters (parameterSet),
      // 3. The members in order.
      oversampledLimiter (oversampledSpec, 25.0f),
      baseLimiter (baseSpec, 2.0f),
      bandCompressors (blocksOn<tessel2_legacy_core::dsp::Compressor<float>, 4> (baseSpec)),
      preEqFilters (blocksOn<SVFilter, 4> (baseSpec)),
      cleanFilters (blocksOn<SVFilter, 2> (oversampledSpec)),
      wideBells2001 (blocksOn<SVFilter, 2> (baseSpec)),
      highEqFilters (blocksOn<SVFilter, 2> (oversampledSpec)),
      preEqFiltersB (blocksOn<SVFilter, 4> (baseSpec)),
      lowShelfFilters (blocksOn<SVFilter, 2> (baseSpec)),
      bandLimitFilters (blocksOn<SVFilter, 4> (baseSpec)),
      wideBells150 (blocksOn<SVFilter, 2> (baseSpec)),
      calmFilters (blocksOn<SVFilter, 10> (baseSpec)),
      midEqFilters (blocksOn<SVFilter, 2> (baseSpec)),
      latencyDelay (baseSpec, 2048),
      truePeakStage (std::make_unique<Tessel2::TruePeakLimiterStage> (512, 2, 48000.0)),
      gainSmoothers (baseSpec),
      driveSmoother (oversampledSpec),
      dryDelay (baseSpec, 2048),
      preSaturationHistory (oversampledSpec, 2048),
      downsampleAlignDelay (oversampledSpec, 44100),
      oversampledLimiterDelay (oversampledSpec, 44100),
      baseLimiterDelay (baseSpec, 2048),
      dcFilters (blocksOn<tessel2_legacy_core::dsp::DCFilter, 2> (oversampledSpec)),
      convolutionLoader (startedLoader()),
      monitorConvolverStereo (baseSpec, &convolutionLoader, 2),
      monitorConvolverMono (baseSpec, &convolutionLoader, 1),
      bandSplitStereo (baseSpec, crossoverFor<2> (*baseSpec)),
      bandSplitMono (baseSpec, crossoverFor<1> (*baseSpec)),
      tapeStereo (oversampledSpec),
      tapeMono (oversampledSpec),
      tapeEqFilters (blocksOn<SVFilter, 16> (oversampledSpec)),
      ducker (baseSpec),
      nearFieldIr { nearFieldIrData, nearFieldIrSize },
      phoneIr { phoneIrData, phoneIrSize },
      requestedFactorLog2 (factorLog2),
      requestedQuality (quality)
{
    jassert (parameters != nullptr);
    for (std::size_t lane = 0; lane < 3; ++lane)
        gainSmoothers.setCutoff (lane, 100.0);
    driveSmoother.setCutoff (0, 100.0);
    gainSmoothers.specChanged();
    driveSmoother.specChanged();

    // 4. Prepared once without an upsampling engine: the oversampled spec at twice the rate.
    Processors::specChanged();

    // 5. The smoothers re-tuned to 50 Hz.
    for (std::size_t lane = 0; lane < 3; ++lane)
        gainSmoothers.setCutoff (lane, 50.0);
    driveSmoother.setCutoff (0, 50.0);

    // 6. The monitor convolvers ramp their output up from 0 over their 10 ms.
    monitorConvolverStereo.gainSmoother.setTargetValue (1.0f);
    monitorConvolverMono.gainSmoother.setTargetValue (1.0f);

    // 7., 8. The upsampling engine, then the preparation at its rate.
    using Engine = tessel2_legacy_core::oversamplerLoader::OversamplingEngine;
    upsamplingEngine = std::make_unique<Engine> (
        Engine::Options { spec, std::min<std::uint64_t> (factorLog2, Engine::largestFactorLog2), 2, quality });
    Processors::specChanged();

    // 9. The output meter's fourfold upsampling.
    meterOversampler = std::make_unique<Engine> (Engine::Options { spec, 2, 2, 0 });
}

Processors::~Processors() = default;

float Processors::plainValue (const juce::RangedAudioParameter& parameter) noexcept
{
    return parameter.convertFrom0to1 (parameter.getValue());
}

void Processors::specChanged()
{
    const auto& s = getSpec();
    const double fs = s.sampleRate;
    blockPool = s.pools != nullptr ? s.pools->lookup ("block") : nullptr;

    // 1. A new true-peak stage for the base spec.
    truePeakStage = std::make_unique<Tessel2::TruePeakLimiterStage> (s.maxBlockSize, s.numChannels, fs);

    // 2. The oversampled spec at the engine's factor (2 before the engine exists).
    const int ratio = upsamplingEngine != nullptr ? upsamplingEngine->getFactor() : 2;
    oversampledSpec->update (fs * ratio, s.maxBlockSize * ratio, s.numChannels);

    // 3. The monitor ramp: 20 s long, ramping back to unity unless it is there.
    monitorRamp.setStepsToTarget (static_cast<int> (std::floor (20.0 * fs)));
    monitorRamp.setCurrentAndTargetValue (monitorRamp.getTargetValue());
    monitorRamp.setTargetValue (1.0f);

    // 4. The output loudness meters; a rate that is not an integer is measured rounded.
    if (fs >= 8000.0)
    {
        const std::array<std::uint32_t, 2> stereo { 0, 0 };
        const std::array<std::uint32_t, 1> mono { 0 };
        outputLoudnessStereo.prepare (stereo, s.maxBlockSize, meterRate (fs));
        outputLoudnessMono.prepare (mono, s.maxBlockSize, meterRate (fs));
    }

    // 5. Both limiters at full scale.
    oversampledLimiter.ceiling = 1.0f;
    baseLimiter.ceiling = 1.0f;

    // 6., 7. The rings in front of the limiters.
    const auto oversampledLookAhead = static_cast<int> (oversampledLimiter.lookAheadSamples);
    oversampledLimiterDelay.requestedCapacity = oversampledLookAhead + oversampledSpec->maxBlockSize + 5;
    oversampledLimiterDelay.specChanged();
    oversampledLimiterDelay.delay = oversampledLookAhead + 4;
    const int baseLookAhead = static_cast<int> (2.0 * s.samplesPerMs);
    baseLimiterDelay.requestedCapacity = baseLookAhead + s.maxBlockSize + 5;
    baseLimiterDelay.specChanged();
    baseLimiterDelay.delay = baseLookAhead + 4;

    // 8. The half-sample delays of the Thick branches.
    for (std::size_t i = 0; i < halfSampleDelays.size(); ++i)
    {
        auto& line = halfSampleDelays[i];
        line.setMaximumDelayInSamples (8);
        (void) line.prepare (i == 0 ? std::max (1, oversampledSpec->numChannels) : 1);
        line.setDelay (0.5f);
    }

    // 9. The block buffer.
    threeBandScratch.block.setSize (2, s.maxBlockSize);

    // 10. The Unity meters.
    if (fs >= 8000.0)
    {
        for (auto* meter : { &unityOutputLoudness, &unityInputLoudness })
        {
            meter->prepare (std::clamp (s.numChannels, 1, 2), meterRate (fs));
            meter->reset();
        }
        unityOffsetLu = 0.0f;
    }

    // 11. A 10 ms bypass crossfade.
    bypassFade.step = static_cast<float> (1.0 / std::max (0.01 * fs, 1.0));

    // 12. The oversampled work buffers.
    for (auto& band : threeBandScratch.bands)
        band.setSize (2, ratio * s.maxBlockSize);

    // 13., 14. The fixed filter designs and the band splits.
    installFilterDesigns();
    bandSplitStereo.setFrequencies (150.0, 3000.0);
    bandSplitMono.setFrequencies (150.0, 3000.0);

    // 15.
    reset();
    updateLatency();

    // 16. The ducker's watch list.
    auto& p = *parameters;
    for (auto* parameter : { static_cast<juce::RangedAudioParameter*> (p.tapeOn.get()), static_cast<juce::RangedAudioParameter*> (p.multiCompOn.get()),
                             static_cast<juce::RangedAudioParameter*> (p.monitorMode.get()), static_cast<juce::RangedAudioParameter*> (p.loudOn.get()) })
        ducker.watch (*parameter);
    for (auto& entry : ducker.entries)
        entry.applied = entry.pending;
}

void Processors::installFilterDesigns() noexcept
{
    // The order of the calls matters: setGainDb does not recompute the damping, and setType
    // re-reads the stored gain.
    auto bell = [] (SVFilter& f, double q, double hz, double dB) {
        f.setType (4);
        f.setQ (q);
        f.setCutoff (hz);
        f.setGainDb (dB);
    };
    for (int ch = 0; ch < 2; ++ch)
    {
        bell (preEqFilters[static_cast<std::size_t> (2 * ch)], 0.525, 207.33, -0.5);
        bell (preEqFilters[static_cast<std::size_t> (2 * ch + 1)], 0.107, 3035.8, 0.5);
    }
    for (auto& f : wideBells2001)
    {
        f.setType (4);
        f.setQ (0.473);
        f.setCutoff (2001.1);
    }
    for (auto& f : wideBells150)
    {
        f.setType (4);
        f.setQ (0.473);
        f.setCutoff (150.0);
    }

    struct TapeSection
    {
        double hz, q;
    };
    static constexpr std::array<TapeSection, 6> tapeBells { {
        { 14180.0, 0.8 },
        { 49.7, static_cast<double> (0.707f) },
        { 76.0, 1.404 },
        { 108.0, 1.6 },
        { 141.0, 1.6 },
        { 193.0, 2.1 },
    } };
    for (std::size_t base : { std::size_t { 0 }, std::size_t { 8 } })
    {
        tapeEqFilters[base].setQ (besselQ);
        tapeEqFilters[base].setCutoff (40.0);
        tapeEqFilters[base + 1].setQ (besselQ);
        tapeEqFilters[base + 1].setCutoff (40000.0);
        for (std::size_t i = 0; i < tapeBells.size(); ++i)
        {
            auto& f = tapeEqFilters[base + 2 + i];
            f.setCutoff (tapeBells[i].hz);
            f.setQ (tapeBells[i].q);
            f.setType (4);
        }
    }

    for (auto& f : highEqFilters)
    {
        f.setType (4);
        f.setQ (0.1982);
        f.setCutoff (32323.0);
    }
    for (int ch = 0; ch < 2; ++ch)
    {
        auto& lowPass = preEqFiltersB[static_cast<std::size_t> (2 * ch)];
        lowPass.setQ (butterworthQ);
        lowPass.setCutoff (17500.0);
        auto& shelf = preEqFiltersB[static_cast<std::size_t> (2 * ch + 1)];
        shelf.setQ (besselQ);
        shelf.setCutoff (12000.0);
        shelf.setType (2);
        shelf.setGainDb (1.2);
    }
    for (auto& f : lowShelfFilters)
    {
        f.setType (1);
        f.setQ (0.3);
        f.setCutoff (150.0);
    }
    for (int ch = 0; ch < 2; ++ch)
        for (int section = 0; section < 2; ++section)
        {
            auto& f = bandLimitFilters[static_cast<std::size_t> (2 * ch + section)];
            f.setType (0);
            f.setQ (butterworthQ);
            f.setCutoff (section == 0 ? 400.0 : 3000.0);
        }
    for (auto& f : cleanFilters)
    {
        f.setType (4);
        f.setQ (1.0);
        f.setGainDb (-1.0);
        f.setCutoff (200.0);
    }

    // Calm: two series, (-1.5 dB, 4 kHz) and (-1.25 dB, 6 kHz), each pair 0.7 times the gain at
    // twice the frequency: three pairs, then two.
    struct CalmPair
    {
        double hz, dB;
    };
    static constexpr std::array<CalmPair, 5> calmPairs { {
        { 4000.0, -1.5 },
        { 8000.0, -1.05 },
        { 16000.0, -0.735 },
        { 6000.0, -1.25 },
        { 12000.0, -0.875 },
    } };
    for (std::size_t pair = 0; pair < calmPairs.size(); ++pair)
        for (std::size_t ch = 0; ch < 2; ++ch)
        {
            auto& f = calmFilters[2 * pair + ch];
            f.setType (4);
            f.setCutoff (calmPairs[pair].hz);
            f.setQ (7.0);
            f.setGainDb (calmPairs[pair].dB);
        }

    for (auto& f : midEqFilters)
    {
        f.setType (4);
        f.setQ (0.4838);
        f.setCutoff (3200.0);
    }
}

void Processors::reset()
{
    auto& p = *parameters;

    // 1. Both oversampling engines.
    for (auto* engine : { upsamplingEngine.get(), meterOversampler.get() })
        if (engine != nullptr)
            engine->reset();

    // 2. The delay lines and both limiters.
    for (auto& line : halfSampleDelays)
        line.reset();
    for (auto* delay : { &downsampleAlignDelay, &preSaturationHistory, &oversampledLimiterDelay, &baseLimiterDelay, &dryDelay })
        delay->clear();
    oversampledLimiter.reset();
    baseLimiter.reset();

    // 3. The antiderivative states.
    for (auto* state : { &thickState, &evenState })
    {
        state->x1.fill (0.0);
        state->F1.fill (0.0);
    }
    clipper.reset();

    // 4. Unity and the bypass position (a chain built while bypassed starts bypassed).
    unityOutputLoudness.reset();
    unityInputLoudness.reset();
    unityOffsetLu = 0.0f;
    bypassFade.position = isOn (*p.pass) ? 1.0f : 0.0f;

    // 5. Work buffers and every filter state.
    for (auto& band : threeBandScratch.bands)
        band.clear();
    threeBandScratch.block.clear();
    auto clearFilters = [] (auto& filters) {
        for (auto& f : filters)
        {
            f.ic1 = 0.0;
            f.ic2 = 0.0;
        }
    };
    clearFilters (preEqFilters);
    clearFilters (cleanFilters);
    clearFilters (wideBells2001);
    clearFilters (highEqFilters);
    clearFilters (preEqFiltersB);
    clearFilters (lowShelfFilters);
    clearFilters (bandLimitFilters);
    clearFilters (wideBells150);
    clearFilters (calmFilters);
    clearFilters (midEqFilters);
    clearFilters (tapeEqFilters);
    for (auto& biquad : highEqBiquads)
    {
        biquad.s1 = 0.0;
        biquad.s2 = 0.0;
    }
    for (auto& dc : dcFilters)
    {
        dc.x1 = 0.0f;
        dc.y1 = 0.0f;
    }
    gainSmoothers.s.fill (0.0);
    gainSmoothers.y.fill (0.0);
    driveSmoother.s.fill (0.0);
    driveSmoother.y.fill (0.0);

    // 6. The true-peak stage and its readout area.
    truePeakStage->getLimiter().reset();
    truePeakStage->getBuffer().clear();
    truePeakStage->getDelay().reset();
    truePeakStage->getEngineValues() = Tessel2::TruePeakLimiterStage::EngineValues {};

    // 7. The gains at rest on the parameters' values.
    const int monitorMode = static_cast<int> (std::lround (plainValue (*p.monitorMode)));
    const double peakLevel = plainValue (*p.peakLevel);
    const double inputGain = plainValue (*p.inputGain);
    const double peakLevelApplied = isOn (*p.loudOn) && monitorMode != 1 ? peakLevel : 0.0;
    const double compensation = decibelsToGain (-(peakLevelApplied + inputGain));
    gainSmoothers.seed (0, decibelsToGain (inputGain));
    gainSmoothers.seed (1, decibelsToGain (plainValue (*p.outputGain)));
    gainSmoothers.seed (2, compensation);
    driveSmoother.seed (0, decibelsToGain (peakLevel));

    // 8. Band splits, tape models and monitor convolvers.
    bandSplitStereo.reset();
    bandSplitMono.reset();
    tapeStereo.reset();
    tapeMono.reset();
    monitorConvolverStereo.reset();
    monitorConvolverMono.reset();

    // 9., 10. The ducker at rest on the parameters' values; the multiband switch.
    ducker.synchronise();
    multibandActive = isOn (*p.multiCompOn);

    // 11. The monitor response for Phone or N-10.
    if ((monitorMode == 4 || monitorMode == 5) && monitorMode != loadedMonitorMode)
        loadMonitorResponse (monitorMode);

    // 12. The monitor ramp at the dim level in Dim mode, else at unity.
    const bool unityOn = isOn (*p.unity);
    const double dimLevel = unityOn ? -6.0 : peakLevel - 6.0;
    monitorRamp.setCurrentAndTargetValue (monitorMode == 1 ? static_cast<float> (decibelsToGain (dimLevel)) : 1.0f);

    // 13. The level-compensation ring holds the compensation gain with Unity on, else 0.
    const float held = unityOn ? static_cast<float> (compensation) : 0.0f;
    for (int ch = 0; ch < latencyDelay.ring.getNumChannels(); ++ch)
        std::fill_n (latencyDelay.ring.getWritePointer (ch), latencyDelay.ring.getNumSamples(), held);
    latencyDelay.writePos = 0;
}

void Processors::loadMonitorResponse (int mode)
{
    const auto& response = mode == 4 ? phoneIr : nearFieldIr;
    bool both = true;
    for (auto* convolver : { &monitorConvolverStereo, &monitorConvolverMono })
    {
        // A convolver that queued this response already is not asked again.
        if (convolver->queuedMonitorMode == mode)
            continue;
        if (! convolver->queueImpulseResponse (response.data, static_cast<std::size_t> (response.size)))
        {
            // Its request ring is full: the monitor stage asks again on a later block.
            both = false;
            continue;
        }
        convolver->queuedMonitorMode = mode;
        convolver->reprepare();
    }
    if (both)
        loadedMonitorMode = mode;
}

void Processors::updateLatency()
{
    int factor = 2;
    int c = 5;
    if (upsamplingEngine != nullptr)
    {
        factor = upsamplingEngine->getFactor();
        c = upsamplingEngine->getLatencyInSamples() + 5 - (upsamplingEngine->getFactorLog2() == 0 ? 1 : 0);
    }
    const auto l1 = static_cast<std::int64_t> (oversampledLimiter.lookAheadSamples);
    const auto l2 = static_cast<std::int64_t> (baseLimiter.lookAheadSamples);
    const std::int64_t ltp = truePeakStage->getLatencySamples();
    // Where the clip stage's low-pass delays more than the alignment can take back, whole base
    // samples more (0 elsewhere).
    const std::int64_t lowPass = loudSection.getClipLowPassLatency();
    const auto latency = static_cast<std::int32_t> ((l1 + factor + 3) / factor + c + l2 + ltp + lowPass);
    if (latency == latencySamples)
        return;

    latencySamples = latency;
    for (auto* state : { &thickState, &evenState })
    {
        state->x1.fill (0.0);
        state->F1.fill (0.0);
    }
    clipper.reset();
    dryDelay.requestedCapacity = 2 * latency;
    dryDelay.specChanged();
    latencyDelay.requestedCapacity = 2 * latency;
    latencyDelay.specChanged();
    latencyDelay.delay = latency;
}

Processors::BlockContext Processors::beginBlock (const core::dsp::DspBuffer& block, Tessel2::legacy::TelemetrySink* sink,
                                                const core::dsp::DspBuffer* aux) const noexcept
{
    const auto& p = *parameters;
    BlockContext b;
    b.main = block.getNumChannels() > 2 ? block.getChannelRange (0, 2) : block;
    b.aux = aux;
    b.n = block.getNumSamples();
    b.pass = isOn (*p.pass);
    // A passed engine reports nothing.
    b.sink = b.pass ? nullptr : sink;
    b.latencyMs = static_cast<float> (latencySamples * 1000.0 / getSpec().sampleRate);
    b.stereo = b.main.getNumChannels() == 2;
    b.truePeak = isOn (*p.truePeak);
    return b;
}

void Processors::readAppliedSwitches (BlockContext& b) const noexcept
{
    const auto& p = *parameters;
    b.monitorMode = static_cast<int> (std::lround (ducker.plainValue (*p.monitorMode)));
    b.tapeOn = ducker.plainValue (*p.tapeOn);
    b.loudOn = ducker.plainValue (*p.loudOn);
    b.multiCompOn = ducker.plainValue (*p.multiCompOn) >= 0.5f;
}

void Processors::process (const core::dsp::DspBuffer& block, Tessel2::legacy::TelemetrySink* sink, const core::dsp::DspBuffer* aux) noexcept
{
    const int n = block.getNumSamples();
    const int maximum = getSpec().maxBlockSize;
    // The callers cut their blocks to the prepared maximum; a longer one is a usage error.
    jassert (n <= maximum);
    if (n <= maximum || maximum < 1)
    {
        processPiece (block, sink, aux);
        return;
    }
    for (int start = 0; start < n; start += maximum)
    {
        const int length = std::min (maximum, n - start);
        const auto auxPiece = aux != nullptr ? aux->getSubRange (start, std::min (length, std::max (0, aux->getNumSamples() - start)))
                                             : core::dsp::DspBuffer {};
        processPiece (block.getSubRange (start, length), sink, aux != nullptr ? &auxPiece : nullptr);
    }
}

void Processors::processPiece (const core::dsp::DspBuffer& block, Tessel2::legacy::TelemetrySink* sink,
                               const core::dsp::DspBuffer* aux) noexcept
{
    // 1. An empty block changes nothing.
    const int n = block.getNumSamples();
    if (n <= 0 || block.getNumChannels() <= 0)
        return;
    ++processedBlocks;
    processedSamples += static_cast<std::uint64_t> (n);
    largestBlock = std::max (largestBlock, n);
    lastChannels = block.getNumChannels();

    // 2. The block-wide values and an identity display record.
    auto b = beginBlock (block, sink, aux);

    // 3. A reset asked for by the wrapper clears both output loudness meters.
    if (loudnessResetPending.exchange (false))
    {
        outputLoudnessStereo.reset();
        outputLoudnessMono.reset();
    }

    // A sample that is not finite (a host's fault) would stay in the filter, limiter and meter
    // states until the next reset and keep the output silent or not finite from then on: the
    // engine takes it as silence, on the dry side too.
    silenceNonFinite (b.main);

    // 4. The dry copy: the input delayed by exactly the engine's latency.
    b.dry = threeBandScratch.block.getChannelRange (0, b.main.getNumChannels()).getSubRange (0, n);
    dryDelay.delay = latencySamples;
    dryDelay.process (b.main, b.dry);

    // 5., 6. The ducker, then the switches it applies; a new multiband state resets the section.
    ducker.process (b.main);
    readAppliedSwitches (b);
    switchMultiband (b);

    // 7.-12. The host-rate stages.
    processInputGain (b);
    processToneEq (b);
    processWide (b);
    processSmooth (b);
    processMultiband (b);
    processPreSaturationFilters (b);

    // 13.-17. The oversampled section, which ends the block while the upsampling is not ready.
    const auto oversampledValues = OversampledSection::blockValues (*parameters, b.tapeOn, b.loudOn, b.monitorMode);
    const auto up = OversampledSection::process (*this, b.main, b.sink, oversampledValues);
    if (up.outcome == UpsamplingStage::Outcome::notReady)
        return;

    // 18.-22. The Loud section, back at the base rate from the downsampling on. An empty
    // oversampled view goes straight to the base-rate limiter.
    const bool metering = meteringOn.load (std::memory_order_relaxed);
    const LoudBlock loud { b.sink, metering, up.loudEnabled, b.truePeak };
    if (up.outcome == UpsamplingStage::Outcome::runOversampledSection)
    {
        if (loudSection.driveAndLimit (up.oversampled, loud))
            loudSection.clip (up.oversampled, loud);
        loudSection.alignAndDownsample (up.oversampled, b.main);
    }
    loudSection.limitBase (b.main, loud);
    loudSection.limitTruePeak (b.main, loud);

    // 23.-29. The output stages, then the true-peak readouts of the finished block.
    const late_stages::BlockValues lateValues { b.stereo, metering, up.loudEnabled, TapeHysteresis::isApplied (b.tapeOn), multibandActive,
                                                b.monitorMode };
    const late_stages::BlockViews views { b.main, b.dry, b.aux, b.sink, b.sink != nullptr ? &b.curve : nullptr };
    late_stages::process (*this, views, lateValues);
    loudSection.publishTruePeakReadouts (b.main, loud);

    // 30. Every stage gave back what it took from the "block" pool.
}
} // namespace tessel2_legacy_tessel
