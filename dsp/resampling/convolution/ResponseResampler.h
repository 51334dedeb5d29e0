#pragma once

#include <span>

namespace core::dsp::convolution_loading
{
/** Changes the sample rate of a loaded impulse response with libsoxr (very high quality,
    linear phase, its filter delay compensated, so sample 0 stays at time 0).

    Loader thread and preparation only: it allocates. */
class ResponseResampler
{
public:
    /** Resamples `input` from sourceRate to targetRate into every sample of `output`; what the
        resampler does not produce (the very end) is silence. Gain is unchanged: a constant stays
        the same constant. Throws std::runtime_error "Cannot resample convolution IR" when the
        resampler refuses the rates. */
    static void resample (std::span<const float> input, double sourceRate, double targetRate, std::span<float> output);
};
} // namespace core::dsp::convolution_loading
