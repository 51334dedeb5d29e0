/*
 * Supplies the signals, reference results and file images that the convolution tests compare
 * against. Signals are plain float vectors, one per channel, which are copied into a DspBuffer for
 * processing and back out for checking. Expected output comes from a direct sum in double
 * precision, and errors are judged against its peak.
 */
#pragma once

#include "dsp/filters/DspBuffer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

namespace t2test::convolution
{
using Signal = std::vector<float>;

// The generator is seeded explicitly, so a failing case can be run again with the same samples.
inline Signal randomSignal (int length, unsigned seed)
{
    std::mt19937 random (seed);
    std::uniform_real_distribution<float> uniform (-1.0f, 1.0f);
    Signal s (static_cast<std::size_t> (length));
    for (auto& x : s)
        x = uniform (random);
    return s;
}

/** A decaying noise response, so that every partition matters. */
inline Signal decayingResponse (int length, unsigned seed)
{
    auto s = randomSignal (length, seed);
    // The factor falls from 1 to about e^-3, or 0.05, at the end, so late partitions still
    // contribute measurably.
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] *= static_cast<float> (std::exp (-3.0 * static_cast<double> (i) / std::max<std::size_t> (s.size(), 1)));
    return s;
}

/** The reference: y[t] = sum over k of h[k] x[t - k], in double, over the length of x. */
inline std::vector<double> directConvolution (const Signal& x, const Signal& h)
{
    std::vector<double> y (x.size(), 0.0);
    for (std::size_t t = 0; t < x.size(); ++t)
    {
        double sum = 0.0;
        // Input before sample 0 counts as zero. Limiting k to t keeps t - k from wrapping below
        // zero: at t = 2 with a 5-sample response, k runs from 0 to 2.
        const std::size_t last = std::min (t + 1, h.size());
        for (std::size_t k = 0; k < last; ++k)
            sum += static_cast<double> (h[k]) * x[t - k];
        y[t] = sum;
    }
    return y;
}

inline core::dsp::DspBuffer makeBuffer (const std::vector<Signal>& channels)
{
    core::dsp::DspBuffer buffer;
    const int length = channels.empty() ? 0 : static_cast<int> (channels[0].size());
    buffer.setSize (static_cast<int> (channels.size()), length);
    for (std::size_t ch = 0; ch < channels.size(); ++ch)
    {
        // The first channel sets the buffer's length, so copying a longer one would write past its
        // end.
        if (static_cast<int> (channels[ch].size()) != length)
            throw std::invalid_argument ("channels of different lengths");
        std::copy (channels[ch].begin(), channels[ch].end(), buffer.getWritePointer (static_cast<int> (ch)));
    }
    return buffer;
}

inline Signal channelOf (const core::dsp::DspBuffer& buffer, int channel)
{
    const float* p = buffer.getReadPointer (channel);
    return Signal (p, p + buffer.getNumSamples());
}

/** Largest |a - b| relative to the reference's peak (1 when the reference is silent). */
inline double relativeError (const Signal& actual, const std::vector<double>& expected)
{
    double peak = 0.0;
    double worst = 0.0;
    // The loop follows the reference, so the actual signal must be at least as long.
    for (std::size_t i = 0; i < expected.size(); ++i)
    {
        peak = std::max (peak, std::abs (expected[i]));
        worst = std::max (worst, std::abs (static_cast<double> (actual[i]) - expected[i]));
    }
    return worst / std::max (peak, 1e-30);
}

/** A 32-bit float WAV file image of planar channels. */
inline std::vector<std::uint8_t> floatWav (const std::vector<Signal>& channels, std::uint32_t rate)
{
    const auto numChannels = static_cast<std::uint16_t> (channels.size());
    const auto frames = static_cast<std::uint32_t> (channels.empty() ? 0 : channels[0].size());
    const std::uint32_t dataBytes = frames * numChannels * 4u;
    std::vector<std::uint8_t> out;
    auto le16 = [&] (std::uint32_t v) { out.push_back (static_cast<std::uint8_t> (v)); out.push_back (static_cast<std::uint8_t> (v >> 8)); };
    auto le32 = [&] (std::uint32_t v) { le16 (v & 0xffffu); le16 (v >> 16); };
    auto text = [&] (const char* id) {
        for (int i = 0; i < 4; ++i)
            out.push_back (static_cast<std::uint8_t> (id[i]));
    };
    text ("RIFF");
    // The RIFF size counts what follows it: 4 bytes for the form type, 8 + 16 for the format chunk
    // and 8 for the data header, 36 in all, plus the samples.
    le32 (4 + 8 + 16 + 8 + dataBytes);
    text ("WAVE");
    text ("fmt ");
    le32 (16);
    le16 (3); // IEEE float
    le16 (numChannels);
    le32 (rate);
    le32 (rate * numChannels * 4u);
    le16 (numChannels * 4u);
    le16 (32);
    text ("data");
    le32 (dataBytes);
    // WAV data is interleaved by frame. The frame count comes from the first channel, so the
    // others must be at least that long; surplus samples are left out.
    for (std::uint32_t i = 0; i < frames; ++i)
        for (const auto& channel : channels)
        {
            std::uint32_t bits = 0;
            // Copying the bit pattern avoids a value conversion, and le32 then writes it low byte
            // first whatever the host's byte order.
            std::memcpy (&bits, &channel[i], 4);
            le32 (bits);
        }
    return out;
}
} // namespace t2test::convolution
