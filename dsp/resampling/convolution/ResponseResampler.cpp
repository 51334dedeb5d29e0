/*
 * Converts a mono response in a single libsoxr call. The caller fixes the result's length through
 * the size of `output`.
 */
#include "dsp/resampling/convolution/ResponseResampler.h"

#include <soxr.h>

#include <algorithm>
#include <stdexcept>

namespace core::dsp::convolution_loading
{
void ResponseResampler::resample (std::span<const float> input, double sourceRate, double targetRate,
                                  std::span<float> output)
{
    // Done before the early return and the conversion, so unproduced samples are zero: 441 samples
    // taken from 44100 to 48000 Hz make about 480, leaving some 20 zeros in an output of 500.
    std::fill (output.begin(), output.end(), 0.0f);
    if (input.empty() || output.empty())
        return;

    const auto io = soxr_io_spec (SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const auto quality = soxr_quality_spec (SOXR_VHQ, 0);
    // One thread: the library may otherwise start a worker team inside the host.
    const auto runtime = soxr_runtime_spec (1);
    std::size_t consumed = 0;
    std::size_t produced = 0;
    const soxr_error_t error = soxr_oneshot (sourceRate, targetRate, 1, input.data(), input.size(), &consumed,
                                             output.data(), output.size(), &produced, &io, &quality, &runtime);
    if (error != nullptr)
        throw std::runtime_error ("Cannot resample convolution IR");
}
} // namespace core::dsp::convolution_loading
