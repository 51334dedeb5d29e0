/*
 * Adds a gated reverb return under a block, in place. Each block goes through processGlow, which
 * copies the dry input to the send buffer, folds it to mono, runs the reverb into the return
 * buffer, widens that, shapes it with a gate and sums it into the block. The dry samples stay
 * unmodified until that last sum, because the gate follows their level. Envelope and gate carry
 * over between blocks until resetGlowStage clears them.
 */
#include "chain/GlowReverbStage.h"

#include "chain/GlowSettings.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

namespace Tessel2
{
// The spec is copied before it is moved, which relies on glowSpec being declared ahead of
// glowReverb; in the other order glowSpec would be left null and sampleRate() would fall back to
// 44100.
GlowReverbStage::GlowReverbStage (std::shared_ptr<core::SpecWrapper> spec, const bool buildEngine)
    : glowSpec (spec), glowReverb (std::move (spec))
{
    if (buildEngine)
    {
        glowReverb.specChanged();
        applyGlowSettings (glowReverb, glowState.decayMarker);
    }
}

void GlowReverbStage::prepareBuffers (const int channels, const int samples)
{
    glowBuffers.send.setSize (channels, samples);
    glowBuffers.ret.setSize (channels, samples);
    glowBuffers.send.clear();
    glowBuffers.ret.clear();
}

float GlowReverbStage::wetGain (const float glowPercent) noexcept
{
    const float g = glowPercent * 0.01f;
    // Written as a negated comparison so that NaN gives 0 as well.
    if (! (g >= 0.0f))
        return 0.0f;
    // The divisor is e^3 - 1, so 100 percent gives 0.1176 and 50 percent only about 0.0215.
    return (std::exp (3.0f * std::min (g, 1.0f)) - 1.0f) / 19.085537f * 100.0f * 0.035f * 0.0336f;
}

double GlowReverbStage::sampleRate() const noexcept
{
    if (glowSpec == nullptr || ! (glowSpec->sampleRate > 1.0))
        return 44100.0;
    return glowSpec->sampleRate;
}

void GlowReverbStage::resetGlowStage() noexcept
{
    {
        // Only the chain build creates an engine; here an existing one is cleared.
        const std::scoped_lock lock (glowReverb.getMutex());
        if (glowReverb.getEngine() != nullptr)
            glowReverb.reset();
    }
    glowBuffers.send.clear();
    glowBuffers.ret.clear();
    glowState.envelope = 0.0f;
    glowState.gateGain = 1.0f;
    glowState.gateOpen = true;
    glowState.active = false;
}

void GlowReverbStage::processGlow (const core::dsp::DspBuffer& block, const float glowPercent) noexcept
{
    const float wet = wetGain (glowPercent);
    const int channels = block.getNumChannels();
    const int n = block.getNumSamples();
    if (channels <= 0 || n <= 0 || ! (wet > activeThreshold))
    {
        // Runs once when the stage goes idle, so later idle blocks skip the clearing and no old
        // tail returns when Glow comes back.
        if (glowState.active)
            resetGlowStage();
        return;
    }

    glowState.active = true;
    if (std::abs (1.0f - glowState.decayMarker) > 1.0e-4f)
    {
        glowState.decayMarker = 1.0f;
        glowReverb.setFixedDecay();
    }

    auto& buffers = glowBuffers;
    if (channels > buffers.send.getNumChannels() || n > buffers.send.getNumSamples()
        || channels > buffers.ret.getNumChannels() || n > buffers.ret.getNumSamples())
        return;

    const auto send = buffers.send.getChannelRange (0, channels).getSubRange (0, n);
    const auto ret = buffers.ret.getChannelRange (0, channels).getSubRange (0, n);
    for (int c = 0; c < channels; ++c)
        std::memcpy (send.getWritePointer (c), block.getReadPointer (c), static_cast<std::size_t> (n) * sizeof (float));

    if (channels >= 2)
    {
        float* l = send.getWritePointer (0);
        float* r = send.getWritePointer (1);
        for (int i = 0; i < n; ++i)
            l[i] = r[i] = (l[i] + r[i]) * 0.5f;
    }

    // A missing engine leaves its output alone: start from silence so nothing stale is re-added.
    ret.clear();
    {
        const juce::ScopedNoDenormals noDenormals;
        glowReverb.process (send, ret);
    }

    if (channels >= 2)
    {
        float* l = ret.getWritePointer (0);
        float* r = ret.getWritePointer (1);
        for (int i = 0; i < n; ++i)
        {
            const float m = (l[i] + r[i]) * 0.5f;
            // Only the side part is scaled, so the mono sum is kept: left 1 and right 0 become
            // about 1.201 and -0.201.
            const float s = (l[i] - r[i]) * 0.5f * returnWidth;
            l[i] = m + s;
            r[i] = m - s;
        }
    }

    const auto fs = static_cast<float> (sampleRate());
    // The floor of one sample keeps each ramp step at 1 or less; at 44.1 kHz the gate opens in
    // steps of 1/882 and closes in steps of 1/8820.
    const float attack = std::exp (-1.0f / std::max (0.003f * fs, 1.0f));
    const float release = std::exp (-1.0f / std::max (0.06f * fs, 1.0f));
    const float rampUp = 1.0f / std::max (0.02f * fs, 1.0f);
    const float rampDown = 1.0f / std::max (0.2f * fs, 1.0f);
    const float inverseChannels = 1.0f / static_cast<float> (channels);

    auto& state = glowState;
    for (int i = 0; i < n; ++i)
    {
        float sum = 0.0f;
        for (int c = 0; c < channels; ++c)
            sum += std::abs (block.getReadPointer (c)[i]);
        const float x = sum * inverseChannels;
        const float coefficient = x > state.envelope ? attack : release;
        state.envelope = x + coefficient * (state.envelope - x);

        // Between the two levels the gate keeps its state, so an envelope hovering around 0.05
        // does not make it chatter.
        if (state.gateOpen && state.envelope < gateCloseLevel)
            state.gateOpen = false;
        else if (! state.gateOpen && state.envelope > gateOpenLevel)
            state.gateOpen = true;

        const float target = state.gateOpen ? 1.0f : 0.0f;
        // The min and max stop the ramp exactly on its target instead of stepping past it.
        state.gateGain = target > state.gateGain ? std::min (target, state.gateGain + rampUp)
                                                 : std::max (target, state.gateGain - rampDown);
        for (int c = 0; c < channels; ++c)
            ret.getWritePointer (c)[i] *= state.gateGain;
    }

    for (int c = 0; c < channels; ++c)
    {
        float* out = block.getWritePointer (c);
        const float* wetIn = ret.getReadPointer (c);
        for (int i = 0; i < n; ++i)
            out[i] += wet * wetIn[i];
    }
}
} // namespace Tessel2
