#pragma once

// Small chains and a chain factory of the tests' own: they record what was built, for which
// generation and in which order, count the chains alive, and can hold a background build at a
// gate so that a test can act while a preparation is in flight.

#include "processor/Processor.h"
#include "processor/chains/PreparedChain.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace t2test
{
struct BuiltChain
{
    int engine = 0;
    int factor = 0;
    std::uint64_t generation = 0;
    bool background = false;
};

class TestChainFactory;

/** A chain that really processes: a whole-sample delay of its own latency, then a gain. The
    metering pair receives the processed audio. A normal chain (fixed block > 0) runs through
    `processBlock`, a legacy one (fixed block 0) through `processLegacy`. */
class TestChain final : public Tessel2::PreparedChain
{
public:
    TestChain (std::atomic<int>& liveCount, int latencySamples, int blockLength, float gainToApply = 1.0f,
               int channels = 2, int maxSubBlock = 512)
        : live (liveCount), latency (latencySamples), block (blockLength), gain (gainToApply)
    {
        for (auto& line : delay)
            line.assign (static_cast<std::size_t> (std::max (0, latency)), 0.0f);
        if (block > 0)
            prepareFixedBlocks (channels, block, maxSubBlock);
        ++live;
    }
    ~TestChain() override { --live; }

    std::int32_t getLatencySamples() const noexcept override { return latency; }
    std::int32_t getFixedBlockLength() const noexcept override { return block; }
    void resetStrictTruePeakReadouts() noexcept override
    {
        ++truePeakResets;
        truePeakResetThread = std::this_thread::get_id();
        // Lets a test keep a reader inside the chain's slot.
        if (readerInside != nullptr)
            readerInside->open();
        if (holdReader != nullptr)
            (void) holdReader->waitOpen (std::chrono::seconds (30));
    }

    void processBlock (const core::dsp::DspBuffer& audio, int, bool bypassed, const core::dsp::DspBuffer& metering) noexcept override
    {
        ++blocksRun;
        lastBypassed = bypassed;
        process (audio, metering);
    }

    void processLegacy (const core::dsp::DspBuffer& audio, Tessel2::legacy::TelemetrySink* sink,
                        const core::dsp::DspBuffer& metering) noexcept override
    {
        ++blocksRun;
        if (lengthCount < static_cast<int> (lengths.size()))
            lengths[static_cast<std::size_t> (lengthCount++)] = audio.getNumSamples();
        process (audio, metering);
        if (legacyReport)
            legacyReport (sink, audio);
    }

    /** Called after each legacy block with the sink the engine was given (null: none) and the
        processed audio, on the audio thread: a test's stand-in for the engine's reports. */
    std::function<void (Tessel2::legacy::TelemetrySink*, const core::dsp::DspBuffer&)> legacyReport;

    void pushParameters() noexcept override
    {
        pushed = settings;
        ++pushes;
    }
    void resetEngine() noexcept override { clearDelay(); ++engineResets; }
    LegacyMeterReadouts readLegacyMeterReadouts() const noexcept override { return legacyReadouts; }

    /** What `readLegacyMeterReadouts` answers; set while the audio is stopped. */
    LegacyMeterReadouts legacyReadouts {};
    Gate* readerInside = nullptr;
    Gate* holdReader = nullptr;

    std::atomic<int> resets { 0 };
    std::atomic<int> engineResets { 0 };
    std::atomic<int> truePeakResets { 0 };
    /** The thread of the last strict true-peak restart. */
    std::atomic<std::thread::id> truePeakResetThread {};
    std::atomic<int> blocksRun { 0 };
    std::atomic<int> pushes { 0 };
    bool lastBypassed = false;
    Tessel2::LegacySettings pushed;
    /** The lengths of the first sub-blocks the legacy engine ran. */
    std::array<int, 16> lengths {};
    int lengthCount = 0;

protected:
    void resetChain() noexcept override
    {
        clearDelay();
        ++resets;
    }

private:
    void clearDelay() noexcept
    {
        for (auto& line : delay)
            std::fill (line.begin(), line.end(), 0.0f);
        position = 0;
    }

    void process (const core::dsp::DspBuffer& audio, const core::dsp::DspBuffer& metering) noexcept
    {
        const int channels = std::min (audio.getNumChannels(), 2);
        const auto length = delay[0].size();
        std::size_t p = position;
        for (int c = 0; c < channels; ++c)
        {
            float* x = audio.getWritePointer (c);
            auto& line = delay[static_cast<std::size_t> (c)];
            p = position;
            for (int i = 0; i < audio.getNumSamples(); ++i)
            {
                float y = x[i];
                if (length > 0)
                {
                    std::swap (y, line[p]);
                    p = p + 1 == length ? 0 : p + 1;
                }
                x[i] = y * gain;
            }
            if (c < metering.getNumChannels())
                std::copy (x, x + audio.getNumSamples(), metering.getWritePointer (c));
        }
        position = p;
    }

    std::atomic<int>& live;
    int latency;
    int block;
    float gain;
    std::array<std::vector<float>, 2> delay;
    std::size_t position = 0;
};

/** By default the normal engine's chains have 100 + factor samples of own latency in 16-sample
    blocks at factor 0 and 64-sample blocks otherwise; the first edition's 40 + factor samples
    without fixed blocks. `latencies` and `gains` (slot order: legacy 0..2, normal 0..2) may be
    set before a preparation. */
class TestChainFactory final : public Tessel2::ChainFactory
{
public:
    std::shared_ptr<Tessel2::PreparedChain> build (int engine, int factor, const Tessel2::ChainPrepareRequest& request) override
    {
        const bool background = std::this_thread::get_id() != creatingThread;
        {
            const std::scoped_lock lock (mutex);
            builds.push_back ({ engine, factor, request.generation, background });
        }
        if (background && holdBackground)
        {
            backgroundBuildWaiting.open();
            (void) releaseBackground.waitOpen (std::chrono::seconds (30));
        }
        const auto slot = static_cast<std::size_t> (Tessel2::chainSlotIndex (engine, factor));
        if (missing[slot])
            return nullptr;
        const int blockLength = engine == Tessel2::normalEngineKind ? (factor == 0 ? 16 : 64) : 0;
        const int channels = chainChannels > 0 ? chainChannels : request.numChannels;
        const int longest = longestSubBlock > 0 ? longestSubBlock : request.blockSize;
        return std::make_shared<TestChain> (live, latencies[slot], blockLength, gains[slot], channels, longest);
    }

    std::vector<BuiltChain> built() const
    {
        const std::scoped_lock lock (mutex);
        return builds;
    }

    std::array<int, Tessel2::numChainSlots> latencies { 40, 41, 42, 100, 101, 102 };
    std::array<float, Tessel2::numChainSlots> gains { 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f };
    /** When set, the normal chains are prepared for this many channels per pair, or for
        sub-blocks of at most this length, whatever the request says. */
    int chainChannels = 0;
    int longestSubBlock = 0;
    /** Slots the factory has no chain for. */
    std::array<bool, Tessel2::numChainSlots> missing {};
    std::atomic<int> live { 0 };
    std::thread::id creatingThread = std::this_thread::get_id();
    bool holdBackground = false;
    Gate backgroundBuildWaiting;
    Gate releaseBackground;

private:
    mutable std::mutex mutex;
    std::vector<BuiltChain> builds;
};

/** A processor made the way the host's entry makes it, with the tests' chains. */
inline std::unique_ptr<Tessel2::Processor> makeProcessor (std::shared_ptr<Tessel2::ChainFactory> factory = nullptr)
{
    return std::make_unique<Tessel2::Processor> (std::move (factory));
}

/** Waits until the chain-preparation thread has built every slot for the current preparation. */
inline bool waitForAllChains (const Tessel2::Processor& processor)
{
    return waitUntil ([&] {
        return processor.getPreparationGeneration() != 0
            && processor.getChainsReadyGeneration() == processor.getPreparationGeneration();
    }, std::chrono::seconds (20));
}

inline juce::AudioProcessorParameter* parameterById (juce::AudioProcessor& processor, const juce::String& id)
{
    for (auto* p : processor.getParameters())
        if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (p); withId != nullptr && withId->paramID == id)
            return p;
    return nullptr;
}

/** Selects the engine and both engines' oversampling factors as the page would. */
inline void selectEngineAndFactors (Tessel2::Processor& processor, bool legacy, int legacyFactor, int normalFactor)
{
    auto& gui = processor.getProductState().gui;
    gui.setDynamicStateValue ("legacy_oversampling_factor", Miro::Json::Value (legacyFactor));
    gui.setDynamicStateValue ("normal_saturation_oversampling_factor", Miro::Json::Value (normalFactor));
    parameterById (processor, "legacy_mode")->setValueNotifyingHost (legacy ? 1.0f : 0.0f);
}

/** Runs two channels through the processor's block entry in host blocks of `hostBlock` samples
    (the last one shorter), in place. Allocates nothing itself. */
inline void runThrough (juce::AudioProcessor& processor, float* left, float* right, int length, int hostBlock,
                        bool bypassed = false)
{
    juce::MidiBuffer midi;
    for (int start = 0; start < length; start += hostBlock)
    {
        const int n = std::min (hostBlock, length - start);
        float* channels[] = { left + start, right + start };
        juce::AudioBuffer<float> buffer (channels, 2, n);
        if (bypassed)
            processor.processBlockBypassed (buffer, midi);
        else
            processor.processBlock (buffer, midi);
    }
}

inline TestChain* testChain (const Tessel2::Processor& processor, int engine, int factor)
{
    return dynamic_cast<TestChain*> (processor.readChainSlot (engine, factor));
}
} // namespace t2test
