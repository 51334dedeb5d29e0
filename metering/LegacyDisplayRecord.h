#pragma once

#include <array>
#include <cstdint>

namespace Tessel2
{
/** One biquad section of a display curve, with the rate it was designed for. */
struct LegacyDisplaySection
{
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a0 = 1.0, a1 = 0.0, a2 = 0.0, sampleRate = 44100.0;
};

/** What the first edition's engine reports for its tone curve: its EQ sections, the two band
    splits and the band gains. The engine fills these fields; the telemetry sink adds the
    revision, the active flag, the delay and the tag. */
struct LegacyDisplayFields
{
    static constexpr int maxSections = 32;
    std::array<LegacyDisplaySection, maxSections> eqSections {};
    /** Sections in use, 0..32. */
    std::uint64_t sectionCount = 0;
    /** A and D are the splits' low-pass sections, B and C their all-pass sections. */
    std::array<LegacyDisplaySection, 4> crossoverSections {};
    /** Low 1, low 2, mid 1, mid 2, high 1, high 2. */
    std::array<float, 6> bandGains { 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f };
    /** Apply the band combination. */
    bool crossover = false;
};

/** The first edition's display record, published by its telemetry sink through a triple buffer
    for the tonal-response feed (one reader). */
struct LegacyDisplayRecord : LegacyDisplayFields
{
    /** Raised for every new record. */
    std::uint64_t revision = 0;
    /** The EQ is on. */
    bool active = false;
    /** Display delay of the band gains. */
    float delayMs = 0.0f;
    /** A change clears the band-gain queue. */
    std::uint64_t tag = 0;
};
} // namespace Tessel2
