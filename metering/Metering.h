#pragma once

#include "dsp/filters/DspBuffer.h"
#include "dsp/filters/SpecListener.h"
#include "metering/MultichannelLoudness.h"

#include <cstdint>
#include <vector>

namespace Tessel2
{
/** The level meters of one signal (the plug-in's input or output): per-channel sample peaks,
    running mean-square windows and the multichannel loudness. Registered with the processor's
    stereo spec, which re-prepares it when the rate, block size or channel count changes.

    Configured on prepare paths; the audio thread feeds it between preparations. */
class Metering : public core::SpecListener
{
public:
    /** The longest running window, in samples. */
    static constexpr std::int32_t maximumWindowSamples = 1 << 20;

    explicit Metering (std::shared_ptr<core::SpecWrapper> spec);

    void specChanged() override;

    /** Converts each window length to samples, ceil(ms x 0.001 x rate) within 1 and the window
        buffer's size, and clears the running windows. */
    void resetWindows();

    /** Clears peaks, windows and loudness; the readings go back to their floors. */
    void reset() noexcept;

    /** One block step of the meters on `block`, with or without true-peak measurement and
        publication. Audio thread. */
    void processBlock (const core::dsp::DspBuffer& block, bool measureTruePeak, bool publish) noexcept;

    /** Running-window lengths in milliseconds. */
    std::vector<double> windowMilliseconds;
    /** The same in samples, after `resetWindows`. */
    std::vector<std::int32_t> windowSamples;
    std::vector<float> channelPeaks;
    float peak = 0.0f;
    bool hasData = false;
    core::dsp::lufs::MultichannelLoudness loudness;
    /** True when the spec's rate is one the loudness meter cannot measure at; it then reads -300. */
    bool loudnessUnavailable = false;
};
} // namespace Tessel2
