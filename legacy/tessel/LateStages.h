#pragma once

#include "dsp/filters/DspBuffer.h"
#include "metering/LegacyDisplayRecord.h"

namespace Tessel2::legacy
{
class TelemetrySink;
}

namespace tessel2_legacy_tessel
{
class Processors;

/** The stages at the end of the first edition's block, after its true-peak stage: the output
    telemetry with the EQ-curve message, Unity's loudness match and the output gain, the output
    meters, the level compensation of the `unity` parameter, the monitor modes, the bypass
    crossfade and the metering of a bypassed block. Free functions over the engine's members, in
    the order the block runs them.

    Every function here is [audio thread], called from inside the engine's block; none allocates,
    locks or waits (the monitor responses are only queued for the engine's loader thread). */
namespace late_stages
{
/** What the block decided before these stages, fixed for the block. */
struct BlockValues
{
    /** The main view has exactly two channels. */
    bool stereo = false;
    /** The editor is visible (the engine's `meteringOn`, read once for the block). */
    bool metering = false;
    /** The Loud section ran on this block (applied `loudOn`, not in Dim). */
    bool loudActive = false;
    /** The tape stages ran (the ducker's applied `tapeOn` is not 0). */
    bool tapeApplied = false;
    /** The multiband stage ran. */
    bool multiband = false;
    /** The ducker's applied `monitorMode` index. */
    int monitorMode = 0;
};

/** One block's views for the late stages. */
struct BlockViews
{
    /** The block, processed in place. */
    core::dsp::DspBuffer main;
    /** The input delayed by the engine's latency, at least the main view's channels and samples. */
    core::dsp::DspBuffer dry;
    /** The caller's second view, or null. */
    const core::dsp::DspBuffer* aux = nullptr;
    /** The block's telemetry sink, null while bypassed or in the warm-up. */
    Tessel2::legacy::TelemetrySink* sink = nullptr;
    /** The block's EQ-curve message (band minima already written by the multiband stage), or null
        when no sink is given. */
    Tessel2::LegacyDisplayFields* curve = nullptr;
};

/** Steps 23 to 29 in order; `publishReadouts` of the true-peak stage is left to the caller. */
void process (Processors& engine, const BlockViews& views, const BlockValues& values) noexcept;

/** An EQ-curve message as every block starts it: 32 identity sections at 44.1 kHz, no section in
    use, identity crossover records, unity band minima, the multiband flag clear. */
void resetEqCurve (Tessel2::LegacyDisplayFields& message) noexcept;

/** Fills the message's sections, count, crossover records and multiband flag from the filters the
    engine's stages left this block (the band minima are left as they are). */
void buildEqCurve (const Processors& engine, const BlockValues& values, Tessel2::LegacyDisplayFields& message) noexcept;

/** Step 23: the block as the true-peak stage left it and the EQ-curve message, to the sink
    (nothing without a sink). Builds the message first. */
void pushOutputTelemetry (const Processors& engine, const BlockViews& views, const BlockValues& values) noexcept;

/** Step 24: Unity's loudness measurement, the aux copy and the output gain. Returns the view the
    output meters measure: the aux view's part that holds the block when there is one, else the
    block. */
[[nodiscard]] core::dsp::DspBuffer applyUnityAndOutputGain (Processors& engine, const BlockViews& views) noexcept;

/** Step 25: the processed side's loudness and peak metering, while the editor is visible. */
void measureOutput (Processors& engine, const core::dsp::DspBuffer& meterView, const BlockValues& values) noexcept;

/** Step 26: with the `unity` parameter on, undoes the input gain and the Loud drive, delayed by
    the engine's latency. */
void applyLevelCompensation (Processors& engine, const core::dsp::DspBuffer& block, const BlockValues& values) noexcept;

/** Step 27: the monitor mode `values.monitorMode` and the monitor gain ramp. */
void applyMonitorMode (Processors& engine, const core::dsp::DspBuffer& block, const BlockValues& values) noexcept;

/** Queues the Phone (4) or N-10 (5) response into both monitor convolvers unless they hold it;
    a convolver whose request ring is full is asked again on the next call. */
void queueMonitorResponse (Processors& engine, int mode) noexcept;

/** Step 28: the crossfade toward the dry view while `pass` is on, back while it is off; the aux
    view moves with it. */
void applyBypassCrossfade (Processors& engine, const BlockViews& views) noexcept;

/** Step 29's metering: while `pass` is on and the editor visible, the crossfaded block. */
void measureBypassedOutput (Processors& engine, const core::dsp::DspBuffer& block, const BlockValues& values) noexcept;
} // namespace late_stages
} // namespace tessel2_legacy_tessel
