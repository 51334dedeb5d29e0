#pragma once

#include "dsp/filters/DspBuffer.h"
#include "legacy/core/SpecListener.h"
#include "runtime/core/SmoothedValue.h"

#include <vector>

namespace juce
{
class RangedAudioParameter;
}

namespace tessel2_legacy_core::dsp
{
/** Keeps the first edition's topology switches from clicking: for each watched parameter an
    applied value (what the engine reads) and a pending one (what the parameter holds). When a
    pending value changes, the block input fades to silence over `rampMs`; at silence every pending
    value becomes applied, and the input fades back in. So a switch takes effect only at the start
    of a block whose gain already rested at 0, and switches changed during one fade-out are applied
    together.

    Values are compared as floats equal to within rounding (the ramp's own rule), so a value that
    comes back as it was only by rounding starts no fade; one that changes and returns before the
    fade-out ends still causes one whole duck.

    Registered as "Ducker". `watch` (which may allocate) and `specChanged` on the thread that
    builds the chain; `synchronise`, `process` and the reads on the audio thread, without
    allocating. */
class Ducker : public SpecListener
{
public:
    struct Entry
    {
        float applied = 0.0f;
        float pending = 0.0f;
        juce::RangedAudioParameter* parameter = nullptr;
    };

    explicit Ducker (std::shared_ptr<SpecWrapper> spec);

    /** Ramp length = 50 ms of samples (truncated), then `synchronise`. */
    void specChanged() override;

    /** [building thread] Watches `parameter` (once; a watched one keeps its entry), its applied
        and pending values set to its normalised value. When the list is full, room is made for four
        more. */
    void watch (juce::RangedAudioParameter& parameter);

    /** Every entry takes the parameter's normalised value as applied and pending; the gain rests
        at 1.0 with no fade under way. */
    void synchronise() noexcept;

    /** [audio thread] The per-block step: notes changed parameters (starting or keeping a fade-out),
        applies the pending values when the gain rests at 0 (then fades in), and applies the gain
        ramp to every channel of `block` in place. */
    void process (const core::dsp::DspBuffer& block) noexcept;

    /** The applied normalised value of a watched parameter, or its live value for any other. */
    [[nodiscard]] float appliedValue (const juce::RangedAudioParameter& parameter) const noexcept;
    /** The same as a plain value (through the parameter's range). */
    [[nodiscard]] float plainValue (const juce::RangedAudioParameter& parameter) const noexcept;

    [[nodiscard]] const Entry* find (const juce::RangedAudioParameter& parameter) const noexcept;
    [[nodiscard]] const std::vector<Entry>& getEntries() const noexcept { return entries; }

    /** The gain ramp: current, target, step, remaining steps and ramp length. */
    soda::SmoothedValue<float> ramp { 1.0f };
    /** The watched parameters in insertion order (the map keyed by the parameter object). */
    std::vector<Entry> entries;
    float rampMs = 50.0f;
};
} // namespace tessel2_legacy_core::dsp
