// The reference in the host's session: its path and selection saved with the processor's state,
// the file reloaded in the background on restore with the stored selection, and a file that has
// gone missing since, which is kept in the session until the editor takes it to ask the user.

#include "processor/Processor.h"
#include "runtime/reflect/SerializingReflector.h"
#include "tests/processor/ProcessorTestSupport.h"

#include <gtest/gtest.h>

#include <juce_audio_formats/juce_audio_formats.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace reference_session_state_test
{

namespace
{
using t2test::makeProcessor;
using Tessel2::Processor;
using Tessel2::ReferenceAudio;

/** A mono 16-bit WAV of `seconds` at 8 kHz: a quiet 440 Hz sine. */
void writeTone (const std::filesystem::path& path, double seconds)
{
    constexpr double rate = 8000.0;
    const int frames = static_cast<int> (seconds * rate);
    juce::AudioBuffer<float> audio (1, frames);
    for (int i = 0; i < frames; ++i)
        audio.setSample (0, i, static_cast<float> (0.25 * std::sin (2.0 * M_PI * 440.0 * i / rate)));

    const juce::File file (path.string());
    auto stream = std::make_unique<juce::FileOutputStream> (file);
    ASSERT_TRUE (stream->openedOk());
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), rate, 1, 16, {}, 0));
    ASSERT_NE (writer, nullptr);
    (void) stream.release(); // the writer owns it now
    ASSERT_TRUE (writer->writeFromAudioSampleBuffer (audio, 0, frames));
}

/** The newest status object. */
Miro::Json::Value statusOf (ReferenceAudio& reference)
{
    std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
    return *reference.statusSnapshot (last);
}

std::string statusText (const Miro::Json::Value& status)
{
    const auto* s = status.find ("status");
    return s != nullptr && s->isString() ? s->asString() : std::string {};
}

std::string nameOf (const Miro::Json::Value& status)
{
    const auto* s = status.find ("name");
    return s != nullptr && s->isString() ? s->asString() : std::string {};
}

/** Polls the status until the predicate holds (20 s at most); every status seen goes to `seen`. */
Miro::Json::Value waitForStatus (ReferenceAudio& reference, const std::function<bool (const Miro::Json::Value&)>& predicate,
                                 std::vector<Miro::Json::Value>* seen = nullptr)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (20);
    std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
    Miro::Json::Value newest = statusOf (reference);
    while (true)
    {
        if (auto copy = reference.statusSnapshot (last))
        {
            newest = std::move (*copy);
            if (seen != nullptr)
                seen->push_back (newest);
        }
        if (predicate (newest) || std::chrono::steady_clock::now() > deadline)
            return newest;
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
}

/** Whether a status shows a decoded file whose loop is published: still analysing its beats, or
    done with them (on a build without the beat model the analysis ends at once with its error). */
bool playsItsLoop (const Miro::Json::Value& s)
{
    return (statusText (s) == "analyzing" || statusText (s) == "ready") && s.find ("start") != nullptr;
}

/** The status once a decode has settled and its loop is published. */
Miro::Json::Value waitForLoop (ReferenceAudio& reference, std::vector<Miro::Json::Value>* seen = nullptr)
{
    return waitForStatus (reference, [] (const Miro::Json::Value& s) {
        return statusText (s) == "error" || statusText (s) == "missing" || playsItsLoop (s);
    }, seen);
}

struct SavedKeys
{
    std::string path;
    double start = -1.0;
    double end = -1.0;
};

/** What the processor's state writes for the reference in the host's session. */
SavedKeys savedKeys (Processor& processor)
{
    Miro::Json::Value document;
    serializing::Reflector writer (document, serializing::Reflector::write, 1);
    processor.getProductState().serialize (writer);
    return { document.at ("reference_audio_path").asString(), document.at ("reference_loop_start").asDouble(),
             document.at ("reference_loop_end").asDouble() };
}

juce::MemoryBlock blobOf (Processor& processor)
{
    juce::MemoryBlock blob;
    processor.getStateInformation (blob);
    return blob;
}

void restoreBlob (Processor& processor, const juce::MemoryBlock& blob)
{
    processor.setStateInformation (blob.getData(), static_cast<int> (blob.getSize()));
}

/** Restores the three reference keys through the state hook (values as a host's session could
    hold them). */
void restoreKeys (Processor& processor, const std::string& path, Miro::Json::Value start, Miro::Json::Value end)
{
    Miro::Json::Object document { { "reference_audio_path", path },
                                  { "reference_loop_start", std::move (start) },
                                  { "reference_loop_end", std::move (end) } };
    processor.getProductState().restore (Miro::Json::Value (std::move (document)), 1);
}

class ReferenceSessionState : public ::testing::Test
{
protected:
    std::string tone (const char* name, double seconds)
    {
        const auto path = folder.path() / name;
        writeTone (path, seconds);
        // As the reference names a file it loaded.
        return juce::File (path.string()).getFullPathName().toStdString();
    }

    t2test::TemporaryFolder folder;
};

TEST_F (ReferenceSessionState, NothingLoadedSavesAnEmptyPathAndRestoresAnEmptyReference)
{
    auto empty = makeProcessor();
    const auto keys = savedKeys (*empty);
    EXPECT_EQ (keys.path, "");
    EXPECT_EQ (keys.start, 0.0);
    EXPECT_EQ (keys.end, 0.0);

    // Restored over a loaded reference, it removes that one.
    auto target = makeProcessor();
    auto& reference = target->getReferenceAudio();
    reference.loadFile (juce::File (tone ("a.wav", 3.0)), false);
    ASSERT_TRUE (playsItsLoop (waitForLoop (reference)));
    reference.comparing = true;

    restoreBlob (*target, blobOf (*empty));
    const auto status = statusOf (reference);
    EXPECT_EQ (statusText (status), "empty");
    EXPECT_EQ (status.asObject().size(), 2u) << "only status and revision";
    EXPECT_EQ (reference.getSource(), nullptr);
    EXPECT_EQ (reference.publishedLoop.load(), nullptr);
    EXPECT_FALSE (reference.comparing.load());
    EXPECT_EQ (savedKeys (*target).path, "");
}

TEST_F (ReferenceSessionState, ARestoredSessionReloadsTheFileWithItsSelection)
{
    const auto path = tone ("song.wav", 20.0);
    auto source = makeProcessor();
    auto& original = source->getReferenceAudio();
    original.loadFile (juce::File (path), false);
    ASSERT_TRUE (playsItsLoop (waitForLoop (original)));
    original.select (12.5, 16.5);
    ASSERT_EQ (waitForStatus (original, [] (const Miro::Json::Value& s) {
                   return s.find ("start") != nullptr && s.at ("start").asDouble() == 12.5;
               }).at ("end").asDouble(),
               16.5);
    const auto blob = blobOf (*source);

    auto restored = makeProcessor();
    auto& reference = restored->getReferenceAudio();
    restoreBlob (*restored, blob);
    const auto first = statusOf (reference);
    EXPECT_EQ (statusText (first), "loading");
    EXPECT_EQ (reference.getPath(), path);

    std::vector<Miro::Json::Value> seen;
    const auto settled = waitForLoop (reference, &seen);
    ASSERT_TRUE (playsItsLoop (settled)) << statusText (settled);
    EXPECT_EQ (nameOf (settled), "song.wav");
    EXPECT_DOUBLE_EQ (settled.at ("start").asDouble(), 12.5);
    EXPECT_DOUBLE_EQ (settled.at ("end").asDouble(), 16.5);
    const auto [start, end] = reference.getSelection();
    EXPECT_DOUBLE_EQ (start, 12.5);
    EXPECT_DOUBLE_EQ (end, 16.5);
    ASSERT_NE (reference.publishedLoop.load(), nullptr);
    EXPECT_DOUBLE_EQ (reference.publishedLoop.load()->startSeconds, 12.5);
    for (const auto& s : seen)
        EXPECT_TRUE (statusText (s) == "loading" || statusText (s) == "analyzing" || statusText (s) == "ready") << statusText (s);
}

// Stored bounds that are not numbers count as 0; a selection the file cannot hold gives way to a
// default loop (half the file, at most 8 s, in its middle); a path that is not absolute loads
// nothing.
TEST_F (ReferenceSessionState, RestoredSelectionsAndPathsAreCheckedBeforeUse)
{
    const auto long_ = tone ("long.wav", 6.0);
    const auto short_ = tone ("short.wav", 4.0);
    const double nan = std::numeric_limits<double>::quiet_NaN();

    struct Case
    {
        const char* name;
        std::string path;
        Miro::Json::Value start, end;
        double expectedStart, expectedEnd; // -1: a default loop
    };
    const std::vector<Case> cases {
        { "start NaN", long_, Miro::Json::Value (nan), Miro::Json::Value (3.0), 0.0, 3.0 },
        { "start null (how NaN is written)", long_, Miro::Json::Value(), Miro::Json::Value (2.5), 0.0, 2.5 },
        { "start beyond the file", short_, Miro::Json::Value (12.5), Miro::Json::Value (16.5), -1.0, -1.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto processor = makeProcessor();
        auto& reference = processor->getReferenceAudio();
        restoreKeys (*processor, c.path, c.start, c.end);
        const auto status = waitForLoop (reference);
        ASSERT_TRUE (playsItsLoop (status)) << statusText (status);
        const double start = status.at ("start").asDouble(), end = status.at ("end").asDouble();
        if (c.expectedStart >= 0.0)
        {
            EXPECT_DOUBLE_EQ (start, c.expectedStart);
            EXPECT_DOUBLE_EQ (end, c.expectedEnd);
        }
        else
        {
            EXPECT_NEAR (end - start, 2.0, 1.0e-9);
            EXPECT_GE (start, 0.35 * 2.0);
            EXPECT_LE (start, 0.65 * 2.0);
        }
        EXPECT_EQ (reference.getSelection(), std::make_pair (start, end));
    }

    auto processor = makeProcessor();
    auto& reference = processor->getReferenceAudio();
    const auto generation = reference.getLoadGeneration();
    for (const char* relative : { "short.wav", "./short.wav", "song/short.wav" })
    {
        SCOPED_TRACE (relative);
        restoreKeys (*processor, relative, Miro::Json::Value (1.0), Miro::Json::Value (2.0));
        EXPECT_EQ (statusText (statusOf (reference)), "empty");
        EXPECT_EQ (reference.getPath(), "");
        EXPECT_EQ (savedKeys (*processor).path, "");
    }
    EXPECT_EQ (reference.getLoadGeneration(), generation + 3) << "one raise per restore: nothing was queued";
    std::this_thread::sleep_for (std::chrono::milliseconds (100));
    EXPECT_EQ (statusText (statusOf (reference)), "empty");
    EXPECT_EQ (reference.getSource(), nullptr);
}

TEST_F (ReferenceSessionState, OfTwoRestoresInQuickSuccessionOnlyTheLastLoads)
{
    const auto first = tone ("first.wav", 6.0);
    const auto second = tone ("second.wav", 5.0);
    auto processor = makeProcessor();
    auto& reference = processor->getReferenceAudio();

    restoreKeys (*processor, first, Miro::Json::Value (1.0), Miro::Json::Value (3.0));
    restoreKeys (*processor, second, Miro::Json::Value (2.0), Miro::Json::Value (4.0));
    std::vector<Miro::Json::Value> seen;
    const auto settled = waitForLoop (reference, &seen);
    ASSERT_TRUE (playsItsLoop (settled)) << statusText (settled);
    EXPECT_EQ (nameOf (settled), "second.wav");
    EXPECT_DOUBLE_EQ (settled.at ("start").asDouble(), 2.0);
    ASSERT_NE (reference.getSource(), nullptr);
    EXPECT_DOUBLE_EQ (reference.getSource()->duration(), 5.0);
    for (const auto& s : seen)
        EXPECT_NE (nameOf (s), "first.wav");
    EXPECT_EQ (reference.getPath(), second);
}

TEST_F (ReferenceSessionState, AMissingFileStaysInTheSessionUntilTheEditorTakesIt)
{
    const auto path = tone ("gone.wav", 3.0);
    auto source = makeProcessor();
    auto& original = source->getReferenceAudio();
    original.loadFile (juce::File (path), false);
    ASSERT_TRUE (playsItsLoop (waitForLoop (original)));
    original.select (1.0, 2.0);
    (void) waitForStatus (original, [] (const Miro::Json::Value& s) {
        return s.find ("start") != nullptr && s.at ("start").asDouble() == 1.0;
    });
    const auto blob = blobOf (*source);
    source.reset();
    std::filesystem::remove (path);

    auto restored = makeProcessor();
    auto& reference = restored->getReferenceAudio();
    restoreBlob (*restored, blob);
    const auto missing = waitForLoop (reference);
    ASSERT_EQ (statusText (missing), "missing");
    EXPECT_EQ (nameOf (missing), "gone.wav");

    // No editor has shown: a save keeps the reference as the session had it.
    auto keys = savedKeys (*restored);
    EXPECT_EQ (keys.path, path);
    EXPECT_EQ (keys.start, 1.0);
    EXPECT_EQ (keys.end, 2.0);
    auto again = makeProcessor();
    restoreBlob (*again, blobOf (*restored));
    EXPECT_EQ (statusText (waitForLoop (again->getReferenceAudio())), "missing");

    // The editor takes the path once, to ask the user about it; the reference is removed from the
    // session, the selection kept for a located file.
    const auto taken = reference.takeMissingPath();
    ASSERT_TRUE (taken.has_value());
    EXPECT_EQ (*taken, path);
    EXPECT_FALSE (reference.takeMissingPath().has_value());
    const auto status = statusOf (reference);
    EXPECT_EQ (statusText (status), "empty");
    EXPECT_EQ (status.asObject().size(), 2u) << "only status and revision";
    keys = savedKeys (*restored);
    EXPECT_EQ (keys.path, "");
    EXPECT_EQ (reference.getSelection(), std::make_pair (1.0, 2.0));
}

// The product's reference analyses the beats of every decoded file. A build without the beat
// model's digest cannot use the model, so the analysis ends at once with its error, and the
// time-based loop keeps playing.
TEST_F (ReferenceSessionState, TheProductsReferenceRunsTheBeatAnalysisOfEachDecodedFile)
{
    auto processor = makeProcessor();
    auto& reference = processor->getReferenceAudio();
    reference.loadFile (juce::File (tone ("beats.wav", 6.0)), false);
    // The default loop is built beside the analysis, so either may end first.
    const auto done = waitForStatus (reference, [] (const Miro::Json::Value& s) {
        return statusText (s) == "ready" && s.find ("start") != nullptr;
    });
    ASSERT_EQ (statusText (done), "ready");
    ASSERT_NE (done.find ("start"), nullptr);
    ASSERT_NE (done.find ("error"), nullptr);
    EXPECT_EQ (done.at ("error").asString().rfind ("Beat detection: ", 0), 0u) << done.at ("error").asString();
    EXPECT_NE (reference.publishedLoop.load(), nullptr);
}
} // namespace

} // namespace reference_session_state_test
