#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace se::inference::models
{
/** The downloadable networks, indexing the model table. Only beatThis is ever requested. */
enum class Model : std::int32_t
{
    beatThis = 0,
    reserved1 = 1,
    reserved2 = 2,
    reserved3 = 3
};

inline constexpr std::int32_t modelCount = 4;

/** One downloadable file: its name on the server and in the cache folder, its length and the
    SHA-256 of its bytes (64 lowercase hexadecimal characters). */
struct Part
{
    std::string name;
    std::uint64_t size = 0;
    std::string sha256;
};

/** One entry of the model table: the published file's name, length and digest, and the parts
    whose concatenation, in list order, is the file. A single-part model repeats its own name,
    size and digest in its one part. */
struct ModelDescription
{
    std::string name;
    std::uint64_t size = 0;
    std::string sha256;
    std::vector<Part> parts;
};

/** The four descriptions, indexed by Model value. Built on first use (after the test hooks have
    had their say), never changed afterwards, destroyed at exit; any thread.

    Entry 0 is the beat network's weight file. Its digest is a release constant of the build
    (empty when the build names none, which makes every use of it fail as an invalid model
    hash). Entries 1 to 3 are held for further networks and are empty, so they fail validation
    as invalid descriptions. */
[[nodiscard]] const std::array<std::reference_wrapper<const ModelDescription>, modelCount>& modelTable();

/** The beat network's published file name and size. */
inline constexpr const char* beatModelFileName = "beatthis-final0-f32-v1.bin";
inline constexpr std::uint64_t beatModelSize = 81'006'464;
} // namespace se::inference::models
