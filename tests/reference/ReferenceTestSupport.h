#pragma once

#include "reference/ReferenceAudio.h"

#include "tests/support/TestSupport.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace t2test::reference
{
/** The processor's stereo spec at 48 kHz. */
[[nodiscard]] std::shared_ptr<core::SpecWrapper> makeSpec();

/** A reference object with the given options, prepared for `hostRate`, stereo, 512 frames. */
[[nodiscard]] std::unique_ptr<Tessel2::ReferenceAudio> makeReference (Tessel2::ReferenceAudio::Options options = {},
                                                                     double hostRate = 48000.0);

/** Writes interleaved float samples with libsndfile; `format` is a libsndfile format word
    (SF_FORMAT_WAV | SF_FORMAT_FLOAT by default). */
void writeAudioFile (const std::filesystem::path& path, int channels, int rate, const std::vector<float>& interleaved,
                     int format = 0);

/** Polls the status until the predicate holds (or 20 s pass) and returns the newest status. */
Miro::Json::Value waitForStatus (Tessel2::ReferenceAudio& reference,
                                 const std::function<bool (const Miro::Json::Value&)>& predicate,
                                 std::chrono::milliseconds timeout = std::chrono::seconds (20));

/** The newest status object. */
[[nodiscard]] Miro::Json::Value currentStatus (Tessel2::ReferenceAudio& reference);

/** The status's string member, or "" when absent. */
[[nodiscard]] std::string text (const Miro::Json::Value& status, const char* key);

/** Waits until the published loop is the one of the newest loop request and returns it (null on
    a timeout). */
const Tessel2::ReferenceAudio::Loop* waitForCurrentLoop (Tessel2::ReferenceAudio& reference,
                                                         std::chrono::milliseconds timeout = std::chrono::seconds (20));

/** A reader that reports any format and makes its samples with a function of (channel, frame);
    optionally it stops inside its first read until a gate opens. */
class FakeReader final : public Tessel2::ReferenceAudio::DecodeReader
{
public:
    FakeReader (int channels, std::int64_t frames, double rate, std::function<float (int, std::int64_t)> sample = {});

    bool read (float* const* destChannels, int numChannels, std::int64_t startFrame, int numFrames) override;

    std::function<float (int, std::int64_t)> sample;
    /** When set: the first read says it started and waits for `release` to open. */
    std::shared_ptr<Gate> entered;
    std::shared_ptr<Gate> release;
    std::shared_ptr<std::atomic<int>> reads = std::make_shared<std::atomic<int>> (0);
};
} // namespace t2test::reference

namespace t2test::reference
{
/** A temporary folder with small audio files made on demand. */
class AudioFiles
{
public:
    /** A stereo (or mono) float WAV of `seconds` at `rate`: channel c frame f holds
        0.5 sin(2 pi (220 + 110 c) f / rate) + 0.001 (f % 7). */
    std::filesystem::path tone (const std::string& name, double seconds, int rate, int channels = 2);
    [[nodiscard]] std::filesystem::path path (const std::string& name) const { return folder.path() / name; }

    TemporaryFolder folder;
};

/** The sample `tone` writes. */
[[nodiscard]] float toneSample (int channel, std::int64_t frame, int rate);

/** The members whose values differ between two status objects (present in one only included). */
[[nodiscard]] std::vector<std::string> changedKeys (const Miro::Json::Value& before, const Miro::Json::Value& after);
/** The keys of a status object, sorted. */
[[nodiscard]] std::vector<std::string> keysOf (const Miro::Json::Value& status);
} // namespace t2test::reference
