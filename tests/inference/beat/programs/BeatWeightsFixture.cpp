/*
 * Reads the generated weight file and its digest from the folder compiled in as
 * T2_BEAT_WEIGHTS_DIR. Tests get the model either through the process's default cache, set to that
 * folder and digest, or as a private byte copy they may alter.
 */
#include "tests/inference/beat/programs/BeatWeightsFixture.h"

#include "inference/models/ModelCacheTestHooks.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace t2test::beat
{
std::filesystem::path generatedModel()
{
    return std::filesystem::path (T2_BEAT_WEIGHTS_DIR) / "beatthis-final0-f32-v1.bin";
}

std::string generatedModelDigest()
{
    std::ifstream in (std::filesystem::path (T2_BEAT_WEIGHTS_DIR) / "beatthis-final0-f32-v1.sha256");
    std::string digest;
    in >> digest;
    // A SHA-256 has 64 hex digits. A missing file leaves the string empty and ends here too.
    if (digest.size() != 64)
        throw std::runtime_error ("the beat_weights fixture left no digest");
    return digest;
}

void useGeneratedModel()
{
    se::inference::models::Options options;
    options.directory = T2_BEAT_WEIGHTS_DIR;
    se::inference::models::testhooks::setDefaultCacheOptions (options);
    se::inference::models::testhooks::setBeatModelSha256 (generatedModelDigest());
}

std::vector<std::byte> generatedModelBytes()
{
    // Opening at the end lets tellg give the size; seekg then returns to the start for the read.
    std::ifstream in (generatedModel(), std::ios::binary | std::ios::ate);
    if (! in)
        throw std::runtime_error ("the beat_weights fixture left no model");
    std::vector<std::byte> bytes (static_cast<std::size_t> (in.tellg()));
    in.seekg (0);
    in.read (reinterpret_cast<char*> (bytes.data()), static_cast<std::streamsize> (bytes.size()));
    return bytes;
}
} // namespace t2test::beat
