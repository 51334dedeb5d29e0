#pragma once

#include <cstdint>
#include <type_traits>

namespace Tessel2
{
/** The level and strict true-peak readouts of one engine's output, as the chain's meter record
    carries them and the telemetry writer sends them (one key per field). Written on the audio
    thread, carried to the publisher through a TripleBuffer, so trivially copyable. The defaults
    are the record a chain publishes before its first block. */
struct LevelRecord
{
    float inputSourceRmsDb = 0.0f;
    float inputSourcePeakDb = 0.0f;
    float inputTargetRmsDb = 0.0f;
    float inputTargetPeakDb = 0.0f;
    float outputSourceRmsDb = 0.0f;
    float outputSourcePeakDb = 0.0f;
    float outputTargetRmsDb = 0.0f;
    float outputTargetPeakDb = 0.0f;
    float bodySmartAmtCurvePositionL = 0.0f;
    float bodySmartAmtCurvePositionR = 0.0f;
    float limiterSmartAmtCurvePositionL = 0.0f;
    float limiterSmartAmtCurvePositionR = 0.0f;
    float inputSamplePeakDb = -100.0f;
    float inputTruePeakDb = -100.0f;
    float finalOutputSamplePeakDb = -100.0f;
    float finalOutputTruePeakDb = -100.0f;
    /** The held output sample and true peaks. */
    float lockedFinalOutputSamplePeakDb = -100.0f;
    float lockedFinalOutputTruePeakDb = -100.0f;
    float gainReductionDb = 0.0f;
    float residualRepairDb = 0.0f;
    float effectiveReleaseMs = 0.0f;
    float effectiveReleaseMultiplier = 1.0f;
    bool strictTruePeakEnabled = false;
    /** The record holds a measurement. */
    bool valid = false;
    float outputSourceLufs = -300.0f;
    float outputTargetLufs = -300.0f;
    /** Raised by the writer with every record it publishes. */
    std::uint64_t sequence = 0;
};
static_assert (std::is_trivially_copyable_v<LevelRecord>);
} // namespace Tessel2
