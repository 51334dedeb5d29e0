#pragma once

#include "dsp/dynamics/DelayLine.h"
#include "dsp/dynamics/limiter/StrictTruePeakLimiter.h"
#include "dsp/dynamics/limiter/correctTruePeakMeter.h"
#include "dsp/filters/DspBuffer.h"

#include <array>
#include <cstdint>
#include <memory>

namespace core
{
class SpecWrapper;
}

namespace Tessel2
{
/** The readouts of the first edition's true-peak stage for one block, which the stage hands to
    the engine's telemetry sink. Levels in dBFS with a floor of -100. The sink's readers take the
    fields by position: four levels, four limiter readouts, then the flag. */
struct TruePeakReadouts
{
    /** Sample peak and true peak of the stage's input block. */
    float inputPeakDb = -100.0f;
    float inputTruePeakDb = -100.0f;
    /** Sample peak and true peak of the engine's final output block. */
    float outputPeakDb = -100.0f;
    float outputTruePeakDb = -100.0f;
    /** The strict limiter's four block readouts: its gain in dB (at most 0), the safety stage's
        extra reduction in dB, the release it used in ms and its release scale. */
    std::array<float, 4> limiterReadouts { 0.0f, 0.0f, 0.0f, 1.0f };
    /** The readouts describe a processed block with the true-peak limiter on. */
    bool active = false;
};

/** The true-peak limiting stage of the first edition's engine, packaged with what that engine
    keeps around it: a private spec, three meters (the first attached to the limiter, the other
    two for the engine's own metering), the limiter (3 ms look-ahead, 50 ms release, channels
    unlinked, safety stage on, ceiling 0 dB with a 0.03 dB margin), a scratch buffer of one
    block, and a delay line set to the limiter's latency so that a parallel path can be kept in
    step with the limited one.

    The engine builds one on its prepare path (it allocates) and drives it on its audio thread. */
class TruePeakLimiterStage
{
public:
    using Limiter = Brontal::StrictTruePeakLimiter<correctTruePeakMeter, 2>;

    /** Values the first edition's engine keeps with the stage: the block's readouts and the
        true-peak switch of the previous block, alone and together with a telemetry sink. */
    struct EngineValues
    {
        TruePeakReadouts readouts;
        bool lastTruePeak = false;
        bool lastTruePeakWithSink = false;
    };

    TruePeakLimiterStage (int blockSize, int numChannels, double sampleRate);
    ~TruePeakLimiterStage();

    TruePeakLimiterStage (const TruePeakLimiterStage&) = delete;
    TruePeakLimiterStage& operator= (const TruePeakLimiterStage&) = delete;

    [[nodiscard]] const std::shared_ptr<core::SpecWrapper>& getSpec() const noexcept { return spec; }
    [[nodiscard]] correctTruePeakMeter& getMeter (int index) noexcept;
    [[nodiscard]] Limiter& getLimiter() noexcept { return limiter; }
    [[nodiscard]] const Limiter& getLimiter() const noexcept { return limiter; }
    [[nodiscard]] core::dsp::DspBuffer& getBuffer() noexcept { return buffer; }
    [[nodiscard]] core::dsp::DelayLine& getDelay() noexcept { return delay; }
    [[nodiscard]] EngineValues& getEngineValues() noexcept { return engineValues; }

    /** The limiter's look-ahead, which the delay line also applies. */
    [[nodiscard]] int getLatencySamples() const noexcept { return limiter.getLookAheadSamples(); }

private:
    std::shared_ptr<core::SpecWrapper> spec;
    std::array<correctTruePeakMeter, 3> meters;
    Limiter limiter;
    core::dsp::DspBuffer buffer;
    core::dsp::DelayLine delay;
    EngineValues engineValues;
};
} // namespace Tessel2
