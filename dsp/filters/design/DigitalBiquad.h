#pragma once

namespace core::dsp::modern_filter_detail
{
/** A digital second-order section H(z) = (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2).
    The identity {1, 0, 0, 0, 0} is what every biquad designer returns when it cannot design. */
struct DigitalBiquad
{
    float b0 = 1.0f;
    float b1 = 0.0f;
    float b2 = 0.0f;
    float a1 = 0.0f;
    float a2 = 0.0f;

    [[nodiscard]] static constexpr DigitalBiquad identity() noexcept { return {}; }

    [[nodiscard]] constexpr bool operator== (const DigitalBiquad&) const noexcept = default;
};

/** The same section in double precision: the biquad designers work in this form, because at low
    frequencies (poles close to z = 1) 1 + a1 + a2 and the magnitude-matching terms cancel far
    below single precision. Rounded to a DigitalBiquad only where a caller asks for one. */
struct PreciseBiquad
{
    double b0 = 1.0;
    double b1 = 0.0;
    double b2 = 0.0;
    double a1 = 0.0;
    double a2 = 0.0;

    [[nodiscard]] static constexpr PreciseBiquad identity() noexcept { return {}; }

    [[nodiscard]] static constexpr PreciseBiquad from (const DigitalBiquad& q) noexcept { return { q.b0, q.b1, q.b2, q.a1, q.a2 }; }

    [[nodiscard]] constexpr DigitalBiquad rounded() const noexcept
    {
        return { static_cast<float> (b0), static_cast<float> (b1), static_cast<float> (b2), static_cast<float> (a1), static_cast<float> (a2) };
    }

    [[nodiscard]] constexpr bool operator== (const PreciseBiquad&) const noexcept = default;
};
} // namespace core::dsp::modern_filter_detail
