// The processor's answers to the host's life-cycle calls: preparation, release and reset, and
// the block entries that hand the host's buffer on.

#include "dsp/filters/SpecWrapper.h"
#include "processor/Processor.h"
#include "runtime/core/UncaughtExceptions.h"

#include <algorithm>
#include <cmath>

namespace Tessel2
{
namespace
{
/** Stores the numbers into a spec and notifies its listeners when any of them changed; true
    when they did. */
bool writeSpec (core::SpecWrapper& spec, double sampleRate, int blockSize, int numChannels)
{
    // A NaN on either side counts as a change.
    const bool changed = ! (spec.sampleRate == sampleRate) || spec.maxBlockSize != blockSize || spec.numChannels != numChannels;
    spec.setSampleRate (sampleRate);
    spec.maxBlockSize = blockSize;
    spec.numChannels = numChannels;
    if (changed)
        spec.update();
    return changed;
}
} // namespace

int Processor::numChannelsForChains() const noexcept
{
    return std::max (getTotalNumInputChannels(), getTotalNumOutputChannels()) < 2 ? 1 : 2;
}

void Processor::prepareTelemetryObject (TelemetryObject object, const std::function<void()>& work)
{
    const auto index = static_cast<std::size_t> (object);
    const bool prepared = core::invokeCatching ("preparing the telemetry (it stays silent until the next preparation)", [&] {
        if (testHooks.beforeTelemetryPreparation)
            testHooks.beforeTelemetryPreparation (object);
        work();
    }, &telemetryPreparationFailureLogged[index]);
    if (prepared)
        return;

    // What failed stays unprepared, so its captures are refused; everything else goes on.
    core::invokeCatching ("stopping telemetry that could not be prepared", [&] {
        switch (object)
        {
            case TelemetryObject::referenceSpectrum:
                if (referenceSpectrumAnalyser != nullptr)
                    referenceSpectrumAnalyser->release();
                break;
            case TelemetryObject::ioSpectrum:
                if (ioSpectrumAnalyser != nullptr)
                    ioSpectrumAnalyser->release();
                break;
            case TelemetryObject::saturation:
                if (saturationAnalyser != nullptr)
                    saturationAnalyser->release();
                break;
            case TelemetryObject::plc:
                plcTelemetry.stopAnalysis();
                break;
        }
    });
}

void Processor::prepareTelemetry (double sampleRate, int n)
{
    const double analysisRate = sampleRate > 0.0 ? sampleRate : 44100.0;
    // Each analyser sizes its own hand-off slots inside its preparation, while its thread is
    // stopped, and only then starts again. A failure (out of memory) leaves that one object
    // silent; the preparation itself continues.
    prepareTelemetryObject (TelemetryObject::referenceSpectrum, [&] {
        if (ioSpectrumAnalyser == nullptr)
            ioSpectrumAnalyser = std::make_unique<SpectrumTelemetryAnalyzer> (*this, ioSpectrumSlots, ioSpectrumFrames);
        if (referenceSpectrumAnalyser == nullptr)
            referenceSpectrumAnalyser = std::make_unique<SpectrumTelemetryAnalyzer> (*this, referenceSpectrumSlots, referenceSpectrumFrames);
        referenceSpectrumAnalyser->prepare (n, analysisRate);
        referenceSpectrumAnalyser->setEnabled (editorMeteringActive && referenceSpectrumWanted);
    });

    prepareTelemetryObject (TelemetryObject::plc, [&] { plcTelemetry.prepare (sampleRate, n); });

    prepareTelemetryObject (TelemetryObject::ioSpectrum, [&] {
        if (ioSpectrumAnalyser == nullptr)
            ioSpectrumAnalyser = std::make_unique<SpectrumTelemetryAnalyzer> (*this, ioSpectrumSlots, ioSpectrumFrames);
        ioSpectrumAnalyser->prepare (n, analysisRate);
        ioSpectrumAnalyser->setEnabled (editorMeteringActive && ioSpectrumEnabled);
    });

    prepareTelemetryObject (TelemetryObject::saturation, [&] {
        if (saturationAnalyser == nullptr)
            saturationAnalyser = std::make_unique<SaturationTelemetryAnalyzer> (*this, saturationFrames);
        // The saturation block is at least 64 samples; a slot holds 8 of them.
        saturationAnalyser->prepare (std::max (64, n), analysisRate);
        saturationAnalyser->setActive (editorMeteringActive && saturationSpectrumWanted);
        // The first edition's engine hands its saturation stage's blocks to the analyser.
        legacySaturationSink = saturationAnalyser.get();
    });
}

void Processor::prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock)
{
    // Nothing thrown here reaches the host: a preparation that fails part-way leaves audio
    // passing through unchanged until the next one.
    core::invokeCatching ("preparing the processor (audio passes through)", [&] {
        (void) readOversamplingFactors();
        (void) readTruePeakFlags();

        subBlockCounter = 0;
        resetRequested = false;
        slotLastRun.fill (0);

        const int n = std::max (1, maximumExpectedSamplesPerBlock);
        maxBlockSize = n;
        const int c = numChannelsForChains();

        const auto g = preparationGeneration.fetch_add (1) + 1;
        const ChainPrepareRequest request { sampleRate, n, c, g, true };
        chainsReadyGeneration = 0;

        // A convolution monitor mode in force plays its response from the first block: queued
        // before the specs, so that a spec change decodes and installs it, and installed here
        // when no spec changed. Left to the audio thread, the response would arrive from the
        // loader some blocks into the audio, at a point that depends on the loader's timing, so
        // that a restored session would not render the same twice.
        const bool monitorResponseWanted = queueMonitorResponseInForce();
        const bool stereoSpecChanged = writeSpec (*specStereo, sampleRate, n, c);
        writeSpec (*specQuad, sampleRate, n, 2 * c);
        if (monitorResponseWanted && ! stereoSpecChanged)
            installMonitorResponses();

        dryBuffer.setSize (c, n);
        resetMonitorStage();
        legacyTelemetry.prepare();
        reference.prepare (sampleRate, c, n);
        gainReductionFeed.prepare (sampleRate, n);
        gainReductionTraces.setSize (4, n);

        prepareTelemetry (sampleRate, n);

        const double period = std::ceil (sampleRate / 120.0);
        meterPublishPeriod = period >= 1.0 && period <= 1.0e6 ? static_cast<std::int32_t> (period) : 1;
        meterPublishPosition = 0;
        meterPublishNext = true;
        resetMeters();

        putEngineAtRest();

        {
            const std::scoped_lock lock (prepareRequestMutex);
            prepareRequest = request;
        }

        const bool legacy = engineInUseIsLegacy;
        const int factor = legacy ? legacyFactorInUse : normalFactorInUse;
        buildChain (legacy ? legacyEngineKind : normalEngineKind, factor, request);
        chainInUseWord = g * 4 + static_cast<std::uint64_t> (normalFactorInUse);

        const auto latency = readChainLatency (legacy ? legacyEngineKind : normalEngineKind, factor);
        latencyReporter.reportNow (latency);

        raiseChainRequest();
    });
}

void Processor::putEngineAtRest() noexcept
{
    const int legacyFactor = std::clamp (legacyFactorSetting.load(), 0, 2);
    const int normalFactor = std::clamp (normalFactorSetting.load(), 0, 2);
    putCrossfaderAtRest (legacyCrossfader, legacyFactor);
    putCrossfaderAtRest (normalCrossfader, normalFactor);
    legacyCrossfaderFactor = legacyFactor;

    engineWasLegacy = engineInUseIsLegacy = chooseLegacyEngine();
    legacyFactorInUse = legacyFactor;
    normalFactorInUse = normalFactor;
}

void Processor::resetMeters() noexcept
{
    legacyTelemetry.reset();
    inputMetering.reset();
    outputMetering.reset();
    for (auto& accumulator : meterFeedAccumulators)
        accumulator = 0.0f;
    metersPrimed = false;
}

void Processor::releaseResources()
{
    core::invokeCatching ("releasing the processor's resources", [this] {
        plcTelemetry.stopAnalysis();
        reset();
        for (auto* analyser : { ioSpectrumAnalyser.get(), referenceSpectrumAnalyser.get() })
            if (analyser != nullptr)
                analyser->release();
        if (saturationAnalyser != nullptr)
            saturationAnalyser->release();
    });
}

void Processor::reset()
{
    resetMonitorStage();
    resetLegacyChains();
    resetNormalChains();
    // Both crossfaders at rest on their factors, and the engine choice taken afresh.
    putEngineAtRest();
    chainInUseWord = preparationGeneration.load() * 4 + static_cast<std::uint64_t> (normalFactorInUse);

    meterPublishPosition = 0;
    meterPublishNext = true;
    resetMeters();

    // Requests only: each analysis restarts on its own thread.
    for (auto* analyser : { ioSpectrumAnalyser.get(), referenceSpectrumAnalyser.get() })
        if (analyser != nullptr)
            analyser->resetAnalysis();
    if (saturationAnalyser != nullptr)
        saturationAnalyser->resetAnalysis();
}

namespace
{
/** The host buffer as a view: its channel pointers, channel count and sample count. */
core::dsp::DspBuffer wrapHostBuffer (juce::AudioBuffer<float>& buffer) noexcept
{
    buffer.setNotClear();
    return { buffer.getArrayOfWritePointers(), buffer.getNumChannels(), buffer.getNumSamples() };
}
} // namespace

// The whole block runs with denormals flushed to zero: the chain, the reference comparison and the
// monitor stage alike (its recursive filters decay into subnormals once the input stops, and the
// plug-in wrappers leave the host's floating-point mode as it is).
void Processor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const juce::ScopedNoDenormals noDenormals;
    runBlockDriver (wrapHostBuffer (buffer), false);
}

void Processor::processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const juce::ScopedNoDenormals noDenormals;
    runBlockDriver (wrapHostBuffer (buffer), true);
}
} // namespace Tessel2
