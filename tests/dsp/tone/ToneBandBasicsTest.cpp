/*
 * Sends a ramp and its negative through a newly built band that has been given no settings, and
 * expects both channels back exactly as they went in.
 */
#include "dsp/tone/ToneBand.h"

#include <gtest/gtest.h>

#include <vector>

namespace tone_band_basics_test
{

namespace
{
using Tessel2::ToneBand;

TEST (ToneBandBasics, AFreshBandPassesAudioUnchanged)
{
    ToneBand band (std::make_shared<core::SpecWrapper> (512, 2, 48000.0));
    std::vector<float> left (64), right (64);
    for (std::size_t i = 0; i < left.size(); ++i)
    {
        left[i] = 0.01f * static_cast<float> (i) - 0.3f;
        right[i] = -left[i];
    }
    const auto expectedLeft = left, expectedRight = right;
    float* table[] { left.data(), right.data() };
    core::dsp::DspBuffer view (table, 2, 64);
    band.process (view);
    EXPECT_EQ (left, expectedLeft);
    EXPECT_EQ (right, expectedRight);
    // Processing a block must also leave the band in mode 0.
    EXPECT_EQ (band.mode, 0);
}
} // namespace

} // namespace tone_band_basics_test
