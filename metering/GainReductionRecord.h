#pragma once

#include <array>
#include <cstdint>

namespace Tessel2
{
/** 256 output samples of gain-reduction history, handed from the audio thread to the
    gain-reduction history worker. Positions before a capture segment starts hold neutral values
    (0, 0, 1, 1, 0, 0) with their valid flag 0. */
struct GainReductionRecord
{
    static constexpr int length = 256;
    enum Column
    {
        inputPeak = 0, // delayed by the chain latency, times the input-gain trace
        outputPeak,
        gainA,
        gainB,
        amountC,
        amountD,
        numColumns
    };

    /** The neutral value of each column: what a sample without data holds. */
    static constexpr std::array<float, numColumns> neutral { 0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 0.0f };

    /** Capture position of the first value, counted from the start of the epoch. */
    std::uint64_t position = 0;
    std::uint64_t epoch = 0;
    double sampleRate = 44100.0;
    /** The record starts after a jump of the host's play head, a transport change, a restart,
        a latency change or records lost to a full queue. */
    bool discontinuity = false;
    /** Values held, 0..256. */
    std::int32_t count = 0;
    std::array<std::array<float, length>, numColumns> columns {};
    std::array<std::uint8_t, length> valid {};
};

/** What the audio thread publishes when the history worker lags and a record had to be dropped:
    the capture epoch and one past the last position of the dropped record (records of that epoch
    were lost up to there). */
struct GainReductionGapNote
{
    std::uint64_t epoch = 0;
    std::uint64_t endSample = 0;
};
} // namespace Tessel2
