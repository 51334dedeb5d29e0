// The audio thread's path through the processor: host blocks cut into sub-blocks no longer than
// the prepared maximum, the chain choice, the engine's switch transition, the latency published
// after every sub-block and the feeds around the chain. Nothing here locks, allocates or frees.

#include "processor/Processor.h"
#include "processor/driver/ChainSlotReader.h"
#include "processor/driver/ParameterReads.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace Tessel2
{
// Each piece goes through processSubBlock before the reference comparison and the monitor stage,
// because the monitor stage reads the engineInUseIsLegacy that processSubBlock sets. Inside it,
// decideTelemetry settles the telemetry flags before the chain and the feeds use them, chooseChain
// picks engine and factor, the chain runs in place over the host channels and a dry copy, and
// feedOutputs passes on the result. Chains are reached through short-lived ChainSlotReader guards,
// so one found usable by chooseChain can still be refused a moment later, and each later user
// tests for null again.
void Processor::runBlockDriver (const core::dsp::DspBuffer& view, bool bypassed) noexcept
{
    // Requests other threads left for the chains are applied before anything runs them.
    applyStrictTruePeakResetRequest();

    const int length = view.getNumSamples();
    if (length <= 0)
        return;
    const int longest = std::max (1, maxBlockSize);
    for (int start = 0; start < length;)
    {
        // The last piece is whatever remains: 1000 samples with a maximum of 512 run as 512 and
        // then 488.
        const int n = std::min (length - start, longest);
        const auto sub = view.getSubRange (start, n);
        processSubBlock (sub, bypassed, start);

        const bool passOn = bypassed || driver::isOn (parameterRegistry.normalPass);
        // Maps a normalised value onto -24 to +24 dB: 0 gives -24, 0.5 gives 0 and 1 gives +24.
        const float referenceGainDb = driver::normalisedValue (parameterRegistry.referenceGain) * 48.0f - 24.0f;
        processReferenceComparison (sub, passOn, nonRealtime.load(), referenceGainDb);
        if (! passOn)
            processMonitorStage (sub, engineInUseIsLegacy);
        start += n;
    }
}

void Processor::processSubBlock (const core::dsp::DspBuffer& view, bool bypassed, int offset) noexcept
{
    const int n = view.getNumSamples();
    if (n <= 0 || view.getNumChannels() <= 0)
        return;
    const juce::ScopedNoDenormals noDenormals;

    if (n > maxBlockSize)
    {
        const int longest = std::max (1, maxBlockSize);
        // Adding start to offset keeps every piece placed relative to the host block rather than
        // to this view.
        for (int start = 0; start < n; start += longest)
            processSubBlock (view.getSubRange (start, std::min (longest, n - start)), bypassed, offset + start);
        return;
    }

    applySnapshotMorph (n);
    // Must rise once per processed sub-block, before the chain runs: runFixedBlockChain resets a
    // chain whose last run is neither this count nor the one before.
    ++subBlockCounter;
    // Has to precede captureGainReduction, since it sets the enabled flag that
    // GainReductionFeed::capture tests. Both come before the chain because the chain overwrites
    // the view in place.
    decideTelemetry (view);
    captureGainReduction (view, offset);
    const bool legacyRequested = driver::isOn (parameterRegistry.legacyMode);
    if (telemetryActive)
        inputMetering.processBlock (view, true, false);

    // The dry copy, and the chain view over the host's channels and as many dry channels.
    const int hostChannels = chainChannelsOf (view);
    for (int c = 0; c < hostChannels; ++c)
        std::memcpy (dryBuffer.getWritePointer (c), view.getReadPointer (c), static_cast<std::size_t> (n) * sizeof (float));
    // The first half points at the host's channels and the second half at the dry copies, so
    // stereo gives L, R, dry L, dry R. runFixedBlockChain relies on this layout: it halves the
    // channel count and treats the second half as the metering pair.
    std::array<float*, 2 * maxChainChannels> table {};
    for (int c = 0; c < hostChannels; ++c)
    {
        table[static_cast<std::size_t> (c)] = view.getWritePointer (c);
        table[static_cast<std::size_t> (hostChannels + c)] = dryBuffer.getWritePointer (c);
    }
    const core::dsp::DspBuffer chainView (table.data(), 2 * hostChannels, n);
    // Shares memory with the second half of chainView. After a normal chain has run it therefore
    // holds the metering pair that came back with the output, not the dry input copied above.
    const auto meteringView = dryBuffer.getChannelRange (0, hostChannels).getSubRange (0, n);

    const auto choice = hostChannels > 0 ? chooseChain (legacyRequested) : ChainChoice {};
    if (! choice.usable)
    {
        // With no chain to run, the input passes through unchanged and undelayed, so the latency
        // is 0 and the view serves as its own metering signal.
        latencyReporter.latency.exchange (0);
        feedOutputs (view, view, 0, false, false);
        return;
    }

    // Taken only after a usable chain was found, so a request that arrives while none is usable
    // stays pending for a later sub-block.
    if (resetRequested.exchange (false))
    {
        resetMonitorStage();
        const auto index = static_cast<std::size_t> (chainSlotIndex (choice.legacy ? legacyEngineKind : normalEngineKind, choice.factor));
        const ChainSlotReader reader (chainSlots[index], generationStamps[index], preparationGeneration.load());
        if (auto* chain = reader.get())
        {
            if (choice.legacy)
                captureLegacySettings (chain->settings);
            chain->reset();
        }
        // A fade left half done would mix in audio from before the reset, so the crossfader is
        // settled on the chosen factor.
        putCrossfaderAtRest (choice.legacy ? legacyCrossfader : normalCrossfader, choice.factor);
        if (choice.legacy)
            legacyCrossfaderFactor = choice.factor;
    }

    // The engine being switched to may still hold audio from when it last ran, so the chains are
    // cleared before it is heard.
    if (engineWasLegacy != choice.legacy)
    {
        resetChainsForEngineChange();
        engineWasLegacy = choice.legacy;
    }
    engineInUseIsLegacy = choice.legacy;

    std::int32_t latency = 0;
    if (choice.legacy)
    {
        runLegacyEngine (chainView, choice.factor, bypassed);
        // Read after the run and with the factor the crossfader holds by then, which can differ
        // from the requested one.
        latency = readEngineLatency (true, legacyCrossfaderFactor);
    }
    else
    {
        runNormalEngine (chainView, choice.factor, bypassed);
        latency = readEngineLatency (false, normalCrossfader.current);
    }
    latencyReporter.latency.exchange (latency);
    feedOutputs (view, meteringView, latency, true, choice.legacy);
}

void Processor::runNormalEngine (const core::dsp::DspBuffer& chainView, int factor, bool bypassed) noexcept
{
    // Set before the chain runs: a transition can run another factor as well, and
    // runFixedBlockChain gives the limiter and saturation captures only to the chain whose factor
    // equals this one.
    normalFactorInUse = factor;
    const int channels = chainView.getNumChannels();
    const int n = chainView.getNumSamples();
    if (channels > 0 && n > 0)
    {
        auto run = [this, bypassed] (const core::dsp::DspBuffer& v, int f) noexcept { runFixedBlockChain (v, f, bypassed); };
        // When the crossfader does not fit this view or is marked for reinitialising, the
        // requested chain runs directly, without a fade.
        if (! normalCrossfader.fits (channels, n) || normalCrossfader.reinitialise)
        {
            putCrossfaderAtRest (normalCrossfader, factor);
            run (chainView, factor);
        }
        else
        {
            normalCrossfader.process (chainView, factor, run, [this] (int f) noexcept { return readEngineLatency (false, f); });
        }
    }
    // Packs generation and factor into one word. Factors stay within 0 to 2, so multiplying by 4
    // leaves them room: generation 5 with factor 2 gives 22, which splits back into 22 / 4 = 5 and
    // 22 % 4 = 2.
    chainInUseWord = preparationGeneration.load() * 4 + static_cast<std::uint64_t> (normalCrossfader.current);
}

void Processor::feedOutputs (const core::dsp::DspBuffer& view, const core::dsp::DspBuffer& meteringView,
                             std::int32_t latency, bool chainRan, bool legacyEngine) noexcept
{
    if (telemetryActive && ioSpectrumAnalyser != nullptr)
        completeIoSpectrum (meteringView, latency);

    // An entry left null means no trace. GainReductionFeed::processBlock puts neutral values in
    // its place, or for trace 2 the peaks it measures on the block itself.
    std::array<const float*, 6> traces {};
    const auto generation = preparationGeneration.load();
    const auto normalIndex = static_cast<std::size_t> (chainSlotIndex (normalEngineKind, normalCrossfader.current));
    // The normal chain heard now stays inside its slot until its readouts have been fed on.
    const ChainSlotReader reader (chainSlots[normalIndex], generationStamps[normalIndex], generation);
    PreparedChain* normalChain = nullptr;
    if (chainRan)
    {
        if (legacyEngine)
        {
            // The legacy engine supplies the first four traces, so entries 4 and 5 stay null.
            if (gainReductionFeed.enabled)
                for (int i = 0; i < 4; ++i)
                    traces[static_cast<std::size_t> (i)] = gainReductionTraces.getReadPointer (i);
        }
        else if ((normalChain = reader.get()) != nullptr && normalChain->fixedBlocks.traceValid)
        {
            // The array has six entries, so StageTraces::count must not exceed that. traceValid is
            // false when the sub-block was only delayed instead of run, and then no trace is
            // passed on.
            for (int i = 0; i < StageTraces::count; ++i)
                traces[static_cast<std::size_t> (i)] = normalChain->fixedBlocks.traceBuffer.getReadPointer (i);
        }
    }
    pushGainReductionBlock (view, latency, traces);

    if (telemetryActive)
    {
        outputMetering.processBlock (meteringView, true, false);
        // normalChain is null here after a legacy run, after a pass without a chain, or when the
        // reader refused the slot. It can be set even though its traces were not valid.
        publishMeterStep (meteringView.getNumSamples(), normalChain);
    }
}

void Processor::resetChainsForEngineChange() noexcept
{
    // Both engines' published chains start clean. The saturation analyser's reset that a
    // host-side reset includes takes its switch mutex, so the audio thread leaves it out.
    resetLegacyChains();
    for (int factor = 0; factor <= 2; ++factor)
    {
        const auto index = static_cast<std::size_t> (chainSlotIndex (normalEngineKind, factor));
        const ChainSlotReader reader (chainSlots[index], ChainSlotReader::anyGeneration);
        if (auto* chain = reader.get())
            chain->reset();
    }
    putCrossfaderAtRest (normalCrossfader, std::clamp (normalFactorSetting.load(), 0, 2));
}

std::int32_t Processor::readEngineLatency (bool legacyEngine, int factor) const noexcept
{
    // Either engine's latency belongs to a chain of the current generation; for the legacy engine
    // a refused slot counts as 0 samples.
    if (! legacyEngine)
        return readChainLatency (normalEngineKind, factor);
    const auto index = static_cast<std::size_t> (chainSlotIndex (legacyEngineKind, factor));
    const ChainSlotReader reader (chainSlots[index], generationStamps[index], preparationGeneration.load());
    auto* chain = reader.get();
    return chain != nullptr ? chain->getLatencySamples() : 0;
}

Processor::ChainChoice Processor::chooseChain (bool legacyRequested) const noexcept
{
    const auto g = preparationGeneration.load();
    // The guard lasts only for this test, so a true answer does not keep the chain alive for the
    // caller.
    const auto usable = [this, g] (bool legacy, int factor) noexcept {
        const auto index = static_cast<std::size_t> (chainSlotIndex (legacy ? legacyEngineKind : normalEngineKind, factor));
        const ChainSlotReader reader (chainSlots[index], generationStamps[index], g);
        return reader.get() != nullptr;
    };
    const int lf = std::clamp (legacyFactorSetting.load(), 0, 2);
    const int nf = std::clamp (normalFactorSetting.load(), 0, 2);
    const bool allReady = chainsReadyGeneration.load() == g;

    // While a preparation is still completing, the chain already in use is kept if its stamp is
    // current, even when the settings ask for another. This avoids switching to and fro as slots
    // become ready one at a time.
    if (! allReady)
    {
        const int inUse = std::clamp (engineInUseIsLegacy ? legacyFactorInUse : normalFactorInUse, 0, 2);
        if (usable (engineInUseIsLegacy, inUse))
            return { true, engineInUseIsLegacy, inUse };
    }
    const int requestedFactor = legacyRequested ? lf : nf;
    if (usable (legacyRequested, requestedFactor))
        return { true, legacyRequested, requestedFactor };
    // Before everything is ready, a missing chain means silence on the choice, not a substitute:
    // the caller passes the input through until a later sub-block.
    if (! allReady)
        return {};

    // Tried in order, with repeats harmless. With lf 1 and nf 2, a normal request whose factor 2
    // is unusable tries legacy 1, 0, 1, 2 and then normal 2, 0, 1, 2.
    const std::array<std::pair<bool, int>, 8> fallback { { { true, lf }, { true, 0 }, { true, 1 }, { true, 2 },
                                                          { false, nf }, { false, 0 }, { false, 1 }, { false, 2 } } };
    for (const auto& [legacy, factor] : fallback)
        if (usable (legacy, factor))
            return { true, legacy, factor };
    return {};
}

void Processor::decideTelemetry (const core::dsp::DspBuffer& view) noexcept
{
    const bool realtime = ! nonRealtime.load();
    const bool metering = editorMeteringActive.load();
    if (metering || referenceLoopLoaded())
    {
        // Offline rendering switches telemetry off. A loaded reference loop is enough to keep the
        // meters running, but the gain reduction feed also needs an active, attached editor.
        telemetryActive = realtime;
        gainReductionFeed.enabled = realtime && metering && editorAttached;
    }
    else
    {
        telemetryActive = false;
        gainReductionFeed.enabled = false;
    }

    if (telemetryActive)
    {
        // On the first active sub-block a meter reset is requested here and consumed by the
        // exchange below in the same call, so the meters never resume from stale values.
        if (! telemetryWasActive)
        {
            meterResetRequested = true;
            plcTelemetry.captureGeneration.fetch_add (1);
            legacyTelemetry.reset();
        }
        if (ioSpectrumEnabled.load() && ioSpectrumAnalyser != nullptr)
            stageIoSpectrum (view);

        const bool requested = meterResetRequested.exchange (false);
        // A meter reset also restarts the limiter analysis: its frames carry this counter, which
        // the publisher compares with the reset it asked for.
        if (requested)
            plcTelemetry.captureGeneration.fetch_add (1);
        const auto changes = settingsChangeCounter.load();
        // The meters restart on first use, after a settings change or on request. Storing the
        // counter read above, rather than reading it again, leaves a change made in between to be
        // noticed next time.
        if (! metersPrimed || changes != meterResetSeenCounter || requested)
        {
            meterResetSeenCounter = changes;
            metersPrimed = true;
            meterPublishPosition = 0;
            meterPublishNext = true;
            legacyTelemetry.reset();
            inputMetering.reset();
            outputMetering.reset();
            for (auto& accumulator : meterFeedAccumulators)
                accumulator = 0.0f;
        }
    }
    // Updated on the inactive path too, otherwise the next activation would not be seen as a
    // start.
    telemetryWasActive = telemetryActive;
}

bool Processor::referenceLoopLoaded() const noexcept
{
    // Only tests whether a loop is published; the pointer is not followed, so nothing has to keep
    // the loop alive here.
    return reference.publishedLoop.load (std::memory_order_acquire) != nullptr;
}
} // namespace Tessel2
