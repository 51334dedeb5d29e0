#include "dsp/filters/SpecWrapper.h"

#include "dsp/filters/SpecListener.h"

#include <algorithm>
#include <exception>

namespace core
{
SpecWrapper::SpecWrapper (int initialMaxBlockSize, int initialNumChannels, double initialSampleRate)
    : maxBlockSize (initialMaxBlockSize),
      numChannels (initialNumChannels),
      bufferPools (std::make_unique<dsp::BufferPoolCollection> (*this))
{
    setSampleRate (initialSampleRate);
}

SpecWrapper::~SpecWrapper() = default;

void SpecWrapper::setSampleRate (double newSampleRate) noexcept
{
    sampleRate = newSampleRate;
    halfSampleRate = newSampleRate * 0.5;
    inverseSampleRate = 1.0 / newSampleRate;
    inverseHalfSampleRate = 1.0 / (newSampleRate * 0.5);
    samplesPerMillisecond = newSampleRate * 0.001;
}

void SpecWrapper::prepare (int newMaxBlockSize, int newNumChannels, bool force, double newSampleRate)
{
    const bool changed = newMaxBlockSize != maxBlockSize || newNumChannels != numChannels
                         || ! (newSampleRate == sampleRate);
    maxBlockSize = newMaxBlockSize;
    numChannels = newNumChannels;
    setSampleRate (newSampleRate);

    if (force || changed)
        update();
}

void SpecWrapper::update()
{
    // A listener that throws (a convolver whose preparation fails, say) must not leave the ones
    // after it sized for the old block: they would be handed larger blocks next.
    std::exception_ptr firstFailure;

    try
    {
        bufferPools->resizeToOwner();
    }
    catch (...)
    {
        firstFailure = std::current_exception();
    }

    {
        const std::scoped_lock lock (mutex);
        // Blocks built during the notification are already configured by their constructors;
        // indices (not iterators) survive the list growing meanwhile.
        const auto end = listeners.size();
        for (std::size_t i = 0; i < end && i < listeners.size(); ++i)
        {
            try
            {
                listeners[i]->specChanged();
            }
            catch (...)
            {
                if (! firstFailure)
                    firstFailure = std::current_exception();
            }
        }
    }

    if (firstFailure)
        std::rethrow_exception (firstFailure);
}

std::size_t SpecWrapper::getNumListeners() const
{
    const std::scoped_lock lock (mutex);
    return listeners.size();
}

void SpecWrapper::addListener (SpecListener& listener)
{
    const std::scoped_lock lock (mutex);
    listeners.push_back (&listener);
}

void SpecWrapper::removeListener (SpecListener& listener) noexcept
{
    const std::scoped_lock lock (mutex);
    const auto found = std::find (listeners.begin(), listeners.end(), &listener);
    if (found != listeners.end())
        listeners.erase (found);
}
} // namespace core
