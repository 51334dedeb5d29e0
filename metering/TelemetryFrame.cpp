/*
 * Turns records from the meters, scope, spectra and response curves into a telemetry packet made
 * of JSON metadata and a binary payload. Scalars become members of a frame object, to which
 * several writers can add in turn. Arrays are appended to the payload as little-endian floats,
 * while the packet's field table notes where each one starts and how long it is. Building the
 * metadata comes last, because it moves the field table out of the packet, and its offsets are
 * only meaningful with the payload they were made from. Writers substitute fixed values for
 * non-finite numbers on the way.
 */
#include "metering/TelemetryFrame.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace Tessel2
{
namespace
{
    using Miro::Json::Value;

    // Floors of the readouts, for the scalars a producer left non-finite.
    constexpr float levelFloorDb = -100.0f;
    // Loudness has a lower floor than the level readouts, so a non-finite loudness is sent as
    // -300, not as -100.
    constexpr float loudnessFloor = -300.0f;
    // Readouts that are neither a level nor a loudness, such as reductions, delays, positions and
    // frequencies, fall back to 0.
    constexpr float otherFloor = 0.0f;

    /** What a non-finite value of an array becomes: NaN gives `nanValue`, an infinity the bound
        on its side. */
    struct ArrayReplacement
    {
        // With three equal values, as for the scope, the kind of non-finite input makes no
        // difference.
        float nanValue;
        float lowest;
        float highest;
    };
    constexpr ArrayReplacement scopeValues { 0.0f, 0.0f, 0.0f };
    constexpr ArrayReplacement saturationValues { 0.0f, 0.0f, 0.0f };
    // These bounds are those of the display range, so an infinity lands on the edge it ran past
    // and a NaN on the bottom.
    constexpr ArrayReplacement spectrumValues { -96.0f, -96.0f, 12.0f };
    constexpr ArrayReplacement toneDbValues { -48.0f, -48.0f, 48.0f };
    constexpr ArrayReplacement tonePhaseValues { 0.5f, 0.5f, 0.5f };

    // Finite values pass unchanged even when they lie outside the bounds; nothing is clamped here.
    float replaced (const float v, const ArrayReplacement& r) noexcept
    {
        if (std::isfinite (v))
            return v;
        // NaN has to be caught before the sign test, because it is not greater than 0 and would
        // otherwise be given the lower bound.
        if (std::isnan (v))
            return r.nanValue;
        return v > 0.0f ? r.highest : r.lowest;
    }

    // Shifting the bits out one byte at a time gives the same order on any host. The float 1.0 has
    // the bits 0x3f800000 and is written as 00 00 80 3f.
    void writeLittleEndian (std::byte* out, const float v) noexcept
    {
        const auto bits = std::bit_cast<std::uint32_t> (v);
        out[0] = static_cast<std::byte> (bits & 0xffu);
        out[1] = static_cast<std::byte> ((bits >> 8) & 0xffu);
        out[2] = static_cast<std::byte> ((bits >> 16) & 0xffu);
        out[3] = static_cast<std::byte> ((bits >> 24) & 0xffu);
    }

    // Appends the values at 4 bytes each and records where they went. The transform is applied to
    // each value just before it is written, so the source array stays untouched.
    template <typename Transform>
    void appendArray (std::string_view name, const float* values, const std::uint64_t count, TelemetryPacket& packet,
                      Transform&& transform)
    {
        auto& payload = packet.payload;
        const std::size_t offset = payload.size();
        const auto n = static_cast<std::size_t> (count);
        // Growing to at least twice the capacity keeps a run of appends from reallocating each
        // time. With a capacity of 1000 bytes, 900 in use and 512 floats to add, 2948 bytes are
        // needed, more than the doubled 2000, so 2948 are reserved.
        if (payload.capacity() < offset + 4 * n)
            payload.reserve (std::max (2 * payload.capacity(), offset + 4 * n));
        payload.resize (offset + 4 * n);
        for (std::size_t i = 0; i < n; ++i)
            writeLittleEndian (payload.data() + offset + 4 * i, transform (values[i]));

        // The entry is a pair: the offset in bytes, then the length in floats. Two arrays of 64
        // points in an empty payload get [0, 64] and [256, 64]. Appending under a name already in
        // use redirects the entry to the new data, while the old bytes stay in the payload.
        auto& fields = packet.fields.ensureObject();
        fields.insert_or_assign (std::string (name),
                                 Value (Miro::Json::Array { Value (static_cast<std::int64_t> (offset)),
                                                            Value (static_cast<std::int64_t> (n)) }));
    }

    void appendReplaced (std::string_view name, const float* values, const std::uint64_t count, TelemetryPacket& packet,
                         const ArrayReplacement& r)
    {
        appendArray (name, values, count, packet, [&r] (const float v) { return replaced (v, r); });
    }

    // The value is widened to double for JSON; a NaN or an infinity gives the floor, whatever its
    // sign.
    Value number (const float v, const float floor)
    {
        return Value (static_cast<double> (std::isfinite (v) ? v : floor));
    }

    /** The frame as an object (other content replaced) with one setter for its members. */
    struct Members
    {
        explicit Members (Value& frame) : object (frame.ensureObject()) {}

        // The key is copied into a string of its own, so a caller may pass a pointer into a
        // temporary. Setting a key again replaces its value.
        void set (const char* key, Value v) { object.insert_or_assign (std::string (key), std::move (v)); }
        void level (const char* key, const float v) { set (key, number (v, levelFloorDb)); }
        void loudness (const char* key, const float v) { set (key, number (v, loudnessFloor)); }
        void other (const char* key, const float v) { set (key, number (v, otherFloor)); }
        void flag (const char* key, const bool v) { set (key, Value (v)); }
        void counter (const char* key, const std::uint64_t v) { set (key, telemetryCounter (v)); }

        // Refers to the object inside the frame value, so that value must outlive this helper and
        // must not be moved from while setters are still to be called.
        Miro::Json::Object& object;
    };
} // namespace

TelemetryPacket::TelemetryPacket() : fields (Miro::Json::Object {})
{
    // Memory is reserved up front, so arrays that fit within it are appended without another
    // allocation.
    payload.reserve (reservedPayloadBytes);
}

// The values go out exactly as given. Unlike the writers below, this replaces nothing, so a caller
// that needs finite values has to ensure them first.
void appendTelemetryArray (std::string_view name, const float* values, const std::uint64_t count, TelemetryPacket& packet)
{
    appendArray (name, values, count, packet, [] (const float v) { return v; });
}

// Counters stay exact integers up to 2^63 - 1. Above that they no longer fit a signed 64-bit value
// and become doubles, which are 2048 apart there: 2^63 + 1 is sent as 2^63.
Value telemetryCounter (const std::uint64_t value)
{
    if (value <= static_cast<std::uint64_t> (std::numeric_limits<std::int64_t>::max()))
        return Value (static_cast<std::int64_t> (value));
    return Value (static_cast<double> (value));
}

Value makeTelemetryMetadata (TelemetryPacket& packet, Value frame)
{
    Miro::Json::Object m;
    m.emplace ("version", Value (TelemetryPacket::version));
    // The field table is moved rather than copied, and the packet is then given a new empty object
    // so that it can collect entries again. The payload is not cleared here.
    Value fields = std::move (packet.fields);
    fields.ensureObject();
    packet.fields = Value (Miro::Json::Object {});
    m.emplace ("fields", std::move (fields));
    // A frame that is not an object yet, such as one no writer has touched, becomes an object, so
    // the metadata has a frame object in every case.
    frame.ensureObject();
    m.emplace ("frame", std::move (frame));
    return Value (std::move (m));
}

// The revision comes from the caller, as the record does not supply it.
void writeMeterTelemetry (Value& frame, const MeterSnapshotRecord& record, const std::uint64_t revision)
{
    Members m (frame);
    m.counter ("meterTelemetryRevision", revision);
    m.flag ("meterTransportPlaying", record.playing);

    // One set of keys serves both sides: with "Input" the peak goes out as meterInputPeakDb, with
    // "Output" as meterOutputPeakDb. Index 0 of a channel pair is left and index 1 is right. The
    // two entries of rmsMaxDb are not channels; they feed the Rms400Db and RmsMarkerDb keys.
    const auto meter = [&m] (const char* in, const MeterReadouts& r) {
        const std::string p = std::string ("meter") + in;
        m.level ((p + "PeakDb").c_str(), r.peakHoldDb);
        m.level ((p + "PeakLDb").c_str(), r.channelPeakDb[0]);
        m.level ((p + "PeakRDb").c_str(), r.channelPeakDb[1]);
        m.loudness ((p + "LufsI").c_str(), r.integratedLufs);
        m.loudness ((p + "LufsS").c_str(), r.shortTermLufs);
        m.loudness ((p + "LufsM").c_str(), r.momentaryLufs);
        m.level ((p + "Rms400Db").c_str(), r.rmsMaxDb[0]);
        m.level ((p + "Rms400LDb").c_str(), r.rmsDb[0]);
        m.level ((p + "Rms400RDb").c_str(), r.rmsDb[1]);
        m.level ((p + "RmsMarkerDb").c_str(), r.rmsMaxDb[1]);
    };
    meter ("Input", record.input);
    meter ("Output", record.output);

    // The chain fields in the processor's accumulator order, each reduction with its delay.
    const auto& c = record.chain;
    // The record's field names do not match the keys, so the pairing below is the only place that
    // ties them together: gainReduction7 and blockMs, for example, go out as the true-peak
    // limiter's reduction and delay. The first three reductions share one delay.
    m.other ("meterMultiLowReductionDb", c.gainReduction0);
    m.other ("meterMultiMidReductionDb", c.gainReduction1);
    m.other ("meterMultiHighReductionDb", c.gainReduction2);
    m.other ("meterMultiReductionDelayMs", c.adjustedLatencyMs);
    m.other ("meterSmoothReductionDb", c.gainReduction3);
    m.other ("meterSmoothReductionDelayMs", c.totalLatencyMs);
    m.other ("meterBodyReductionDb", c.gainReduction4);
    m.other ("meterBodyReductionDelayMs", c.postSaturationLatencyMs);
    m.other ("meterLoudClimiterReductionDb", c.gainReduction5);
    m.other ("meterLoudClimiterReductionDelayMs", c.truePeakLatencyMs);
    m.other ("meterLoudPostClipperReductionDb", c.gainReduction6);
    m.other ("meterLoudPostClipperReductionDelayMs", c.truePeakSectionLatencyMs);
    m.other ("meterLoudTruePeakLimiterReductionDb", c.gainReduction7);
    m.other ("meterLoudTruePeakLimiterReductionDelayMs", c.blockMs);
}

// Adds the true peaks under keys of their own, apart from the sample peaks of writeMeterTelemetry,
// so both can write to the same frame in either order.
void writeTruePeakTelemetry (Value& frame, const MeterSnapshotRecord& record)
{
    Members m (frame);
    m.level ("meterInputTruePeakDb", record.input.truePeakHoldDb);
    m.level ("meterInputTruePeakLDb", record.input.channelTruePeakDb[0]);
    m.level ("meterInputTruePeakRDb", record.input.channelTruePeakDb[1]);
    m.level ("meterOutputTruePeakDb", record.output.truePeakHoldDb);
    m.level ("meterOutputTruePeakLDb", record.output.channelTruePeakDb[0]);
    m.level ("meterOutputTruePeakRDb", record.output.channelTruePeakDb[1]);
}

// A non-finite cents value is sent as 0, which looks like a real 0, so a reader has to go by
// plcValid. The loudness offset likewise has its own flag.
void writePlcTelemetry (Value& frame, const PlcTelemetryFrame& record)
{
    Members m (frame);
    m.other ("plcCents", record.cents);
    m.flag ("plcValid", record.centsValid);
    m.counter ("plcRevision", record.revision);
    m.other ("loudnessOffsetDb", record.loudnessOffsetDb);
    m.flag ("loudnessStressValid", record.stressValid);
}

void writeStereoTelemetry (Value& frame, const StereoRecord& record, const std::uint64_t sourceId, TelemetryPacket& packet)
{
    // The count is limited to the size of the record's arrays before anything is read: 100 becomes
    // 64. A count of 0 still enters both names, each with a length of 0.
    const auto n = std::min<std::uint64_t> (record.pointCount, StereoRecord::maxPoints);
    appendReplaced ("stereoLeft", record.left.data(), n, packet, scopeValues);
    appendReplaced ("stereoRight", record.right.data(), n, packet, scopeValues);

    Members m (frame);
    m.other ("stereoCorrelation", record.correlation);
    m.other ("stereoBalance", record.balance);
    m.other ("stereoDelayMs", record.delayMs);
    m.counter ("stereoRevision", record.revision);
    // The source id is passed in by the caller, since the record knows only its own revision.
    m.counter ("stereoSourceId", sourceId);
    m.flag ("stereoActive", record.active);
}

void writeLevelTelemetry (Value& frame, const LevelRecord& r)
{
    Members m (frame);
    m.level ("inputSourceRmsDb", r.inputSourceRmsDb);
    m.level ("inputSourcePeakDb", r.inputSourcePeakDb);
    m.level ("inputTargetRmsDb", r.inputTargetRmsDb);
    m.level ("inputTargetPeakDb", r.inputTargetPeakDb);
    m.level ("outputSourceRmsDb", r.outputSourceRmsDb);
    m.level ("outputSourcePeakDb", r.outputSourcePeakDb);
    m.level ("outputTargetRmsDb", r.outputTargetRmsDb);
    m.level ("outputTargetPeakDb", r.outputTargetPeakDb);
    m.loudness ("outputSourceLufs", r.outputSourceLufs);
    m.loudness ("outputTargetLufs", r.outputTargetLufs);
    // The curve positions are not in dB, so a non-finite one becomes 0 and not the level floor.
    m.other ("bodySmartAmtCurvePositionL", r.bodySmartAmtCurvePositionL);
    m.other ("bodySmartAmtCurvePositionR", r.bodySmartAmtCurvePositionR);
    m.other ("limiterSmartAmtCurvePositionL", r.limiterSmartAmtCurvePositionL);
    m.other ("limiterSmartAmtCurvePositionR", r.limiterSmartAmtCurvePositionR);
    m.level ("strictTruePeakInputSamplePeakDb", r.inputSamplePeakDb);
    m.level ("strictTruePeakInputTruePeakDb", r.inputTruePeakDb);
    m.level ("strictTruePeakFinalOutputSamplePeakDb", r.finalOutputSamplePeakDb);
    m.level ("strictTruePeakFinalOutputTruePeakDb", r.finalOutputTruePeakDb);
    m.level ("strictTruePeakLockedFinalOutputSamplePeakDb", r.lockedFinalOutputSamplePeakDb);
    m.level ("strictTruePeakLockedFinalOutputTruePeakDb", r.lockedFinalOutputTruePeakDb);
    // A reduction and a repair are amounts (0: none), not levels.
    m.other ("strictTruePeakGainReductionDb", r.gainReductionDb);
    m.other ("strictTruePeakResidualRepairDb", r.residualRepairDb);
    m.other ("strictTruePeakEffectiveReleaseMs", r.effectiveReleaseMs);
    m.other ("strictTruePeakEffectiveReleaseMultiplier", r.effectiveReleaseMultiplier);
    m.flag ("strictTruePeakEnabled", r.strictTruePeakEnabled);
}

void writeTonalResponseTelemetry (Value& frame, const TonalResponseCurve& record, const std::uint64_t revision,
                                  TelemetryPacket& packet)
{
    // Both curves always go out at full length, even when the record is not active, so readers
    // should check tonalResponseActive before using them.
    appendReplaced ("tonalResponseDb", record.db.data(), TonalResponseCurve::pointCount, packet, toneDbValues);
    appendReplaced ("tonalResponsePhaseY", record.phaseY.data(), TonalResponseCurve::pointCount, packet, tonePhaseValues);

    Members m (frame);
    m.counter ("tonalResponseRevision", revision);
    m.flag ("tonalResponseActive", record.active);
}

void writeSpectrumTelemetry (Value& frame, const SpectrumTelemetryFrame& record, TelemetryPacket& packet)
{
    // The record speaks only of a first and a second view; here the first is the input and the
    // second the output. The reference writer below maps the same two views to other keys.
    appendReplaced ("inputSpectrumDb", record.firstDb.data(), SpectrumTelemetryFrame::numPoints, packet, spectrumValues);
    appendReplaced ("outputSpectrumDb", record.secondDb.data(), SpectrumTelemetryFrame::numPoints, packet, spectrumValues);

    Members m (frame);
    m.other ("inputSpectralCentroidHz", record.firstCentroidHz);
    m.other ("outputSpectralCentroidHz", record.secondCentroidHz);
    m.counter ("spectrumRevision", record.revision);
    m.flag ("spectrumActive", record.valid);
    // Position 0 means that no captured sample has been analysed yet. The timing object is then
    // left out altogether, so its absence is something a reader must handle.
    if (record.lastCapturePosition != 0)
    {
        Value timing (Miro::Json::Object {});
        Members t (timing);
        t.counter ("captureEndSample", record.lastCapturePosition);
        t.other ("captureLagMs", record.captureLagMs);
        t.other ("maximumCaptureLagMs", record.maxCaptureLagMs);
        t.counter ("queueResetCount", record.queueResetCount);
        // The nested object is moved into the frame only after its last setter, because t refers
        // to the contents of timing.
        m.set ("spectrumTiming", std::move (timing));
    }
}

void writeReferenceSpectrumTelemetry (Value& frame, const SpectrumTelemetryFrame& record, TelemetryPacket& packet)
{
    appendReplaced ("referenceSpectrumDb", record.firstDb.data(), SpectrumTelemetryFrame::numPoints, packet, spectrumValues);
    appendReplaced ("referencePluginSpectrumDb", record.secondDb.data(), SpectrumTelemetryFrame::numPoints, packet,
                    spectrumValues);

    Members m (frame);
    m.counter ("referenceSpectrumRevision", record.revision);
    // For this analyser the tag serves as a number, the loop's revision, and is sent as a counter.
    // The plain spectrum writer does not send its tag.
    m.counter ("referenceSpectrumLoopRevision", static_cast<std::uint64_t> (record.sourceTag));
    m.flag ("referenceSpectrumActive", record.valid);
}

void writeSaturationResponseTelemetry (Value& frame, const SaturationTelemetryFrame& record, TelemetryPacket& packet)
{
    appendReplaced ("saturationResponseDb", record.responseDb.data(), SaturationTelemetryFrame::numPoints, packet,
                    saturationValues);

    Members m (frame);
    // This needs both conditions, so it can be false while saturationResponseActive is true, but
    // never the other way round.
    m.flag ("thickResponseActive", record.delayedInput && record.active);
    m.counter ("saturationResponseRevision", record.revision);
    m.flag ("saturationResponseActive", record.active);
}

// Compares element by element and stops at the first pair that differs by more than the tolerance.
bool nearlyEqualSix (const std::array<float, 6>& a, const std::array<float, 6>& b) noexcept
{
    for (std::size_t i = 0; i < 6; ++i)
    {
        // Widened to double so that the tolerance is not lost in float rounding. It is 1e-6 of the
        // larger magnitude, but never less than 1e-6: 1000 and 1000.0005 count as equal because
        // the limit there is about 0.001, while 0 and 0.000002 do not.
        const double x = a[i], y = b[i];
        // Written so that a NaN on either side fails the comparison.
        if (! (std::abs (x - y) <= 1.0e-6 * std::max ({ std::abs (x), std::abs (y), 1.0 })))
            return false;
    }
    return true;
}
} // namespace Tessel2
