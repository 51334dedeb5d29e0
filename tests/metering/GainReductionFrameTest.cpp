// The "gainReduction" frame: its metadata, its payload's layout (read back by a Python script
// with only the standard library), and the page's acceptance rules.

#include "metering/GainReductionFrame.h"

#include "runtime/json/JsonReader.h"
#include "runtime/json/JsonWriter.h"
#include "tests/metering/GainReductionTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <limits>

namespace gain_reduction_frame_test
{

using namespace t2test::gr;
using Tessel2::GainReductionFrame;
using Tessel2::GainReductionFrameAcceptance;

namespace
{
/** 30 s at 44.1 kHz with a loud stretch, two gaps and a dip. */
GainReductionSnapshot zoomedOutSnapshot (Rig& rig)
{
    // The sample for a position: the third value halves after 100000 and the fourth falls to 0.8
    // after 200000. The last two stay constant, which lets the Python test expect 0.125 and 0.375
    // back as a pair.
    const SampleAt at = [] (std::int64_t p) {
        return plain (0.5f, 0.25f, p > 100000 ? 0.5f : 1.0f, p > 200000 ? 0.8f : 1.0f, 0.125f, 0.375f);
    };
    rig.feed (0, 300000, at);
    // Flagged as a gap and directly following the samples fed so far. The next record begins at
    // 400000 instead of 300256, which is the jump.
    rig.push (makeRecord (1, 44100.0, 300000, 256, at, true));
    rig.push (makeRecord (1, 44100.0, 400000, 256, at, true)); // a jump: the history restarts
    // Continues right after the 256 samples of the record at 400000, so no further gap arises, and
    // ends at 500000, the endSample expected in the metadata.
    rig.feed (400256, 500000, at);
    return rig.snapshot();
}

// Returns what the command prints to standard output. The text is empty when the pipe cannot be
// opened or nothing is printed, which the caller must check before parsing.
std::string runPython (const std::string& command)
{
    std::string out;
    if (FILE* pipe = ::popen (command.c_str(), "r"))
    {
        char buffer[4096];
        std::size_t n;
        // fread may return fewer bytes than the buffer holds, so exactly the n bytes read are
        // appended; 0 ends the loop.
        while ((n = std::fread (buffer, 1, sizeof (buffer), pipe)) > 0)
            out.append (buffer, n);
        ::pclose (pipe);
    }
    return out;
}
} // namespace

TEST (GainReductionFrame, MetadataOfAZoomedOutViewAt44100)
{
    auto rig = std::make_unique<Rig>();
    const auto s = zoomedOutSnapshot (*rig);
    const auto m = GainReductionFrame::makeMetadata (s, 0);
    ASSERT_TRUE (m.isObject());
    // The eleven fields are the ones read one by one below, so adding a field to the metadata
    // fails here first.
    EXPECT_EQ (m.asObject().size(), 11u);
    EXPECT_EQ (m.at ("version"), Miro::Json::Value (std::int64_t { 2 }));
    EXPECT_EQ (m.at ("count").asInt64(), 4088);
    EXPECT_TRUE (m.at ("count").isInteger());
    EXPECT_EQ (m.at ("seconds").asDouble(), 30.0);
    // xStep is the width of a column as a share of the view: 367 samples out of the 1323000 in 30
    // s.
    EXPECT_DOUBLE_EQ (m.at ("xStep").asDouble(), 367.0 / (30.0 * 44100.0));
    EXPECT_EQ (m.at ("sampleRate").asDouble(), 44100.0);
    EXPECT_EQ (m.at ("endSample").asInt64(), 500000);
    EXPECT_EQ (m.at ("epoch").asInt64(), 1);
    EXPECT_EQ (m.at ("clearToken").asInt64(), 0);
    EXPECT_EQ (m.at ("gapCount").asInt64(), 1); // the jump's; the flagged one left with the restart
    // Six floats of 4 bytes per column, four for the column and two for its pair, then one float
    // per gap: 4 * (24528 + 1) = 98116 bytes.
    EXPECT_EQ (s.payload.size(), 4u * (6u * 4088u + static_cast<std::size_t> (s.gapCount)));
    EXPECT_NEAR (m.at ("gainRangeDb").asDouble(), 24.0, 1e-9);
    // 4088 columns of 367 samples span 1500296 samples, more than the 1323000 in view, so the
    // first column starts left of the visible edge.
    EXPECT_LT (m.at ("xStart").asDouble(), 0.0);

    GainReductionFrameAcceptance page;
    // check returns the reason for a refusal; an empty text means the frame was accepted.
    EXPECT_EQ (page.check (m, s.payload.size()), "");
}

TEST (GainReductionFrame, LargeUnsignedValuesBecomeNumbers)
{
    GainReductionSnapshot s;
    s.count = 3;
    // 2^63 is one more than a signed 64-bit integer can hold, so the value has to become a double.
    // As a power of two it survives that exactly.
    s.epoch = std::uint64_t { 1 } << 63;
    s.endSample = std::numeric_limits<std::uint64_t>::max();
    // One less than 2^63 is the largest value that still fits, so the token stays an integer.
    const auto m = GainReductionFrame::makeMetadata (s, (std::uint64_t { 1 } << 63) - 1);
    EXPECT_TRUE (m.at ("epoch").isDouble());
    EXPECT_EQ (m.at ("epoch").asDouble(), 9223372036854775808.0);
    // Only the kind is checked, since a double cannot represent the largest unsigned 64-bit value
    // exactly.
    EXPECT_TRUE (m.at ("endSample").isDouble());
    EXPECT_TRUE (m.at ("clearToken").isInteger());
    EXPECT_EQ (m.at ("clearToken").asInt64(), std::numeric_limits<std::int64_t>::max());
}

TEST (GainReductionFrame, AClearTokenIsEchoedInEveryLaterFrameAndStaleSnapshotsNeverReachThePage)
{
    auto rig = std::make_unique<Rig>();
    GainReductionFrameAcceptance page;
    rig->feed (0, 50000, [] (std::int64_t) { return plain (0.5f, 0.5f, 0.5f); });
    auto s = rig->snapshot();
    EXPECT_EQ (page.check (GainReductionFrame::makeMetadata (s, 0), s.payload.size()), "");

    // The page clears with token 7: the editor keeps it and the history starts a new epoch.
    page.sendClearToken (7);
    // Stands for the token the editor keeps and passes to makeMetadata from now on.
    const std::uint64_t token = 7;
    rig->history.requestClear();
    // The snapshot taken before the clear carries token 0, so the page refuses it although the
    // same frame was accepted a moment ago.
    EXPECT_NE (page.check (GainReductionFrame::makeMetadata (s, 0), s.payload.size()), ""); // without the echo
    // The positions start again from 0 after the clear. The epoch must rise to 2 once and then
    // stay there, while the token is repeated in each of the three frames.
    for (int i = 0; i < 3; ++i)
    {
        rig->feed (i * 1000, (i + 1) * 1000, [] (std::int64_t) { return plain (0.5f, 0.5f, 0.5f); });
        s = rig->snapshot();
        EXPECT_EQ (s.epoch, 2u);
        EXPECT_EQ (GainReductionFrame::makeMetadata (s, token).at ("clearToken").asInt64(), 7);
        EXPECT_EQ (page.check (GainReductionFrame::makeMetadata (s, token), s.payload.size()), "") << i;
    }
}

TEST (GainReductionFrame, ThePagesRulesRefuseMalformedFrames)
{
    GainReductionSnapshot s;
    s.count = 10;
    s.gapCount = 2;
    const auto good = GainReductionFrame::makeMetadata (s, 0);
    // Ten columns and two gaps: 4 * (60 + 2) = 248 bytes.
    const std::size_t bytes = 4 * (6 * 10 + 2);
    {
        // The acceptance object remembers the epoch and the token, so independent checks use a
        // fresh one.
        GainReductionFrameAcceptance page;
        ASSERT_EQ (page.check (good, bytes), "");
        // A version-1 frame has no pairs.
        auto v1 = good;
        v1.at ("version") = Miro::Json::Value (1);
        // Without pairs a column has four floats instead of six, so the same frame needs 4 * (40 +
        // 2) = 168 bytes.
        EXPECT_EQ (page.check (v1, 4 * (4 * 10 + 2)), "");
    }

    // One malformed frame: the good metadata with a single field replaced, and the payload size to
    // present with it.
    struct Case
    {
        const char* what;
        const char* key;
        Miro::Json::Value value;
        std::size_t bytes;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The cases with a count of 1 and of 4097 come with the matching payload size, so the count
    // itself is the reason for the refusal. The short payload does the opposite: its count stays
    // good and one float is missing.
    const Case cases[] = {
        { "version 3", "version", Miro::Json::Value (3), bytes },
        { "count 1", "count", Miro::Json::Value (1), 4 * (6 * 1 + 2) },
        { "count 4097", "count", Miro::Json::Value (4097), 4 * (6 * 4097 + 2) },
        { "count not an integer", "count", Miro::Json::Value (10.5), bytes },
        { "negative gapCount", "gapCount", Miro::Json::Value (-1), bytes },
        { "short payload", "count", Miro::Json::Value (10), bytes - 4 },
        { "xStart not finite", "xStart", Miro::Json::Value (nan), bytes },
        { "xStep 0", "xStep", Miro::Json::Value (0.0), bytes },
        { "seconds negative", "seconds", Miro::Json::Value (-1.0), bytes },
        { "sampleRate missing", "sampleRate", Miro::Json::Value(), bytes },
        { "gainRangeDb text", "gainRangeDb", Miro::Json::Value ("24"), bytes },
        { "endSample negative", "endSample", Miro::Json::Value (-5), bytes },
        { "endSample fractional", "endSample", Miro::Json::Value (2.5), bytes },
    };
    for (const auto& c : cases)
    {
        GainReductionFrameAcceptance page;
        // A copy per case keeps one changed field from leaking into the next.
        auto m = good;
        m.at (c.key) = c.value;
        EXPECT_NE (page.check (m, c.bytes), "") << c.what;
    }

    // Epochs never go back, and once the page has cleared, its token must come back.
    GainReductionFrameAcceptance page;
    auto later = good;
    later.at ("epoch") = Miro::Json::Value (5);
    ASSERT_EQ (page.check (later, bytes), "");
    // The page has seen epoch 5, and good still has the lower epoch of its snapshot.
    EXPECT_NE (page.check (good, bytes), "");
    page.sendClearToken (3);
    // The frame was accepted before the clear; now its token is not the 3 the page waits for. Once
    // the token is set, the same epoch 5 passes again, so only a falling epoch is refused.
    EXPECT_NE (page.check (later, bytes), "");
    later.at ("clearToken") = Miro::Json::Value (3);
    EXPECT_EQ (page.check (later, bytes), "");
}

TEST (GainReductionFrame, APythonReaderFindsColumnsGapsAndPairsAtTheirOffsets)
{
    auto rig = std::make_unique<Rig>();
    const auto s = zoomedOutSnapshot (*rig);
    const auto d = decode (s);
    // Has to stay alive until Python has read both files.
    t2test::TemporaryFolder folder;
    {
        // The inner scope closes both streams, which flushes them to disk before the script is
        // started.
        std::ofstream meta (folder.path() / "metadata.json");
        meta << Miro::Json::toString (GainReductionFrame::makeMetadata (s, 7));
        // Binary mode keeps the payload's bytes unchanged.
        std::ofstream payload (folder.path() / "payload.bin", std::ios::binary);
        payload.write (reinterpret_cast<const char*> (s.payload.data()), static_cast<std::streamsize> (s.payload.size()));
    }
    // The script path is relative, so the test must run from the folder that holds tests. The
    // quotes keep a folder name with spaces as one argument.
    const auto output = runPython ("/usr/bin/python3 tests/metering/decode_gain_reduction_frame.py '" + folder.path().string() + "'");
    ASSERT_FALSE (output.empty()) << "/usr/bin/python3 is missing (Debian python3)";
    const auto result = Miro::Json::parse (output);
    ASSERT_EQ (result.at ("count").asInt64(), 4088);
    EXPECT_EQ (result.at ("clearToken").asInt64(), 7);
    const auto& columns = result.at ("columns").asArray();
    const auto& pairs = result.at ("pairs").asArray();
    const auto& gaps = result.at ("gaps").asArray();
    // Sizes are asserted before the loops, which index these arrays without further checks.
    ASSERT_EQ (columns.size(), 4088u);
    ASSERT_EQ (gaps.size(), s.gapCount);
    // Python prints the shortest repr of each float32 widened to double: exact.
    for (std::size_t i = 0; i < 4088; ++i)
    {
        // The decoded columns lie one after another with four values each, so value m of column i
        // is at 4 * i + m; the pairs use 2 * i in the same way.
        for (std::size_t m = 0; m < 4; ++m)
            ASSERT_EQ (columns[i][m].asFloat(), d.columns[4 * i + m]) << i << " " << m;
        ASSERT_EQ (pairs[i][0].asFloat(), d.pairs[2 * i]);
        ASSERT_EQ (pairs[i][1].asFloat(), d.pairs[2 * i + 1]);
    }
    for (std::size_t g = 0; g < gaps.size(); ++g)
        EXPECT_EQ (gaps[g].asFloat(), d.gaps[g]);
    // Something is drawn: the newest complete column has data, with the dip bit and the means.
    EXPECT_EQ (columns[4086][3].asFloat(), 5.0f);
    // A mean over constant samples is the constant itself, and both values are exact in binary, so
    // equality can be demanded.
    EXPECT_EQ (pairs[4086][0].asFloat(), 0.125f);
    EXPECT_EQ (pairs[4086][1].asFloat(), 0.375f);
}

} // namespace gain_reduction_frame_test
