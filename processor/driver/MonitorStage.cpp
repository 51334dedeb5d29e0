// The monitor stage: the last step of every sub-block that is not passed on, which lets the
// user hear the output (the reference too) dimmed, in mono, band-limited, or through the
// near-field monitor and phone responses.

#include "dsp/filters/BufferPoolCollection.h"
#include "dsp/filters/SpecWrapper.h"
#include "processor/Processor.h"
#include "processor/resources/MonitorResponses.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <span>

namespace Tessel2
{
namespace
{
constexpr float dimGain = 0.5011872f;           // -6 dB
constexpr float nearFieldTrim = 0.25118864f;    // -12 dB
constexpr float phoneTrim = 0.39810717f;        // -8 dB
constexpr double bandQ = 0.70710677;
constexpr double bandLowCut = 400.0;
constexpr double bandHighCut = 3000.0;

constexpr int keyDim = 1;
constexpr int keyMono = 2;
constexpr int keyBand = 3;
constexpr int keyNearField = 4;
constexpr int keyPhone = 5;

/** The response numbers `loadedMonitorResponse` records. */
constexpr int responsePhone = 4;
constexpr int responseNearField = 5;

std::unique_ptr<core::dsp::convolution_loading::LoaderThread> startedLoader()
{
    std::unique_ptr<core::dsp::convolution_loading::LoaderThread> loader;
    core::dsp::convolution_loading::startLoaderThread (loader);
    return loader;
}

/** The choice's index, 0 while the holder is unbound. */
int choiceIndex (const plugins::ParamHolder<juce::AudioParameterChoice>& holder) noexcept
{
    const auto* parameter = holder.typedParameter();
    return parameter != nullptr ? parameter->getIndex() : 0;
}

/** The response (`responsePhone` or `responseNearField`) that a convolution mode key wants, given
    the engine's raw choice; -1 for the other modes. */
int responseFor (int key, int raw, bool engineIsLegacy) noexcept
{
    if (key != keyNearField && key != keyPhone)
        return -1;
    const bool phone = raw == (engineIsLegacy ? keyNearField : keyPhone);
    return phone ? responsePhone : responseNearField;
}

/** A non-finite sample would stay in a filter's or a convolver's state and spoil the output for
    good (the filters) or for the response's length (the convolvers): it enters them as silence. */
float finiteOrSilence (float x) noexcept { return std::isfinite (x) ? x : 0.0f; }

void silenceNonFinite (const core::dsp::DspBuffer& block) noexcept
{
    for (int ch = 0; ch < block.getNumChannels(); ++ch)
    {
        float* samples = block.getWritePointer (ch);
        for (int i = 0; i < block.getNumSamples(); ++i)
            samples[i] = finiteOrSilence (samples[i]);
    }
}

void bandLimit (core::dsp::SVFilter& highPass, core::dsp::SVFilter& lowPass, float* samples, int n) noexcept
{
    highPass.setCutoff (bandLowCut);
    lowPass.setCutoff (bandHighCut);
    for (int i = 0; i < n; ++i)
    {
        highPass.processSample (finiteOrSilence (samples[i]));
        lowPass.processSample (highPass.hp);
        samples[i] = static_cast<float> (lowPass.lp);
    }
}

void multiply (const core::dsp::DspBuffer& block, float gain) noexcept
{
    for (int ch = 0; ch < block.getNumChannels(); ++ch)
    {
        float* samples = block.getWritePointer (ch);
        for (int i = 0; i < block.getNumSamples(); ++i)
            samples[i] *= gain;
    }
}
} // namespace

Processor::MonitorStage::MonitorStage (const std::shared_ptr<core::SpecWrapper>& spec)
    : loader (startedLoader()),
      stereoConvolver (spec, &loader, 2),
      monoConvolver (spec, &loader, 1),
      filter0 (spec),
      filter1 (spec),
      filter2 (spec),
      filter3 (spec)
{
    // The convolvers borrow their scratch from the "block" pool, which follows the block size
    // when that is above 255 samples and otherwise holds 256 samples' worth of time.
    spec->bufferPools->addBlockPool();

    stereoConvolver.mix.setTargetValue (1.0f);
    monoConvolver.mix.setTargetValue (1.0f);

    for (auto* filter : { &filter0, &filter1, &filter2, &filter3 })
        filter->setQuality (bandQ);
    filter0.setCutoff (bandLowCut);
    filter1.setCutoff (bandHighCut);
    filter2.setCutoff (bandLowCut);
    filter3.setCutoff (bandHighCut);
}

int Processor::monitorModeKeyFor (bool engineIsLegacy, int& raw) const noexcept
{
    // The first edition lists Phone before N-10; both of its convolution choices share one key.
    raw = choiceIndex (engineIsLegacy ? parameterRegistry.ts1MonitorMode : parameterRegistry.monitorMode);
    return engineIsLegacy && raw == keyPhone ? keyNearField : raw;
}

bool Processor::queueMonitorResponse (MonitorStage& stage, int wanted) noexcept
{
    if (stage.loadedMonitorResponse == wanted || ! stage.stereoConvolver.convolution.hasFreeRequestSlot()
        || ! stage.monoConvolver.convolution.hasFreeRequestSlot())
        return false;
    const bool phone = wanted == responsePhone;
    const char* data = phone ? BinaryData::phone_wav : BinaryData::NS10NEWShort_wav;
    const auto size = static_cast<std::size_t> (phone ? BinaryData::phone_wavSize : BinaryData::NS10NEWShort_wavSize);
    const bool stereoQueued = stage.stereoConvolver.convolution.loadImpulseResponse (data, size);
    const bool monoQueued = stage.monoConvolver.convolution.loadImpulseResponse (data, size);
    if (stereoQueued && monoQueued)
        stage.loadedMonitorResponse = wanted;
    return stereoQueued || monoQueued;
}

bool Processor::queueMonitorResponseInForce()
{
    int raw = 0;
    const bool legacy = chooseLegacyEngine();
    const int key = monitorModeKeyFor (legacy, raw);
    const int wanted = responseFor (key, raw, legacy);
    if (wanted < 0)
        return false;
    (void) queueMonitorResponse (monitorStage, wanted);
    return true;
}

void Processor::installMonitorResponses()
{
    // The convolvers' preparation decodes what is queued (under the loader's mutex, so the loader
    // cannot take it meanwhile) and installs the response at once, without the crossfade from
    // what played before.
    monitorStage.stereoConvolver.specChanged();
    monitorStage.monoConvolver.specChanged();
}

void Processor::resetMonitorStage() noexcept
{
    auto& stage = monitorStage;
    // A response still waiting in a convolver stays waiting: taking it here would free the one in
    // use on this thread. The convolver crossfades to it at its next block instead.
    stage.stereoConvolver.reset();
    stage.monoConvolver.reset();
    // The wet mix ramps in from the dry signal only after construction, and a spec change ends
    // that ramp; a preparation at the construction's own rate and block size changes no spec, so
    // the ramp would still be waiting for the first convolved block of a fresh instance.
    for (auto* convolver : { &stage.stereoConvolver, &stage.monoConvolver })
        convolver->mix.setCurrentAndTargetValue (convolver->mix.getTargetValue());
    for (auto* filter : { &stage.filter0, &stage.filter1, &stage.filter2, &stage.filter3 })
        filter->reset();
    stage.monitorGain.setCurrentAndTargetValue (1.0f);
    stage.monitorModeKey = -1;
}

void Processor::processMonitorStage (const core::dsp::DspBuffer& block, bool engineIsLegacy) noexcept
{
    const int n = block.getNumSamples();
    const int c = block.getNumChannels();
    if (n <= 0 || c <= 0)
        return;

    auto& stage = monitorStage;
    int raw = 0;
    const int key = monitorModeKeyFor (engineIsLegacy, raw);

    if (key != stage.monitorModeKey || engineIsLegacy != stage.monitorEngineKey)
    {
        stage.stereoConvolver.reset();
        stage.monoConvolver.reset();
        for (auto* filter : { &stage.filter0, &stage.filter1, &stage.filter2, &stage.filter3 })
            filter->reset();
        stage.monitorModeKey = key;
        stage.monitorEngineKey = engineIsLegacy;
    }

    float gain = 1.0f;
    switch (key)
    {
        case keyDim:
            gain = dimGain;
            break;

        case keyMono:
            if (c == 2)
            {
                float* left = block.getWritePointer (0);
                float* right = block.getWritePointer (1);
                for (int i = 0; i < n; ++i)
                {
                    left[i] = (left[i] + right[i]) * 0.5f;
                    right[i] = left[i];
                }
            }
            break;

        case keyBand:
            bandLimit (stage.filter0, stage.filter1, block.getWritePointer (0), n);
            if (c > 1)
                bandLimit (stage.filter2, stage.filter3, block.getWritePointer (1), n);
            break;

        case keyNearField:
        case keyPhone:
        {
            const int wanted = responseFor (key, raw, engineIsLegacy);
            const bool phone = wanted == responsePhone;
            // Both convolvers take the same response; the loader decodes it, never this thread.
            // With either queue full, nothing is queued and the next sub-block asks again.
            (void) queueMonitorResponse (stage, wanted);
            // Without free scratch in the "block" pool the convolver leaves the audio unchanged.
            silenceNonFinite (block);
            (c == 2 ? stage.stereoConvolver : stage.monoConvolver).process (block);
            multiply (block, phone ? phoneTrim : nearFieldTrim);
            break;
        }

        default:
            break;
    }

    stage.monitorGain.setTargetValue (gain);
    std::array<float*, 8> channels {};
    for (int first = 0; first < c; first += static_cast<int> (channels.size()))
    {
        const int count = std::min (c - first, static_cast<int> (channels.size()));
        for (int k = 0; k < count; ++k)
            channels[static_cast<std::size_t> (k)] = block.getWritePointer (first + k);
        // Without a ramp the gain is constant, so each group of channels takes it alike.
        stage.monitorGain.applyGain (std::span<float* const> (channels.data(), static_cast<std::size_t> (count)),
                                     static_cast<std::size_t> (n));
    }
}
} // namespace Tessel2
