/*
 * Finishes a processed block: it publishes telemetry, applies the output or Unity gain, feeds the
 * meters, undoes the input drive for Unity, applies the monitor mode and crossfades with the dry
 * signal. process calls these steps in a fixed order on the same main view, and each one sees what
 * the previous left there. Filters, smoothers, meters and flags live in the engine and carry over
 * between blocks, while the per-block facts arrive in BlockViews and BlockValues. The display
 * curve is rebuilt from the engine's live filters, so it shows the settings the block was
 * processed with.
 */
#include "legacy/tessel/LateStages.h"

#include "chain/BypassCrossfade.h"
#include "legacy/TelemetrySink.h"
#include "legacy/tessel/Processors.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>

namespace tessel2_legacy_tessel::late_stages
{
namespace
{
using core::dsp::DspBuffer;
using Tessel2::LegacyDisplaySection;
using tessel2_legacy_core::dsp::SVFilter;

/** Gains are computed per sample into chunks of this length on the stack. */
constexpr int gainChunk = 256;

float decibelsToGainSingle (float dB) noexcept
{
    return std::pow (10.0f, dB / 20.0f);
}

/** The part both views hold: the channels and samples they have in common. */
DspBuffer commonPart (const DspBuffer& view, const DspBuffer& other) noexcept
{
    // The counts are limited to zero or more before the view is cut, so views with nothing in
    // common give an empty one.
    const int channels = std::min (view.getNumChannels(), other.getNumChannels());
    const int n = std::min (view.getNumSamples(), other.getNumSamples());
    return view.getChannelRange (0, std::max (channels, 0)).getSubRange (0, std::max (n, 0));
}

void copyInto (const DspBuffer& from, const DspBuffer& to) noexcept
{
    const auto target = commonPart (to, from);
    for (int ch = 0; ch < target.getNumChannels(); ++ch)
        std::copy_n (from.getReadPointer (ch), target.getNumSamples(), target.getWritePointer (ch));
}

// One gain per sample, shared by all channels; offset places the chunk inside the block while
// gains is read from its start.
void multiplyChannels (const DspBuffer& block, int offset, const float* gains, int count) noexcept
{
    for (int ch = 0; ch < block.getNumChannels(); ++ch)
    {
        float* x = block.getWritePointer (ch) + offset;
        for (int i = 0; i < count; ++i)
            x[i] *= gains[i];
    }
}

void scale (const DspBuffer& block, float gain) noexcept
{
    for (int ch = 0; ch < block.getNumChannels(); ++ch)
    {
        float* x = block.getWritePointer (ch);
        for (int i = 0; i < block.getNumSamples(); ++i)
            x[i] *= gain;
    }
}

/** The monitor ramp over the block's channels (at most two). */
void applyRamp (soda::SmoothedValue<float>& ramp, const DspBuffer& block) noexcept
{
    std::array<float*, 2> pointers {};
    const int channels = std::min (block.getNumChannels(), 2);
    for (int ch = 0; ch < channels; ++ch)
        pointers[static_cast<std::size_t> (ch)] = block.getWritePointer (ch);
    // Both channels go in with one call, so they share a single pass of the ramp.
    ramp.applyGain (std::span<float* const> (pointers.data(), static_cast<std::size_t> (channels)),
                    static_cast<std::size_t> (block.getNumSamples()));
}

/** The output meters exist for rates the loudness meters take; below 8 kHz they were never
    prepared and measure nothing. */
bool outputMetersPrepared (const Processors& engine) noexcept
{
    return engine.getBaseSpec().sampleRate >= 8000.0;
}

/** The meter view upsampled fourfold for the true-peak hold. The oversampling engine has no
    upsampling operation yet: nothing comes back, so no true-peak hold is measured. */
DspBuffer upsampledForMeter (tessel2_legacy_core::oversamplerLoader::OversamplingEngine& oversampler, const DspBuffer& view) noexcept
{
    (void) oversampler;
    (void) view;
    return {};
}

float peakOf (const DspBuffer& view, int channel) noexcept
{
    // Tracks the lowest and highest sample and takes the larger magnitude: 0.2, -0.9, 0.5 gives
    // low -0.9, high 0.5 and a peak of 0.9. An empty view gives 0.
    const float* x = view.getReadPointer (channel);
    float low = 0.0f, high = 0.0f;
    if (view.getNumSamples() > 0)
        low = high = x[0];
    for (int i = 1; i < view.getNumSamples(); ++i)
    {
        low = std::min (low, x[i]);
        high = std::max (high, x[i]);
    }
    return std::max (std::abs (low), std::abs (high));
}

void raise (std::atomic<float>& hold, float peak) noexcept
{
    // A smaller peak writes the held value back, so the hold never falls through this function.
    const float held = hold.load (std::memory_order_relaxed);
    hold.store (std::max (held, peak), std::memory_order_relaxed);
}

/** Loudness and peak holds of one view (the processed side's step 2). */
void measureView (Processors& engine, const DspBuffer& view, bool stereo) noexcept
{
    if (outputMetersPrepared (engine))
    {
        auto& meter = stereo ? engine.outputLoudnessStereo : engine.outputLoudnessMono;
        meter.process (view);
        engine.outputIntegratedLufs.store (meter.integratedLufs, std::memory_order_relaxed);
        engine.outputShortTermLufs.store (meter.shortTermLufs, std::memory_order_relaxed);
    }

    const auto& p = engine.getParameters();
    const DspBuffer peaks = Processors::isOn (*p.truePeak) ? upsampledForMeter (*engine.meterOversampler, view) : view;
    if (peaks.getNumSamples() <= 0 || peaks.getNumChannels() <= 0)
        return;
    // Channel 0 has its own hold and every further channel goes into the second one; a mono view
    // leaves the second hold as it was.
    raise (engine.outputPeakHold[0], peakOf (peaks, 0));
    for (int ch = 1; ch < peaks.getNumChannels(); ++ch)
        raise (engine.outputPeakHold[1], peakOf (peaks, ch));
}

//==============================================================================
// EQ-curve sections from a state-variable section's A, k and g.

LegacyDisplaySection lowShelf (const SVFilter& f) noexcept
{
    // This is the transfer function of the audio path's lowShelf after the bilinear transform, in
    // the order b0, b1, b2, a0, a1, a2 and not divided by a0. Check at DC: the numerator sums to 4
    // A² g² and the denominator to 4 g², so the gain is A²; at Nyquist it is 1.
    const double A = f.A, k = f.k, g = f.g;
    return { 1.0 + A * k * g + A * A * g * g, 2.0 * (A * A * g * g - 1.0), 1.0 - A * k * g + A * A * g * g,
             1.0 + k * g + g * g,             2.0 * (g * g - 1.0),         1.0 - k * g + g * g,
             f.getSpec().sampleRate };
}

LegacyDisplaySection bell (const SVFilter& f) noexcept
{
    // Here just the damping term carries A², so the gain is 1 at DC and at Nyquist and A² at the
    // centre.
    const double A = f.A, k = f.k, g = f.g;
    return { 1.0 + k * A * A * g + g * g, 2.0 * (g * g - 1.0), 1.0 - k * A * A * g + g * g,
             1.0 + k * g + g * g,         2.0 * (g * g - 1.0), 1.0 - k * g + g * g,
             f.getSpec().sampleRate };
}

LegacyDisplaySection highShelf (const SVFilter& f) noexcept
{
    // A² moves to the high-pass term: the sums give 1 at DC and A² at Nyquist.
    const double A = f.A, k = f.k, g = f.g;
    return { A * A + A * k * g + g * g, 2.0 * (g * g - A * A), A * A - A * k * g + g * g,
             1.0 + k * g + g * g,       2.0 * (g * g - 1.0),   1.0 - k * g + g * g,
             f.getSpec().sampleRate };
}

LegacyDisplaySection lowPass (const SVFilter& f) noexcept
{
    // The numerator is g² (1 + z^-1)², which gives 1 at DC and zero at Nyquist.
    const double k = f.k, g = f.g;
    return { g * g, 2.0 * g * g, g * g, 1.0 + k * g + g * g, 2.0 * (g * g - 1.0), 1.0 - k * g + g * g, f.getSpec().sampleRate };
}

LegacyDisplaySection highPass (const SVFilter& f) noexcept
{
    // The numerator is (1 - z^-1)², which gives zero at DC.
    const double k = f.k, g = f.g;
    return { 1.0, -2.0, 1.0, 1.0 + k * g + g * g, 2.0 * (g * g - 1.0), 1.0 - k * g + g * g, f.getSpec().sampleRate };
}

LegacyDisplaySection fromReference (const core::dsp::ReferenceBiquad& b) noexcept
{
    return { b.b0, b.b1, b.b2, b.a0, b.a1, b.a2, b.sampleRate };
}

class SectionWriter
{
public:
    // Construction restarts the list. Older entries stay in the array, and sectionCount is what
    // tells a reader how many are valid.
    explicit SectionWriter (Tessel2::LegacyDisplayFields& m) noexcept : message (m) { message.sectionCount = 0; }

    void add (const LegacyDisplaySection& section) noexcept
    {
        // A section beyond the array's capacity is dropped without notice, so the later ones in
        // buildEqCurve's order would go first.
        if (message.sectionCount < static_cast<std::uint64_t> (Tessel2::LegacyDisplayFields::maxSections))
            message.eqSections[static_cast<std::size_t> (message.sectionCount++)] = section;
    }

private:
    Tessel2::LegacyDisplayFields& message;
};

template <std::size_t N>
void copyCrossover (const MultipressorCrossover<N>& split, Tessel2::LegacyDisplayFields& message) noexcept
{
    // Without a standalone crossover the message keeps the sections it already had.
    if (split.standalone == nullptr)
        return;
    // The crossover keeps lowpass and all-pass of the low split, then of the high split; the
    // message wants the two low-passes outside (A, D) and the all-passes inside (B, C).
    const auto& stored = split.standalone->referenceBiquads;
    message.crossoverSections[0] = fromReference (stored[0]);
    message.crossoverSections[1] = fromReference (stored[1]);
    message.crossoverSections[2] = fromReference (stored[3]);
    message.crossoverSections[3] = fromReference (stored[2]);
}
} // namespace

void resetEqCurve (Tessel2::LegacyDisplayFields& message) noexcept
{
    message.eqSections.fill (LegacyDisplaySection {});
    message.sectionCount = 0;
    message.crossoverSections.fill (LegacyDisplaySection {});
    // Band gains rest at 1, meaning no reduction; buildEqCurve does not write them, so this reset
    // is what clears them here.
    message.bandGains.fill (1.0f);
    message.crossover = false;
}

// Lists the active filters of the first channel as biquad sections, in a fixed order. It reads A,
// k and g from the filters themselves, so the stages must have set their gains for the block
// before it runs. Its conditions mirror those of the audio stages; a change to when a stage runs
// has to be repeated here or the curve departs from the sound.
void buildEqCurve (const Processors& e, const BlockValues& values, Tessel2::LegacyDisplayFields& message) noexcept
{
    const auto& p = e.getParameters();
    const double hostRate = e.getBaseSpec().sampleRate;
    const double oversampledRate = e.oversampledSpec->sampleRate;
    const bool calm = Processors::isOn (*p.calm);

    SectionWriter out (message);
    // 1., 2. Low shelf and mid bell.
    out.add (lowShelf (e.lowShelfFilters[0]));
    out.add (bell (e.midEqFilters[0]));
    // 3. Calm's first-channel bells: three, and two more with Calm x2.
    if (calm)
    {
        for (std::size_t pair = 0; pair < 3; ++pair)
            out.add (bell (e.calmFilters[2 * pair]));
        if (Processors::isOn (*p.calm2))
            for (std::size_t pair = 3; pair < 5; ++pair)
                out.add (bell (e.calmFilters[2 * pair]));
    }
    // 4. Wide's bells, for a stereo block.
    if (values.stereo && Processors::isOn (*p.wideOn))
    {
        out.add (bell (e.wideBells2001[0]));
        out.add (bell (e.wideBells150[0]));
    }
    // 5. The fixed pre-EQ bells.
    out.add (bell (e.preEqFilters[0]));
    out.add (bell (e.preEqFilters[1]));
    // 6. The 12 kHz shelf of the oversampled path.
    if (oversampledRate > hostRate)
        out.add (highShelf (e.preEqFiltersB[1]));
    // 7. Calm's 17.5 kHz low-pass.
    if (calm)
        out.add (lowPass (e.preEqFiltersB[0]));
    // 8. The High EQ: its state-variable bell, or at low rates its peaking biquad.
    if (Processors::isOn (*p.highOn))
    {
        // Equal rates below 88.2 kHz are the case in which the biquad is drawn; any other
        // combination uses the bell.
        if (oversampledRate >= 88200.0 || oversampledRate != hostRate)
        {
            out.add (bell (e.highEqFilters[0]));
        }
        else
        {
            const auto& b = e.highEqBiquads[0];
            // The 1.0 stands for a0, since updateBiquad has already divided the other coefficients
            // by it.
            out.add ({ b.b0, b.b1, b.b2, 1.0, b.a1, b.a2, oversampledRate });
        }
    }
    // 9. The tape EQ without its second section.
    if (values.tapeApplied)
    {
        // Slot 1 is left out of the loop because it holds the clip stage's low-pass, which is
        // added separately further down.
        out.add (highPass (e.tapeEqFilters[0]));
        for (std::size_t section = 2; section < 8; ++section)
            out.add (bell (e.tapeEqFilters[section]));
    }
    // 10. Clean.
    if (Processors::isOn (*p.clean))
        out.add (bell (e.cleanFilters[0]));
    // 11. The clip stage's low-pass, above 200 kHz.
    if (values.loudActive && oversampledRate > 200000.0)
        out.add (lowPass (e.tapeEqFilters[1]));
    // 12. The DC blocker.
    const auto& dc = e.dcFilters[0];
    // The section (1 - z^-1) / (1 - c z^-1), a first-order filter written as a biquad with its
    // second-order terms at zero.
    out.add ({ 1.0, -1.0, 0.0, 1.0, -static_cast<double> (dc.c), 0.0, dc.getSpec().sampleRate });

    // When this is false the crossover sections are not refreshed and may still hold an earlier
    // block's values, so the flag has to be read first.
    message.crossover = values.multiband;
    if (values.multiband)
    {
        if (values.stereo)
            copyCrossover (e.bandSplitStereo, message);
        else
            copyCrossover (e.bandSplitMono, message);
    }
}

void pushOutputTelemetry (const Processors& engine, const BlockViews& views, const BlockValues& values) noexcept
{
    if (views.sink == nullptr)
        return;
    // Taken at the start of the late stages, so these peaks do not include the output gain, the
    // monitor mode or the bypass fade.
    views.sink->recordSamplePeaks (views.main);
    if (views.curve != nullptr)
    {
        // The record must be filled before it is published. Without a curve to fill, the sink
        // receives just the sample peaks.
        buildEqCurve (engine, values, *views.curve);
        views.sink->publishDisplayRecord (views.curve);
    }
}

// Measures both loudnesses, applies one smoothed gain and returns the view the meters should read.
// The measurement runs with Unity off as well, so an offset is at hand when it is switched on.
DspBuffer applyUnityAndOutputGain (Processors& e, const BlockViews& views) noexcept
{
    const auto& block = views.main;
    const int n = block.getNumSamples();

    // Unity's measurement: dry minus processed loudness, kept while either is near silence.
    e.unityOutputLoudness.process (block);
    e.unityInputLoudness.process (views.dry);
    const float processed = e.unityOutputLoudness.loudnessLufs;
    const float dry = e.unityInputLoudness.loudnessLufs;
    // Both readings must be finite and above -79; otherwise the last offset stays, so a pause does
    // not throw the gain about. Processed at -10 against dry at -18 gives an offset of -8.
    if (std::isfinite (processed) && std::isfinite (dry) && processed > -79.0f && dry > -79.0f)
        e.unityOffsetLu = dry - processed;

    // With Unity on the meters see the level before its gain.
    if (views.aux != nullptr && e.unityActive)
        copyInto (block, *views.aux);

    float dB = 0.0f;
    if (e.unityActive)
    {
        // Unity can only turn down, between -0.1 and -12 dB: an offset of -8 is used as it is, +3
        // becomes -0.1 and -20 becomes -12.
        dB = std::min (-0.1f, e.unityOffsetLu);
        if (dB < -12.0f)
            dB = -12.0f;
    }
    else
    {
        dB = Processors::plainValue (*e.getParameters().outputGain);
    }
    const auto target = static_cast<double> (decibelsToGainSingle (dB));

    std::array<float, gainChunk> gains {};
    for (int offset = 0; offset < n; offset += gainChunk)
    {
        const int count = std::min (gainChunk, n - offset);
        // Smoother 1 advances once per sample and carries on from chunk to chunk, so the chunk
        // length bounds the stack use and does not shape the ramp.
        for (int i = 0; i < count; ++i)
            gains[static_cast<std::size_t> (i)] = static_cast<float> (e.gainSmoothers.tick (1, target));
        multiplyChannels (block, offset, gains.data(), count);
    }

    // With Unity off the copy is taken after the gain, so the meters follow the output control.
    if (views.aux != nullptr && ! e.unityActive)
        copyInto (block, *views.aux);

    // Without an aux buffer the result is the block itself, after the gain even when Unity is on.
    return views.aux != nullptr ? commonPart (*views.aux, block) : block;
}

void measureOutput (Processors& e, const DspBuffer& meterView, const BlockValues& values) noexcept
{
    if (values.metering)
    {
        // Metering was just switched on: the readouts start from cleared meters.
        if (e.meterOversampler != nullptr && ! e.meteringWasOn)
        {
            (values.stereo ? e.outputLoudnessStereo : e.outputLoudnessMono).reset();
            e.meterOversampler->reset();
        }
        // With pass on the reading is left to measureBypassedOutput, so the same block is not
        // counted twice.
        if (! Processors::isOn (*e.getParameters().pass) && e.meterOversampler != nullptr)
            measureView (e, meterView, values.stereo);
    }
    // Updated on every call, also while metering is off; that is how the next switch-on is
    // recognised and the meters cleared once.
    e.meteringWasOn = values.metering;
}

// With Unity on, takes back the level added in front: the input gain and, while the Loud section
// is active, its drive. With Unity off it returns at once, and neither smoother 2 nor the delay
// line advances.
void applyLevelCompensation (Processors& e, const DspBuffer& block, const BlockValues& values) noexcept
{
    const auto& p = e.getParameters();
    if (! Processors::isOn (*p.unity))
        return;

    const float drive = values.loudActive ? Processors::plainValue (*p.peakLevel) : 0.0f;
    // The two add up in dB before conversion: a drive of 6 and an input gain of 3 give -9 dB, a
    // factor of about 0.355.
    const auto target = static_cast<double> (decibelsToGainSingle (-drive - Processors::plainValue (*p.inputGain)));

    std::array<float, gainChunk> gains {};
    // Wraps the stack array as a one-channel buffer, so the delay line can work on the gains in
    // place without an allocation.
    float* channel[1] = { gains.data() };
    e.latencyDelay.delay = e.latencySamples;
    const int n = block.getNumSamples();
    for (int offset = 0; offset < n; offset += gainChunk)
    {
        const int count = std::min (gainChunk, n - offset);
        for (int i = 0; i < count; ++i)
            gains[static_cast<std::size_t> (i)] = static_cast<float> (e.gainSmoothers.tick (2, target));
        // The gains come out as late as the processed signal is behind its input.
        const DspBuffer curve (channel, 1, count);
        // The delay line holds gains across chunks and blocks, so each chunk must pass through it
        // once and in order, before it is multiplied in.
        e.latencyDelay.process (curve, curve);
        multiplyChannels (block, offset, gains.data(), count);
    }
}

// Asks both convolvers for the response of the mode, although a block uses one of them, so that a
// later change between stereo and mono finds it queued in either. Once both have accepted,
// loadedMonitorMode ends the work on the first line.
void queueMonitorResponse (Processors& e, int mode) noexcept
{
    if (e.loadedMonitorMode == mode)
        return;
    const auto& response = mode == 4 ? e.phoneIr : e.nearFieldIr;
    bool both = true;
    // Each convolver remembers what it accepted. If the stereo one takes the response and the mono
    // one refuses, the next block asks the mono one alone.
    for (auto* convolver : { &e.monitorConvolverStereo, &e.monitorConvolverMono })
    {
        // A convolver that queued this response already is not asked again.
        if (convolver->queuedMonitorMode == mode)
            continue;
        if (! convolver->queueImpulseResponse (response.data, static_cast<std::size_t> (response.size)))
        {
            both = false; // its ring is full: asked again on the next block in this mode
            continue;
        }
        convolver->queuedMonitorMode = mode;
    }
    if (both)
        e.loadedMonitorMode = mode;
}

void applyMonitorMode (Processors& e, const DspBuffer& block, const BlockValues& values) noexcept
{
    // Mode 0 leaves the block and the ramp untouched; the ramp keeps its value until a later block
    // in another mode.
    const int mode = values.monitorMode;
    if (mode == 0)
        return;
    const auto& p = e.getParameters();

    if (mode == 1)
    {
        // Dim: the Loud section is bypassed in this mode, so its drive comes back as a plain gain.
        const float target = Processors::isOn (*p.unity) ? 0.5011872f : decibelsToGainSingle (Processors::plainValue (*p.peakLevel) - 6.0f);
        e.monitorRamp.setTargetValue (target);
        applyRamp (e.monitorRamp, block);
        // Returns early because the end of the function steers the same ramp back to 1.
        return;
    }

    const int n = block.getNumSamples();
    if (mode == 2)
    {
        if (values.stereo)
        {
            float* left = block.getWritePointer (0);
            float* right = block.getWritePointer (1);
            // Mono sum: 0.6 and 0.2 become 0.8, then 0.4 after halving. The right channel is read
            // here, so the copy over it has to come last.
            for (int i = 0; i < n; ++i)
                left[i] += right[i];
            scale (block, 0.5f);
            std::copy_n (left, n, right);
        }
    }
    else if (mode == 3)
    {
        // Band: a 400 Hz high-pass into a 3000 Hz low-pass per channel.
        constexpr double butterworthQ = static_cast<double> (0.7071f);
        for (auto& f : e.bandLimitFilters)
        {
            f.setGainDb (0.0);
            f.setQ (butterworthQ);
        }
        const int channels = std::min (block.getNumChannels(), 2);
        for (int ch = 0; ch < channels; ++ch)
        {
            // Each channel owns two neighbouring filters, the high-pass at the even index and the
            // low-pass at the odd one.
            auto& highPassSection = e.bandLimitFilters[static_cast<std::size_t> (2 * ch)];
            auto& lowPassSection = e.bandLimitFilters[static_cast<std::size_t> (2 * ch + 1)];
            highPassSection.setCutoff (400.0);
            lowPassSection.setCutoff (3000.0);
            float* x = block.getWritePointer (ch);
            for (int i = 0; i < n; ++i)
            {
                // The high-pass output stays in double precision on its way into the low-pass and
                // is rounded once, at the write.
                const double hp = highPassSection.tick (static_cast<double> (x[i])).hp;
                x[i] = static_cast<float> (lowPassSection.tick (hp).lp);
            }
        }
    }
    else if (mode == 4 || mode == 5)
    {
        // Queued before processing, on every block in this mode, so that a request refused earlier
        // is repeated.
        queueMonitorResponse (e, mode);
        if (values.stereo)
            e.monitorConvolverStereo.process (block);
        else
            e.monitorConvolverMono.process (block);
        // Fixed trims of -8 dB for mode 4 and -12 dB for mode 5.
        scale (block, mode == 4 ? 0.39810717f : 0.25118864f);
    }

    // Coming from Dim, the ramp leads the level back to 1 instead of jumping there.
    e.monitorRamp.setTargetValue (1.0f);
    applyRamp (e.monitorRamp, block);
}

void applyBypassCrossfade (Processors& e, const BlockViews& views) noexcept
{
    // The crossfade works on a local state. Its position is written back so that a fade can
    // continue across blocks; the engine's step is left alone.
    Tessel2::BypassCrossfadeState state { e.bypassFade.position, e.bypassFade.step };
    (void) Tessel2::applyBypassCrossfade (state, views.main, views.dry, Processors::isOn (*e.getParameters().pass), views.aux);
    e.bypassFade.position = state.position;
}

void measureBypassedOutput (Processors& e, const DspBuffer& block, const BlockValues& values) noexcept
{
    // Runs after the crossfade, so with pass on the meters read what actually leaves the block. It
    // takes the case that measureOutput leaves out.
    if (Processors::isOn (*e.getParameters().pass) && values.metering && e.meterOversampler != nullptr)
        measureView (e, block, values.stereo);
}

void process (Processors& engine, const BlockViews& views, const BlockValues& values) noexcept
{
    // An empty block skips every step, so meteringWasOn and the smoothers stay as they were.
    if (views.main.getNumSamples() <= 0)
        return;
    pushOutputTelemetry (engine, views, values);                      // 23.
    const auto meterView = applyUnityAndOutputGain (engine, views);   // 24.
    // Must come before the next steps: without an aux buffer meterView is the main block itself,
    // and compensation and monitor mode would then show up in the readings.
    measureOutput (engine, meterView, values);                        // 25.
    applyLevelCompensation (engine, views.main, values);              // 26.
    applyMonitorMode (engine, views.main, values);                    // 27.
    // Placed after the monitor mode, so the dry signal is blended in without the monitor's filters
    // and trims.
    applyBypassCrossfade (engine, views);                             // 28.
    measureBypassedOutput (engine, views.main, values);               // 29.
}
} // namespace tessel2_legacy_tessel::late_stages
