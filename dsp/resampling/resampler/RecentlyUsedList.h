#pragma once

#include <algorithm>
#include <vector>

namespace core::dsp::resampling
{
/** The design stores' lookup: finds the first entry that `matches` accepts, moves it to the back
    of `entries` (the most recently used end, so that trimming the front drops the least recently
    used) and returns it, or returns an empty entry. The caller holds the lock guarding the list. */
template <typename Entry, typename Matches>
Entry takeMostRecentlyUsed (std::vector<Entry>& entries, Matches&& matches)
{
    const auto found = std::find_if (entries.begin(), entries.end(), matches);
    if (found == entries.end())
        return {};
    auto entry = *found;
    entries.erase (found);
    entries.push_back (entry);
    return entry;
}
} // namespace core::dsp::resampling
