/*
 * Turns host parameter values and a chain's meter readouts into what the displays need: tone curve
 * settings and delays in milliseconds. Both delay functions subtract the samples they account for
 * from the reported latency and convert the rest at the chain's display rate.
 */
#include "processor/telemetry/ChainDisplayReads.h"

#include "chain/NormalProcessor.h"
#include "processor/driver/ParameterReads.h"

#include <algorithm>
#include <cmath>

namespace Tessel2
{
namespace
{
    /** The tone system's 11 samples, which a chain that is not Fast adds. */
    constexpr double toneSystemDelay = 11.0;

    // A negative count becomes 0 and the rate is at least 1, so the division cannot fail: 441
    // samples at 44100 Hz give 10 ms.
    float delayMs (const double samples, const double rate) noexcept
    {
        return static_cast<float> (std::max (samples, 0.0) * 1000.0 / std::max (rate, 1.0));
    }
} // namespace

double chainDisplaySampleRate (const PreparedChain& chain) noexcept
{
    const auto readouts = chain.getMeterReadouts();
    // The finite test is there for infinity, which would pass the comparison with 0.
    return readouts.available && readouts.sampleRate > 0.0 && std::isfinite (readouts.sampleRate) ? readouts.sampleRate : 44100.0;
}

TonalResponseSettings toneSettingsFromChain (const ProductParameterRegistry& p, const PreparedChain& chain) noexcept
{
    using driver::isOn;
    using driver::plainValue;

    TonalResponseSettings s;
    s.tone.lowOn = isOn (p.lowOn);
    s.tone.midOn = isOn (p.midOn);
    s.tone.highOn = isOn (p.highOn);
    s.tone.low = plainValue (p.low);
    s.tone.mid = plainValue (p.mid);
    s.tone.high = plainValue (p.high);
    s.tone.midFrequencyHz = NormalProcessor::midFrequencyFor (plainValue (p.midEqSelect));
    // The chain's own mappings, so that the curve shows what the chain does.
    s.tone.aura = AuraDrive::amountFor (isOn (p.toneOn) ? 1.0f : 0.0f, plainValue (p.boxTone));

    s.tape.style = 1.0f - std::clamp (plainValue (p.tapeStyle), 0.0f, 1.0f);
    // The percentage becomes a fraction capped at 0.46: 30 gives 0.30, while 80 gives 0.46.
    s.tape.amount = std::min (0.46f, std::clamp (plainValue (p.tapeAmount), 0.0f, 100.0f) / 100.0f);
    s.tape.enabled = isOn (p.tape);
    s.tape.highLoss = true;
    s.tape.rampChanges = false;

    // Each percent of the mix cuts 0.02 dB, so 50 gives -1 dB.
    s.cleanGainDb = isOn (p.clean) ? -(std::clamp (plainValue (p.cleanMix), 0.0f, 100.0f) * 2.0f / 100.0f) : 0.0f;
    s.dcFilter = isOn (p.dcFilter);
    s.bypass = isOn (p.normalPass);
    s.sixBandTone = chain.getMeterReadouts().fast;
    s.chainSampleRate = chainDisplaySampleRate (chain);
    return s;
}

float chainDelayMs (const PreparedChain& chain, const std::int32_t latencySamples) noexcept
{
    const auto readouts = chain.getMeterReadouts();
    // With a latency of 1000 and a Calm delay of 100, a chain that is not Fast leaves 889 samples.
    const double d = static_cast<double> (latencySamples) - static_cast<double> (readouts.calmDelaySamples())
                     - (readouts.fast ? 0.0 : toneSystemDelay);
    return delayMs (d, chainDisplaySampleRate (chain));
}

float calmDisplayDelayMs (const PreparedChain& chain, const std::int32_t latencySamples) noexcept
{
    const auto readouts = chain.getMeterReadouts();
    return delayMs (static_cast<double> (latencySamples) - static_cast<double> (readouts.calmDelaySamples()),
                    chainDisplaySampleRate (chain));
}
} // namespace Tessel2
