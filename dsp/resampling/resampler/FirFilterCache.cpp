#include "dsp/resampling/resampler/FirFilterCache.h"

#include "dsp/resampling/resampler/RecentlyUsedList.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace core::dsp::resampling
{
namespace
{
struct Store
{
    std::mutex mutex;
    // Most recently used last.
    std::vector<std::shared_ptr<const FirLowpassKernel>> entries;
};

Store& store()
{
    static Store instance;
    return instance;
}

std::shared_ptr<const FirLowpassKernel> findAndTouch (Store& s, const FirLowpassSpec& spec)
{
    return takeMostRecentlyUsed (s.entries, [&] (const auto& entry) { return entry->getSpec() == spec; });
}
} // namespace

std::shared_ptr<const FirLowpassKernel> FirFilterCache::getLowpass (const FirLowpassSpec& requested)
{
    auto& s = store();
    // Entries are listed under the (clamped) spec their kernel keeps; a request within range
    // equals it.
    {
        const std::scoped_lock lock (s.mutex);
        if (auto kernel = findAndTouch (s, requested))
            return kernel;
    }

    // The same shape at another gain (an interpolator's twin of a decimator) is only scaled.
    std::shared_ptr<const FirLowpassKernel> shape;
    {
        const std::scoped_lock lock (s.mutex);
        for (const auto& entry : s.entries)
        {
            auto other = entry->getSpec();
            other.gain = requested.gain;
            if (other == requested)
            {
                shape = entry;
                break;
            }
        }
    }
    auto designed = shape != nullptr ? std::make_shared<const FirLowpassKernel> (*shape, requested.gain)
                                     : std::make_shared<const FirLowpassKernel> (requested);

    const std::scoped_lock lock (s.mutex);
    if (auto kernel = findAndTouch (s, designed->getSpec()))
        return kernel; // another thread designed it meanwhile
    s.entries.reserve (capacity);
    if (s.entries.size() >= capacity)
        s.entries.erase (s.entries.begin());
    s.entries.push_back (designed);
    return designed;
}

std::size_t FirFilterCache::size()
{
    auto& s = store();
    const std::scoped_lock lock (s.mutex);
    return s.entries.size();
}

void FirFilterCache::clear()
{
    auto& s = store();
    std::vector<std::shared_ptr<const FirLowpassKernel>> released;
    {
        const std::scoped_lock lock (s.mutex);
        released.swap (s.entries);
    }
}
} // namespace core::dsp::resampling
