// The "telemetry" frame: the packet's layout, every writer's keys and sources, the page's five
// acceptance rules (each broken once), a frame read back by a Python script with only the
// standard library, and randomly filled records with non-finite, subnormal and huge values.

#include "metering/TelemetryFrame.h"
#include "metering/TelemetryFrameCheck.h"

#include "runtime/json/JsonReader.h"
#include "runtime/json/JsonWriter.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace telemetry_frame_test
{

using Miro::Json::Value;
using namespace Tessel2;

namespace
{
constexpr float pinf = std::numeric_limits<float>::infinity();
constexpr float qnan = std::numeric_limits<float>::quiet_NaN();

// Fills every slot up to maxPoints whatever count is asked for, so a record can claim fewer or
// more points than it holds. Left and right differ in slope and sign: slot 10 holds 0.1 and -0.2,
// which makes swapped arrays visible.
StereoRecord stereoRecord (std::uint64_t points)
{
    StereoRecord r;
    for (int i = 0; i < StereoRecord::maxPoints; ++i)
    {
        r.left[static_cast<std::size_t> (i)] = 0.01f * static_cast<float> (i);
        r.right[static_cast<std::size_t> (i)] = -0.02f * static_cast<float> (i);
    }
    // Stored without a limit: tests pass 200 or the largest 64-bit value to exercise the limit in
    // the writer.
    r.pointCount = points;
    r.correlation = 0.25f;
    r.balance = -0.125f;
    r.delayMs = 3.5f;
    r.revision = 17;
    r.active = true;
    return r;
}

// The curves fall from the same start at different slopes, so they can be told apart after point
// 0: with base -20, point 100 holds -30 and -25. Another base separates the reference spectrum
// from the main one.
SpectrumTelemetryFrame spectrumRecord (float base)
{
    SpectrumTelemetryFrame r;
    for (int i = 0; i < SpectrumTelemetryFrame::numPoints; ++i)
    {
        r.firstDb[static_cast<std::size_t> (i)] = base - 0.1f * static_cast<float> (i);
        r.secondDb[static_cast<std::size_t> (i)] = base - 0.05f * static_cast<float> (i);
    }
    r.firstCentroidHz = 1000.0f;
    r.secondCentroidHz = 2000.0f;
    r.revision = 5;
    r.valid = true;
    return r;
}

// The phase ramp restarts every 100 points and stays between 0.5 and 0.599, while the decibel
// curve is a sine. The two arrays already differ at point 0, with 0.5 and 0.
TonalResponseCurve toneRecord()
{
    TonalResponseCurve r;
    for (int i = 0; i < TonalResponseCurve::pointCount; ++i)
    {
        r.db[static_cast<std::size_t> (i)] = std::sin (0.01f * static_cast<float> (i));
        r.phaseY[static_cast<std::size_t> (i)] = 0.5f + 0.001f * static_cast<float> (i % 100);
    }
    r.active = true;
    r.valid = true;
    return r;
}

SaturationTelemetryFrame saturationRecord()
{
    SaturationTelemetryFrame r;
    for (int i = 0; i < SaturationTelemetryFrame::numPoints; ++i)
        r.responseDb[static_cast<std::size_t> (i)] = 0.003f * static_cast<float> (i);
    r.revision = 9;
    r.active = true;
    r.delayedInput = true;
    return r;
}

/** A frame with every block present. */
struct FullFrame
{
    // Writers append arrays to the packet and scalar members to the frame; metadata is built from
    // both. The frame stays available so that a test can compare it with what a reader got back.
    TelemetryPacket packet;
    Value frame;
    Value metadata;

    // The call order decides the payload layout, because each array goes to the current end; the
    // offset checks below depend on it. The meter, true-peak, PLC and level writers take no packet
    // and add no payload bytes.
    explicit FullFrame (std::uint64_t stereoPoints = 64)
    {
        const MeterSnapshotRecord meter {};
        writeMeterTelemetry (frame, meter, 3);
        writeTruePeakTelemetry (frame, meter);
        writePlcTelemetry (frame, PlcTelemetryFrame {});
        writeStereoTelemetry (frame, stereoRecord (stereoPoints), 41, packet);
        writeLevelTelemetry (frame, LevelRecord {});
        writeTonalResponseTelemetry (frame, toneRecord(), 2, packet);
        writeSpectrumTelemetry (frame, spectrumRecord (-20.0f), packet);
        writeReferenceSpectrumTelemetry (frame, spectrumRecord (-30.0f), packet);
        writeSaturationResponseTelemetry (frame, saturationRecord(), packet);
        // Has to follow the last writer, since it works from the packet and the frame as they
        // stand now.
        metadata = makeTelemetryMetadata (packet, frame);
    }
};

// Builds the pair that fields stores for an array. The offset is in bytes and the count in float32
// values, so entry (256, 64) covers bytes 256 to 511.
Value entry (std::int64_t offset, std::int64_t count)
{
    return Value (Miro::Json::Array { Value (offset), Value (count) });
}

// Collects what the command prints on standard output; a pipe that cannot be opened gives an empty
// string. The exit status is not passed on, so the caller judges success by the text.
std::string runPython (const std::string& command)
{
    std::string out;
    if (FILE* pipe = ::popen (command.c_str(), "r"))
    {
        char buffer[4096];
        std::size_t n;
        // fread returns 0 at the end of the output. A short last chunk is appended with its own
        // length, so no terminator is needed.
        while ((n = std::fread (buffer, 1, sizeof (buffer), pipe)) > 0)
            out.append (buffer, n);
        ::pclose (pipe);
    }
    return out;
}

// Searches depth first and stops at the first null. Other scalars and empty containers count as
// holding none.
bool holdsNull (const Value& v)
{
    if (v.isNull())
        return true;
    if (v.isArray())
        for (const auto& item : v.asArray())
            if (holdsNull (item))
                return true;
    if (v.isObject())
        for (const auto& [key, item] : v.asObject())
            if (holdsNull (item))
                return true;
    return false;
}
} // namespace

TEST (TelemetryFrame, AllNineBlocksFillTheLargestPayloadAndPassThePageRules)
{
    // 200 points are cut to 64, so the stereo arrays take 2 * 64 * 4 = 512 bytes. The seven
    // 512-point curves add 7 * 2048 = 14336, which gives the 14848 expected below.
    FullFrame f (200);
    EXPECT_EQ (f.packet.payload.size(), 14848u);
    EXPECT_EQ (f.packet.payload.size(), TelemetryPacket::maximumPayloadBytes);
    EXPECT_EQ (f.metadata.at ("version"), Value (std::int64_t { 1 }));
    // These nine are arrays, not writer calls: stereo, tonal response, spectrum and reference
    // spectrum give two each, saturation one.
    EXPECT_EQ (f.metadata.at ("fields").asObject().size(), 9u);
    EXPECT_EQ (TelemetryFrameCheck::check (f.metadata, f.packet.payload), "");
    // Nothing reallocated: the packet reserved enough.
    EXPECT_GE (f.packet.payload.capacity(), TelemetryPacket::reservedPayloadBytes);

    // Offsets follow the writers' order.
    const auto& fields = f.metadata.at ("fields");
    EXPECT_EQ (fields.at ("stereoLeft"), entry (0, 64));
    EXPECT_EQ (fields.at ("stereoRight"), entry (256, 64));
    EXPECT_EQ (fields.at ("tonalResponseDb"), entry (512, 512));
    EXPECT_EQ (fields.at ("tonalResponsePhaseY"), entry (512 + 2048, 512));
    EXPECT_EQ (fields.at ("inputSpectrumDb"), entry (512 + 2 * 2048, 512));
    // Six 2048-byte curves lie between the stereo arrays and this one, so it starts at 12800 and
    // ends with the payload at 14848.
    EXPECT_EQ (fields.at ("saturationResponseDb"), entry (512 + 6 * 2048, 512));
}

TEST (TelemetryFrame, StereoAndSpectrumOnlyGiveTheirOffsets)
{
    // With no points both stereo arrays share offset 0 with the spectrum: still a valid frame.
    for (const std::int64_t n : { 0, 1, 10, 64 })
    {
        // A fresh packet for each count starts the offsets at 0 again. For n = 10 the arrays start
        // at 0, 40, 80 and 2128.
        TelemetryPacket packet;
        Value frame;
        writeStereoTelemetry (frame, stereoRecord (static_cast<std::uint64_t> (n)), 1, packet);
        writeSpectrumTelemetry (frame, spectrumRecord (-10.0f), packet);
        const auto metadata = makeTelemetryMetadata (packet, frame);
        const auto& fields = metadata.at ("fields");
        ASSERT_EQ (fields.asObject().size(), 4u);
        EXPECT_EQ (fields.at ("stereoLeft"), entry (0, n));
        EXPECT_EQ (fields.at ("stereoRight"), entry (4 * n, n));
        EXPECT_EQ (fields.at ("inputSpectrumDb"), entry (8 * n, 512));
        EXPECT_EQ (fields.at ("outputSpectrumDb"), entry (8 * n + 2048, 512));
        EXPECT_EQ (TelemetryFrameCheck::check (metadata, packet.payload), "") << n;
    }
}

TEST (TelemetryFrame, StereoPointCountsAreLimitedTo64)
{
    struct Case
    {
        std::uint64_t pointCount;
        std::int64_t written;
    };
    // Covers both sides of the limit, zero, and the largest 64-bit count, which would become -1 if
    // it were made signed before being limited.
    for (const auto c : { Case { 200, 64 }, Case { 65, 64 }, Case { 64, 64 }, Case { 10, 10 }, Case { 0, 0 },
                          Case { std::numeric_limits<std::uint64_t>::max(), 64 } })
    {
        TelemetryPacket packet;
        Value frame;
        // Writing the tonal response first moves the stereo arrays to 2 * 512 * 4 = 4096, so their
        // offsets are tested away from the start of the payload.
        writeTonalResponseTelemetry (frame, toneRecord(), 1, packet);
        writeStereoTelemetry (frame, stereoRecord (c.pointCount), 1, packet);
        const auto metadata = makeTelemetryMetadata (packet, frame);
        const auto& fields = metadata.at ("fields");
        EXPECT_EQ (fields.at ("stereoLeft"), entry (4096, c.written)) << c.pointCount;
        EXPECT_EQ (fields.at ("stereoRight"), entry (4096 + 4 * c.written, c.written)) << c.pointCount;
        EXPECT_EQ (TelemetryFrameCheck::check (metadata, packet.payload), "") << c.pointCount;
        // Reading back through the metadata catches a right offset with wrong contents. With a
        // count of 0 the loop has nothing to compare.
        const auto left = TelemetryFrameCheck::readArray (metadata, packet.payload, "stereoLeft");
        for (std::size_t i = 0; i < left.size(); ++i)
            EXPECT_EQ (left[i], 0.01f * static_cast<float> (i));
    }
}

TEST (TelemetryFrame, CountersFrom2To63AreWrittenAsNumbers)
{
    // 2^63 is the first value a signed 64-bit integer cannot hold. Below it a counter stays an
    // integer; from there on it becomes a double and keeps its magnitude instead of turning
    // negative.
    const std::uint64_t top = std::uint64_t { 1 } << 63;
    const auto below = telemetryCounter (top - 1);
    ASSERT_TRUE (below.isInteger());
    EXPECT_EQ (below.asInt64(), std::numeric_limits<std::int64_t>::max());
    for (const std::uint64_t v : { top, std::numeric_limits<std::uint64_t>::max() })
    {
        // The double is rounded: 2^64 - 1 becomes 18446744073709551616. The comparison is
        // therefore with the converted value, not with the exact counter.
        const auto above = telemetryCounter (v);
        ASSERT_TRUE (above.isDouble());
        EXPECT_EQ (above.asDouble(), static_cast<double> (v));
    }

    // Through a writer and the JSON text.
    Value frame;
    TelemetryPacket packet;
    writeTonalResponseTelemetry (frame, toneRecord(), top, packet);
    auto stereo = stereoRecord (4);
    stereo.revision = top - 1;
    writeStereoTelemetry (frame, stereo, 0, packet);
    // Parsing the printed text covers the number format as well: 2^63 must keep its value, and
    // 2^63 - 1 must come back as an integer, exact to the last digit.
    const auto parsed = Miro::Json::parse (Miro::Json::toString (frame));
    EXPECT_TRUE (frame.at ("tonalResponseRevision").isDouble());
    EXPECT_EQ (parsed.at ("tonalResponseRevision").asDouble(), 9223372036854775808.0);
    EXPECT_TRUE (parsed.at ("stereoRevision").isInteger());
    EXPECT_EQ (parsed.at ("stereoRevision").asInt64(), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ (parsed.at ("stereoSourceId").asInt64(), 0);
}

TEST (TelemetryFrame, ThickResponseIsActiveOnlyForADelayedInput)
{
    for (const bool active : { false, true })
        for (const bool delayed : { false, true })
        {
            // thickResponseActive needs both flags, while saturationResponseActive follows active
            // alone. The revision is sent in all four combinations.
            auto r = saturationRecord();
            r.active = active;
            r.delayedInput = delayed;
            Value frame;
            TelemetryPacket packet;
            writeSaturationResponseTelemetry (frame, r, packet);
            EXPECT_EQ (frame.at ("thickResponseActive").asBool(), active && delayed);
            EXPECT_EQ (frame.at ("saturationResponseActive").asBool(), active);
            EXPECT_EQ (frame.at ("saturationResponseRevision").asInt64(), 9);
        }
}

TEST (TelemetryFrame, SpectrumTimingOnlyWithACapturePosition)
{
    auto r = spectrumRecord (-40.0f);
    // With a last capture position of 0 the whole spectrumTiming member is left out rather than
    // sent with zeros. The other spectrum members are still written.
    r.lastCapturePosition = 0;
    Value frame;
    TelemetryPacket packet;
    writeSpectrumTelemetry (frame, r, packet);
    EXPECT_EQ (frame.find ("spectrumTiming"), nullptr);
    EXPECT_EQ (frame.at ("spectrumActive").asBool(), true);
    EXPECT_EQ (frame.at ("spectrumRevision").asInt64(), 5);
    EXPECT_EQ (frame.at ("inputSpectralCentroidHz").asDouble(), 1000.0);
    EXPECT_EQ (frame.at ("outputSpectralCentroidHz").asDouble(), 2000.0);

    // 1 is the smallest position that brings the timing member in. 2.5 and 7.25 are exact in
    // float, so they can be compared as doubles without a tolerance.
    r.lastCapturePosition = 1;
    r.captureLagMs = 2.5f;
    r.maxCaptureLagMs = 7.25f;
    r.queueResetCount = 3;
    Value second;
    TelemetryPacket packet2;
    writeSpectrumTelemetry (second, r, packet2);
    const auto& timing = second.at ("spectrumTiming");
    ASSERT_TRUE (timing.isObject());
    EXPECT_EQ (timing.asObject().size(), 4u);
    EXPECT_EQ (timing.at ("captureEndSample"), Value (std::int64_t { 1 }));
    EXPECT_EQ (timing.at ("captureLagMs").asDouble(), 2.5);
    EXPECT_EQ (timing.at ("maximumCaptureLagMs").asDouble(), 7.25);
    EXPECT_EQ (timing.at ("queueResetCount"), Value (std::int64_t { 3 }));
}

TEST (TelemetryFrame, MeterAndTruePeakKeysComeFromTheirFields)
{
    // Every field distinct: each key's value names the field it came from.
    MeterSnapshotRecord r;
    float next = 1.0f;
    // Numbers the fields in the order of assignment. Braced lists are evaluated left to right, so
    // { next++, next++ } gives the lower number to element 0; the expected tables depend on this
    // order.
    const auto fill = [&next] (MeterReadouts& m) {
        m.peakHoldDb = next++;
        m.channelPeakDb = { next++, next++ };
        m.truePeakHoldDb = next++;
        m.channelTruePeakDb = { next++, next++ };
        m.integratedLufs = next++;
        m.shortTermLufs = next++;
        m.momentaryLufs = next++;
        m.rmsMaxDb = { next++, next++ };
        // Elements 0 and 1 are sent as the left and right readings, 12 and 13 for the input.
        // Elements 2 and 3 get 14 and 15, which no key below carries.
        m.rmsDb = { next++, next++, next++, next++ };
    };
    fill (r.input);  // 1 .. 15
    fill (r.output); // 16 .. 30
    // Starting at 101 keeps chain values apart from the channel readouts. Field names and keys
    // differ here: adjustedLatencyMs (104), for instance, is sent as meterMultiReductionDelayMs.
    auto& c = r.chain;
    c.gainReduction0 = 101, c.gainReduction1 = 102, c.gainReduction2 = 103, c.adjustedLatencyMs = 104;
    c.gainReduction3 = 105, c.totalLatencyMs = 106, c.gainReduction4 = 107, c.postSaturationLatencyMs = 108;
    c.gainReduction5 = 109, c.truePeakLatencyMs = 110, c.gainReduction6 = 111, c.truePeakSectionLatencyMs = 112;
    c.gainReduction7 = 113, c.blockMs = 114;
    r.playing = false;

    Value frame;
    writeMeterTelemetry (frame, r, 77);
    // The two elements of rmsMaxDb go to unlike keys: 10 to meterInputRms400Db and 11 to
    // meterInputRmsMarkerDb. The output rows follow the same pattern 15 higher.
    const std::vector<std::pair<const char*, double>> meterKeys {
        { "meterInputPeakDb", 1 },      { "meterInputPeakLDb", 2 },      { "meterInputPeakRDb", 3 },
        { "meterInputLufsI", 7 },       { "meterInputLufsS", 8 },        { "meterInputLufsM", 9 },
        { "meterInputRms400Db", 10 },   { "meterInputRms400LDb", 12 },   { "meterInputRms400RDb", 13 },
        { "meterInputRmsMarkerDb", 11 }, { "meterOutputPeakDb", 16 },    { "meterOutputPeakLDb", 17 },
        { "meterOutputPeakRDb", 18 },   { "meterOutputLufsI", 22 },      { "meterOutputLufsS", 23 },
        { "meterOutputLufsM", 24 },     { "meterOutputRms400Db", 25 },   { "meterOutputRms400LDb", 27 },
        { "meterOutputRms400RDb", 28 }, { "meterOutputRmsMarkerDb", 26 },
        { "meterMultiLowReductionDb", 101 },             { "meterMultiMidReductionDb", 102 },
        { "meterMultiHighReductionDb", 103 },            { "meterMultiReductionDelayMs", 104 },
        { "meterSmoothReductionDb", 105 },               { "meterSmoothReductionDelayMs", 106 },
        { "meterBodyReductionDb", 107 },                 { "meterBodyReductionDelayMs", 108 },
        { "meterLoudClimiterReductionDb", 109 },         { "meterLoudClimiterReductionDelayMs", 110 },
        { "meterLoudPostClipperReductionDb", 111 },      { "meterLoudPostClipperReductionDelayMs", 112 },
        { "meterLoudTruePeakLimiterReductionDb", 113 },  { "meterLoudTruePeakLimiterReductionDelayMs", 114 },
    };
    // The table's 34 keys plus the revision and the transport flag. An exact size also catches a
    // key that was added without a row in the table.
    ASSERT_EQ (frame.asObject().size(), 36u);
    EXPECT_EQ (frame.at ("meterTelemetryRevision"), Value (std::int64_t { 77 }));
    EXPECT_EQ (frame.at ("meterTransportPlaying"), Value (false));
    for (const auto& [key, value] : meterKeys)
    {
        // Asserting the lookup first stops the test with the key's name before at() is reached.
        ASSERT_NE (frame.find (key), nullptr) << key;
        EXPECT_TRUE (frame.at (key).isDouble()) << key;
        EXPECT_EQ (frame.at (key).asDouble(), value) << key;
    }

    // True peaks have a writer of their own. The numbers 4 to 6 and 19 to 21, which the meter
    // table skips, turn up here.
    Value truePeaks;
    writeTruePeakTelemetry (truePeaks, r);
    const std::vector<std::pair<const char*, double>> truePeakKeys {
        { "meterInputTruePeakDb", 4 },   { "meterInputTruePeakLDb", 5 },   { "meterInputTruePeakRDb", 6 },
        { "meterOutputTruePeakDb", 19 }, { "meterOutputTruePeakLDb", 20 }, { "meterOutputTruePeakRDb", 21 },
    };
    ASSERT_EQ (truePeaks.asObject().size(), 6u);
    for (const auto& [key, value] : truePeakKeys)
        EXPECT_EQ (truePeaks.at (key).asDouble(), value) << key;
}

TEST (TelemetryFrame, LevelPlcAndStereoKeysComeFromTheirFields)
{
    // The 24 float fields get the numbers 1 to 24, so a key fed from the wrong field shows which
    // field it took.
    LevelRecord l;
    l.inputSourceRmsDb = 1, l.inputSourcePeakDb = 2, l.inputTargetRmsDb = 3, l.inputTargetPeakDb = 4;
    l.outputSourceRmsDb = 5, l.outputSourcePeakDb = 6, l.outputTargetRmsDb = 7, l.outputTargetPeakDb = 8;
    l.bodySmartAmtCurvePositionL = 9, l.bodySmartAmtCurvePositionR = 10;
    l.limiterSmartAmtCurvePositionL = 11, l.limiterSmartAmtCurvePositionR = 12;
    l.inputSamplePeakDb = 13, l.inputTruePeakDb = 14, l.finalOutputSamplePeakDb = 15, l.finalOutputTruePeakDb = 16;
    l.lockedFinalOutputSamplePeakDb = 17, l.lockedFinalOutputTruePeakDb = 18, l.gainReductionDb = 19;
    l.residualRepairDb = 20, l.effectiveReleaseMs = 21, l.effectiveReleaseMultiplier = 22;
    l.strictTruePeakEnabled = true, l.outputSourceLufs = 23, l.outputTargetLufs = 24;
    Value level;
    writeLevelTelemetry (level, l);
    const std::vector<std::pair<const char*, double>> levelKeys {
        { "inputSourceRmsDb", 1 },  { "inputSourcePeakDb", 2 },  { "inputTargetRmsDb", 3 },  { "inputTargetPeakDb", 4 },
        { "outputSourceRmsDb", 5 }, { "outputSourcePeakDb", 6 }, { "outputTargetRmsDb", 7 }, { "outputTargetPeakDb", 8 },
        { "outputSourceLufs", 23 }, { "outputTargetLufs", 24 },
        { "bodySmartAmtCurvePositionL", 9 },     { "bodySmartAmtCurvePositionR", 10 },
        { "limiterSmartAmtCurvePositionL", 11 }, { "limiterSmartAmtCurvePositionR", 12 },
        { "strictTruePeakInputSamplePeakDb", 13 },            { "strictTruePeakInputTruePeakDb", 14 },
        { "strictTruePeakFinalOutputSamplePeakDb", 15 },      { "strictTruePeakFinalOutputTruePeakDb", 16 },
        { "strictTruePeakLockedFinalOutputSamplePeakDb", 17 }, { "strictTruePeakLockedFinalOutputTruePeakDb", 18 },
        { "strictTruePeakGainReductionDb", 19 },              { "strictTruePeakResidualRepairDb", 20 },
        { "strictTruePeakEffectiveReleaseMs", 21 },           { "strictTruePeakEffectiveReleaseMultiplier", 22 },
    };
    // The 24 numbers plus strictTruePeakEnabled.
    ASSERT_EQ (level.asObject().size(), 25u);
    for (const auto& [key, value] : levelKeys)
        EXPECT_EQ (level.at (key).asDouble(), value) << key;
    EXPECT_EQ (level.at ("strictTruePeakEnabled"), Value (true));

    PlcTelemetryFrame p;
    // centsValid and stressValid get opposite values, so plcValid and loudnessStressValid cannot
    // be swapped unnoticed.
    p.cents = 12.5f, p.centsValid = true, p.loudnessOffsetDb = -1.25f, p.stressValid = false, p.revision = 8;
    Value plc;
    writePlcTelemetry (plc, p);
    ASSERT_EQ (plc.asObject().size(), 5u);
    EXPECT_EQ (plc.at ("plcCents").asDouble(), 12.5);
    EXPECT_EQ (plc.at ("plcValid"), Value (true));
    EXPECT_EQ (plc.at ("plcRevision"), Value (std::int64_t { 8 }));
    EXPECT_EQ (plc.at ("loudnessOffsetDb").asDouble(), -1.25);
    EXPECT_EQ (plc.at ("loudnessStressValid"), Value (false));

    Value stereo;
    TelemetryPacket packet;
    writeStereoTelemetry (stereo, stereoRecord (3), 42, packet);
    // Six scalars only, because the point arrays went into the packet. The source id is the
    // writer's argument; the other members come from the record.
    ASSERT_EQ (stereo.asObject().size(), 6u);
    EXPECT_EQ (stereo.at ("stereoCorrelation").asDouble(), 0.25);
    EXPECT_EQ (stereo.at ("stereoBalance").asDouble(), -0.125);
    EXPECT_EQ (stereo.at ("stereoDelayMs").asDouble(), 3.5);
    EXPECT_EQ (stereo.at ("stereoRevision"), Value (std::int64_t { 17 }));
    EXPECT_EQ (stereo.at ("stereoSourceId"), Value (std::int64_t { 42 }));
    EXPECT_EQ (stereo.at ("stereoActive"), Value (true));

    // The record's sourceTag arrives as referenceSpectrumLoopRevision. No centroids are sent for
    // the reference, unlike for the main spectrum, which leaves three members.
    auto reference = spectrumRecord (0.0f);
    reference.sourceTag = 0x1234;
    reference.valid = false;
    Value ref;
    writeReferenceSpectrumTelemetry (ref, reference, packet);
    ASSERT_EQ (ref.asObject().size(), 3u);
    EXPECT_EQ (ref.at ("referenceSpectrumRevision"), Value (std::int64_t { 5 }));
    EXPECT_EQ (ref.at ("referenceSpectrumLoopRevision"), Value (std::int64_t { 0x1234 }));
    EXPECT_EQ (ref.at ("referenceSpectrumActive"), Value (false));
}

TEST (TelemetryFrame, WritersMakeTheFrameAnObjectAndReplaceTheirMembers)
{
    // Starting from an array shows that a writer discards a value of another type instead of
    // failing on it.
    Value frame (Miro::Json::Array { Value (1) });
    writePlcTelemetry (frame, PlcTelemetryFrame {});
    ASSERT_TRUE (frame.isObject());
    PlcTelemetryFrame p;
    p.revision = 4;
    // The second write goes to the same five keys, so the size stays at 5 while the new revision
    // takes effect.
    writePlcTelemetry (frame, p);
    EXPECT_EQ (frame.asObject().size(), 5u);
    EXPECT_EQ (frame.at ("plcRevision").asInt64(), 4);

    // A second append of an array replaces its fields entry (the payload keeps both).
    TelemetryPacket packet;
    const float values[] { 1.0f, 2.0f };
    // The first call takes bytes 0 to 7 and the second bytes 8 to 11, which gives the 12 bytes and
    // the entry (8, 1) checked below.
    appendTelemetryArray ("stereoLeft", values, 2, packet);
    appendTelemetryArray ("stereoLeft", values, 1, packet);
    EXPECT_EQ (packet.payload.size(), 12u);
    EXPECT_EQ (packet.fields.at ("stereoLeft"), entry (8, 1));
}

TEST (TelemetryFrame, PayloadIsLittleEndianFloat32)
{
    TelemetryPacket packet;
    const float values[] { 1.0f, -2.5f, 1.0e-40f };
    appendTelemetryArray ("stereoLeft", values, 3, packet);
    ASSERT_EQ (packet.payload.size(), 12u);
    const std::uint8_t expected[] { 0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x20, 0xc0 };
    for (std::size_t i = 0; i < 8; ++i)
        EXPECT_EQ (std::to_integer<std::uint8_t> (packet.payload[i]), expected[i]) << i;
    // A subnormal keeps its bit pattern.
    std::uint32_t bits = 0;
    // Assembling the third value by shifts keeps the check independent of the byte order of the
    // machine that runs it.
    for (std::size_t i = 0; i < 4; ++i)
        bits |= std::to_integer<std::uint32_t> (packet.payload[8 + i]) << (8 * i);
    // Flushing subnormals to zero on the way would give 0 here.
    EXPECT_EQ (bits, std::bit_cast<std::uint32_t> (1.0e-40f));
}

TEST (TelemetryFrame, PythonFindsEveryArrayAtItsOffset)
{
    // 37 points make each stereo array 148 bytes long, so the first curve starts at 296. A reader
    // that assumed 64-point arrays would look in the wrong place.
    FullFrame f (37);
    ASSERT_EQ (TelemetryFrameCheck::check (f.metadata, f.packet.payload), "");
    t2test::TemporaryFolder folder;
    {
        // The enclosing braces end both streams before Python starts. Their destructors flush and
        // close the files; without that the script could read them incomplete.
        std::ofstream meta (folder.path() / "metadata.json");
        meta << Miro::Json::toString (f.metadata);
        std::ofstream payload (folder.path() / "payload.bin", std::ios::binary);
        payload.write (reinterpret_cast<const char*> (f.packet.payload.data()),
                       static_cast<std::streamsize> (f.packet.payload.size()));
    }
    // The script path is relative, so the test has to run from the folder that holds tests/. The
    // single quotes keep a temporary path with spaces together as one argument.
    const auto output = runPython ("/usr/bin/python3 tests/metering/decode_telemetry_frame.py '" + folder.path().string() + "'");
    // popen starts a shell, so a missing interpreter does not make popen itself fail. The shell's
    // complaint goes to standard error, and the sign left to check is empty output.
    ASSERT_FALSE (output.empty()) << "/usr/bin/python3 is missing (Debian python3)";
    const auto result = Miro::Json::parse (output);
    ASSERT_EQ (result.find ("error"), nullptr) << output;
    EXPECT_EQ (result.at ("version").asInt64(), 1);
    const auto& arrays = result.at ("arrays");
    ASSERT_EQ (arrays.asObject().size(), 9u);

    const auto stereo = stereoRecord (37);
    const auto tone = toneRecord();
    const auto spectrum = spectrumRecord (-20.0f);
    const auto reference = spectrumRecord (-30.0f);
    const auto saturation = saturationRecord();
    // Built from the same helpers and arguments as FullFrame, so the expected values do not pass
    // through the writers. The stereo rows stop at 37 because the records hold more points than
    // were sent.
    const std::vector<std::pair<const char*, std::vector<float>>> expected {
        { "stereoLeft", { stereo.left.begin(), stereo.left.begin() + 37 } },
        { "stereoRight", { stereo.right.begin(), stereo.right.begin() + 37 } },
        { "tonalResponseDb", { tone.db.begin(), tone.db.end() } },
        { "tonalResponsePhaseY", { tone.phaseY.begin(), tone.phaseY.end() } },
        { "inputSpectrumDb", { spectrum.firstDb.begin(), spectrum.firstDb.end() } },
        { "outputSpectrumDb", { spectrum.secondDb.begin(), spectrum.secondDb.end() } },
        { "referenceSpectrumDb", { reference.firstDb.begin(), reference.firstDb.end() } },
        { "referencePluginSpectrumDb", { reference.secondDb.begin(), reference.secondDb.end() } },
        { "saturationResponseDb", { saturation.responseDb.begin(), saturation.responseDb.end() } },
    };
    // Python prints the shortest repr of each float32 widened to double: exact.
    for (const auto& [name, values] : expected)
    {
        const auto& decoded = arrays.at (name).asArray();
        // Has to stop the test on a mismatch, since the loop indexes decoded by the expected
        // length.
        ASSERT_EQ (decoded.size(), values.size()) << name;
        for (std::size_t i = 0; i < values.size(); ++i)
            ASSERT_EQ (decoded[i].asFloat(), values[i]) << name << " " << i;
    }
    // The frame object reached Python whole.
    const auto& keys = result.at ("frameKeys").asArray();
    EXPECT_EQ (keys.size(), f.frame.asObject().size());
}

TEST (TelemetryFrame, NonFiniteArrayValuesBecomeTheirNeutralValueOrBound)
{
    // Three non-finite values, then three finite ones: an ordinary value, one far below the
    // curves' lower bounds, and a subnormal. The finite ones must come through unchanged.
    const float in[] { qnan, pinf, -pinf, 3.0f, -200.0f, 1.0e-42f };
    struct Case
    {
        const char* array;
        std::array<float, 6> expected;
    };
    // Spectra turn NaN and negative infinity into -96 and positive infinity into 12; the tonal
    // response uses -48 and 48. Stereo and saturation use 0 and phase 0.5 for all three. Since
    // -200 stays as it is, the bounds only stand in for non-finite values and do not clamp finite
    // ones.
    const Case cases[] {
        { "stereoLeft", { 0.0f, 0.0f, 0.0f, 3.0f, -200.0f, 1.0e-42f } },
        { "saturationResponseDb", { 0.0f, 0.0f, 0.0f, 3.0f, -200.0f, 1.0e-42f } },
        { "inputSpectrumDb", { -96.0f, 12.0f, -96.0f, 3.0f, -200.0f, 1.0e-42f } },
        { "referencePluginSpectrumDb", { -96.0f, 12.0f, -96.0f, 3.0f, -200.0f, 1.0e-42f } },
        { "tonalResponseDb", { -48.0f, 48.0f, -48.0f, 3.0f, -200.0f, 1.0e-42f } },
        { "tonalResponsePhaseY", { 0.5f, 0.5f, 0.5f, 3.0f, -200.0f, 1.0e-42f } },
    };

    StereoRecord stereo;
    // Six stereo points are sent, while the other arrays go out with all 512; the size check below
    // therefore asks for at least 6.
    stereo.pointCount = 6;
    SpectrumTelemetryFrame spectrum, reference;
    TonalResponseCurve tone;
    SaturationTelemetryFrame saturation;
    for (std::size_t i = 0; i < 6; ++i)
    {
        stereo.left[i] = stereo.right[i] = in[i];
        spectrum.firstDb[i] = spectrum.secondDb[i] = reference.firstDb[i] = reference.secondDb[i] = in[i];
        tone.db[i] = tone.phaseY[i] = in[i];
        saturation.responseDb[i] = in[i];
    }
    TelemetryPacket packet;
    Value frame;
    writeStereoTelemetry (frame, stereo, 0, packet);
    writeTonalResponseTelemetry (frame, tone, 0, packet);
    writeSpectrumTelemetry (frame, spectrum, packet);
    writeReferenceSpectrumTelemetry (frame, reference, packet);
    writeSaturationResponseTelemetry (frame, saturation, packet);
    const auto metadata = makeTelemetryMetadata (packet, frame);
    // The page check refuses a non-finite value anywhere in the payload, so it also covers the
    // arrays that have no row in the table.
    ASSERT_EQ (TelemetryFrameCheck::check (metadata, packet.payload), "");
    for (const auto& c : cases)
    {
        const auto values = TelemetryFrameCheck::readArray (metadata, packet.payload, c.array);
        ASSERT_GE (values.size(), 6u) << c.array;
        for (std::size_t i = 0; i < 6; ++i)
            EXPECT_EQ (values[i], c.expected[i]) << c.array << " " << i;
    }
}

TEST (TelemetryFrame, NonFiniteScalarsBecomeTheirReadoutsFloor)
{
    MeterSnapshotRecord meter;
    meter.input.peakHoldDb = qnan;
    meter.input.integratedLufs = -pinf;
    meter.output.truePeakHoldDb = pinf;
    meter.chain.gainReduction0 = qnan;
    meter.chain.adjustedLatencyMs = pinf;
    LevelRecord level;
    level.outputSourceRmsDb = qnan;
    level.outputTargetLufs = pinf;
    level.effectiveReleaseMultiplier = qnan;
    level.gainReductionDb = -pinf;
    PlcTelemetryFrame plc;
    plc.cents = qnan;
    plc.loudnessOffsetDb = -pinf;
    auto stereo = stereoRecord (2);
    stereo.correlation = qnan;
    stereo.balance = pinf;
    stereo.delayMs = qnan;
    auto spectrum = spectrumRecord (0.0f);
    spectrum.firstCentroidHz = qnan;
    // Needs to be non-zero, or the timing member that carries the infinite lag would be left out.
    spectrum.lastCapturePosition = 4;
    spectrum.captureLagMs = pinf;

    Value frame;
    TelemetryPacket packet;
    writeMeterTelemetry (frame, meter, 0);
    writeTruePeakTelemetry (frame, meter);
    writePlcTelemetry (frame, plc);
    writeStereoTelemetry (frame, stereo, 0, packet);
    writeLevelTelemetry (frame, level);
    writeSpectrumTelemetry (frame, spectrum, packet);
    // The floor depends on the readout: -100 for peak and RMS levels, -300 for LUFS, 0 for the
    // other rows. Positive infinity drops to the floor as well: truePeakHoldDb gives -100. In the
    // spectrum arrays it becomes the upper bound.
    const std::vector<std::pair<const char*, double>> floors {
        { "meterInputPeakDb", -100 },   { "meterInputLufsI", -300 },          { "meterOutputTruePeakDb", -100 },
        { "meterMultiLowReductionDb", 0 }, { "meterMultiReductionDelayMs", 0 }, { "outputSourceRmsDb", -100 },
        { "outputTargetLufs", -300 },   { "strictTruePeakEffectiveReleaseMultiplier", 0 },
        { "strictTruePeakGainReductionDb", 0 }, { "plcCents", 0 }, { "loudnessOffsetDb", 0 },
        { "stereoCorrelation", 0 },     { "stereoBalance", 0 },               { "stereoDelayMs", 0 },
        { "inputSpectralCentroidHz", 0 },
    };
    for (const auto& [key, value] : floors)
    {
        ASSERT_TRUE (frame.at (key).isDouble()) << key;
        EXPECT_EQ (frame.at (key).asDouble(), value) << key;
    }
    EXPECT_EQ (frame.at ("spectrumTiming").at ("captureLagMs").asDouble(), 0.0);
    // JSON has no number for NaN or infinity, so a null anywhere in the tree would point to a
    // value that was not replaced.
    EXPECT_FALSE (holdsNull (frame));
}

TEST (TelemetryFrame, PageRulesRejectEachFaultWithItsText)
{
    using Check = TelemetryFrameCheck;
    // One change to a valid packet and the answer expected for it. An empty expected text means
    // that the packet is accepted.
    struct Case
    {
        const char* what;
        // The announced length is separate from the payload. A case that resizes the payload has
        // to change both, or it would fail on the length instead of on its own fault.
        std::function<void (Value& metadata, std::vector<std::byte>& payload, double& announced)> change;
        std::string_view expected;
    };
    // Returns a reference into the metadata, so assigning to the result edits the entry in place.
    const auto field = [] (Value& m, const char* name) -> Value& { return m.at ("fields").at (name); };
    // The edits start from stereoLeft (0, 10), stereoRight (40, 10) and two spectra from byte 80.
    // The gap and overlap cases still end stereoRight at 80 (44 + 9 * 4 and 36 + 11 * 4), so only
    // its start is wrong. Likewise (4, 9) still ends at 40. Version 1.0 passes because the number
    // counts, not whether it is stored as an integer.
    const std::vector<Case> cases {
        { "unchanged", [] (Value&, std::vector<std::byte>&, double&) {}, "" },
        { "version 2", [] (Value& m, auto&, double&) { m.at ("version") = Value (2); }, Check::invalidPacket },
        { "version as text", [] (Value& m, auto&, double&) { m.at ("version") = Value ("1"); }, Check::invalidPacket },
        { "version 1.0", [] (Value& m, auto&, double&) { m.at ("version") = Value (1.0); }, "" },
        { "no version", [] (Value& m, auto&, double&) { m.asObject().erase ("version"); }, Check::invalidPacket },
        { "fields as array", [] (Value& m, auto&, double&) { m.at ("fields") = Value (Miro::Json::Array {}); }, Check::invalidPacket },
        { "frame as array", [] (Value& m, auto&, double&) { m.at ("frame") = Value (Miro::Json::Array {}); }, Check::invalidPacket },
        { "frame null", [] (Value& m, auto&, double&) { m.at ("frame") = Value(); }, Check::invalidPacket },
        { "announced length", [] (Value&, auto&, double& a) { a -= 4; }, Check::invalidPacket },
        { "too long", [] (Value&, auto& p, double& a) { p.resize (16388); a = 16388; }, Check::invalidPacket },
        { "unknown name", [] (Value& m, auto&, double&) { m.at ("fields").asObject()["stereoMiddle"] = entry (0, 0); }, Check::unknownArray },
        { "three members", [=] (Value& m, auto&, double&) { field (m, "stereoLeft").append (Value (0)); }, Check::unknownArray },
        { "not an array", [=] (Value& m, auto&, double&) { field (m, "stereoLeft") = Value (0); }, Check::unknownArray },
        { "fractional offset", [=] (Value& m, auto&, double&) { field (m, "stereoRight") = Value (Miro::Json::Array { Value (40.5), Value (10) }); }, Check::invalidBounds },
        { "count as text", [=] (Value& m, auto&, double&) { field (m, "stereoRight") = Value (Miro::Json::Array { Value (40), Value ("10") }); }, Check::invalidBounds },
        { "gap", [=] (Value& m, auto&, double&) { field (m, "stereoRight") = entry (44, 9); }, Check::invalidBounds },
        { "overlap", [=] (Value& m, auto&, double&) { field (m, "stereoRight") = entry (36, 11); }, Check::invalidBounds },
        { "first not at 0", [=] (Value& m, auto&, double&) { field (m, "stereoLeft") = entry (4, 9); }, Check::invalidBounds },
        { "stereo over 64", [=] (Value& m, auto& p, double& a) {
              // Entry and payload are made to agree at 65 * 4 = 260 bytes, so the 64-point limit
              // is the only rule broken.
              m.at ("fields") = Value (Miro::Json::Object { { "stereoLeft", entry (0, 65) } });
              p.assign (260, std::byte { 0 });
              a = 260; }, Check::invalidBounds },
        { "spectrum short", [=] (Value& m, auto& p, double& a) {
              // Again entry and payload agree, at 511 * 4 = 2044 bytes, which leaves the point
              // count as the fault.
              m.at ("fields") = Value (Miro::Json::Object { { "inputSpectrumDb", entry (0, 511) } });
              p.assign (2044, std::byte { 0 });
              a = 2044; }, Check::invalidBounds },
        { "negative count", [=] (Value& m, auto&, double&) { field (m, "stereoLeft") = entry (0, -1); }, Check::invalidBounds },
        { "past the payload", [=] (Value& m, auto& p, double& a) { p.resize (p.size() - 4); a -= 4; (void) m; }, Check::invalidBounds },
        { "NaN value", [] (Value&, auto& p, double&) {
              const auto bits = std::bit_cast<std::uint32_t> (qnan);
              // Bytes 8 to 11 are the third left stereo value. The NaN is written low byte first,
              // as the payload stores its floats.
              for (std::size_t i = 0; i < 4; ++i)
                  p[8 + i] = static_cast<std::byte> ((bits >> (8 * i)) & 0xffu); }, Check::nonfiniteArray },
        { "infinite value", [] (Value&, auto& p, double&) {
              const auto bits = std::bit_cast<std::uint32_t> (-pinf);
              // The last four bytes are the final point of the output spectrum, so the scan for
              // non-finite values has to reach the very end.
              for (std::size_t i = 0; i < 4; ++i)
                  p[p.size() - 4 + i] = static_cast<std::byte> ((bits >> (8 * i)) & 0xffu); }, Check::nonfiniteArray },
        { "trailing bytes", [] (Value&, auto& p, double& a) { p.resize (p.size() + 4); a += 4; }, Check::unclaimedBytes },
        { "no arrays, some bytes", [] (Value& m, auto&, double&) { m.at ("fields") = Value (Miro::Json::Object {}); }, Check::unclaimedBytes },
    };
    for (const auto& c : cases)
    {
        // Stereo (10 points) and the spectrum: 80 + 4096 bytes.
        TelemetryPacket packet;
        Value frame;
        writeStereoTelemetry (frame, stereoRecord (10), 1, packet);
        writeSpectrumTelemetry (frame, spectrumRecord (-10.0f), packet);
        auto metadata = makeTelemetryMetadata (packet, frame);
        // A copy, so the case can resize or overwrite it freely. Packet, frame and metadata are
        // rebuilt each round, which keeps one case's edits out of the next.
        auto payload = packet.payload;
        double announced = static_cast<double> (payload.size());
        c.change (metadata, payload, announced);
        EXPECT_EQ (Check::check (metadata, payload.data(), payload.size(), announced), c.expected) << c.what;
    }

    // An empty frame with no arrays is a valid one.
    TelemetryPacket empty;
    // The frame passed in is null, which the check refuses in the table above, so
    // makeTelemetryMetadata() has to turn it into an object.
    EXPECT_EQ (Check::check (makeTelemetryMetadata (empty, Value()), empty.payload), "");

    // Through a bridge descriptor.
    FullFrame f;
    // byteLength takes the part of the announced length. Setting it to 4 further down makes it
    // disagree with a payload that is otherwise intact.
    Value descriptor (Miro::Json::Object { { "byteLength", Value (static_cast<std::int64_t> (f.packet.payload.size())) },
                                           { "metadata", f.metadata } });
    EXPECT_EQ (Check::checkDescriptor (descriptor, f.packet.payload), "");
    descriptor.at ("byteLength") = Value (std::int64_t { 4 });
    EXPECT_EQ (Check::checkDescriptor (descriptor, f.packet.payload), Check::invalidPacket);
}

TEST (TelemetryFrame, RandomRecordsWithNonFiniteAndExtremeValuesAlwaysPass)
{
    // The fixed seed repeats the same rounds on each run, so the round number printed by a failure
    // can be reproduced.
    std::mt19937_64 random (20261217);
    // Besides the non-finite values there are subnormals, the largest and smallest normal
    // magnitudes and both zeros. These are finite and have to survive the writers and the JSON
    // text.
    const float specials[] { qnan, pinf, -pinf, 1.0e-40f, -1.0e-45f, std::numeric_limits<float>::max(),
                             -std::numeric_limits<float>::max(), std::numeric_limits<float>::min(), 0.0f, -0.0f, 1.0e30f };
    const auto value = [&] () -> float {
        // About one draw in three is special and the others lie between -200 and 200, so a record
        // usually mixes both kinds.
        if (random() % 3 == 0)
            return specials[random() % std::size (specials)];
        return std::uniform_real_distribution<float> (-200.0f, 200.0f) (random);
    };
    // Favours the edges of the counter range: 0, the top four 64-bit values, and the pair 2^63 - 1
    // and 2^63, where the JSON number changes from integer to double.
    const auto counter = [&] () -> std::uint64_t {
        switch (random() % 4)
        {
            case 0: return 0;
            case 1: return std::numeric_limits<std::uint64_t>::max() - random() % 4;
            case 2: return (std::uint64_t { 1 } << 63) - random() % 2;
            default: return random();
        }
    };
    for (int round = 0; round < 200; ++round)
    {
        MeterSnapshotRecord meter;
        for (auto* m : { &meter.input, &meter.output })
        {
            m->peakHoldDb = value(), m->channelPeakDb = { value(), value() }, m->truePeakHoldDb = value();
            m->channelTruePeakDb = { value(), value() }, m->integratedLufs = value(), m->shortTermLufs = value();
            m->momentaryLufs = value(), m->rmsMaxDb = { value(), value() };
            m->rmsDb = { value(), value(), value(), value() };
        }
        std::array<float, 8> reductions {};
        for (auto& r : reductions)
            r = value();
        meter.chain.setGainReductions (reductions);
        meter.chain.adjustedLatencyMs = value(), meter.chain.totalLatencyMs = value();
        meter.chain.postSaturationLatencyMs = value(), meter.chain.truePeakLatencyMs = value();
        meter.chain.truePeakSectionLatencyMs = value(), meter.chain.blockMs = value();
        meter.playing = random() % 2 == 0;

        PlcTelemetryFrame plc;
        plc.cents = value(), plc.loudnessOffsetDb = value(), plc.revision = counter();
        plc.centsValid = random() % 2 == 0, plc.stressValid = random() % 2 == 0;

        StereoRecord stereo;
        for (std::size_t i = 0; i < 64; ++i)
            stereo.left[i] = value(), stereo.right[i] = value();
        // Most counter values are far above 64, so it is the writer's limit that keeps it within
        // the 64 points filled above.
        stereo.pointCount = counter();
        stereo.correlation = value(), stereo.balance = value(), stereo.delayMs = value();
        stereo.revision = counter(), stereo.active = random() % 2 == 0;

        LevelRecord level;
        // A float field added to LevelRecord has to be listed here as well, or it is never tested
        // with special values.
        for (float* f : { &level.inputSourceRmsDb, &level.inputSourcePeakDb, &level.inputTargetRmsDb,
                          &level.inputTargetPeakDb, &level.outputSourceRmsDb, &level.outputSourcePeakDb,
                          &level.outputTargetRmsDb, &level.outputTargetPeakDb, &level.bodySmartAmtCurvePositionL,
                          &level.bodySmartAmtCurvePositionR, &level.limiterSmartAmtCurvePositionL,
                          &level.limiterSmartAmtCurvePositionR, &level.inputSamplePeakDb, &level.inputTruePeakDb,
                          &level.finalOutputSamplePeakDb, &level.finalOutputTruePeakDb,
                          &level.lockedFinalOutputSamplePeakDb, &level.lockedFinalOutputTruePeakDb,
                          &level.gainReductionDb, &level.residualRepairDb, &level.effectiveReleaseMs,
                          &level.effectiveReleaseMultiplier, &level.outputSourceLufs, &level.outputTargetLufs })
            *f = value();

        TonalResponseCurve tone;
        for (std::size_t i = 0; i < 512; ++i)
            tone.db[i] = value(), tone.phaseY[i] = value();
        tone.active = random() % 2 == 0;

        SpectrumTelemetryFrame spectrum, reference;
        for (auto* s : { &spectrum, &reference })
        {
            for (std::size_t i = 0; i < 512; ++i)
                s->firstDb[i] = value(), s->secondDb[i] = value();
            s->firstCentroidHz = value(), s->secondCentroidHz = value(), s->revision = counter();
            s->lastCapturePosition = counter(), s->queueResetCount = counter();
            // The cast drops the upper half of the counter on platforms with 32-bit pointers.
            s->captureLagMs = value(), s->maxCaptureLagMs = value(), s->sourceTag = static_cast<std::uintptr_t> (counter());
            s->valid = random() % 2 == 0;
        }
        SaturationTelemetryFrame saturation;
        for (std::size_t i = 0; i < 512; ++i)
            saturation.responseDb[i] = value();
        saturation.revision = counter(), saturation.active = random() % 2 == 0, saturation.delayedInput = random() % 2 == 0;

        // A random subset of the blocks, always in the writers' order.
        const auto present = random();
        TelemetryPacket packet;
        Value frame;
        // Each of the nine low bits switches one block: 72 = 8 + 64, for example, sends only
        // stereo and spectrum. With none set, a null frame and an empty packet go on to the check
        // and still have to pass.
        if (present & 1) writeMeterTelemetry (frame, meter, counter());
        if (present & 2) writeTruePeakTelemetry (frame, meter);
        if (present & 4) writePlcTelemetry (frame, plc);
        if (present & 8) writeStereoTelemetry (frame, stereo, counter(), packet);
        if (present & 16) writeLevelTelemetry (frame, level);
        if (present & 32) writeTonalResponseTelemetry (frame, tone, counter(), packet);
        if (present & 64) writeSpectrumTelemetry (frame, spectrum, packet);
        if (present & 128) writeReferenceSpectrumTelemetry (frame, reference, packet);
        if (present & 256) writeSaturationResponseTelemetry (frame, saturation, packet);
        const auto metadata = makeTelemetryMetadata (packet, frame);
        ASSERT_EQ (TelemetryFrameCheck::check (metadata, packet.payload), "") << round;
        // The JSON text the bridge sends carries no null either.
        const auto text = Miro::Json::toString (metadata);
        ASSERT_FALSE (holdsNull (Miro::Json::parse (text).at ("frame"))) << round;
        // The text search also covers the metadata outside the frame. It would trip over a key
        // containing the letters null as well, so such a name cannot be used.
        ASSERT_EQ (text.find ("null"), std::string::npos) << round;
    }
}

TEST (TelemetryFrame, NearlyEqualSixUsesARelativeToleranceAndRefusesNaN)
{
    const std::array<float, 6> ones { 1, 1, 1, 1, 1, 1 };
    EXPECT_TRUE (nearlyEqualSix (ones, ones));

    auto a = ones, b = ones;
    // The tolerance grows with the values: at 1000 it is 1000 * 1e-6 = 0.001, and this pair is
    // 0.0009 apart.
    a[2] = 1000.0f, b[2] = 1000.0009f; // tolerance 0.001
    EXPECT_TRUE (nearlyEqualSix (a, b));
    // Making element 2 equal again leaves element 4 as the only one that can decide.
    a[2] = b[2] = 1.0f;
    // Below 1 the tolerance stops shrinking and stays at 1e-6. A difference of 1.1e-6 fails, while
    // the 0.9e-6 tried next passes, although a purely relative tolerance at 0.5 would refuse it.
    a[4] = 0.5f, b[4] = 0.5000011f; // tolerance 1e-6
    EXPECT_FALSE (nearlyEqualSix (a, b));
    b[4] = 0.5000009f;
    EXPECT_TRUE (nearlyEqualSix (a, b));

    for (std::size_t i = 0; i < 6; ++i)
    {
        auto n = ones;
        n[i] = qnan;
        // NaN compares unequal even to itself, so it must fail at each position, on either side,
        // and when both arguments are the same array.
        EXPECT_FALSE (nearlyEqualSix (n, ones)) << i;
        EXPECT_FALSE (nearlyEqualSix (ones, n)) << i;
        EXPECT_FALSE (nearlyEqualSix (n, n)) << i;
    }
}

} // namespace telemetry_frame_test
