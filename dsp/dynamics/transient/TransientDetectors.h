#pragma once

#include "dsp/dynamics/transient/TransientShaper.h"

#include <memory>

namespace Melvora
{
/** The left and right transient detectors of the Calm stage, set up for it at every spec
    change: hold 0.05 s, tension 0.9, sensitivity 0.6 (a trigger needs five times the mean) and
    a lock-out of 0.115 s, so that one attack triggers once.

    Audio thread: tuneBandLimit, reset and the shapers' processing never allocate. specChanged
    runs on prepare paths. Registered with an empty name. */
class TransientDetectors : public core::SpecListener
{
public:
    static constexpr float holdSeconds = 0.05f;
    static constexpr float tension = 0.9f;
    static constexpr float sensitivity = 0.6f;
    static constexpr float lockoutSeconds = 0.115f;

    explicit TransientDetectors (std::shared_ptr<core::SpecWrapper> spec);

    void specChanged() override;

    /** Turns both detectors' band limiting off (the Calm stage low-passes their input itself) and
        tunes their pre-filters: high-pass min (0.95 R, 2000) and low-pass within
        [high-pass + 1, R], R = max (0.49 x rate, 20), a non-finite low-pass counting as 10000. */
    void tuneBandLimit (float lowPassHz) noexcept;

    void reset() noexcept;

    /** Channel 0 is the left detector, any other the right one. */
    [[nodiscard]] core::TransientShaper& operator[] (int channel) noexcept { return channel == 0 ? left : right; }

    core::TransientShaper left;
    core::TransientShaper right;
};
} // namespace Melvora
