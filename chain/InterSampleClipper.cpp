/*
 * Limits peaks between samples by correcting each sample with the average overshoot of an
 * interpolated curve, or only delays the signal when disabled. The transition object decides which
 * setting renders a block and calls processKernel for it. The enabled kernel uses window,
 * correction and side, the disabled one uses delayLine, so both can run during a crossfade without
 * disturbing each other.
 */
#include "chain/InterSampleClipper.h"

#include <algorithm>
#include <utility>

namespace Tessel2
{
InterSampleClipper::InterSampleClipper (std::shared_ptr<core::SpecWrapper> spec)
    : transition (std::move (spec), warmUpSeconds)
{
    core::initCrossfadeNodeTables (tables);
    // The callback captures this, so the clipper has to stay at its address for as long as the
    // transition can call it.
    transition.setOnChange ([this] { ++completedTransitions; });
}

void InterSampleClipper::rearm() noexcept
{
    channels.fill (ChannelState {});
    firstUse = true;
}

void InterSampleClipper::processKernel (const core::dsp::DspBuffer& view, bool enabled) noexcept
{
    const int numChannels = std::min (maxChannels, view.getNumChannels());
    const int n = view.getNumSamples();
    constexpr std::size_t interpolatedNodes = core::CrossfadeNodeTables::numNodes - 1;
    const auto& lagrange = tables.lagrange;
    const auto& weights = tables.weights;
    const float l = level;

    for (int c = 0; c < numChannels; ++c)
    {
        auto& st = channels[static_cast<std::size_t> (c)];
        float* x = view.getWritePointer (c);

        if (! enabled)
        {
            auto& d = st.delayLine;
            for (int i = 0; i < n; ++i)
            {
                d[0] = d[1];
                d[1] = d[2];
                d[2] = d[3];
                d[3] = x[i];
                // After the shift d[1] holds x[n-2], the same delay as w[1] in the enabled kernel.
                x[i] = d[1];
            }
            continue;
        }

        auto& w = st.window;
        for (int i = 0; i < n; ++i)
        {
            w[0] = w[1];
            w[1] = w[2];
            w[2] = w[3];
            w[3] = x[i];

            // Nodes 0..7 interpolated; node 8 sits on x[n-3] itself.
            float correction = 0.0f;
            bool allAbove = w[0] >= l && w[1] >= l && w[2] >= l && w[3] >= l;
            bool allBelow = w[0] <= -l && w[1] <= -l && w[2] <= -l && w[3] <= -l;
            for (std::size_t k = 0; k < interpolatedNodes; ++k)
            {
                const float v = lagrange[0][k] * w[0] + lagrange[1][k] * w[1] + lagrange[2][k] * w[2] + lagrange[3][k] * w[3];
                // Nodes within the level add nothing; with level 1, a node at 1.5 adds -0.5 times
                // its weight.
                correction += weights[k] * (std::clamp (v, -l, l) - v);
                allAbove = allAbove && v >= l;
                allBelow = allBelow && v <= -l;
            }
            correction += weights[interpolatedNodes] * (std::clamp (w[0], -l, l) - w[0]);

            const int side = allAbove ? 1 : allBelow ? -1 : 0;
            // The exact level needs two successive windows wholly beyond it on the same side.
            // Otherwise x[n-2] gets the mean of the previous and current corrections: 0 followed
            // by -0.2 lowers it by 0.1.
            x[i] = side != 0 && side == st.side ? l * static_cast<float> (st.side) : w[1] + (st.correction + correction) / 2.0f;
            st.correction = correction;
            st.side = side;
        }
    }
}

void InterSampleClipper::process (const core::dsp::DspBuffer& block, bool enabled) noexcept
{
    const int setting = enabled ? enabledSetting : disabledSetting;
    // Handled before the empty check, so even an empty block adopts the setting and uses up
    // firstUse.
    if (firstUse)
    {
        transition.hardSwitch (setting);
        firstUse = false;
    }
    if (block.isEmpty())
        return;
    // The crossfader switches hard when the block outgrows its buffers or after a spec change,
    // warms the new setting up beside the old, then crossfades; a request back to the setting
    // the transition started from stops it.
    transition.process (block, setting, [this] (const core::dsp::DspBuffer& view, int configuration) noexcept {
        processKernel (view, configuration == enabledSetting);
    });
}
} // namespace Tessel2
