/*
 * Notes the shape of the buffers handed over when a saturation capture begins and ends, for a test
 * to check afterwards. Begins and ends go to separate lists in call order, so entry i of both
 * describes the same capture as long as the caller pairs its calls. The audio itself is not kept,
 * apart from one sample.
 */
#pragma once

// A telemetry sink for the oversampled section's tests: it records the saturation captures and
// ignores everything else.

#include "legacy/TelemetrySink.h"

#include <vector>

namespace t2test::legacy
{
class SaturationCaptureSink : public Tessel2::legacy::TelemetrySink
{
public:
    struct Begin
    {
        int channels = 0, samples = 0, factorLog2 = 0;
        bool thick = false;
    };

    void publishStereoScope (const core::dsp::DspBuffer&) noexcept override {}
    void beginSaturationCapture (const core::dsp::DspBuffer& input, int factorLog2, bool thick) noexcept override
    {
        begins.push_back ({ input.getNumChannels(), input.getNumSamples(), factorLog2, thick });
        // Overwritten at each begin, so it belongs to the latest capture; an empty input gives 0
        // and is not read.
        beginFirstSample = input.getNumSamples() > 0 ? input.getReadPointer (0)[0] : 0.0f;
    }
    void endSaturationCapture (const core::dsp::DspBuffer& output) noexcept override
    {
        ends.push_back (output.getNumSamples());
    }
    void recordSamplePeaks (const core::dsp::DspBuffer&) noexcept override {}
    void setMeterValue (int, float, float) noexcept override {}
    void publishDisplayRecord (const Tessel2::LegacyDisplayFields*) noexcept override {}
    void writeStageGain (const core::dsp::DspBuffer&, int) noexcept override {}
    // Hands back a default-constructed buffer, whatever size was requested.
    core::dsp::DspBuffer gainScratch (int, int) noexcept override { return {}; }
    void recordDecimatedGain (const core::dsp::DspBuffer&, int, float) noexcept override {}
    void recordClipperGain (const core::dsp::DspBuffer&, int, float) noexcept override {}
    void recordGain (const core::dsp::DspBuffer&) noexcept override {}
    void setTruePeakReadouts (const Tessel2::TruePeakReadouts&) noexcept override {}

    std::vector<Begin> begins;
    std::vector<int> ends;
    float beginFirstSample = 0.0f;
};
} // namespace t2test::legacy
