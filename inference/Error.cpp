/*
 * Turns error codes into printed names, and a progress callback's refusal into a cancelled Error
 * that unwinds the analysis.
 */
#include "inference/Error.h"

namespace se::bar
{
const char* errorName (se::inference::ErrorCode code) noexcept
{
    // The numbers must stay in step with the values of ErrorCode; a value outside it reaches the
    // default.
    switch (static_cast<std::int32_t> (code))
    {
        case 0: return "invalid_input";
        case 1: return "insufficient_beats";
        case 2: return "cancelled";
        case 3: return "resource_limit";
        case 4: return "model_unavailable";
        case 5: return "invalid_model";
        case 6: return "audio_format";
        default: return "unknown";
    }
}

namespace detail
{
void reportProgress (const ProgressCallback& progress, const char* stage, double fraction)
{
    if (progress && ! progress (stage, fraction))
        throw se::inference::Error (se::inference::ErrorCode::cancelled, "Analysis cancelled");
}
} // namespace detail
} // namespace se::bar
