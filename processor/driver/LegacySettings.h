#pragma once

#include <cstdint>

namespace Tessel2
{
/** The first edition's settings as one plain record: captured from the product's "ts1_"
    parameters once per sub-block on the audio thread and stored in every legacy chain, which
    pushes it into its own parameters before it processes. Floats are plain (unnormalised)
    parameter values. */
struct LegacySettings
{
    float wide = 0.0f;
    float peakLevel = 0.0f;
    bool tapeOn = false;
    float tapeMix = 0.0f;
    float outputGain = 0.0f;
    float inputGain = 0.0f;
    bool calm = false;
    bool calm2 = false;
    float calmMix = 0.0f;
    bool clean = false;
    float cleanMix = 0.0f;
    /** "normal_pass", or'ed with the host bypass of the sub-block. */
    bool pass = false;
    bool unity = false;
    /** Always 0: the processor's own monitor stage plays the monitor modes. */
    std::int32_t monitorMode = 0;
    bool thick = false;
    float thickMix = 0.0f;
    float highEq = 0.0f;
    float midEq = 0.0f;
    float lowEq = 0.0f;
    bool smooth = false;
    float smoothAmount = 0.0f;
    bool multiCompOn = false;
    float multiCompL = 0.0f;
    float multiCompM = 0.0f;
    float multiCompH = 0.0f;
    bool lowOn = false;
    bool midOn = false;
    bool highOn = false;
    bool loudOn = false;
    bool wideOn = false;
    /** The legacy true-peak option of the dynamic state. */
    bool truePeak = false;
    /** The mid-band choice index. */
    std::int32_t midEqSelect = 0;
};
} // namespace Tessel2
