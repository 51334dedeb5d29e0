/*
 * Turns reference-track and meter readouts into members of a JSON state object. The floating-point
 * readouts pass through `finiteOr` first, because JSON has no number for NaN or infinity. Status
 * and descriptor values are moved in as they come. Single members go through `set`, while the
 * larger groups fill an object directly.
 */
#include "processor/telemetry/StateFrame.h"

#include "metering/TelemetryFrame.h"

#include <cmath>
#include <utility>

namespace Tessel2::stateframe
{
namespace
{
    using Miro::Json::Value;

    // The floors stand in for values that are not finite; they are not a lower limit. A finite
    // -140 dB is written as -140.
    constexpr float levelFloorDb = -100.0f;
    constexpr float loudnessFloorLufs = -300.0f;

    /** A readout as the page can take it: its floor in place of a value that is not finite. */
    [[nodiscard]] float finiteOr (float value, float floor) noexcept { return std::isfinite (value) ? value : floor; }
    // This overload keeps the position in double precision. Value and floor must have the same
    // type: a float with a double floor matches neither overload better and does not compile.
    [[nodiscard]] double finiteOr (double value, double floor) noexcept { return std::isfinite (value) ? value : floor; }

    [[nodiscard]] Value number (float value) { return Value (static_cast<double> (value)); }

    [[nodiscard]] Value pair (float left, float right, float floor)
    {
        return Value (Miro::Json::Array { number (finiteOr (left, floor)), number (finiteOr (right, floor)) });
    }

    // `ensureObject` runs at each call, so a writer needs no earlier one to have prepared the
    // frame.
    void set (Value& frame, const char* name, Value value) { frame.ensureObject()[name] = std::move (value); }
} // namespace

void writeReferenceComparing (Value& frame, const bool comparing) { set (frame, "referenceComparing", Value (comparing)); }

void writeReferenceAudio (Value& frame, Value status) { set (frame, "referenceAudio", std::move (status)); }

Value referenceTelemetry (const ReferenceAudio::TelemetryRecord& record)
{
    const auto& r = record.readouts;
    // These two are made finite before use because "plr" is computed from them. A true peak of -1
    // and a loudness of -14 give 13; with both at their floors it is -100 + 300 = 200, where
    // subtracting two raw negative infinities would give NaN.
    const float heldTruePeak = finiteOr (r.truePeakHoldDb, levelFloorDb);
    const float lufsI = finiteOr (r.integratedLufs, loudnessFloorLufs);

    Value t;
    // `o` refers to the object inside `t`, so `t` must not be assigned anew while members are
    // still being added.
    auto& o = t.ensureObject();
    o["revision"] = telemetryCounter (record.counter);
    o["loopRevision"] = telemetryCounter (record.loopGeneration);
    o["position"] = Value (finiteOr (record.positionSeconds, 0.0));
    o["peak"] = pair (r.channelPeakDb[0], r.channelPeakDb[1], levelFloorDb);
    o["truePeak"] = pair (r.channelTruePeakDb[0], r.channelTruePeakDb[1], levelFloorDb);
    o["heldPeak"] = number (finiteOr (r.peakHoldDb, levelFloorDb));
    o["heldTruePeak"] = number (heldTruePeak);
    o["lufsI"] = number (lufsI);
    o["lufsS"] = number (finiteOr (r.shortTermLufs, loudnessFloorLufs));
    o["lufsM"] = number (finiteOr (r.momentaryLufs, loudnessFloorLufs));
    o["rms"] = pair (r.rmsDb[0], r.rmsDb[1], levelFloorDb);
    // Correlation falls back to 0, the neutral value, rather than to a level floor.
    o["correlation"] = number (finiteOr (record.correlation, 0.0f));
    // Both operands are finite; only the difference of two huge ones can overflow.
    o["plr"] = number (finiteOr (heldTruePeak - lufsI, levelFloorDb));
    o["crest"] = number (finiteOr (record.crest, levelFloorDb));
    o["sourceLufs"] = number (finiteOr (record.sourceLufs, loudnessFloorLufs));
    o["pluginLufs"] = number (finiteOr (record.pluginLufs, loudnessFloorLufs));
    return t;
}

void writeReferenceTelemetry (Value& frame, const ReferenceAudio::TelemetryRecord& record)
{
    set (frame, "referenceTelemetry", referenceTelemetry (record));
}

void writeGainReductionDescriptor (Value& frame, Value descriptor)
{
    // Each call builds a new array, so a second descriptor takes the place of the first instead of
    // joining it.
    set (frame, "binaryFrames", Value (Miro::Json::Array { std::move (descriptor) }));
}

void writeReadiness (Value& frame, const bool switchingReady, const bool truePeakEnabled, const LegacyMeterReadouts& legacy)
{
    auto& o = frame.ensureObject();
    o["chainSwitchingReady"] = Value (switchingReady);
    o["meterTruePeakEnabled"] = Value (truePeakEnabled);
    o["integratedLUFs"] = number (finiteOr (legacy.integratedLufs, loudnessFloorLufs));
    o["shortLUFs"] = number (finiteOr (legacy.shortTermLufs, loudnessFloorLufs));
    // The peaks and reductions here fall back to 0, unlike the peaks of the reference track, which
    // fall back to -100.
    o["outPeakL"] = number (finiteOr (legacy.outputPeakL, 0.0f));
    o["outPeakR"] = number (finiteOr (legacy.outputPeakR, 0.0f));
    o["gainReductionL"] = number (finiteOr (legacy.gainReductionL, 0.0f));
    o["gainReductionR"] = number (finiteOr (legacy.gainReductionR, 0.0f));
}
} // namespace Tessel2::stateframe
