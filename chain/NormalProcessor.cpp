/*
 * Builds the normal chain's stages on two specs, one at the base rate and one at the oversampled
 * rate, runs the oversampled section and adds up the chain's latency. A block goes up through the
 * engine, through the stages, through a short ring that pads their delay to whole base samples,
 * and down again; without a ready engine the stages run at the base rate. Engines are built by the
 * loader or during the build, adopted between blocks and retired through queues, so that the audio
 * thread does not destroy them. The latency sums read the same engine and alignment state as the
 * audio path.
 */
#include "chain/NormalProcessor.h"

#include "chain/BlockSettings.h"
#include "dsp/filters/BufferPoolCollection.h"
#include "metering/LevelStatistics.h"
#include "runtime/threads/MessageThreadDeleteQueue.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

namespace Tessel2
{
namespace
{
// 30 ms rounded to single precision, as every 30 ms smoother of the chain takes it.
constexpr double smootherRampSeconds = 0.029999999329447746;
// Look-ahead in milliseconds: at 44.1 kHz this is 128.5 samples, against 1102.5 for the 25 ms of
// the other chains.
constexpr float fastLoudLookAheadMs = 2.9138322f;
constexpr float climiterLookAheadMs = 25.0f;
// In samples of the oversampled rate; saturationLatency adds one more from 4x upwards.
constexpr int saturationBaseDelay = 2;
constexpr int loudStageTailDelay = InterSampleClipper::delaySamples;
// latencyFor, getPostSaturationLatency and getTruePeakLatency count this delay with a 2 of their
// own, so a change here has to be made there as well.
constexpr int finalStageDelaySamples = 2;
constexpr int fastStrictHopLimit = 16;
// The dry delay the constructor makes; the chain build replaces it with one for the chain's
// longest latency.
constexpr std::uint64_t constructionDryDelayCapacity = 22050;

// Out-of-range choices go to the nearest end: -3 gives 0 and 7 gives 2.
int clampChoice (int choice) noexcept { return std::clamp (choice, 0, 2); }

// A template because the stereo and mono compressors are different types that must get the same
// settings. The threshold, knees, 0.15 range and ratio are also the figures the constructor gives
// the second gain computer of bodyClimiter on chains that are not Fast. The reset comes last,
// after the settings are in place.
template <typename Compressor>
void applyBodyCompressorSettings (Compressor& compressor)
{
    compressor.setThreshold (-45.0);
    compressor.setLowerKneeWidth (48.0);
    compressor.setUpperKneeWidth (31.0);
    compressor.setRange (0.15);
    compressor.setRatio (1.0);
    compressor.setAttackTime (0.00025);
    compressor.setReleaseTime (1000.0);
    compressor.setLookahead (0.0f);
    compressor.setProgramDependentRelease (false);
    compressor.reset();
}
} // namespace

namespace
{
// Null on Fast chains, where the compressors of makeFastBodyCompressor do this work; code that
// uses either kind has to look at fastFlag or test for null first.
std::unique_ptr<NormalProcessor::BodyClimiter> makeBodyClimiter (bool fast, const std::shared_ptr<core::SpecWrapper>& spec)
{
    return fast ? nullptr : std::make_unique<NormalProcessor::BodyClimiter> (spec, climiterLookAheadMs);
}

template <typename Compressor>
std::unique_ptr<Compressor> makeFastBodyCompressor (bool fast, const std::shared_ptr<core::SpecWrapper>& spec)
{
    return fast ? std::make_unique<Compressor> (spec) : nullptr;
}

std::unique_ptr<core::DBSmoother> makeGainSmoother (const std::shared_ptr<core::SpecWrapper>& spec)
{
    return std::make_unique<core::DBSmoother> (spec);
}

std::unique_ptr<core::SmoothValue> makeValueSmoother (const std::shared_ptr<core::SpecWrapper>& spec)
{
    return std::make_unique<core::SmoothValue> (spec, smootherRampSeconds);
}

/** A spec at the construction values with its "block" scratch pool, whose buffers follow the
    spec's largest block at every update. The pool exists before any stage registers, so no stage
    adds one of its own with other rules. */
std::shared_ptr<core::SpecWrapper> makeChainSpec()
{
    // Each call makes a separate spec, so the base and oversampled sides can be prepared at
    // different rates. These values hold until buildOversampledSection prepares both.
    auto spec = std::make_shared<core::SpecWrapper> (512, 2, 44100.0);
    spec->bufferPools->addPool (std::string (core::dsp::BufferPoolCollection::blockPoolName), -1.0);
    return spec;
}

const NormalChainParameters* checkedParameters (const NormalChainParameters* params) noexcept
{
    // The assertion only acts in debug builds; in release a null pointer falls back to the default
    // block, so params is never null afterwards.
    jassert (params != nullptr); // the processor always passes its block
    return params != nullptr ? params : &NormalChainParameters::defaults();
}
} // namespace

// Fast wins when both flags are set. Members are constructed in the order the class declares them,
// whatever the order here: the specs must be declared ahead of the stages that take them, and
// strictLimiterMeter ahead of strictLimiter, which receives its raw pointer. The chain keeps a
// pointer to the parameter block, so the block must outlive it.
NormalProcessor::NormalProcessor (const NormalChainParameters* parameters, bool fast, bool pristine)
    : params (checkedParameters (parameters)),
      fastFlag (fast),
      chainFactorIndex (fast ? 0 : pristine ? 2 : 1),
      baseSpec (makeChainSpec()),
      oversampling (baseSpec),
      oversampledSpec (makeChainSpec()),
      compressors { core::dsp::Compressor<float> (baseSpec), core::dsp::Compressor<float> (baseSpec),
                    core::dsp::Compressor<float> (baseSpec), core::dsp::Compressor<float> (baseSpec) },
      bodyClimiter (makeBodyClimiter (fast, oversampledSpec)),
      bodyFastCompressor (makeFastBodyCompressor<core::dsp::LookaheadCompressor<float, 2>> (fast, oversampledSpec)),
      bodyFastMonoCompressor (makeFastBodyCompressor<core::dsp::LookaheadCompressor<float, 1>> (fast, oversampledSpec)),
      loudLimiterOversampled (std::make_unique<LoudClimiter> (oversampledSpec, fast ? fastLoudLookAheadMs : climiterLookAheadMs)),
      loudLimiterBase (std::make_unique<LoudClimiter> (baseSpec, fast ? fastLoudLookAheadMs : climiterLookAheadMs)),
      strictLimiterMeter (std::make_unique<Tessel2::correctTruePeakMeter> (baseSpec)),
      preFinalTruePeakState (std::make_unique<Tessel2::correctTruePeakMeter> (baseSpec)),
      outputTruePeakState (std::make_unique<Tessel2::correctTruePeakMeter> (baseSpec)),
      strictLimiter (std::make_unique<StrictLimiter> (baseSpec, strictLimiterMeter.get())),
      dryDelay (std::make_unique<core::dsp::SampleDelay> (baseSpec, constructionDryDelayCapacity)),
      dryDelayCapacity (static_cast<std::int32_t> (constructionDryDelayCapacity)),
      outputMeter (std::make_unique<core::dsp::LookbackGainMeter> (baseSpec)),
      inputMeter (std::make_unique<core::dsp::LookbackGainMeter> (baseSpec)),
      inputGain (makeGainSmoother (baseSpec)),
      outputGain (makeGainSmoother (baseSpec)),
      limitGainOversampled (makeGainSmoother (oversampledSpec)),
      limitGainBase (makeGainSmoother (baseSpec)),
      presenceLevelOversampled (makeValueSmoother (oversampledSpec)),
      presenceLevelBase (makeValueSmoother (baseSpec)),
      bodyAmountSmoother (makeValueSmoother (oversampledSpec)),
      bodyConstantSmoother (makeValueSmoother (oversampledSpec)),
      tone (baseSpec, fast, 2, fast ? 16 : 64),
      glow (baseSpec),
      calm (baseSpec, fast, pristine),
      dcFilters { std::make_unique<core::dsp::DCFilter> (oversampledSpec), std::make_unique<core::dsp::DCFilter> (oversampledSpec) },
      oversampledSwitchFade (std::make_unique<InterSampleClipper> (oversampledSpec)),
      baseSwitchFade (std::make_unique<InterSampleClipper> (baseSpec)),
      finalStageDelay (std::make_unique<core::dsp::SampleDelay> (baseSpec, finalStageDelaySamples)),
      silkStage (baseSpec),
      multiStage (baseSpec),
      auraDrive (std::make_unique<AuraDrive>()),
      thickStage (std::make_unique<ThickStage> (oversampledSpec))
{
    // Starting at the chain's own factor keeps the first block from being taken for a factor
    // change, which would request a second engine.
    oversampling.state.factorIndex = chainFactorIndex;

    // The fixed block and the final-stage switch for the chain's block length.
    const int blockLength = getFixedBlockLength();
    fixedBlocks.blockLength = blockLength;
    finalStageRecord = FinalStageSwitch {};
    finalStageRecord.blockLength = blockLength;

    configureGatedLookbackMeter (*outputMeter);
    configureGatedLookbackMeter (*inputMeter);

    // Each branch touches only the body stages its kind of chain has; the other kind's pointers
    // are null.
    if (fastFlag)
    {
        applyBodyCompressorSettings (*bodyFastCompressor);
        applyBodyCompressorSettings (*bodyFastMonoCompressor);
        // The limiter is prepared again after a new hop limit; when the limit is already 16 both
        // calls are skipped.
        if (strictLimiter->getHopLimit() != fastStrictHopLimit)
        {
            strictLimiter->setHopLimit (fastStrictHopLimit);
            strictLimiter->prepare();
        }
    }
    else
    {
        bodyClimiter->setClipMode (false);
        bodyClimiter->setUseSecondGainComputer (true);
        auto& curve = bodyClimiter->getGainComputer2();
        curve.setThreshold (-45.0);
        curve.setKneeWidth1 (48.0);
        curve.setKneeWidth2 (31.0);
        curve.setLinearSpan (0.15);
        curve.setRatio (1.0);
        bodyClimiter->setReleaseShape (100.0f);
        bodyClimiter->setAttackRelease (0.0, 1.0);
    }

    loudLimiterOversampled->setFastResponse (fastFlag);
    loudLimiterBase->setFastResponse (fastFlag);

    // Set to the full capacity the delay was constructed with.
    finalStageDelay->setDelay (finalStageDelaySamples);

    // The Multi crossover follows the Mid frequency the parameters select now.
    const float m = params->plain (NormalChainParameters::midEqSelect);
    const auto edges = MultiStage::edgesFor (midFrequencyFor (m), baseSpec->sampleRate);
    // The edges go in before the coefficients are updated, and the reset comes last.
    multiStage.multiCrossover.setEdges (edges[0], edges[1]);
    multiStage.multiCrossover.updateCoefficients();
    multiStage.multiCrossover.reset();
}

// Choice 0 gives a Fast chain, 1 the middle one and 2 the pristine one. The chain reads the shared
// default block, so host parameters do not reach it.
NormalProcessor::NormalProcessor (int oversamplingChoice)
    : NormalProcessor (&NormalChainParameters::defaults(), clampChoice (oversamplingChoice) == 0, clampChoice (oversamplingChoice) == 2)
{
}

NormalProcessor::~NormalProcessor()
{
    // The loader and its queues go first (they may hold requests naming inputSpec); the engine
    // and any parked ones are held by the message-thread delete queue, or released here on the
    // thread that destroys the chain.
    oversampling.loader.stop();
}

// Prepares both specs, the section's state and work buffers, and the first engine, which is built
// here on the calling thread and not by the loader. With 48000 Hz, a block of 64 and factor index
// 1, the oversampled spec gets blocks of 256 at 192000 Hz.
void NormalProcessor::buildOversampledSection (double sampleRate, int maxBlock, int channels, bool startLoader)
{
    // The comparison is false for NaN too, so NaN, zero and negative rates all become 44100 Hz.
    const double rate = sampleRate > 0.0 ? sampleRate : 44100.0;
    const int block = std::max (1, maxBlock);
    const int numChannels = std::clamp (channels, 1, 2);

    baseSpec->prepare (block, numChannels, true, rate);

    auto& st = oversampling.state;
    st.baseRate = rate;
    st.baseMaxBlock = block;
    st.channels = numChannels;
    // A repeated build leaves a running loader alone.
    if (startLoader && ! oversampling.loader.isRunning())
        oversampling.loader.start (false);

    clearAlignment();
    st.alignRemainder = 0;
    st.factorIndex = chainFactorIndex;
    // Factor index 0, 1, 2 becomes exponent 0, 2, 3, that is 1x, 4x and 8x; 2x is not used.
    const int log2 = chainFactorIndex == 0 ? 0 : chainFactorIndex == 1 ? 2 : 3;
    oversampledSpec->prepare (block << log2, numChannels, true, rate * static_cast<double> (1 << log2));
    st.appliedLog2 = log2;
    // Matches no real exponent, so a comparison with the last one used cannot succeed before the
    // first block.
    lastLog2 = -1;

    // The saturation block's work buffers hold the largest oversampled block.
    auraDrive->prepare (8 * block);
    // Eight times the block whatever the factor, because the exponent is held to 3 at most: a
    // block of 64 needs 512 samples. A later factor change then needs no larger buffer.
    thickStage->prepare (8 * block);
    thickStage->resetSaturationToneStage (sectionParams.thickTone);

    telemetry.prepare (fastFlag ? 16 : 64, rate);

    // A Fast chain has no engine, and processOversampledSection then takes its base-rate path.
    if (chainFactorIndex == 0)
        return;

    // These options must agree with the request and with the expected values in
    // processOversampledSection: mode 2, with quality 1 at 4x and 0 at 8x.
    EngineOptions options;
    options.spec = oversampling.inputSpec;
    options.factorLog2 = log2;
    options.mode = 2;
    options.quality = chainFactorIndex == 1 ? 1 : 0;
    auto engine = std::make_shared<Engine> (options);
    auto* deleteQueue = core::threads::MessageThreadDeleteQueue::getInstance();
    // The queue gets its references before the engine is swapped in, so the move below need not
    // drop the last one. Without a queue the previous engine is released on this thread.
    if (deleteQueue != nullptr)
    {
        deleteQueue->push (engine);
        if (oversampling.engine != nullptr)
            deleteQueue->push (oversampling.engine);
    }
    oversampling.engine = std::move (engine);
}

std::unique_ptr<NormalProcessor> NormalProcessor::createForTesting (int oversamplingChoice, double sampleRate, int channels, bool startLoader)
{
    // Takes a shorter road than build: the specs, the first engine and the loud path are set up,
    // while the dry delay keeps its construction capacity. The Body smoothers get their values
    // before buildLoudPath runs, as in build.
    auto chain = std::make_unique<NormalProcessor> (oversamplingChoice);
    chain->buildOversampledSection (sampleRate, chain->fastFlag ? 16 : 64, channels, startLoader);
    chain->bodyAmountSmoother->setCurrentAndTargetValue (0.0f);
    chain->bodyConstantSmoother->setCurrentAndTargetValue (0.70830244f);
    chain->buildLoudPath();
    return chain;
}

void NormalProcessor::installEngineForTesting (std::shared_ptr<Engine> engine)
{
    // Neither the oversampled spec nor the ring is touched: the next block compares the engine's
    // exponent with appliedLog2 and prepares the spec if they differ. The previous engine is
    // released on the calling thread, not retired, so the audio thread must not be running the
    // section.
    oversampling.engine = std::move (engine);
}

int NormalProcessor::getParkedEngineCount() const noexcept
{
    return static_cast<int> (std::count_if (oversampling.state.parked.begin(), oversampling.state.parked.end(),
                                            [] (const auto& e) { return e != nullptr; }));
}

//==============================================================================
void NormalProcessor::retire (const std::shared_ptr<Engine>& engine) noexcept
{
    // Callers pass the result of an exchange, which is null when no engine was installed.
    if (engine == nullptr)
        return;
    // The queue gets a copy: when it is full the copy is dropped inside and ours waits in the
    // park, so the audio thread never lets go of what may be the last reference.
    if (oversampling.loader.retireEngine (engine))
        return;
    for (auto& slot : oversampling.state.parked)
        if (slot == nullptr)
        {
            slot = engine;
            return;
        }
    jassertfalse; // four engines waiting for a retire queue that never drains
}

void NormalProcessor::retryParkedEngines() noexcept
{
    for (auto& slot : oversampling.state.parked)
    {
        if (slot == nullptr)
            continue;
        // A refusal means the queue took nothing, so the remaining slots keep their engines until
        // the next block tries again.
        if (! oversampling.loader.retireEngine (slot))
            return;
        slot.reset(); // the queue holds the engine now
    }
}

// Silences the ring and sets alignDelay to -1, which no real delay equals, so the next oversampled
// block sets its delay afresh. alignRemainder is left alone because the latency sums read it;
// callers that leave oversampling set it to 0 themselves.
void NormalProcessor::clearAlignment() noexcept
{
    auto& st = oversampling.state;
    for (auto& ring : st.alignRing)
        ring.fill (0.0f);
    st.alignPos = 0;
    st.alignDelay = -1;
}

// Moves the stages on the oversampled spec to another factor. A base block of 64 at 48000 Hz with
// exponent 3 becomes 512 at 384000 Hz. The exception is caught because this runs inside the
// noexcept audio path, where letting it out would end the program.
void NormalProcessor::prepareOversampledSpecFor (int log2) noexcept
{
    auto& st = oversampling.state;
    const int factor = 1 << log2;
    try
    {
        oversampledSpec->prepare (st.baseMaxBlock * factor, st.channels, true, st.baseRate * factor);
    }
    catch (...)
    {
        jassertfalse; // a listener failed to re-prepare; the section carries on at the new rate
    }
    // Stored after a failure too; otherwise the mismatch would make each following block prepare
    // the spec again.
    st.appliedLog2 = log2;
}

// Applies the same tests as the base-rate branch of processOversampledSection, so the latency sums
// count an engine only when the audio really passes through it.
const NormalProcessor::Engine* NormalProcessor::servingEngine() const noexcept
{
    const auto* e = oversampling.engine.get();
    return e != nullptr && e->isReady() && e->getFactorLog2() > 0 ? e : nullptr;
}

//==============================================================================
void NormalProcessor::processOversampledSection (const core::dsp::DspBuffer& block, int factorIndex,
                                                 const OversampledStageContext& context) noexcept
{
    // Each chain serves one factor (the block entry holds the feeder to it); another factor here
    // re-times the section: its engine is requested, adopted or retired as for a factor change.
    factorIndex = std::clamp (factorIndex, 0, 2);
    auto& st = oversampling.state;

    // Comes before any new retirement in this block, so that parked engines free their slots
    // first.
    retryParkedEngines();

    // 1. Factor change.
    if (factorIndex != st.factorIndex)
    {
        // Stored before the request, so the following blocks do not ask again. On a change to
        // another oversampled factor the present engine keeps serving until its successor is
        // published.
        st.factorIndex = factorIndex;
        if (factorIndex != 0)
        {
            EngineOptions options;
            options.spec = oversampling.inputSpec;
            options.factorLog2 = factorIndex == 1 ? 2 : 3;
            options.mode = 2;
            options.quality = factorIndex == 1 ? 1 : 0;
            jassert (options.spec == oversampling.inputSpec);
            oversampling.loader.requestEngine (options);
        }
        else
        {
            // With the engine gone, step 3 of this same block already takes the base-rate path.
            // The exponent and remainder go to 0 with it, so the latency sums do not count stale
            // padding.
            const auto previous = std::exchange (oversampling.engine, nullptr);
            retire (previous);
            clearAlignment();
            st.alignRemainder = 0;
            if (st.appliedLog2 != 0)
                prepareOversampledSpecFor (0);
        }
    }

    // 2. Publication.
    if (auto published = oversampling.loader.fetchNew(); published.has_value() && published->engine != nullptr)
    {
        const auto& candidate = published->engine;
        // A published engine may answer an earlier request, so it is checked against the factor
        // wanted now. Index 1 expects exponent 2, mode 2, quality 1; index 2 expects 3, 2, 0.
        // Index 0 expects exponent 0 and mode 0, which the requests above never ask for, so an
        // engine arriving after a change to 1x is retired.
        const std::int64_t expectedLog2 = factorIndex == 1 ? 2 : factorIndex == 2 ? 3 : 0;
        const std::int32_t expectedMode = factorIndex == 0 ? 0 : 2;
        const std::int32_t expectedQuality = factorIndex == 2 ? 0 : 1;
        if (candidate->getFactorLog2() == expectedLog2 && candidate->getMode() == expectedMode
            && candidate->getQuality() == expectedQuality)
        {
            const auto previous = std::exchange (oversampling.engine, candidate);
            retire (previous);
            clearAlignment();
            // resetOversampledSection only raises this flag; the engine adopted here takes the
            // reset before its first block.
            if (st.resetPending)
            {
                oversampling.engine->reset();
                st.resetPending = false;
            }
            // The limit of 3 keeps the factor at 8 or below, the size the work buffers were
            // prepared for.
            const int k = static_cast<int> (std::clamp<std::int64_t> (oversampling.engine->getFactorLog2(), 0, 3));
            if (k != st.appliedLog2)
                prepareOversampledSpecFor (k);
        }
        else
        {
            retire (candidate);
        }
    }

    // 3. Base-rate path.
    auto* engine = oversampling.engine.get();
    if (engine == nullptr || ! engine->isReady() || engine->getFactorLog2() == 0)
    {
        // The stages are about to run on the block itself, so their spec must be back at the base
        // rate first.
        if (st.appliedLog2 != 0)
            prepareOversampledSpecFor (0);
        // The returned delay is dropped: at 1x it is already in whole base samples and needs no
        // padding.
        static_cast<void> (processOversampledStages (context, block, 0));
        return;
    }

    // 4. Oversampled path.
    const int k = static_cast<int> (std::clamp<std::int64_t> (engine->getFactorLog2(), 0, 3));
    const int factor = 1 << k;
    if (k != st.appliedLog2)
        prepareOversampledSpecFor (k);

    // The stages and the ring below work in place on this view, which the engine then brings back
    // down into the block.
    const auto view = engine->processSamplesUp (block);
    if (view.isEmpty())
        return;

    const int r = processOversampledStages (context, view, k);

    // Pads the stages' delay r to a multiple of the factor, so that it is a whole number of base
    // samples. At 4x, r = 5 gives (4 - 1) % 4 = 3, and 5 + 3 = 8 is two base samples; r = 8 gives
    // 4 % 4 = 0, which is what the outer modulo is for.
    st.alignRemainder = (factor - r % factor) % factor;
    const int delay = st.alignRemainder;
    // Samples stored under another delay would come out at the wrong distance, so the ring starts
    // from silence.
    if (delay != st.alignDelay)
    {
        clearAlignment();
        st.alignDelay = delay;
    }
    if (delay > 0)
    {
        const int n = view.getNumSamples();
        const int channels = std::min (2, view.getNumChannels());
        std::int64_t position = st.alignPos;
        for (int c = 0; c < channels; ++c)
        {
            auto& ring = st.alignRing[static_cast<std::size_t> (c)];
            float* x = view.getWritePointer (c);
            // Both channels start from the same position; it is stored back only after the last
            // one, so their rings stay in step.
            position = st.alignPos;
            for (int i = 0; i < n; ++i)
            {
                // Each swap stores the new sample and takes out the one put in `delay` samples
                // earlier. With a delay of 3, the inputs a, b, c, d come out as 0, 0, 0, a.
                std::swap (x[i], ring[static_cast<std::size_t> (position)]);
                position = position + 1 == delay ? 0 : position + 1;
            }
        }
        st.alignPos = position;
    }

    engine->processSamplesDown (block);
}

// Clears the stages at once but leaves the engine's own reset to a flag. alignRemainder goes to 0
// until the next oversampled block works it out again.
void NormalProcessor::resetOversampledSection() noexcept
{
    oversampling.state.resetPending = true;
    clearAlignment();
    oversampling.state.alignRemainder = 0;
    auraDrive->clearStates();
    thickStage->resetSaturationToneStage (sectionParams.thickTone);
    oversampledSwitchFade->rearm();
    for (auto& filter : dcFilters)
        filter->reset();
    bodyHoldCounter = 0;
}

//==============================================================================
namespace
{
// Rounds up, for x of 0 or more: 5 / 4 gives 2, 8 / 4 gives 2 and 0 gives 0.
int ceilDiv (int x, int factor) noexcept { return (x + factor - 1) / factor; }
} // namespace

// In samples of the oversampled rate. On a Fast chain the stereo compressor answers for the mono
// one as well, so the two must keep the same look-ahead.
int NormalProcessor::bodyLatency() const noexcept
{
    if (fastFlag)
        return bodyFastCompressor != nullptr ? bodyFastCompressor->getLatencySamples() : 0;
    return bodyClimiter != nullptr ? bodyClimiter->getLatencySamples() : 0;
}

int NormalProcessor::saturationLatency() const noexcept
{
    // 3 samples with a 4x or 8x engine serving, otherwise 2, at the rate the stages run at.
    const auto* e = servingEngine();
    return e != nullptr && e->getFactorLog2() > 1 ? saturationBaseDelay + 1 : saturationBaseDelay;
}

int NormalProcessor::oversampledLoudLatency() const noexcept
{
    return loudLimiterOversampled->getLatencySamples() + loudStageTailDelay;
}

int NormalProcessor::getPostSaturationLatency() const noexcept
{
    return getPostSaturationLatency (0);
}

// In base-rate samples. `c` gathers the delays at the stages' rate, is divided by the factor with
// rounding up, and then gets the engine's way down. With true peak on the loud limiter is counted
// inside the oversampled section, with it off at the base rate. `oversampledDelay` is extra delay
// at the stages' rate; negative values count as 0.
int NormalProcessor::getPostSaturationLatency (int oversampledDelay) const noexcept
{
    const int limiterPart = truePeak ? strictLimiter->getLatencySamples() : 2;
    int c = (truePeak ? oversampledLoudLatency() : 0) + std::max (0, oversampledDelay);
    if (const auto* e = servingEngine())
    {
        const int factor = 1 << std::clamp<std::int64_t> (e->getFactorLog2(), 0, 3);
        const double down = e->getDownsamplingLatency();
        // Mode 2 is what this chain requests. The ring's padding joins the sum before the
        // division: a delay of 5 with a remainder of 3 at 4x gives exactly 2.
        if (e->getMode() == 2)
            c = ceilDiv (c + oversampling.state.alignRemainder, factor) + static_cast<int> (std::lround (down));
        else
            c = ceilDiv (c, factor) + static_cast<int> (std::ceil (down));
    }
    return limiterPart + c + (truePeak ? 0 : loudLimiterBase->getLatencySamples());
}

// The delay from the end of the oversampled loud limiter to the output: its tail, the way down and
// the strict limiter. With true peak off only the final stage's 2 samples remain.
int NormalProcessor::getTruePeakLatency() const noexcept
{
    if (! truePeak)
        return 2;
    const int limiterPart = strictLimiter->getLatencySamples();
    const auto* e = servingEngine();
    if (e == nullptr)
        return limiterPart + 2;
    const int factor = 1 << std::clamp<std::int64_t> (e->getFactorLog2(), 0, 3);
    const double down = e->getDownsamplingLatency();
    if (e->getMode() == 2)
        return limiterPart + ceilDiv (loudStageTailDelay + oversampling.state.alignRemainder, factor)
               + static_cast<int> (std::lround (down));
    // The integer division is ceilDiv (2, factor): 1 for factors 2, 4 and 8.
    return limiterPart + static_cast<int> (std::ceil (down)) + (factor + 1) / factor;
}

int NormalProcessor::getOversampledSectionLatency() const noexcept
{
    return oversampledSectionLatency (truePeak);
}

// Takes the switch as an argument so that latencyFor can ask about the state the chain is not in.
// The stages' delays are summed before the one rounding: at 4x, 5 and 5 give ceilDiv (10, 4) = 3,
// where rounding each would give 4. The engine's latency is added after the division, as it is
// already in base samples.
int NormalProcessor::oversampledSectionLatency (bool truePeakOn) const noexcept
{
    const auto* e = servingEngine();
    const int factor = e != nullptr ? 1 << std::clamp<std::int64_t> (e->getFactorLog2(), 0, 3) : 1;
    const int engineLatency = e != nullptr ? std::max (0, e->getLatencyInSamples()) : 0;
    const int oversampledPart = bodyLatency() + saturationLatency() + (truePeakOn ? oversampledLoudLatency() : 0);
    return ceilDiv (oversampledPart, factor) + engineLatency;
}

//==============================================================================
std::int32_t NormalProcessor::latencyFor (bool truePeakOn) const noexcept
{
    constexpr int finalDelayPart = 2;   // the final stage's delay, or its clipper's kernel
    constexpr int toneSystemDelay = 11; // the state-space tone realisation
    // The loud limiter is counted once: here with true peak off, inside oversampledSectionLatency
    // with it on.
    const int baseLoudPart = truePeakOn ? 0 : loudLimiterBase->getLatencySamples();
    const int finalPart = truePeakOn ? strictLimiter->getLatencySamples() : finalDelayPart;
    const int calmPart = std::max (0, calm.spectralEq.getLatencySamples());
    // A Fast chain has no state-space tone delay, so its 11 samples are left out.
    const int total = oversampledSectionLatency (truePeakOn) + baseLoudPart + finalPart + calmPart + (fastFlag ? 0 : toneSystemDelay);
    return std::max (0, total);
}

std::int32_t NormalProcessor::getLatencySamples() const noexcept
{
    return latencyFor (truePeak);
}

std::int32_t NormalProcessor::getMaxLatencySamples() const noexcept
{
    // Covers both positions of the true-peak switch with the engine installed now; build sizes the
    // dry delay from it, so that a later change of the switch still fits.
    return std::max (latencyFor (false), latencyFor (true));
}

float NormalProcessor::midFrequencyFor (float midEqSelect) noexcept
{
    return BlockSettings::midFrequencyFor (midEqSelect);
}

float NormalProcessor::bodyAmountFor (float bodyNormalised) noexcept
{
    // The first argument is fixed at 1, so the "body_on" switch is the caller's business: build
    // passes 0 for the amount when it is off.
    return BlockSettings::bodyAmountFor (1.0f, bodyNormalised);
}

SarkkaToneFilters::ToneSettings NormalProcessor::toneSettingsFor (const NormalChainParameters& p) noexcept
{
    // Reads the whole parameter block and keeps only the tone part, so the build gets the tone
    // settings through the same conversion as BlockSettings.
    return BlockSettings::from (readChainParameterValues (p), false).tone;
}
} // namespace Tessel2
