#pragma once

#include <cstdint>

/** What the filter toolkit's coefficient worker needs of the tone engine's state-space tone
    system: its settings record, the record a fit fills, and the shape of the fit routine. The
    tone engine defines the fit itself; its owners hand it to the smoothed tone system. */
namespace Tessel2::SarkkaToneFilters
{
/** The Low / Mid / High / Aura settings: three switches and five values. A plain value record
    copied whole into requests; compared field by field by its users. */
struct ToneSettings
{
    bool lowOn = true;
    bool midOn = true;
    bool highOn = true;
    float low = 0.0f;             ///< dB
    float mid = 0.0f;             ///< dB
    float high = 0.0f;            ///< dB
    float midFrequencyHz = 800.0f;
    float aura = 0.0f;            ///< 0 .. 1

    [[nodiscard]] constexpr bool operator== (const ToneSettings&) const noexcept = default;
};

/** The fitted tone system. The tone engine's fit fills it completely; it ends with the byte
    that says whether the fit succeeded. */
struct SarkkaSystem
{
    std::uint8_t valid = 0;
};

/** A fit: fills `result` for the settings and the sample rate (fitMode 2 covers every band).
    Runs on the coefficient worker; reports failure only through the valid byte; never throws. */
using ToneSectionFitter = void (*) (SarkkaSystem& result, const ToneSettings& settings, std::int32_t fitMode, double sampleRate) noexcept;
} // namespace Tessel2::SarkkaToneFilters
