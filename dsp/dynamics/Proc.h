#pragma once

#include "dsp/filters/DspBuffer.h"
#include "dsp/filters/SpecListener.h"

#include <memory>
#include <type_traits>
#include <utility>

namespace core
{
/** Base of the DSP blocks that an owner drives through one uniform call: the loudness
    clipper-limiter and the three-band compressor. The block registers with its spec under an
    empty name, re-derives its state in `specChanged` and processes on the audio thread.

    `process` receives a first and a second buffer (in place blocks use the first only), an
    argument that no block reads, and a skip flag; a block returns at once when skip is set. */
template <typename SampleType, int NumChannels>
class Proc : public SpecListener
{
    static_assert (std::is_same_v<SampleType, float>, "the planar buffer holds floats");
    static_assert (NumChannels > 0);

public:
    explicit Proc (std::shared_ptr<SpecWrapper> spec) : SpecListener (std::move (spec), "") {}
    ~Proc() override = default;

    virtual void process (const dsp::DspBuffer& first, const dsp::DspBuffer& second, const void* unused,
                          bool skip) noexcept = 0;
};
} // namespace core
