/*
 * Wraps a one-channel libsoxr stream whose output lands in a buffer sized once at construction.
 * The constructor turns the settings into a libsoxr quality recipe, then runs process() on silence
 * to measure the start-up delay and clears the stream again. After that, process() loops over
 * libsoxr until the input is used up or nothing moves any more.
 */
#include "dsp/resampling/resampler/SoxrResampler.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace core::dsp::resampling
{
namespace
{
// One bit doubles the amplitude range, and 20 x log10(2) is about 6.0206 dB.
constexpr double decibelsPerBit = 6.0206;
}

SoxrResampler::SoxrResampler (double sourceRate, double destinationRate, int maxInLen,
                              double transitionPercent, double attenuationDb)
{
    if (! (std::isfinite (sourceRate) && std::isfinite (destinationRate) && sourceRate > 0.0 && destinationRate > 0.0))
        throw std::invalid_argument ("Resampler rates must be positive and finite");

    // Must be set before getMaxOutLen() is called below, which reads it to size the result buffer.
    ratio = destinationRate / sourceRate;
    maxInLen = std::max (1, maxInLen);

    const double transition = std::isfinite (transitionPercent) ? std::clamp (transitionPercent, 0.01, 99.0) : 2.0;
    // The default of 180 dB gives about 29.9 bits of precision; the upper clamp gives 33.
    const double attenuation = std::isfinite (attenuationDb) ? std::clamp (attenuationDb, 40.0, 33.0 * decibelsPerBit) : 180.0;

    soxr_io_spec_t io = soxr_io_spec (SOXR_FLOAT64_I, SOXR_FLOAT64_I);
    soxr_quality_spec_t quality = soxr_quality_spec (SOXR_32_BITQ, SOXR_LINEAR_PHASE);
    quality.precision = attenuation / decibelsPerBit;
    // Band edges are fractions of the lower rate's Nyquist frequency: a transition of 2 percent
    // ends the pass band at 0.98.
    quality.passband_end = 1.0 - transition / 100.0;
    quality.stopband_begin = 1.0;
    quality.flags |= SOXR_DOUBLE_PRECISION;
    soxr_runtime_spec_t runtime = soxr_runtime_spec (1);

    soxr_error_t error = nullptr;
    converter.reset (soxr_create (sourceRate, destinationRate, 1, &error, &io, &quality, &runtime));
    if (converter == nullptr || error != nullptr)
        throw std::runtime_error ("The resampler could not be set up: " + std::string (error != nullptr ? error : "unknown error"));

    result.assign (static_cast<std::size_t> (getMaxOutLen (maxInLen)), 0.0);

    // How much input the converter takes before its first output: feed silence and watch.
    const std::vector<double> silence (64, 0.0);
    const double* output = nullptr;
    const int limit = 1 << 24;
    while (inputBeforeOutput < limit)
    {
        // Counted before the call, so the block that brings the first output is included: output
        // during the third block records 192.
        inputBeforeOutput += static_cast<int> (silence.size());
        if (process (silence.data(), static_cast<int> (silence.size()), output) > 0)
            break;
    }
    clear();
}

SoxrResampler::~SoxrResampler() = default;

void SoxrResampler::ConverterDeleter::operator() (soxr* c) const noexcept
{
    soxr_delete (c);
}

int SoxrResampler::getMaxOutLen (int maxInLen) const noexcept
{
    const double converted = std::ceil (std::max (0, maxInLen) * ratio);
    const double room = 2.0 * converted + 64.0;
    // The limit is applied while the value is still a double, since casting one beyond int's range
    // is undefined. For 100 inputs at ratio 2 the result is 2 x 200 + 64 = 464.
    return static_cast<int> (std::min (room, static_cast<double> (std::numeric_limits<int>::max())));
}

void SoxrResampler::clear() noexcept
{
    soxr_clear (converter.get());
}

int SoxrResampler::process (const double* input, int length, const double*& output) noexcept
{
    output = result.data();
    // A null input would tell libsoxr that the stream has ended.
    static constexpr double nothing = 0.0;
    if (input == nullptr)
    {
        input = &nothing;
        length = 0;
    }
    std::size_t taken = 0, produced = 0;
    const auto total = static_cast<std::size_t> (std::max (0, length));
    const std::size_t room = result.size();
    // The body runs at least once, so a call with no input can still collect output that libsoxr
    // holds ready.
    do
    {
        std::size_t inputDone = 0, outputDone = 0;
        const soxr_error_t error = soxr_process (converter.get(), input + taken, total - taken, &inputDone,
                                                 result.data() + produced, room - produced, &outputDone);
        taken += inputDone;
        produced += outputDone;
        // Without this exit, a full result buffer or a stream that makes no progress would loop
        // forever. On an error the samples produced so far are still returned.
        if (error != nullptr || (inputDone == 0 && outputDone == 0))
            break;
    } while (taken < total);
    return static_cast<int> (produced);
}
} // namespace core::dsp::resampling
