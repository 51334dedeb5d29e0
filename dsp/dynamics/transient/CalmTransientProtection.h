#pragma once

#include "dsp/dynamics/transient/TransientDetectors.h"
#include "dsp/filters/DspBuffer.h"
#include "dsp/filters/svf/ModernLinearSVFilter.h"

#include <array>
#include <memory>
#include <vector>

namespace Tessel2
{
/** The front end of the Calm stage's transient protection: it tells the stage's dynamic EQ, per
    channel and sample, how much of a transient is passing, so that the EQ holds back its
    reduction on attacks.

    Per block in use: each channel (at most two) is low-passed at min (max (0.49 x rate, 10),
    10000) Hz, runs through its transient detector, and the amounts are clamped to [0, 1] and,
    when an alignment delay is set, delayed by it. Blocks out of use only retune the filters and
    advance the delay position, so the alignment survives; a switch between the two resets the
    protection first.

    Audio thread: processBlock and reset never allocate. specChanged and setAlignmentDelay run on
    prepare paths. Registered with an empty name. */
class CalmTransientProtection : public core::SpecListener
{
public:
    static constexpr int maxChannels = 2;

    explicit CalmTransientProtection (std::shared_ptr<core::SpecWrapper> spec);

    /** Sizes the two buffers for the spec's largest block (contents not kept), then resets. */
    void specChanged() override;

    /** Clears the delay rings and their position, the detectors, the filters and the buffers. */
    void reset() noexcept;

    /** Delays the amounts by this many samples (0: no delay), to line them up with audio that the
        Calm stage delays. Allocates: prepare paths only. The rings start cleared. */
    void setAlignmentDelay (int samples);

    /** One block of the Calm stage. With `calmAmount` above 0 it returns the transient amounts of
        the block's channels (at most two) and samples as a view into its own buffer, valid until
        the next call; otherwise it returns an empty view. A block longer than the spec's largest
        block is a usage error (debug assertion): only that many samples are analysed. */
    [[nodiscard]] core::dsp::DspBuffer processBlock (const core::dsp::DspBuffer& audio, float calmAmount) noexcept;

    /** The detector low-pass cutoff for the spec's rate. */
    [[nodiscard]] float detectorCutoff() const noexcept;

    [[nodiscard]] int getAlignmentDelay() const noexcept { return delayLength; }
    [[nodiscard]] int getDelayPosition() const noexcept { return delayPosition; }
    [[nodiscard]] bool isActive() const noexcept { return active; }
    [[nodiscard]] Melvora::TransientDetectors& getDetectors() noexcept { return detectors; }
    [[nodiscard]] const core::dsp::ModernLinearSVFilter<float>& getLowPass (int channel) const noexcept
    {
        return channel == 0 ? lowPassLeft : lowPassRight;
    }

private:
    void tune() noexcept;

    std::array<std::vector<float>, maxChannels> delayRings;
    int delayLength = 0;
    int delayPosition = 0;
    Melvora::TransientDetectors detectors;
    core::dsp::ModernLinearSVFilter<float> lowPassLeft;
    core::dsp::ModernLinearSVFilter<float> lowPassRight;
    bool active = false;
    core::dsp::DspBuffer detectorBuffer;
    core::dsp::DspBuffer amountBuffer;
};
} // namespace Tessel2
