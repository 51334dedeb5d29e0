#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

/* The weight file that the fixture "beat_weights" generated for this build. */
namespace t2test::beat
{
/** The generated model: the folder's "beatthis-final0-f32-v1.bin". */
[[nodiscard]] std::filesystem::path generatedModel();

/** Its SHA-256, as the generator printed it. */
[[nodiscard]] std::string generatedModelDigest();

/** Points the process's default model cache at the generated model's folder with its digest, so
    that mapModel maps it. Call before anything has used the default cache. */
void useGeneratedModel();

/** The generated model's bytes, read into memory (for altered copies). */
[[nodiscard]] std::vector<std::byte> generatedModelBytes();

/** Whether the sanitizers slow this build down. */
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool sanitized = true;
#else
inline constexpr bool sanitized = false;
#endif
} // namespace t2test::beat
