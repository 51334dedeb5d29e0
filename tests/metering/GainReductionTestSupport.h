#pragma once

// Shared pieces of the gain-reduction history tests: a history with its own queue, marker and
// epoch (standing in for the processor's feed), records made from a function of the position,
// and a decoder of snapshot payloads.

#include "metering/GainReductionHistory.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace t2test::gr
{
using Tessel2::GainReductionHistory;
using Tessel2::GainReductionRecord;
using Tessel2::GainReductionSnapshot;

/** One sample of the six traces and its valid flag. */
struct Sample
{
    std::array<float, 6> v { 0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 0.0f };
    bool valid = true;
};

using SampleAt = std::function<Sample (std::int64_t position)>;

inline Sample plain (float input, float output, float gain, float gainB = 1.0f, float a4 = 0.0f, float a5 = 0.0f)
{
    return { { input, output, gain, gainB, a4, a5 }, true };
}

inline GainReductionRecord makeRecord (std::uint64_t epoch, double rate, std::int64_t position, int count,
                                       const SampleAt& at, bool discontinuity = false)
{
    GainReductionRecord r;
    r.epoch = epoch;
    r.sampleRate = rate;
    r.position = static_cast<std::uint64_t> (position);
    r.count = count;
    r.discontinuity = discontinuity;
    for (int i = 0; i < count; ++i)
    {
        const auto s = at (position + i);
        for (std::size_t t = 0; t < 6; ++t)
            r.columns[t][static_cast<std::size_t> (i)] = s.v[t];
        r.valid[static_cast<std::size_t> (i)] = s.valid ? 1 : 0;
    }
    return r;
}

/** The payload's three arrays. */
struct Decoded
{
    std::vector<float> columns, gaps, pairs;

    [[nodiscard]] float column (std::size_t i, int member) const { return columns.at (4 * i + static_cast<std::size_t> (member)); }
};

inline float readLittleEndian (const std::uint8_t* p)
{
    const std::uint32_t bits = static_cast<std::uint32_t> (p[0]) | (static_cast<std::uint32_t> (p[1]) << 8)
                               | (static_cast<std::uint32_t> (p[2]) << 16) | (static_cast<std::uint32_t> (p[3]) << 24);
    return std::bit_cast<float> (bits);
}

inline Decoded decode (const GainReductionSnapshot& s)
{
    Decoded d;
    const auto count = static_cast<std::size_t> (s.count), gapCount = static_cast<std::size_t> (s.gapCount);
    EXPECT_EQ (s.payload.size(), 4 * (6 * count + gapCount));
    if (s.payload.size() != 4 * (6 * count + gapCount))
        return d;
    const auto* p = s.payload.data();
    for (std::size_t i = 0; i < 4 * count; ++i, p += 4)
        d.columns.push_back (readLittleEndian (p));
    for (std::size_t i = 0; i < gapCount; ++i, p += 4)
        d.gaps.push_back (readLittleEndian (p));
    for (std::size_t i = 0; i < 2 * count; ++i, p += 4)
        d.pairs.push_back (readLittleEndian (p));
    return d;
}

/** A history with the hand-over objects that the processor's feed holds, driven by the test
    thread in the worker's place. */
struct Rig
{
    explicit Rig (std::size_t queueCapacity = 1024) : queue (queueCapacity) {}

    Tessel2::GainReductionHistory::RecordQueue queue;
    Tessel2::TripleBuffer<Tessel2::GainReductionGapNote> marker;
    std::atomic<std::uint64_t> epoch { 1 };
    GainReductionHistory history { queue, marker, epoch };

    void push (const GainReductionRecord& r)
    {
        if (! queue.tryPush (r))
        {
            consume();
            ASSERT_TRUE (queue.tryPush (r));
        }
    }

    /** Records of `count` samples from `position` up to `end`, in pieces of `piece`. */
    void feed (std::int64_t position, std::int64_t end, const SampleAt& at, double rate = 44100.0, int piece = 256)
    {
        for (auto p = position; p < end; p += piece)
            push (makeRecord (epoch.load(), rate, p, static_cast<int> (std::min<std::int64_t> (piece, end - p)), at));
    }

    void consume()
    {
        const auto lock = history.tryLockConsumer();
        ASSERT_TRUE (lock.owns_lock());
        history.consume();
    }

    /** One worker pass that serves a request; false when nothing was built. */
    bool build (GainReductionSnapshot& out)
    {
        const auto lock = history.tryLockConsumer();
        EXPECT_TRUE (lock.owns_lock());
        history.consume();
        return history.serve (out);
    }

    GainReductionSnapshot snapshot()
    {
        GainReductionSnapshot s;
        EXPECT_TRUE (build (s));
        return s;
    }
};
} // namespace t2test::gr
