#pragma once

#include "dsp/filters/DspBuffer.h"
#include "runtime/core/LinearRampGain.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

/** The records of the state-space Low / Mid / High / Aura tone system: its settings, the fitted
    system, and the running state that plays a fitted system. They are header-only because the
    filter toolkit's coefficient worker and the smoothed tone exchange hold them too, and the
    filter library does not link the tone engine; the tone engine fits and plays them. */
namespace Tessel2
{
class ToneBand;
}

namespace Tessel2::SarkkaToneFilters
{
/** Room of the fitted tone system: six second-order sections give at most twelve states; the
    input kernel has room for a half-width of 20 samples (41 taps), of which the fit uses 12. */
inline constexpr int maximumToneStates = 12;
inline constexpr int maximumToneTaps = 41;
inline constexpr int toneTapHalfWidth = 12;
inline constexpr int toneLatencySamples = toneTapHalfWidth - 1;
/** Channels a running state keeps memory for. */
inline constexpr int maximumToneChannels = 8;

/** The Low / Mid / High / Aura settings: three switches and five values. A plain value record
    copied whole into requests. */
struct ToneSettings
{
    bool lowOn = true;
    bool midOn = true;
    bool highOn = true;
    float low = 0.0f;             ///< dB
    float mid = 0.0f;             ///< dB
    float high = 0.0f;            ///< dB
    float midFrequencyHz = 800.0f;
    float aura = 0.0f;            ///< 0 .. 1

    [[nodiscard]] constexpr bool operator== (const ToneSettings&) const noexcept = default;

    /** Whether two records ask for the same tone: the switches equal and every value the same
        within the settings tolerance (2^-126 apart, or one float epsilon of the larger magnitude;
        values that are not finite only when they compare equal, so NaN never matches). The
        sample rate is not part of the record. Any thread; pure. */
    [[nodiscard]] static bool sameValues (const ToneSettings& a, const ToneSettings& b) noexcept
    {
        return a.lowOn == b.lowOn && a.midOn == b.midOn && a.highOn == b.highOn
               && soda::isSameRampTarget (a.low, b.low) && soda::isSameRampTarget (a.mid, b.mid)
               && soda::isSameRampTarget (a.high, b.high)
               && soda::isSameRampTarget (a.midFrequencyHz, b.midFrequencyHz)
               && soda::isSameRampTarget (a.aura, b.aura);
    }
};

/** The discretised tone system: the exact one-sample update of the cascaded analog sections for
    band-limited input,
        x[n+1] = transition x[n] + sum_k inputTaps_k u[n - k],   y = output . x[n+1] + direct u[n - 11],
    with u[n - k] the input k samples old. A plain fixed-size value record, copied whole between
    threads.

    Rows, columns and taps beyond `stateCount` (and beyond tap 2 x `tapHalfWidth`) are zero. The
    default record is the invalid one (no states, everything zero, `valid` false), which plays as
    a plain delay of `latencySamples`, so the tone stage's delay never depends on the settings.
    The record ends with the `valid` byte. */
struct SarkkaSystem
{
    std::int32_t tapHalfWidth = toneTapHalfWidth;
    std::int32_t stateCount = 0;
    std::int32_t latencySamples = toneLatencySamples;
    /** Row-major 12 x 12: entry (r, j) at r * maximumToneStates + j. */
    std::array<double, maximumToneStates * maximumToneStates> transition {};
    /** Tap k (the input k samples older than the newest) at k * maximumToneStates. */
    std::array<double, maximumToneTaps * maximumToneStates> inputTaps {};
    std::array<double, maximumToneStates> output {};
    double direct = 0.0;
    bool valid = false;

    /** The record that plays as an 11-sample delay. */
    [[nodiscard]] static constexpr SarkkaSystem invalid() noexcept { return {}; }
};

/** The running memory of one channel: the state vector and the last 64 inputs, stored twice
    (entries 64 .. 127 mirror 0 .. 63) so that the 25 newest inputs are always one contiguous run
    from `writeIndex`; older samples follow at increasing positions. */
struct SarkkaChannelState
{
    static constexpr int historySize = 64;

    std::array<double, maximumToneStates> x {};
    std::array<double, 2 * historySize> history {};
    std::int64_t writeIndex = 0; ///< 0 .. 63, the newest input

    void clear() noexcept { *this = {}; }
};

/** What one running tone system keeps: the channel memories for a valid record, one 11-sample
    delay ring per channel for the invalid record (the two never touch each other), and a leading
    record-sized slot that processing neither reads nor writes (owners may keep a record there).
    Channels 0 and 1 of a buffer with two or more channels run as a pair in `pairChannels`; a mono
    buffer's channel and channels 2 .. 7 use `channels`. Owned by one thread at a time. */
struct SarkkaProcessState
{
    SarkkaSystem system {};
    std::array<SarkkaChannelState, maximumToneChannels> channels {};
    std::array<SarkkaChannelState, maximumToneChannels> pairChannels {};
    std::array<std::array<float, toneLatencySamples>, maximumToneChannels> delayRings {};
    std::size_t delayPosition = 0; ///< 0 .. 10, shared by every ring
};

/** Zeroes a running state from its channel memories to its end (silence, zero states, empty
    delay rings, position 0) and leaves the leading record slot as it is. Owner's thread; no
    allocation. */
inline void clearProcessState (SarkkaProcessState& state) noexcept
{
    state.channels = {};
    state.pairChannels = {};
    state.delayRings = {};
    state.delayPosition = 0;
}

/** A fit: fills `result` for the settings and the sample rate (fitMode 2 covers every band).
    Runs on the coefficient worker; reports failure only through the valid byte; never throws. */
using ToneSectionFitter = void (*) (SarkkaSystem& result, const ToneSettings& settings, std::int32_t fitMode, double sampleRate) noexcept;

/** The bands of the six-band realisation, in their fixed order: low shelf, Mid bell, the two
    Aura bells, the High bell and the Aura top shelf. */
inline constexpr std::size_t toneBandCount = 6;

/** The corner of the six-band realisation's top shelf for a sample rate: the shelf (Q 1.5,
    -0.54 dB) reaches half its cut exactly at 0.45 fs clamped to [20, 20000] Hz, found by 18
    rounds of bisection. A rate that is not positive counts as 44.1 kHz. Any thread; pure; kept
    off the per-block path (it costs 18 response evaluations). */
[[nodiscard]] float topShelfFrequency (double sampleRate) noexcept;

/** Designs the six bands of the six-band realisation for `settings` at `sampleRate` (positive)
    with the top shelf at `topShelfHz`: each band runs one matched section in mode 2, also when
    its gain is 0 dB. The Mid frequency is placed within [20, 0.45 fs] and the Aura amount within
    [0, 1] here as well. Thread of the bands (the audio thread for a chain's); allocates nothing,
    takes no lock. */
void configureToneBands (std::span<ToneBand, toneBandCount> bands, const ToneSettings& settings, double sampleRate,
                         float topShelfHz) noexcept;

/** The state-space fit: the active controls as up to six analog sections (a control at 0 dB
    gives none), cascaded into one system of up to twelve states and discretised for band-limited
    input; the invalid record when nothing is active or anything is not finite. The fit mode is
    accepted for the fitter's signature and covers every control whatever its value. Runs off the
    audio thread only (the coefficient worker, a chain build, the tonal response thread); no
    allocation, no lock, never throws. */
void fitToneSections (SarkkaSystem& result, const ToneSettings& settings, std::int32_t fitMode, double sampleRate) noexcept;

/** Runs `audio` in place through `system`, always 11 samples late: a valid record through the
    filter, an invalid one through the state's delay rings. Channels 0 and 1 of a buffer of two
    or more run as a pair, a single channel and channels 2 .. 7 one by one; the state keeps memory
    for eight channels, so channels from the ninth on are left as they are (a usage error that
    asserts in debug builds). Owner's thread of the state; no allocation, no lock. */
void processSections (SarkkaProcessState& state, const core::dsp::DspBuffer& audio, const SarkkaSystem& system) noexcept;
} // namespace Tessel2::SarkkaToneFilters
