// The first edition's late stages on 48 kHz stereo, on an engine driven directly: Unity's
// measurement with the output gain, the output metering (true peak on), each monitor mode 1 to 5
// and building the EQ-curve message, at host blocks of 64 and 512 samples; and the whole engine's
// block (a recording sink, true peak on, the metering flag set) at factorLog2 0, 2 and 3, at host
// blocks of 64, 512 and 4096 samples.
#include "StereoBlockBench.h"

#include "editor/resources/BinaryData.h"
#include "legacy/core/SpecWrapper.h"
#include "legacy/TelemetrySink.h"
#include "legacy/core/dsp/BufferPoolCollection.h"
#include "legacy/tessel/LateStages.h"
#include "legacy/tessel/Processors.h"
#include "legacy/tessel/params/Parameters.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

namespace
{
constexpr double rate = 48000.0;
namespace stages = tessel2_legacy_tessel::late_stages;

/** An engine on a spec with the "block" pool, prepared for `blockSize`. */
struct Engine
{
    // The pool is added before the engine is built and before the spec is updated, so both steps
    // find it in place.
    explicit Engine (int blockSize, std::uint64_t factorLog2 = 0)
    {
        spec->pools = std::make_unique<tessel2_legacy_core::dsp::BufferPoolCollection> (*spec);
        spec->pools->addPool ("block", 10, -1.0);
        // The last two arguments belong together: quality is 1 without oversampling (factorLog2 0)
        // and 0 with it.
        engine = std::make_unique<tessel2_legacy_tessel::Processors> (
            spec, &parameters, BinaryData::NS10NEWShort_wav, static_cast<std::uint64_t> (BinaryData::NS10NEWShort_wavSize),
            BinaryData::phone_wav, static_cast<std::uint64_t> (BinaryData::phone_wavSize), factorLog2, factorLog2 == 0 ? 1 : 0);
        // Rate and size come first because the reset and the latency depend on them. The second
        // reset runs once the latency is updated, so the benchmark starts from a fresh state with
        // the final latency.
        spec->update (rate, blockSize, 2);
        engine->reset();
        engine->updateLatency();
        engine->reset();
    }

    // spec and parameters are declared before engine so that they outlive it; the engine is given
    // access to both.
    std::shared_ptr<tessel2_legacy_core::SpecWrapper> spec = std::make_shared<tessel2_legacy_core::SpecWrapper>();
    tessel2_legacy_tessel::params::Parameters parameters;
    std::unique_ptr<tessel2_legacy_tessel::Processors> engine;
};

void refill (const core::dsp::DspBuffer& source, const core::dsp::DspBuffer& work)
{
    for (int ch = 0; ch < 2; ++ch)
        std::copy_n (source.getReadPointer (ch), source.getNumSamples(), work.getWritePointer (ch));
}

void BM_LegacyUnityAndOutputGain (benchmark::State& state)
{
    const juce::ScopedNoDenormals noDenormals;
    const int blockSize = static_cast<int> (state.range (0));
    Engine e (blockSize);
    // Set directly on the engine because the stage is called without the engine's own process().
    e.engine->unityActive = true;
    const auto source = t2bench::makeStereoTestBlock (blockSize);
    auto work = t2bench::makeStereoTestBlock (blockSize);
    // Filled once with the same test signal and not refilled, unlike work, which the output gain
    // changes.
    const auto dry = t2bench::makeStereoTestBlock (blockSize);
    for (auto _ : state)
    {
        refill (source, work);
        const stages::BlockViews views { work, dry, nullptr };
        // Consumes the returned value; ClobberMemory() below does the same for what the call wrote
        // to memory.
        benchmark::DoNotOptimize (stages::applyUnityAndOutputGain (*e.engine, views));
        benchmark::ClobberMemory();
    }
    t2bench::countStereoFrames (state, blockSize, rate);
}
BENCHMARK (BM_LegacyUnityAndOutputGain)->Arg (64)->Arg (512);

void BM_LegacyOutputMetering (benchmark::State& state)
{
    const juce::ScopedNoDenormals noDenormals;
    const int blockSize = static_cast<int> (state.range (0));
    Engine e (blockSize);
    // The cast reaches the public setValue() of the base class. 1.0 is the normalised value for
    // on.
    static_cast<juce::RangedAudioParameter&> (*e.parameters.truePeak).setValue (1.0f);
    const auto source = t2bench::makeStereoTestBlock (blockSize);
    auto work = t2bench::makeStereoTestBlock (blockSize);
    // Filled by hand because the stage is called on its own. Metering is switched on here so that
    // the measurement is carried out.
    stages::BlockValues values;
    values.stereo = true;
    values.metering = true;
    for (auto _ : state)
    {
        refill (source, work);
        stages::measureOutput (*e.engine, work, values);
        benchmark::ClobberMemory();
    }
    t2bench::countStereoFrames (state, blockSize, rate);
}
BENCHMARK (BM_LegacyOutputMetering)->Arg (64)->Arg (512);

/** Arguments: block size, monitor mode. The convolution modes are measured once their response
    is in place. */
void BM_LegacyMonitorMode (benchmark::State& state)
{
    const juce::ScopedNoDenormals noDenormals;
    const int blockSize = static_cast<int> (state.range (0));
    const int mode = static_cast<int> (state.range (1));
    Engine e (blockSize);
    const auto source = t2bench::makeStereoTestBlock (blockSize);
    auto work = t2bench::makeStereoTestBlock (blockSize);
    stages::BlockValues values;
    values.stereo = true;
    values.monitorMode = mode;
    // The first call makes the engine ask for the response of this mode, which is prepared in the
    // background. Timing at once would measure the stage before its response is there.
    if (mode == 4 || mode == 5)
    {
        refill (source, work);
        stages::applyMonitorMode (*e.engine, work, values);
        auto& convolver = e.engine->monitorConvolverStereo.convolution->getConvolver();
        // Polls about once per millisecond until a response is waiting, for 20000 tries or at
        // least 20 seconds. After that the benchmark goes on either way, so a missing response
        // cannot hang it.
        for (int i = 0; i < 20000 && ! convolver.hasPending(); ++i)
            juce::Thread::sleep (1);
        // A waiting response still has to be taken up by the audio path. 200 blocks are 12800
        // samples at size 64, about 0.27 seconds, and 102400 at size 512, about 2.1 seconds.
        for (int b = 0; b < 200; ++b)
        {
            refill (source, work);
            stages::applyMonitorMode (*e.engine, work, values);
        }
    }
    for (auto _ : state)
    {
        refill (source, work);
        stages::applyMonitorMode (*e.engine, work, values);
        benchmark::ClobberMemory();
    }
    t2bench::countStereoFrames (state, blockSize, rate);
}
// Crosses both block sizes with the five modes, which makes ten rows.
BENCHMARK (BM_LegacyMonitorMode)->ArgsProduct ({ { 64, 512 }, { 1, 2, 3, 4, 5 } });

void BM_LegacyEqCurveMessage (benchmark::State& state)
{
    const int blockSize = static_cast<int> (state.range (0));
    Engine e (blockSize);
    // The pointers are brought to the common base class so that one loop can switch on parameters
    // of possibly different types.
    for (juce::RangedAudioParameter* s : { e.parameters.calm.get(), e.parameters.calm2.get(), e.parameters.wideOn.get(), e.parameters.highOn.get(),
                     e.parameters.clean.get() })
        s->setValue (1.0f);
    stages::BlockValues values;
    values.stereo = true;
    values.multiband = true;
    values.tapeApplied = true;
    // Reused across iterations, so it has to be cleared before each build. The clearing is
    // therefore part of the measured time.
    Tessel2::LegacyDisplayFields message;
    for (auto _ : state)
    {
        stages::resetEqCurve (message);
        stages::buildEqCurve (*e.engine, values, message);
        benchmark::DoNotOptimize (message);
    }
    // One message per block.
    t2bench::countStereoFrames (state, blockSize, rate);
}
BENCHMARK (BM_LegacyEqCurveMessage)->Arg (64)->Arg (512);

/** A sink that keeps what the engine hands it the way a real one does in cost order: it counts
    the calls, keeps the meter values and hands out gain buffers from storage of its own. */
class RecordingSink final : public Tessel2::legacy::TelemetrySink
{
public:
    // Allocates the scratch storage once, for two channels and the largest oversampled block, so
    // that gainScratch() need not allocate while the engine runs.
    explicit RecordingSink (int largestOversampledBlock) { scratch.setSize (2, largestOversampledBlock); }

    void publishStereoScope (const core::dsp::DspBuffer&) noexcept override { ++calls; }
    void beginSaturationCapture (const core::dsp::DspBuffer&, int, bool) noexcept override { ++calls; }
    void endSaturationCapture (const core::dsp::DspBuffer&) noexcept override { ++calls; }
    void recordSamplePeaks (const core::dsp::DspBuffer&) noexcept override { ++calls; }
    // The mask folds an index into the 16 slots, so 17 lands in slot 1 and no index can write
    // outside the array. This callback does not add to calls.
    void setMeterValue (int index, float value, float) noexcept override { meters[static_cast<std::size_t> (index & 15)] = value; }
    void publishDisplayRecord (const Tessel2::LegacyDisplayFields*) noexcept override { ++calls; }
    void writeStageGain (const core::dsp::DspBuffer&, int) noexcept override { ++calls; }
    // Returns an empty buffer if the request is larger than the storage. Otherwise it hands out
    // the start of the same storage each time, so a later request reuses the samples of an earlier
    // one.
    core::dsp::DspBuffer gainScratch (int channels, int samples) noexcept override
    {
        if (channels > scratch.getNumChannels() || samples > scratch.getNumSamples())
            return {};
        return scratch.getChannelRange (0, channels).getSubRange (0, samples);
    }
    void recordDecimatedGain (const core::dsp::DspBuffer&, int, float) noexcept override { ++calls; }
    void recordClipperGain (const core::dsp::DspBuffer&, int, float) noexcept override { ++calls; }
    void recordGain (const core::dsp::DspBuffer&) noexcept override { ++calls; }
    void setTruePeakReadouts (const Tessel2::TruePeakReadouts&) noexcept override { ++calls; }

    core::dsp::DspBuffer scratch;
    // Keeps the latest value per slot; earlier ones are overwritten.
    std::array<float, 16> meters {};
    long calls = 0;
};

/** Arguments: factorLog2, host block size. */
void BM_LegacyWholeEngine (benchmark::State& state)
{
    const juce::ScopedNoDenormals noDenormals;
    const auto factorLog2 = static_cast<std::uint64_t> (state.range (0));
    const int blockSize = static_cast<int> (state.range (1));
    Engine e (blockSize, factorLog2);
    static_cast<juce::RangedAudioParameter&> (*e.parameters.truePeak).setValue (1.0f);
    // Repeats the reset made in the constructor, this time with true peak already on, so the
    // engine starts with that setting.
    e.engine->reset();
    e.engine->meteringOn.store (true);
    // Shifting by factorLog2 multiplies by the oversampling factor: 4096 << 3 is 32768 samples,
    // the largest case registered below.
    RecordingSink sink (blockSize << factorLog2);
    const auto source = t2bench::makeStereoTestBlock (blockSize);
    auto work = t2bench::makeStereoTestBlock (blockSize);
    auto aux = t2bench::makeStereoTestBlock (blockSize);
    for (auto _ : state)
    {
        refill (source, work);
        // The sink and the auxiliary block are passed as pointers to locals that outlive the loop.
        // aux is filled once and not refilled.
        e.engine->process (work, &sink, &aux);
        benchmark::ClobberMemory();
    }
    // Using the count after the loop keeps the sink's counting from being dropped as unused.
    benchmark::DoNotOptimize (sink.calls);
    t2bench::countStereoFrames (state, blockSize, rate);
}
// Here the factor comes first and the block size second, the reverse of the monitor benchmark,
// whose first argument is the block size. The product gives nine rows.
BENCHMARK (BM_LegacyWholeEngine)->ArgsProduct ({ { 0, 2, 3 }, { 64, 512, 4096 } });
} // namespace
