#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <string_view>

namespace juce
{
class RangedAudioParameter;
}

namespace Tessel2
{
/** The normal chain's view of the host parameters it reads: one binding per parameter, in the
    parameter table's order of the normal engine's parameters (then "unity"), and the processor's
    true-peak switch. A bound parameter is read from its current value (an atomic in the
    parameter) without a lock; an unbound one reads its stored value, which starts as the table's
    default, so a chain built outside a processor (tests, benchmarks) plays the default settings
    and a test can set any value with `setValue`.

    The processor's block is filled once, on the building thread before the first chain is built,
    and only read afterwards, from any thread; it outlives every chain that points at it. */
class NormalChainParameters
{
public:
    enum Id : int
    {
        normalPass,
        stereoLink,
        dcFilter,
        inGain,
        outGain,
        limit,
        bodyOn,
        body,
        releaseHold,
        wide,
        glowOn,
        glow,
        silk,
        low,
        mid,
        high,
        lowOn,
        midOn,
        highOn,
        wideOn,
        loudOn,
        midEqSelect,
        toneOn,
        boxTone,
        clean,
        cleanMix,
        calm,
        calmMix,
        multiL,
        multiM,
        multiH,
        smooth,
        smoothAmount,
        tape,
        tapeStyle,
        tapeAmount,
        thickOn,
        thickMood,
        thickDrive,
        thickTone,
        unity,
        count
    };

    /** One parameter as the table describes it: its ID, its plain default and its range. */
    struct Description
    {
        std::string_view id;
        float defaultValue;
        float minimum;
        float maximum;
    };

    static const std::array<Description, count> descriptions;

    NormalChainParameters() noexcept;

    /** [building thread, before any chain reads the block] Binds `id` to a host parameter (null
        unbinds it: its stored value is read again). */
    void bind (Id id, const juce::RangedAudioParameter* parameter) noexcept { bound[static_cast<std::size_t> (id)] = parameter; }

    /** [building thread] The stored value of an unbound parameter (plain units). */
    void setValue (Id id, float plainValue) noexcept { stored[static_cast<std::size_t> (id)] = plainValue; }

    /** [building thread] The switch the chain reads as "normal_true_peak"; null reads off. */
    void bindTruePeakSwitch (const std::atomic<bool>* flag) noexcept { truePeakSwitch = flag; }

    /** [any thread] The plain value (a choice's index, 0 or 1 for a switch). */
    [[nodiscard]] float plain (Id id) const noexcept;
    /** [any thread] The value within the parameter's range mapped to 0 .. 1. */
    [[nodiscard]] float normalised (Id id) const noexcept;
    /** [any thread] A switch: its plain value is 0.5 or above. */
    [[nodiscard]] bool isOn (Id id) const noexcept { return plain (id) >= 0.5f; }
    /** [any thread] A choice's index rounded to the nearest integer. */
    [[nodiscard]] int choiceIndex (Id id) const noexcept;
    /** [any thread] "normal_true_peak". */
    [[nodiscard]] bool truePeakOn() const noexcept
    {
        return truePeakSwitch != nullptr && truePeakSwitch->load (std::memory_order_relaxed);
    }

    [[nodiscard]] bool isBound (Id id) const noexcept { return bound[static_cast<std::size_t> (id)] != nullptr; }

    /** A block with every parameter at its default and no bindings; never changes. */
    [[nodiscard]] static const NormalChainParameters& defaults() noexcept;

private:
    std::array<const juce::RangedAudioParameter*, count> bound {};
    std::array<float, count> stored {};
    const std::atomic<bool>* truePeakSwitch = nullptr;
};
} // namespace Tessel2
