#pragma once

namespace core::dsp::reverb
{
/** A first-order low-pass or high-pass section of the plate reverb's input and output
    conditioning, y = b0 x + state, state = b1 x - a1 y. Passes its input unchanged until it is
    first designed; redesigns keep the state, so frequency ramps run without clicks.

    Owned by the reverb engine; used on the audio thread, allocates nothing. */
struct OnePoleSection
{
    enum class Type
    {
        none = 0,
        lowPass = 1,
        highPass = 2,
    };

    /** Designs at f Hz (limited to [0, 0.45 rate]) for the rate, skipping the work when the type,
        the rate (within 1e-9) and the frequency (within 1e-6) are those of the last design. */
    void design (Type newType, float hz, double rate) noexcept;

    [[nodiscard]] float process (float x) noexcept
    {
        const float y = b0 * x + state;
        state = b1 * x - a1 * y;
        return y;
    }

    float state = 0.0f;
    float b0 = 1.0f;
    float b1 = 0.0f;
    float a1 = 0.0f;
    float designedHz = -1.0f;
    double designedRate = -1.0;
    Type type = Type::none;
};
} // namespace core::dsp::reverb
