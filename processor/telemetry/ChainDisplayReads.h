#pragma once

#include "processor/ProductParameters.h"
#include "processor/chains/PreparedChain.h"
#include "processor/tonal/FrequencyResponseProcessor.h"

#include <cstdint>

namespace Tessel2
{
/** The settings of the tonal-response display. */
using TonalResponseSettings = Processor::FrequencyResponseProcessor::CurveSettings;

/** The tone curve's settings for a chain: the tone system's switches and values, the tape EQ,
    the Clean cut (0 to -2 dB), the DC filter, the bypass, from the current values of the host
    parameters in `parameters` (a switch is on at 0.5 or above), and the chain's Fast flag and
    rate (44100 Hz for a chain without readouts). Message thread, while the caller holds the
    chain's slot reader; lock-free reads only. */
[[nodiscard]] TonalResponseSettings toneSettingsFromChain (const ProductParameterRegistry& parameters,
                                                           const PreparedChain& chain) noexcept;

/** The chain's sample rate as the display uses it: its readouts' rate, 44100 Hz without one. */
[[nodiscard]] double chainDisplaySampleRate (const PreparedChain& chain) noexcept;

/** How long after its block a Silk or Multi display state is heard, in milliseconds: the reported
    latency `latencySamples` less the Calm delay and, unless the chain is Fast, the tone system's
    11 samples, at least 0, at the chain's rate. Message thread, under the chain's slot reader. */
[[nodiscard]] float chainDelayMs (const PreparedChain& chain, std::int32_t latencySamples) noexcept;

/** The same for the Calm stage's display state, which only the Calm delay precedes. */
[[nodiscard]] float calmDisplayDelayMs (const PreparedChain& chain, std::int32_t latencySamples) noexcept;
} // namespace Tessel2
