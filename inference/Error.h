#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace se::inference
{
/** What went wrong in the beat models, the backend selection or the model cache. Catchers that
    fall back to another path decide on the code alone. */
enum class ErrorCode : std::int32_t
{
    invalidInput = 0,
    insufficientBeats = 1,
    cancelled = 2,
    resourceLimit = 3,
    modelUnavailable = 4,
    invalidModel = 5,
    audioFormat = 6
};

/** The one exception type of the inference layer and the beat analysis: a runtime error whose
    text is the message, with a code beside it. Thrown by value, caught by reference; any
    thread. */
class Error : public std::runtime_error
{
public:
    Error (ErrorCode errorCode, const std::string& message)
        : std::runtime_error (message), code (errorCode)
    {
    }

    ErrorCode code;
};
} // namespace se::inference

namespace se::bar
{
/** The printed name of a code ("invalid_input" .. "audio_format"); "unknown" for any value
    outside the enumeration. Any thread. */
[[nodiscard]] const char* errorName (se::inference::ErrorCode code) noexcept;

/** The analysis progress callback: a stage text and a fraction from 0 to 1 within the stage,
    answering whether to go on. Empty: no reporting and no cancellation. */
using ProgressCallback = std::function<bool (const char* stage, double fraction)>;

namespace detail
{
/** Reports one step: does nothing for an empty callback, else calls it and throws Error code 2
    "Analysis cancelled" when it answers false. Runs on the thread of the analysis. */
void reportProgress (const ProgressCallback& progress, const char* stage, double fraction);
} // namespace detail
} // namespace se::bar
