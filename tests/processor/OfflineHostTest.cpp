// The offline host as the README runs it: the real VST3 binary renders a signal, the host
// prints the integrated loudness (checked against libebur128 on the file it wrote), and a state
// saved by one run is restored by the next.

#include "tests/support/TestSupport.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_core/juce_core.h>

#include <ebur128.h>
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace offline_host_test
{

#if ! defined (T2_OFFLINE_HOST)
// Without T2_OFFLINE_HOST there is no host binary to start, so a single skipped test stands in for
// the suite and the report still says why nothing ran.
TEST (OfflineHost, NeedsThePluginBuild) { GTEST_SKIP() << "built without the plug-in formats"; }
#else

namespace
{
struct Run
{
    // Stays at -1 when the host could not be started, which matches neither the 0 nor the 1 the
    // tests expect, so a failed start cannot pass for a result.
    int exitCode = -1;
    std::string output;
};

// Runs the host to its end and gathers stdout and stderr in one string, so an error message is
// found the same way as the printed measurements.
Run runHost (const juce::StringArray& arguments)
{
    juce::StringArray command { T2_OFFLINE_HOST };
    command.addArray (arguments);
    juce::ChildProcess process;
    Run run;
    if (! process.start (command, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
        return run;
    // Reading comes before waiting: a child that fills its output pipe while nobody reads it would
    // block and never exit.
    run.output = process.readAllProcessOutput().toStdString();
    process.waitForProcessToFinish (60000);
    run.exitCode = static_cast<int> (process.getExitCode());
    return run;
}

/** libebur128's integrated loudness of a WAV file. */
double referenceLoudness (const juce::File& file)
{
    juce::WavAudioFormat wav;
    // The reader takes over the released stream; the last argument has the stream deleted if no
    // reader can be made for it.
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));
    if (reader == nullptr)
        return 0.0;
    const auto length = static_cast<int> (reader->lengthInSamples);
    const auto channels = static_cast<int> (reader->numChannels);
    juce::AudioBuffer<float> buffer (channels, length);
    reader->read (&buffer, 0, length, 0, true, true);

    auto* state = ebur128_init (static_cast<unsigned> (channels), static_cast<unsigned long> (reader->sampleRate), EBUR128_MODE_I);
    // Frames lie one after another with their channels side by side: in stereo, frame 3 of the
    // right channel is at 3 x 2 + 1 = 7.
    std::vector<float> interleaved (static_cast<std::size_t> (length * channels));
    for (int i = 0; i < length; ++i)
        for (int ch = 0; ch < channels; ++ch)
            interleaved[static_cast<std::size_t> (i * channels + ch)] = buffer.getSample (ch, i);
    // The count is in frames, not in single samples, so the channel count is not multiplied in.
    ebur128_add_frames_float (state, interleaved.data(), static_cast<std::size_t> (length));
    double lufs = 0.0;
    ebur128_loudness_global (state, &lufs);
    ebur128_destroy (&state);
    return lufs;
}

// Finds the number on the line labelled `line`; the dot matches no line break, so a label cannot
// pair with another line's value. Gives 0.0 when nothing matches, which callers must rule out
// before comparing. The label goes into the pattern unescaped.
double printedLoudness (const std::string& output, const std::string& line)
{
    const std::regex pattern (line + R"(: .*integrated (-?[0-9]+\.[0-9]+) LUFS)");
    std::smatch match;
    if (! std::regex_search (output, match, pattern))
        return 0.0;
    return std::stod (match[1].str());
}

// The pattern needs both spaces after the colon. A missing line gives -1, which fails the callers'
// lower bounds.
int printedLatency (const std::string& output)
{
    const std::regex pattern (R"(latency:  ([0-9]+) samples)");
    std::smatch match;
    return std::regex_search (output, match, pattern) ? std::stoi (match[1].str()) : -1;
}

TEST (OfflineHost, PrintsTheIntegratedLoudnessOfInputAndOutput)
{
    const t2test::TemporaryFolder folder;
    const juce::File out (juce::String ((folder.path() / "demo.wav").string()));
    // The first edition's engine, bypassed, passes its input on delayed by the latency it
    // reports, which the host compensates: both read the same (the crossfade's float rounding
    // stays far below the printed hundredths).
    const auto run = runHost ({ "--demo", "6", "--rate", "48000", "--block", "333", "--param", "legacy_mode=1", "--param", "normal_pass=1",
                                "--output", out.getFullPathName() });
    ASSERT_EQ (run.exitCode, 0) << run.output;

    const double input = printedLoudness (run.output, "input");
    const double output = printedLoudness (run.output, "output");
    // Two missing lines would both read as 0.0 and agree with each other, so this has to hold
    // before the comparisons mean anything.
    ASSERT_NE (output, 0.0) << run.output;
    EXPECT_NEAR (input, output, 0.005);
    EXPECT_NEAR (output, referenceLoudness (out), 0.01) << run.output;
    EXPECT_GT (printedLatency (run.output), 0) << run.output;
}

TEST (OfflineHost, TheNormalEngineReportsItsChainsLatencyAndTheOutputIsMeasured)
{
    const t2test::TemporaryFolder folder;
    const juce::File out (juce::String ((folder.path() / "normal.wav").string()));
    // No engine is selected, so the default one runs. 333 is 5 x 64 + 13, so the host's blocks
    // never line up with the chain's fixed ones.
    const auto run = runHost ({ "--demo", "3", "--rate", "48000", "--block", "333", "--output", out.getFullPathName() });
    ASSERT_EQ (run.exitCode, 0) << run.output;
    // The chain's own latency plus its fixed block of 64 samples ("Normal").
    EXPECT_GT (printedLatency (run.output), 64) << run.output;
    const double output = printedLoudness (run.output, "output");
    ASSERT_NE (output, 0.0) << run.output;
    EXPECT_NEAR (output, referenceLoudness (out), 0.01) << run.output;
}

TEST (OfflineHost, AStateSavedByOneRunIsRestoredByTheNext)
{
    const t2test::TemporaryFolder folder;
    const auto file = [&] (const char* name) { return juce::String ((folder.path() / name).string()); };

    auto first = runHost ({ "--demo", "1", "--output", file ("a.wav"), "--param", "unity=1", "--param", "reference_gain=0.25",
                            "--save-state", file ("first.state") });
    ASSERT_EQ (first.exitCode, 0) << first.output;
    // No parameters are passed here: whatever differs from the defaults in the second state can
    // only have come from the first.
    auto second = runHost ({ "--demo", "1", "--output", file ("b.wav"), "--state", file ("first.state"), "--save-state", file ("second.state") });
    ASSERT_EQ (second.exitCode, 0) << second.output;

    const auto saved = juce::File (file ("first.state")).loadFileAsString();
    const auto restored = juce::File (file ("second.state")).loadFileAsString();
    // A file that cannot be read loads as an empty string, and two empty strings would compare
    // equal below.
    ASSERT_TRUE (saved.isNotEmpty());
    EXPECT_EQ (restored, saved);

    // Without the state, the parameters are back at their defaults.
    auto third = runHost ({ "--demo", "1", "--output", file ("c.wav"), "--save-state", file ("third.state") });
    ASSERT_EQ (third.exitCode, 0) << third.output;
    // Shows that the equality above means something: a host that ignored the state it was given
    // would have saved these defaults in the second run too.
    EXPECT_NE (juce::File (file ("third.state")).loadFileAsString(), saved);
}

TEST (OfflineHost, RejectsAStateFileItCannotReadWithAClearError)
{
    const t2test::TemporaryFolder folder;
    const auto run = runHost ({ "--demo", "1", "--output", juce::String ((folder.path() / "x.wav").string()), "--state",
                                juce::String ((folder.path() / "missing.state").string()) });
    // Exactly 1, so the host itself must have ended with an error; a host that did not start would
    // leave -1.
    EXPECT_EQ (run.exitCode, 1);
    EXPECT_NE (run.output.find ("cannot read state file"), std::string::npos) << run.output;
}
} // namespace
#endif

} // namespace offline_host_test
