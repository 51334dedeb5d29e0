#pragma once

#include "dsp/filters/SpecListener.h"
#include "dsp/filters/crossover/Lr4SplitKernel.h"
#include "dsp/filters/crossover/Lr4SplitSection.h"

#include <memory>
#include <string>

namespace core::dsp
{
/** What the fourth-order Linkwitz-Riley splits share: three Butterworth sections at one split
    frequency (Lr4SplitSection), their design on frequency and spec changes, and one-sample
    processing for a single channel or for the lanes of a vector. Built on a shared spec, or,
    without one, on a private spec of its own.

    Designs run on prepare paths or from the owner's configuration, never while the audio thread
    processes the split; processing and reset are audio-thread work and allocate nothing. */
class Lr4SplitBase : public core::SpecListener
{
public:
    /** Redesigns at the stored frequency for the spec's sample rate (states are kept). */
    void specChanged() override;

    /** Accepts the frequency (non-finite: 1000 Hz, at least 30 Hz) and redesigns unless it
        equals the designed one within the filters' tolerance. */
    void setFrequency (float hz) noexcept;

    /** Zeroes the states of every section (lanes and the one-channel pair). */
    void reset() noexcept;

    /** One sample through the one-channel states. */
    [[nodiscard]] SplitOutput<float> processSample (float x) noexcept;

    /** One sample per lane through the lane states. */
    [[nodiscard]] SplitOutput<Float4> processLanes (Float4 x) noexcept;

    [[nodiscard]] float getFrequency() const noexcept { return frequencyHz; }
    [[nodiscard]] bool isDesigned() const noexcept { return designed; }

    Lr4SplitSections sections {};

protected:
    Lr4SplitBase (std::shared_ptr<core::SpecWrapper> spec, int privateSpecChannels, std::string name, float frequencyHz);

private:
    void design() noexcept;

    float frequencyHz = 0.0f;
    bool designed = false;
};
} // namespace core::dsp
