// The first edition's engine on the audio thread: its settings captured from the "ts1_"
// parameters once per sub-block and stored in every legacy chain, and the run of one legacy
// chain, which takes sub-blocks of any length.

#include "processor/Processor.h"
#include "processor/driver/ChainSlotReader.h"
#include "processor/driver/ParameterReads.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace Tessel2
{
void Processor::captureLegacySettings (LegacySettings& record) const noexcept
{
    using driver::choiceIndex;
    using driver::isOn;
    using driver::plainValue;
    const auto& r = parameterRegistry;
    record.wide = plainValue (r.ts1Wide);
    record.peakLevel = plainValue (r.ts1PeakLevel);
    record.tapeOn = isOn (r.ts1TapeOn);
    record.tapeMix = plainValue (r.ts1TapeMix);
    record.outputGain = plainValue (r.ts1OutputGain);
    record.inputGain = plainValue (r.ts1InputGain);
    record.calm = isOn (r.ts1Calm);
    record.calm2 = isOn (r.ts1Calm2);
    record.calmMix = plainValue (r.ts1CalmMix);
    record.clean = isOn (r.ts1Clean);
    record.cleanMix = plainValue (r.ts1CleanMix);
    record.pass = isOn (r.normalPass);
    record.unity = isOn (r.unity);
    // The monitor modes are the processor's own stage, never the engine's.
    record.monitorMode = 0;
    record.thick = isOn (r.ts1Thick);
    record.thickMix = plainValue (r.ts1ThickMix);
    record.highEq = plainValue (r.ts1HighEq);
    record.midEq = plainValue (r.ts1MidEq);
    record.lowEq = plainValue (r.ts1LowEq);
    record.smooth = isOn (r.ts1Smooth);
    record.smoothAmount = plainValue (r.ts1SmoothAmount);
    record.multiCompOn = isOn (r.ts1MultiCompOn);
    record.multiCompL = plainValue (r.ts1MultiCompL);
    record.multiCompM = plainValue (r.ts1MultiCompM);
    record.multiCompH = plainValue (r.ts1MultiCompH);
    record.lowOn = isOn (r.ts1LowOn);
    record.midOn = isOn (r.ts1MidOn);
    record.highOn = isOn (r.ts1HighOn);
    record.loudOn = isOn (r.ts1LoudOn);
    record.wideOn = isOn (r.ts1WideOn);
    record.truePeak = truePeakFlags.legacy.load();
    record.midEqSelect = choiceIndex (r.ts1MidEqSelect);
}

void Processor::runLegacyEngine (const core::dsp::DspBuffer& chainView, int factor, bool bypassed) noexcept
{
    const int n = chainView.getNumSamples();
    if (gainReductionFeed.enabled && gainReductionTraces.getNumChannels() >= 4 && n <= gainReductionTraces.getNumSamples())
    {
        // Neutral traces: the engine's telemetry writes its own over them when it runs.
        for (int t = 0; t < 4; ++t)
        {
            float* out = gainReductionTraces.getWritePointer (t);
            std::fill (out, out + n, t == 2 ? 0.0f : 1.0f);
        }
    }
    legacyFactorInUse = factor;

    LegacySettings settings;
    captureLegacySettings (settings);
    settings.pass = settings.pass || bypassed;
    // Every legacy chain carries the current settings, heard or not, so a chain that becomes
    // audible starts with them. A chain being replaced gets them in the next sub-block.
    for (int f = 0; f <= 2; ++f)
    {
        const auto index = static_cast<std::size_t> (chainSlotIndex (legacyEngineKind, f));
        const ChainSlotReader reader (chainSlots[index], ChainSlotReader::anyGeneration);
        if (auto* chain = reader.get())
            chain->settings = settings;
    }

    auto run = [this, bypassed] (const core::dsp::DspBuffer& v, int f) noexcept { runLegacyChain (v, v.getNumSamples(), f, bypassed); };
    if (! legacyCrossfader.fits (chainView.getNumChannels(), n) || legacyCrossfader.reinitialise)
    {
        putCrossfaderAtRest (legacyCrossfader, factor);
        run (chainView, factor);
    }
    else
    {
        legacyCrossfader.process (chainView, factor, run, [this] (int f) noexcept { return readEngineLatency (true, f); });
    }
    legacyCrossfaderFactor = legacyCrossfader.current;
}

void Processor::runLegacyChain (const core::dsp::DspBuffer& view, int count, int factor, bool bypassed) noexcept
{
    (void) bypassed; // the engine reads the bypass from its settings' pass field
    const int n = view.getNumSamples();
    if (count <= 0 || n <= 0 || view.getNumChannels() < 2)
        return;
    const int c = std::min (view.getNumChannels() / 2, 2);
    const int length = std::min (n, count);
    const auto audio = view.getChannelRange (0, c).getSubRange (0, length);
    const auto metering = view.getChannelRange (c, c).getSubRange (0, length);

    const int f = std::clamp (factor, 0, 2);
    const auto index = static_cast<std::size_t> (chainSlotIndex (legacyEngineKind, f));
    const ChainSlotReader reader (chainSlots[index], generationStamps[index], preparationGeneration.load());
    auto* chain = reader.get();
    if (chain == nullptr)
        return;

    auto& lastRun = slotLastRun[index];
    if (lastRun != subBlockCounter && lastRun != subBlockCounter - 1)
    {
        chain->pushParameters();
        chain->resetEngine();
        chain->resetPublishedReadouts();
    }
    lastRun = subBlockCounter;

    // The telemetry attaches to the heard chain only, and only then is the engine given its
    // sink. It meters the engine's input delayed by the engine's latency; while the engine
    // passes its input on it reports nothing itself, so the delayed input stands in for its
    // output.
    legacy::TelemetrySink* sink = nullptr;
    const bool attached = telemetryActive && f == legacyCrossfader.current;
    chain->scopeEnabled = attached && editorMeteringActive.load();
    // The scope and the curve are published while the editor's page meters.
    if (attached)
        legacyTelemetry.scopeEnabled.store (chain->scopeEnabled.load (std::memory_order_relaxed), std::memory_order_release);
    if (attached)
    {
        const bool passed = chain->settings.pass;
        auto& t = legacyTelemetry;
        t.attach (chain, passed);
        prepareLegacyTelemetry (*chain, length, f, passed);
        t.captureInput (audio, chain->getLatencySamples());
        if (passed)
        {
            const auto delayed = t.getDelayedInput();
            t.onOutputBlock (delayed);
            t.onScopeBlock (delayed);
            if (legacyFrameDue)
                t.publishNeutralDisplayRecord();
        }
        sink = &t;
    }

    chain->pushParameters();
    chain->processLegacy (audio, sink, metering);

    if (attached)
    {
        finishLegacyTelemetry (audio, length);
        publishLegacyLevelRecord (*chain);
    }
}

void Processor::publishLegacyLevelRecord (const PreparedChain& chain) noexcept
{
    const auto& t = legacyTelemetry;
    PreparedChain::StrictTruePeakRecord record;
    // The telemetry's 4-second levels: the input's, and the output's level and peak with its
    // windowed RMS and the held (or input) peak as the targets. The input targets, the
    // smart-amount positions, the locked peaks, the residual repair and the effective release
    // have no counterpart in the first edition and keep their initial values.
    record.inputSourceRmsDb = t.levels.inputRmsDb.load (std::memory_order_relaxed);
    record.inputSourcePeakDb = t.levels.inputPeakDb.load (std::memory_order_relaxed);
    record.outputSourceRmsDb = t.levels.outputLevelDb.load (std::memory_order_relaxed);
    record.outputSourcePeakDb = t.levels.outputPeakDb.load (std::memory_order_relaxed);
    record.outputTargetRmsDb = t.levels.outputRmsDb.load (std::memory_order_relaxed);
    record.outputTargetPeakDb = t.levels.heldOrInputPeakDb.load (std::memory_order_relaxed);

    // The true-peak stage's newest readouts while its limiter runs; the floor otherwise.
    const auto& readouts = t.lastTruePeakReadouts;
    record.strictTruePeakEnabled = readouts.active;
    if (readouts.active)
    {
        record.inputSamplePeakDb = readouts.inputPeakDb;
        record.inputTruePeakDb = readouts.inputTruePeakDb;
        record.finalOutputSamplePeakDb = readouts.outputPeakDb;
        record.finalOutputTruePeakDb = readouts.outputTruePeakDb;
        record.gainReductionDb = readouts.limiterReadouts[0];
    }

    const auto loudness = chain.getLegacyOutputLoudness();
    record.outputSourceLufs = loudness.integratedLufs;
    record.outputTargetLufs = loudness.shortTermLufs;
    record.valid = true;
    record.sequence = ++legacyLevelRecordSequence;
    legacyTruePeakRecords.publish (record);
}

void Processor::prepareLegacyTelemetry (const PreparedChain& chain, int length, int factor, bool passed) noexcept
{
    auto& t = legacyTelemetry;
    // The sums and maxima of the engine's meter values cover one block.
    t.chainFields = {};
    t.saturationSink = legacySaturationSink;
    t.saturationTag = &chain;
    t.saturationSlot = -1;

    // The engine's traces are captured while the gain-reduction history captures; a new
    // capture segment starts from unity gains and no amounts.
    if (gainReductionFeed.restarted)
        t.history.restart();
    t.history.start (gainReductionFeed.active, length);

    legacyFrameDue = t.takeFrameDue (length);
    const double rate = std::max (1.0, getStereoSpec()->sampleRate);
    t.sourceActive = ! passed;
    t.sourceDelayMs = static_cast<float> (chain.getLatencySamples() * 1000.0 / rate);
    t.displayTag = preparationGeneration.load() * 4 + static_cast<std::uint64_t> (factor);
}

void Processor::finishLegacyTelemetry (const core::dsp::DspBuffer& output, int length) noexcept
{
    auto& t = legacyTelemetry;
    // A saturation slot the engine began and never completed is given up.
    if (t.saturationSlot != -1 && t.saturationSink != nullptr)
        t.saturationSink->abandonSlot (t.saturationSlot);
    t.saturationSlot = -1;

    const bool capturing = t.history.active;
    if (capturing)
        t.history.advance (false);

    if (! gainReductionFeed.active || gainReductionTraces.getNumChannels() < 4 || length > gainReductionTraces.getNumSamples())
        return;
    // Gain A, gain B and the input gain from the engine's rings; over the neutral fill otherwise.
    if (capturing && static_cast<int> (t.history.blockGains[0].size()) >= length)
    {
        constexpr std::array<int, 3> channelOf { 0, 1, 3 };
        for (std::size_t trace = 0; trace < 3; ++trace)
            std::copy_n (t.history.blockGains[trace].data(), length, gainReductionTraces.getWritePointer (channelOf[trace]));
    }
    // The output peaks the engine reported, else those of its output.
    float* peaks = gainReductionTraces.getWritePointer (2);
    if (t.history.outputPeaksValid && static_cast<int> (t.history.blockOutputPeaks.size()) >= length)
    {
        std::copy_n (t.history.blockOutputPeaks.data(), length, peaks);
        return;
    }
    const int channels = output.getNumChannels();
    for (int i = 0; i < length; ++i)
    {
        float peak = 0.0f;
        for (int ch = 0; ch < channels; ++ch)
        {
            const float x = output.getReadPointer (ch)[i];
            if (std::isfinite (x))
                peak = std::max (peak, std::abs (x));
        }
        peaks[i] = peak;
    }
}
} // namespace Tessel2
