// The smoothed tone system against the real coefficient worker: an audio-thread stand-in asks for
// settings every 64 samples at 48 kHz while the worker fits them. Run under ThreadSanitizer this
// shows that the slot hand-over is free of races.

#include "dsp/filters/eqkernel/SmoothedSarkkaSystem.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>

namespace smoothed_sarkka_system_thread_test
{

using Tessel2::SarkkaToneFilters::SarkkaSystem;
using Tessel2::SarkkaToneFilters::SmoothedSarkkaSystem;
using Tessel2::SarkkaToneFilters::ToneSettings;
using namespace std::chrono_literals;

namespace
{
/** Writes the whole record (so that a torn hand-over would be seen) from the settings. */
void fillingFit (SarkkaSystem& result, const ToneSettings& settings, std::int32_t, const double sampleRate) noexcept
{
    result = SarkkaSystem::invalid();
    result.stateCount = 2;
    for (std::size_t i = 0; i < result.transition.size(); ++i)
        result.transition[i] = settings.low + static_cast<double> (i);
    for (std::size_t i = 0; i < result.inputTaps.size(); ++i)
        result.inputTaps[i] = settings.mid * static_cast<double> (i);
    result.output.fill (sampleRate);
    result.direct = settings.low;
    result.valid = true;
}

/** Whether a record is whole and was fitted for these settings. */
bool isFitFor (const SarkkaSystem& system, const ToneSettings& settings)
{
    if (! system.valid || system.direct != settings.low)
        return false;
    for (std::size_t i = 0; i < system.transition.size(); ++i)
        if (system.transition[i] != settings.low + static_cast<double> (i))
            return false;
    for (std::size_t i = 0; i < system.inputTaps.size(); ++i)
        if (system.inputTaps[i] != settings.mid * static_cast<double> (i))
            return false;
    return true;
}
} // namespace

TEST (SmoothedSarkkaSystemThreads, AudioThreadAndWorkerAgreeOnTheLastSettings)
{
    constexpr double rate = 48000.0;
    constexpr int block = 64;
    const auto blockPeriod = std::chrono::microseconds (1333);

    auto tone = std::make_unique<SmoothedSarkkaSystem> (&fillingFit);
    tone->sampleRate = rate;
    tone->crossfadeLength = SmoothedSarkkaSystem::crossfadeSamplesFor (rate);
    tone->crossfadeCounter = tone->crossfadeLength;
    tone->registerWithWorker();

    std::atomic<bool> wholeRecords { true };
    std::atomic<bool> settled { false };
    std::atomic<long> blocksToSettle { -1 };

    // The audio thread: random changes for two seconds, then the same settings until they play
    // (or two seconds pass).
    std::thread audio ([&] {
        std::mt19937 random (33);
        std::uniform_real_distribution<float> gain (-6.0f, 6.0f);
        ToneSettings settings;
        const auto runBlock = [&] {
            tone->requestSettings (settings);
            if (tone->isCrossfading())
            {
                tone->crossfadeCounter += block;
                if (! tone->isCrossfading())
                    tone->endCrossfade();
            }
            // What the tone stage would play: the current record, whole.
            if (tone->currentResultId >= 0 && ! isFitFor (tone->currentSystem(), tone->applied.settings))
                wholeRecords = false;
            if (tone->isCrossfading() && tone->previousResultId >= 0 && ! tone->previousSystem().valid)
                wholeRecords = false;
        };

        auto next = std::chrono::steady_clock::now();
        const auto changesEnd = next + 2s;
        while (std::chrono::steady_clock::now() < changesEnd)
        {
            if (random() % 4 == 0)
            {
                settings.low = gain (random);
                settings.mid = gain (random);
            }
            runBlock();
            next += blockPeriod;
            std::this_thread::sleep_until (next);
        }

        const auto lastChange = std::chrono::steady_clock::now();
        settings.low = 4.5f;
        settings.mid = -2.25f;
        for (long b = 0; std::chrono::steady_clock::now() < lastChange + 2s; ++b)
        {
            runBlock();
            if (tone->applied.holds() && ToneSettings::sameValues (tone->applied.settings, settings) && ! tone->isCrossfading())
            {
                settled = std::chrono::steady_clock::now() < lastChange + 1s;
                blocksToSettle = b;
                break;
            }
            next += blockPeriod;
            std::this_thread::sleep_until (next);
        }
    });
    audio.join();

    EXPECT_TRUE (wholeRecords.load());
    EXPECT_TRUE (settled.load()) << "blocks after the last change: " << blocksToSettle.load();
    EXPECT_TRUE (isFitFor (tone->currentSystem(), tone->applied.settings));
}

} // namespace smoothed_sarkka_system_thread_test
