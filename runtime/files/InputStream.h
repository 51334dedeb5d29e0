#pragma once

#include "runtime/files/File.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <optional>

namespace core::files
{
/** A JUCE input stream over a local file, read through okvp::File, so that code written for
    web streams can read a file URL the same way. A file that cannot be opened gives an empty,
    exhausted stream. Never throws. One thread at a time, like the file inside it. */
class InputStream final : public juce::InputStream
{
public:
    /** path: a NUL-terminated UTF-8 path. */
    explicit InputStream (const char* path) noexcept;
    ~InputStream() override;

    /** Whether the file could be opened. */
    [[nodiscard]] bool isOpen() const noexcept { return file.has_value(); }

    juce::int64 getTotalLength() override;
    bool isExhausted() override;
    int read (void* destination, int count) override;
    juce::int64 getPosition() override;
    bool setPosition (juce::int64 newPosition) override;

private:
    std::optional<okvp::File> file;
    std::int64_t position = 0;
};
} // namespace core::files
