#include "chain/GlowSettings.h"

#include "dsp/resampling/reverb/EarlyReflectionTap.h"

namespace Tessel2
{
namespace
{
using core::dsp::reverb::EarlyReflectionTap;

EarlyReflectionTap tap (bool enabled, float timeMs, float gain, bool invert, bool crossChannel)
{
    EarlyReflectionTap t;
    t.enabled = enabled;
    t.timeMs = timeMs;
    t.gain = gain;
    t.invert = invert;
    t.crossChannel = crossChannel;
    return t;
}
} // namespace

void applyGlowSettings (core::dsp::reverb::DattorroVerb5& reverb, float& appliedDecayMarker)
{
    // The internal rate first, so that everything after it is limited and ramped at the rate
    // the tank will run at. A record that holds the rate already keeps its engine: asking again
    // right after an engine was built (before it ran) would build another one, which snaps the
    // ramps the first application started.
    constexpr double internalRate = 20000.0;
    if (reverb.getParameters().internalRate != internalRate)
        reverb.setInternalRate (internalRate);

    // Early pattern: one loud tap at the pre-delay; the three after it are kept silent.
    reverb.setPredelayMs (25.0f);
    reverb.setReflectionTilt (50.0f);
    reverb.setReflectionSpread (1.55105841f);
    reverb.setReflection (0, tap (true, 0.0f, 2.0f, false, false));
    reverb.setReflection (1, tap (true, 62.3376656f, 0.0f, false, false));
    reverb.setReflection (2, tap (true, 72.727272f, 0.0f, true, true));
    reverb.setReflection (3, tap (true, 135.064911f, 0.0f, false, false));
    reverb.setReflection (4, tap (false, 100.0f, 0.0f, false, false));
    reverb.setReflection (5, tap (false, 125.0f, 0.0f, false, false));
    reverb.setReflection (6, tap (false, 150.0f, 0.0f, false, false));
    reverb.setReflection (7, tap (false, 175.0f, 0.0f, false, false));

    // Input conditioning: a band of 10 Hz to about 2.1 kHz, no darkening.
    reverb.setInputLowCutHz (10.0f);
    reverb.setInputHighCutHz (2119.61255f);
    reverb.setInputDarkAmount (0.0f);
    reverb.setInputDarkHz (1000.0f);

    reverb.setFixedDecay();
    appliedDecayMarker = 1.0f;

    // Tank: strong damping above about 2.8 kHz, the low band decaying with the rest.
    reverb.setShelfGainDb (-24.0f);
    reverb.setShelfHz (2789.63745f);
    reverb.setBassMultiplier (1.0f);
    reverb.setCrossoverHz (314.527802f);
    reverb.setInputDiffusion1 (0.296103895f);
    reverb.setInputDiffusion2 (0.625f);
    reverb.setDecayDiffusion1 (0.7f);
    reverb.setDecayDiffusion2Scale (1.0f);

    // Wet mix: late level x tank + early level x the diffused input; no direct term.
    reverb.setEarlyLevel (0.649350584f);
    reverb.setLateLevel (1.07792211f);
    reverb.setDirectLevel (0.0f);
    reverb.setInputGain (0.506493509f);
    reverb.setSize (0.725412428f);
    reverb.setModRate (1.0f);
    reverb.setModDepth (1.0f);
    reverb.setModRandomness (0.0f);

    // Output: no darkening, a top cut at 8 kHz and a lift above about 2.2 kHz, then the level.
    reverb.setOutputDarkAmount (0.0f);
    reverb.setOutputDarkHz (1200.0f);
    reverb.setOutputLowCutHz (10.0f);
    reverb.setOutputHighCutHz (7999.99902f);
    reverb.setOutputSoftAmount (-0.597402573f);
    reverb.setOutputSoftHz (2236.55615f);
    reverb.setOutputGain (0.480519503f);
}
} // namespace Tessel2
