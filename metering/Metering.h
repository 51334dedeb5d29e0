#pragma once

#include "dsp/dynamics/limiter/correctTruePeakMeter.h"
#include "dsp/filters/DspBuffer.h"
#include "dsp/filters/SpecListener.h"
#include "dsp/filters/ZeroedArray.h"
#include "metering/MultichannelLoudness.h"

#include <array>
#include <cstdint>
#include <vector>

namespace Tessel2
{
/** The readouts a meter publishes, in dB (floor -100) and LUFS (-300: no value yet), copied
    whole into the processor's meter snapshot record. */
struct MeterReadouts
{
    /** Largest sample magnitude of any channel since the last reset. */
    float peakHoldDb = -100.0f;
    /** Largest sample magnitude per channel since the last publication. */
    std::array<float, 2> channelPeakDb { -100.0f, -100.0f };
    /** Largest true peak of any channel since the last reset; -100 while true peak is off. */
    float truePeakHoldDb = -100.0f;
    /** Largest true peak per channel since the last publication; -100 while true peak is off. */
    std::array<float, 2> channelTruePeakDb { -100.0f, -100.0f };
    float integratedLufs = -300.0f;
    float shortTermLufs = -300.0f;
    float momentaryLufs = -300.0f;
    /** Per running window, the largest RMS of the channels in use. */
    std::array<float, 2> rmsMaxDb { -100.0f, -100.0f };
    /** Window 0 left, window 0 right, window 1 left, window 1 right. */
    std::array<float, 4> rmsDb { -100.0f, -100.0f, -100.0f, -100.0f };
    std::array<std::uint64_t, 2> windowMs {};
    std::uint64_t windowCount = 0;
    /** Set when the publication carried values measured since the previous one. */
    bool fresh = false;
};

/** The level meters of one signal (the plug-in's input or output): sample peaks, 4x-oversampled
    true peaks, RMS over two running windows and BS.1770 loudness. The audio thread feeds it block
    by block (`processBlock`) and turns the linear accumulators into dB readouts on request
    (`publish`); other threads see the readouts only through the processor's snapshot record.

    The true peak reads each sample and four values interpolated between it and its neighbours
    (at -3/8, -1/8, +1/8 and +3/8 of a sample around the interpolator's centre tap) with the
    49-tap polyphase filter of the strict true-peak limiter, which meets the true-peak
    requirements of ITU-R BS.1770-4 Annex 2.

    Registered with the processor's stereo spec as "Tessel2Metering"; `specChanged` (prepare
    paths) sizes the window storage. `processBlock`, `publish` and `reset` never allocate, lock
    or throw. */
class Metering : public core::SpecListener
{
public:
    /** The longest running window the storage holds, in milliseconds. */
    static constexpr double maximumWindowMs = 4000.0;
    /** Up to two running windows are measured. */
    static constexpr int maximumWindows = 2;

    explicit Metering (std::shared_ptr<core::SpecWrapper> spec);

    /** Reads rate (0 or less, or not finite: 44100), channels (1 or 2) and block size from the
        spec, sizes the window storage for 4000 ms, prepares the loudness meter, then
        `resetWindows` and `reset`. */
    void specChanged() override;

    /** Converts the first two window lengths to samples, ceil(ms x 0.001 x rate) within 1 and
        the window storage's size, and clears the running windows. Prepare paths only. */
    void resetWindows();

    /** Clears peaks, windows, true-peak state and loudness; the published readouts go back to
        their floors with the fresh flag clear. */
    void reset() noexcept;

    /** One block: peaks, window sums, loudness and, when asked, true peak; then `publish` when
        asked. Non-finite samples count as 0; an empty block changes nothing. */
    void processBlock (const core::dsp::DspBuffer& block, bool measureTruePeak, bool publish) noexcept;

    /** Converts the accumulators into the published readouts and restarts the per-channel
        peaks (the holds keep their values). */
    void publish() noexcept;

    [[nodiscard]] const MeterReadouts& getReadouts() const noexcept { return readouts; }
    [[nodiscard]] bool holdsData() const noexcept { return hasData; }
    [[nodiscard]] bool isTruePeakActive() const noexcept { return truePeakActive; }
    [[nodiscard]] std::uint64_t getRingSize() const noexcept { return ringSize; }
    [[nodiscard]] int getNumChannels() const noexcept { return numChannels; }
    [[nodiscard]] double getSampleRate() const noexcept { return sampleRate; }

    /** Running-window lengths in milliseconds (the first two are used), set on prepare paths
        before `resetWindows`. */
    std::vector<double> windowMilliseconds;
    /** The used windows' lengths in samples, after `resetWindows`. */
    std::vector<std::int32_t> windowSamples;
    core::dsp::lufs::MultichannelLoudness loudness;
    /** True when the spec's rate is one the loudness meter cannot measure at; it then reads -300. */
    bool loudnessUnavailable = false;

private:
    struct Window
    {
        float* data = nullptr;
        std::uint64_t capacity = 0;
        std::uint64_t length = 1;
        std::uint64_t writeIndex = 0;
        std::uint64_t filled = 0;
        double sum = 0.0;

        void add (float square) noexcept;
        void clear() noexcept;
        [[nodiscard]] double rms() const noexcept;
    };

    void measurePiece (const float* const* channels, int numUsed, int length) noexcept;
    void measureTruePeakStretch (const float* const* channels, int numUsed, int length) noexcept;

    correctTruePeakMeter truePeakMeter;
    double sampleRate = 44100.0;
    int numChannels = 2;
    int blockSize = 512;
    std::uint64_t ringSize = 1;
    std::uint64_t windowCount = 0;
    std::array<std::uint64_t, maximumWindows> windowLengthMs {};
    /** Window 0 left, window 0 right, window 1 left, window 1 right. */
    std::array<core::dsp::ZeroedArray<float>, 4> windowStorage;
    std::array<Window, 4> windows;
    int channelsUsed = 0;
    bool truePeakActive = true;
    bool hasData = false;
    bool fedSincePublish = false;
    float peakHold = 0.0f;
    float truePeakHold = 0.0f;
    std::array<float, 2> channelPeak {};
    std::array<float, 2> channelTruePeak {};
    MeterReadouts readouts;
};
} // namespace Tessel2
