#pragma once

#include <juce_core/juce_core.h>

namespace core::util
{
/** The calling thread's own random source, created and seeded randomly on the thread's first use
    and kept until the thread ends; shared by randomisation and the GUI parameters' mouse-up
    marker. Never shared between threads, so it needs no lock. */
[[nodiscard]] juce::Random& threadRandom() noexcept;
} // namespace core::util
