/*
 * Presents a File as a juce::InputStream: a failed open leaves the optional empty, which the other
 * methods treat as length 0, and the position kept here is passed to File on each read and
 * advanced by the bytes delivered.
 */
#include "runtime/files/InputStream.h"

namespace core::files
{
InputStream::InputStream (const char* path) noexcept
{
    try
    {
        file.emplace (path != nullptr ? path : "");
    }
    catch (...)
    {
        file.reset();
    }
}

InputStream::~InputStream() = default;

juce::int64 InputStream::getTotalLength()
{
    return file.has_value() ? static_cast<juce::int64> (file->getSize()) : 0;
}

bool InputStream::isExhausted()
{
    return position >= getTotalLength();
}

int InputStream::read (void* destination, int count)
{
    if (! file.has_value() || count <= 0 || destination == nullptr)
        return 0;
    try
    {
        const auto got = file->read (static_cast<std::uint64_t> (position), destination, static_cast<std::uint64_t> (count));
        if (got <= 0)
            return 0;
        position += got;
        return static_cast<int> (got);
    }
    catch (...)
    {
        return 0;
    }
}

juce::int64 InputStream::getPosition()
{
    return position;
}

bool InputStream::setPosition (juce::int64 newPosition)
{
    // The length itself is a valid position and leaves the stream exhausted; a refused position
    // leaves the old one in place.
    if (newPosition < 0 || newPosition > getTotalLength())
        return false;
    position = newPosition;
    return true;
}
} // namespace core::files
