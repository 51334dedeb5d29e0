// Cost of the gain-reduction history worker. Scrolling: one iteration is one publisher tick of
// 1/60 s, in which the worker drains that much audio (records of 256 samples with changing
// traces) into a full 34-second history and builds the zoomed-out snapshot for the page; only the
// newly completed columns are summarised. "cpu_per_audio_second" is the worker's time for one
// second of audio at that rate (60 snapshots). Cold: one snapshot of 4088 columns with an empty
// column cache, all 1.5 million samples summarised.

#include "metering/GainReductionHistory.h"

#include <juce_core/juce_core.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <random>
#include <vector>

namespace
{
struct Rig
{
    Tessel2::GainReductionHistory::RecordQueue queue { 1023 };
    Tessel2::TripleBuffer<Tessel2::GainReductionGapNote> marker;
    std::atomic<std::uint64_t> epoch { 1 };
    Tessel2::GainReductionHistory history { queue, marker, epoch };
    std::vector<Tessel2::GainReductionRecord> pool;
    std::int64_t position = 0;
    std::size_t next = 0;
    double rate;

    explicit Rig (double sampleRate) : rate (sampleRate)
    {
        // Records of a reducing limiter: peaks, gains below unity, slowly moving amounts.
        std::mt19937 random (3);
        std::uniform_real_distribution<float> u (0.0f, 1.0f);
        pool.resize (64);
        for (auto& r : pool)
        {
            r.epoch = 1;
            r.sampleRate = rate;
            r.count = Tessel2::GainReductionRecord::length;
            for (std::size_t i = 0; i < 256; ++i)
            {
                r.columns[0][i] = u (random);
                r.columns[1][i] = 0.7f * u (random);
                r.columns[2][i] = 0.5f + 0.5f * u (random);
                r.columns[3][i] = 1.0f - 0.1f * u (random);
                r.columns[4][i] = u (random);
                r.columns[5][i] = u (random);
                r.valid[i] = 1;
            }
        }
    }

    /** Audio up to `end`, then one worker pass that consumes it. */
    void feedTo (std::int64_t end)
    {
        while (position + 256 <= end)
        {
            auto& r = pool[next++ % pool.size()];
            r.position = static_cast<std::uint64_t> (position);
            position += 256;
            if (! queue.tryPush (r))
            {
                history.consume();
                (void) queue.tryPush (r);
            }
        }
        history.consume();
    }

    bool snapshot (Tessel2::GainReductionSnapshot& out) { return history.serve (out); }
};

void BM_GainReductionHistoryScrolling (benchmark::State& state)
{
    const double rate = static_cast<double> (state.range (0));
    juce::ScopedNoDenormals noDenormals;
    auto rig = std::make_unique<Rig> (rate);
    const auto lock = rig->history.tryLockConsumer();
    rig->feedTo (static_cast<std::int64_t> (34.0 * rate));
    Tessel2::GainReductionSnapshot snapshot;
    (void) rig->snapshot (snapshot); // the first, cold build

    double audio = 0.0;
    const double tick = rate / 60.0;
    for (auto _ : state)
    {
        audio += tick;
        rig->feedTo (static_cast<std::int64_t> (34.0 * rate + audio));
        benchmark::DoNotOptimize (rig->snapshot (snapshot));
        // The publisher takes the payload away with the frame, as the editor's does.
        snapshot.payload = {};
    }
    state.counters["cpu_per_audio_second"] =
        benchmark::Counter (1.0 / 60.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["columns"] = static_cast<double> (snapshot.count);
    state.SetLabel ("iteration = 1/60 s of audio and one zoomed-out snapshot");
}

void BM_GainReductionHistoryColdSnapshot (benchmark::State& state)
{
    juce::ScopedNoDenormals noDenormals;
    auto rig = std::make_unique<Rig> (44100.0);
    const auto lock = rig->history.tryLockConsumer();
    rig->feedTo (static_cast<std::int64_t> (34.0 * 44100.0));
    Tessel2::GainReductionSnapshot snapshot;
    for (auto _ : state)
    {
        // A view of a few seconds in between changes the decimation, which empties the cache.
        state.PauseTiming();
        rig->history.writeViewSettings (0.8, 640.0, 1.0); // about 3.6 s
        (void) rig->snapshot (snapshot);
        rig->history.writeViewSettings (1.0, 640.0, 1.0);
        state.ResumeTiming();
        benchmark::DoNotOptimize (rig->snapshot (snapshot));
    }
    state.counters["columns"] = static_cast<double> (snapshot.count);
}
} // namespace

BENCHMARK (BM_GainReductionHistoryScrolling)->Arg (48000)->Arg (192000)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_GainReductionHistoryColdSnapshot)->Unit (benchmark::kMillisecond);
