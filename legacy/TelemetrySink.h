#pragma once

#include "dsp/dynamics/limiter/TruePeakLimiterStage.h"
#include "dsp/filters/DspBuffer.h"
#include "metering/LegacyDisplayRecord.h"

namespace Tessel2::legacy
{
/** What the first edition's engine reports while it runs: meter values, gain traces, the stereo
    scope, its display record, the true-peak readouts and the saturation stage's blocks. The
    processor implements it (LegacyTelemetry) and hands it to the engine with each block.

    Header only, so the engine depends on nothing but these declarations. Every operation is
    [audio thread], called from inside the engine's block, and must not allocate, lock or wait. */
class TelemetrySink
{
public:
    virtual ~TelemetrySink() = default;

    /** The block the stereo scope shows. */
    virtual void publishStereoScope (const core::dsp::DspBuffer& block) noexcept = 0;
    /** The saturation stage's input, at 2^oversamplingExponent times the host rate. */
    virtual void beginSaturationCapture (const core::dsp::DspBuffer& input, int oversamplingExponent, bool stageActive) noexcept = 0;
    /** The saturation stage's output for the input last begun. */
    virtual void endSaturationCapture (const core::dsp::DspBuffer& output) noexcept = 0;
    /** The output block whose per-sample peaks feed the meters and the gain-reduction history. */
    virtual void recordSamplePeaks (const core::dsp::DspBuffer& block) noexcept = 0;
    /** A stage's gain reduction in dB and the delay of its signal at the output. */
    virtual void setMeterValue (int index, float value, float delayMs) noexcept = 0;
    /** The engine's fields of its display record. */
    virtual void publishDisplayRecord (const LegacyDisplayFields* fields) noexcept = 0;
    /** A stage's per-sample gains (channel 0), `offset` samples late at the output. */
    virtual void writeStageGain (const core::dsp::DspBuffer& gain, int offset) noexcept = 0;
    /** A buffer of unity gains for a stage to write into; empty when nothing is captured or the
        request does not fit. */
    virtual core::dsp::DspBuffer gainScratch (int channels, int samples) noexcept = 0;
    /** A stage's gains at `factor` samples per output sample, `delayMs` late at the output. */
    virtual void recordDecimatedGain (const core::dsp::DspBuffer& gain, int factor, float delayMs) noexcept = 0;
    /** The gain a hard clip at 0 dBFS applies to `block` (at `factor` samples per output sample). */
    virtual void recordClipperGain (const core::dsp::DspBuffer& block, int factor, float delayMs) noexcept = 0;
    /** Gains at the output rate, not delayed. */
    virtual void recordGain (const core::dsp::DspBuffer& gain) noexcept = 0;
    /** The true-peak stage's readouts of the block. */
    virtual void setTruePeakReadouts (const TruePeakReadouts& readouts) noexcept = 0;
};
} // namespace Tessel2::legacy
