#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

/* The beat network's weight file "final0": a 128-byte header, then 138 float tensors at fixed
   offsets. The file holds no names or shapes; the program carries the tensor directory below.
   Everything here only reads the constant directory and read-only bytes, so any thread may call
   it (never the audio thread: the mapped variants may download and map the file). */
namespace se::bar::detail
{
/** The weight file's length, which also bounds every tensor. */
inline constexpr std::uint64_t final0FileSize = 81'006'464;
inline constexpr std::uint32_t final0TensorCount = 138;

/** One tensor of the directory: rows x cols floats, row-major, at offset bytes from the start. */
struct TensorEntry
{
    std::string name;
    std::uint64_t offset = 0;
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
};

/** The 138 tensors sorted by name in byte order, the first at 128 and each next one at the first
    multiple of 64 at or after the end of the one before; built on first use. */
[[nodiscard]] const std::vector<TensorEntry>& final0Directory();

/** The mapped weight file of model 0 (mapModel): exactly final0FileSize bytes, alive until the
    process ends. Throws the model cache's errors. */
[[nodiscard]] std::span<const std::byte> mappedFinal0();

/** Checks the header and the placement of every tensor of the directory in the given bytes.
    Throws Error code 5 "Invalid model final0 resource header" (also for fewer than
    final0FileSize bytes), "Overlapping model final0 tensors" or the lookup's errors. */
void validateFinal0Header (std::span<const std::byte> bytes, std::span<const TensorEntry> directory);
void validateFinal0Header (std::span<const std::byte> bytes);

/** The same check on the mapped weight file. */
void validateFinal0Header();

/** The first float of the named tensor inside the bytes. Throws Error code 5 "Missing model
    tensor: " + name when no entry has the name, "Invalid model tensor shape: " + name when the
    shape differs from the directory's or the entry lies outside the file or off a 64-byte
    boundary, and "Invalid model final0 resource header" for fewer than final0FileSize bytes. */
[[nodiscard]] const float* modelTensor (std::span<const std::byte> bytes, std::span<const TensorEntry> directory,
                                        std::string_view name, std::uint64_t rows, std::uint64_t cols);
[[nodiscard]] const float* modelTensor (std::span<const std::byte> bytes, std::string_view name,
                                        std::uint64_t rows, std::uint64_t cols);

/** The same lookup in the mapped weight file. */
[[nodiscard]] const float* modelTensor (std::string_view name, std::uint64_t rows, std::uint64_t cols);
} // namespace se::bar::detail
