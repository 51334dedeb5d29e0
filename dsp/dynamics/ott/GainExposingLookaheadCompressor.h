#pragma once

#include "dsp/dynamics/compressor/LookaheadCompressor.h"

#include <memory>
#include <utility>

namespace semacro::detail
{
/** The band compressor of the three-band compressor: a look-ahead compressor under its own type,
    through which owners read the exposed per-channel gain (`getExposedGain`). Same threads as
    its base. */
template <typename SampleType, int N>
class GainExposingLookaheadCompressor : public core::dsp::LookaheadCompressor<SampleType, N>
{
public:
    explicit GainExposingLookaheadCompressor (std::shared_ptr<core::SpecWrapper> spec)
        : core::dsp::LookaheadCompressor<SampleType, N> (std::move (spec))
    {
    }
};
} // namespace semacro::detail
