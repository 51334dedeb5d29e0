#include "plugin/params/ThreadRandom.h"

namespace core::util
{
juce::Random& threadRandom() noexcept
{
    // JUCE's default constructor seeds from the time and the system's random sources.
    thread_local juce::Random random;
    return random;
}
} // namespace core::util
