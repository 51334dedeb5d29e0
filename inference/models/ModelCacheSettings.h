#pragma once

#include "inference/models/Cache.h"

#include <chrono>
#include <optional>
#include <string>

/* The process-wide settings behind the default cache, the model table and the default address:
   the build's release constants, unless the test hooks replaced them. Any thread. */
namespace se::inference::models::detail
{
[[nodiscard]] Options defaultCacheOptions();
[[nodiscard]] std::string beatModelSha256();
[[nodiscard]] std::string modelDownloadHost();
[[nodiscard]] std::chrono::milliseconds mapModelBudget();

/** The build's own values (empty when the build names none). */
[[nodiscard]] std::string releaseBeatModelSha256();
[[nodiscard]] std::string releaseModelDownloadHost();
} // namespace se::inference::models::detail
