// The built plug-in in a digital audio workstation that users run on Linux: Debian's Ardour 7,
// headless (ardour7-lua on its "None (Dummy)" backend, so no audio device and no display). For LV2
// and for VST3 in turn the test makes a new 48 kHz session with one stereo track playing a
// music-like region, inserts the plug-in from the build folder, sets a few parameters through the
// host's controls, saves and closes the session, reopens it, and exports it through Ardour's own
// export. It checks that Ardour finds the plug-in, runs it and reads its latency,
// that the export matches the offline host's render of the same input with the same parameter
// values, and that the reopened session recalls the parameters and the plug-in's own state.
//
// Ardour drives the session through tests/processor/daw/programs/ardour_session.lua, each step in
// an ardour7-lua process of its own.

#include "tests/support/TestSupport.h"
#include "tools/offline-host/DemoSignal.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr double seconds = 4.0;

/** One parameter the host sets. Ardour shows a JUCE LV2 plug-in's parameters as patch properties
    in the parameter's own units, and a VST3 plug-in's as normalised controls named by the
    parameter's name; the offline host takes the normalised value. The ranges are the parameter
    table's (web/common/Parameters.json), all linear. */
struct Setting
{
    const char* id;
    const char* vst3Name;
    float value;
    float minimum, maximum;

    [[nodiscard]] float normalised() const { return (value - minimum) / (maximum - minimum); }
};

const std::vector<Setting> settings {
    { "in_gain", "In", 3.0f, -24.0f, 24.0f },
    { "wide", "Wide", 0.5f, 0.0f, 1.0f },
    { "low", "Low", 1.5f, -6.0f, 6.0f },
    { "tone_on", "Aura Enable", 0.0f, 0.0f, 1.0f },
    { "silk", "Silk", 1.0f, 0.0f, 3.0f },
};

struct Format
{
    const char* name;     // as the Lua script and Ardour's session file name the type
    const char* uniqueId; // Ardour's identifier of the plug-in
};

void PrintTo (const Format& format, std::ostream* os) { *os << format.name; }

bool isLv2 (const Format& format) { return juce::String (format.name) == "LV2"; }

juce::File vst3Folder()
{
    // <folder>/<bundle>.vst3/Contents/<arch>/<name>.so
    return juce::File (T2_VST3_BINARY).getParentDirectory().getParentDirectory().getParentDirectory().getParentDirectory();
}

juce::File lv2Folder() { return juce::File (T2_LV2_BUNDLE).getParentDirectory(); }

struct ProgramRun
{
    int exitCode = -1;
    bool timedOut = false;
    std::string output;

    /** The values of the lines "t2: KEY VALUE" the Lua script printed, in order. */
    [[nodiscard]] std::vector<std::string> reported (const std::string& key) const
    {
        std::vector<std::string> values;
        const std::regex line ("(^|\n)t2: " + key + " ([^\n]*)");
        for (auto it = std::sregex_iterator (output.begin(), output.end(), line); it != std::sregex_iterator(); ++it)
            values.push_back ((*it)[2].str());
        return values;
    }

    [[nodiscard]] std::string first (const std::string& key) const
    {
        const auto values = reported (key);
        return values.empty() ? std::string() : values.front();
    }
};

/** Runs a program to its end, killing it when it runs longer than the limit (a generous bound:
    the machine may be loaded; nothing waits a fixed time). */
ProgramRun runProgram (const juce::StringArray& command, std::chrono::seconds limit = std::chrono::seconds (240))
{
    ProgramRun run;
    juce::ChildProcess process;
    if (! process.start (command, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
    {
        run.output = "cannot start " + command[0].toStdString();
        return run;
    }

    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::thread watchdog ([&] {
        std::unique_lock lock (mutex);
        if (! finished.wait_for (lock, limit, [&] { return done; }))
        {
            run.timedOut = true;
            process.kill();
        }
    });
    run.output = process.readAllProcessOutput().toStdString();
    process.waitForProcessToFinish (60000);
    {
        const std::lock_guard lock (mutex);
        done = true;
    }
    finished.notify_one();
    watchdog.join();
    run.exitCode = run.timedOut ? -1 : static_cast<int> (process.getExitCode());
    return run;
}

std::string describe (const juce::StringArray& command, const ProgramRun& run)
{
    return command.joinIntoString (" ").toStdString() + (run.timedOut ? " (killed: it ran too long)" : "") + " exited with "
         + std::to_string (run.exitCode) + ":\n" + run.output;
}

void writeWav (const juce::File& file, const juce::AudioBuffer<float>& buffer)
{
    file.deleteFile();
    auto stream = file.createOutputStream();
    ASSERT_NE (stream, nullptr) << file.getFullPathName();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (stream.get(), sampleRate, static_cast<unsigned> (buffer.getNumChannels()), 32, {}, 0));
    ASSERT_NE (writer, nullptr);
    stream.release(); // the writer owns it now
    ASSERT_TRUE (writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples()));
}

juce::AudioBuffer<float> channel (const juce::AudioBuffer<float>& buffer, int ch)
{
    juce::AudioBuffer<float> mono (1, buffer.getNumSamples());
    mono.copyFrom (0, 0, buffer, ch, 0, buffer.getNumSamples());
    return mono;
}

struct Audio
{
    double rate = 0.0;
    juce::AudioBuffer<float> buffer;
};

Audio readWav (const juce::File& file)
{
    Audio audio;
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));
    if (reader == nullptr)
        return audio;
    audio.rate = reader->sampleRate;
    audio.buffer.setSize (static_cast<int> (reader->numChannels), static_cast<int> (reader->lengthInSamples));
    reader->read (&audio.buffer, 0, audio.buffer.getNumSamples(), 0, true, true);
    return audio;
}

/** The energy of (a shifted by `shift` samples) - b relative to that of b, in dB, over every
    sample both cover. */
double residualDb (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b, int shift = 0)
{
    double error = 0.0, signal = 0.0;
    for (int ch = 0; ch < std::min (a.getNumChannels(), b.getNumChannels()); ++ch)
        for (int i = 0; i < b.getNumSamples(); ++i)
        {
            const int j = i + shift;
            const double x = (j >= 0 && j < a.getNumSamples()) ? a.getSample (ch, j) : 0.0;
            const double y = b.getSample (ch, i);
            error += (x - y) * (x - y);
            signal += y * y;
        }
    return 10.0 * std::log10 (std::max (error, 1.0e-30) / std::max (signal, 1.0e-30));
}

/** The plug-in's state as the session file `snapshot` holds it: the chunk Ardour writes for a
    VST3, or the state string of the LV2 state folder the file names. Empty when none is found. */
juce::String savedPluginState (const juce::File& sessionFolder, const juce::String& snapshot, const Format& format)
{
    const auto xml = juce::XmlDocument::parse (sessionFolder.getChildFile (snapshot + ".ardour"));
    if (xml == nullptr)
        return {};
    juce::XmlElement* processor = nullptr;
    for (auto* route : xml->getChildByName ("Routes")->getChildIterator())
        for (auto* child : route->getChildWithTagNameIterator ("Processor"))
            if (child->getStringAttribute ("unique-id") == format.uniqueId)
                processor = child;
    if (processor == nullptr)
        return {};

    if (! isLv2 (format))
    {
        const auto* vst3 = processor->getChildByName ("vst3");
        const auto* chunk = vst3 != nullptr ? vst3->getChildByName ("chunk") : nullptr;
        return chunk != nullptr ? chunk->getAllSubText().trim() : juce::String();
    }

    const auto* lv2 = processor->getChildByName ("lv2");
    if (lv2 == nullptr)
        return {};
    const auto ttl = sessionFolder.getChildFile ("plugins")
                         .getChildFile (processor->getStringAttribute ("id"))
                         .getChildFile (lv2->getStringAttribute ("state-dir"))
                         .getChildFile ("state.ttl")
                         .loadFileAsString();
    const std::regex literal (R"re(StateString> "([^"]+)")re");
    std::smatch match;
    const auto text = ttl.toStdString();
    return std::regex_search (text, match, literal) ? juce::String (match[1].str()) : juce::String();
}

/** The normalised parameter values in the plug-in's own state (the "Params" element of the XML
    its state blob holds), decoded from the text the session keeps: JUCE's own base64 form in an
    LV2 state, standard base64 of the VST3 state stream (Ardour's header, then the blob). */
std::map<std::string, double> stateParameterValues (const juce::String& savedState, const Format& format)
{
    juce::MemoryBlock blob;
    if (isLv2 (format))
        blob.fromBase64Encoding (savedState);
    else
    {
        juce::MemoryOutputStream decoded;
        juce::Base64::convertFromBase64 (decoded, savedState);
        blob = decoded.getMemoryBlock();
    }
    const std::string_view bytes (static_cast<const char*> (blob.getData()), blob.getSize());
    const auto start = bytes.find ("<Root");
    const auto end = bytes.find ("</Root>", start == std::string_view::npos ? 0 : start);
    std::map<std::string, double> values;
    if (start == std::string_view::npos || end == std::string_view::npos)
        return values;
    const auto xml = juce::parseXML (juce::String::fromUTF8 (bytes.data() + start, static_cast<int> (end + 7 - start)));
    const auto* params = xml != nullptr ? xml->getChildByName ("Params") : nullptr;
    if (params != nullptr)
        for (const auto* param : params->getChildIterator())
            if (param->hasAttribute ("Value"))
                values[param->getTagName().toStdString()] = param->getDoubleAttribute ("Value");
    return values;
}

class ArdourSession : public ::testing::TestWithParam<Format>
{
protected:
    void SetUp() override
    {
        for (const auto* tool : { T2_ARDOUR_LUA, T2_ARDOUR_VST3_SCANNER })
        {
            if (juce::String (tool).isEmpty() || ! juce::File (tool).existsAsFile())
            {
                GTEST_SKIP() << "Ardour 7 is not installed (Debian package \"ardour\"; scripts/install-deps installs it)";
            }
        }

        // The host searches the folders the test names, as a user's LV2_PATH and VST3_PATH would.
        ::setenv ("LV2_PATH", lv2Folder().getFullPathName().toRawUTF8(), 1);
        ::setenv ("VST3_PATH", vst3Folder().getFullPathName().toRawUTF8(), 1);
    }

    /** Runs one step of the Lua script on the session folder. A step is done when it prints its
        final line (KEY ...), which it does after saving and closing the session. Ardour 7.3's
        headless tools now and then crash or hang on their own, with or without a plug-in in the
        session (a heap corruption reported by glibc while opening a session, exporting or
        tearing down): such a step is run again, up to three times, on the session folder as it
        was before the step. A step that reports an error fails at once. */
    ProgramRun lua (const juce::StringArray& arguments, const juce::File& sessionFolder, const std::string& doneKey)
    {
        juce::StringArray command { T2_ARDOUR_LUA, T2_ARDOUR_SESSION_SCRIPT };
        command.addArray (arguments);
        const auto backup = sessionFolder.getSiblingFile (sessionFolder.getFileName() + "-before-step");
        backup.deleteRecursively();
        if (sessionFolder.isDirectory())
        {
            EXPECT_TRUE (sessionFolder.copyDirectoryTo (backup));
        }

        ProgramRun run;
        for (int attempt = 1; attempt <= 3; ++attempt)
        {
            run = runProgram (command, std::chrono::seconds (120));
            if (! run.first (doneKey).empty())
            {
                if (run.exitCode != 0)
                    std::cout << "note: " << arguments[0] << " finished its work, then " << describe (command, run) << std::endl;
                return run;
            }
            if (! run.reported ("error").empty() || attempt == 3)
                break;
            std::cout << "note: Ardour did not finish " << arguments[0] << " (attempt " << attempt << "), running it again: "
                      << describe (command, run) << std::endl;
            sessionFolder.deleteRecursively();
            if (backup.isDirectory())
            {
                EXPECT_TRUE (backup.copyDirectoryTo (sessionFolder));
            }
        }
        ADD_FAILURE() << describe (command, run);
        return run;
    }
};

TEST_P (ArdourSession, RunsSavesRecallsAndExportsThePluginAsTheOfflineHostRendersIt)
{
    const auto& format = GetParam();
    const t2test::TemporaryFolder folder;
    const juce::File work (juce::String (folder.path().string()));

    // Ardour lists a VST3 once its scanner has indexed the bundle into the cache that sessions
    // read: its plug-in manager runs the scanner on every bundle of the VST3 search path, and so
    // does the test, with the scanner's libraries found the way Ardour's own launcher finds them,
    // forcing a fresh index (Ardour's rescan) so that the plug-in just built is the one listed.
    if (! isLv2 (format))
        for (const auto& bundle : vst3Folder().findChildFiles (juce::File::findDirectories, false, "*.vst3"))
        {
            const juce::File scanner (T2_ARDOUR_VST3_SCANNER);
            const juce::StringArray command { "/usr/bin/env", "LD_LIBRARY_PATH=" + scanner.getParentDirectory().getFullPathName(),
                                              scanner.getFullPathName(), "-f", "-v", bundle.getFullPathName() };
            const auto scan = runProgram (command);
            ASSERT_EQ (scan.exitCode, 0) << describe (command, scan);
            ASSERT_NE (scan.output.find ("Found Plugin: Tessel2"), std::string::npos) << describe (command, scan);
        }

    // The region: a few seconds of music-like material, one mono file a channel as Ardour keeps
    // a stereo region, and the stereo file the offline host renders. Ardour runs the plug-in on
    // silence between opening a session and exporting it, which leaves some stages (the "silk"
    // saturation's first few hundred milliseconds after preparation differ from its output after
    // silence by up to -50 dB) elsewhere than a fresh preparation does: the offline host gets a
    // second of silence before the music, cut from its output again.
    const auto input = t2tools::makeDemoSignal (sampleRate, seconds);
    const int lead = static_cast<int> (sampleRate);
    juce::AudioBuffer<float> hostInput (2, lead + input.getNumSamples());
    hostInput.clear();
    for (int ch = 0; ch < 2; ++ch)
        hostInput.copyFrom (ch, lead, input, ch, 0, input.getNumSamples());
    const auto left = work.getChildFile ("left.wav"), right = work.getChildFile ("right.wav"), stereo = work.getChildFile ("input.wav");
    writeWav (left, channel (input, 0));
    writeWav (right, channel (input, 1));
    writeWav (stereo, hostInput);

    // Ardour names a session's folder after the session, and its audio folder below after both.
    const juce::String name ("daw");
    const auto session = work.getChildFile (name);
    const auto create = lua ({ "create", session.getFullPathName(), name, left.getFullPathName(), right.getFullPathName(),
                               juce::String (input.getNumSamples()) },
                             session, "created");
    ASSERT_EQ (create.first ("rate"), "48000") << create.output;
    ASSERT_EQ (create.first ("created"), name.toStdString()) << create.output;

    juce::StringArray assignments, keys;
    for (const auto& s : settings)
    {
        const auto key = juce::String (isLv2 (format) ? s.id : s.vst3Name);
        keys.add (key);
        assignments.add (key + "=" + juce::String (isLv2 (format) ? s.value : s.normalised(), 9));
    }
    juce::StringArray insertArguments { "insert", session.getFullPathName(), name, format.name, format.uniqueId };
    insertArguments.addArray (assignments);
    const auto insert = lua (insertArguments, session, "inserted");
    ASSERT_EQ (insert.first ("inserted"), format.uniqueId) << insert.output;
    ASSERT_EQ (insert.first ("regions"), "1") << insert.output;
    // The host's controls took the values.
    const auto set = insert.reported ("set");
    ASSERT_EQ (set.size(), settings.size()) << insert.output;
    for (std::size_t i = 0; i < settings.size(); ++i)
    {
        const auto expected = isLv2 (format) ? settings[i].value : settings[i].normalised();
        const auto [key, value] = [&] {
            const juce::String line (set[i]);
            return std::pair { line.upToFirstOccurrenceOf ("=", false, false), line.fromFirstOccurrenceOf ("=", false, false).getFloatValue() };
        }();
        EXPECT_EQ (key, keys[static_cast<int> (i)]);
        EXPECT_NEAR (value, expected, 1.0e-6) << key;
    }

    // Reopened and exported through Ardour's own export: its master bus over the session range,
    // in the 32-bit float WAV format Ardour ships ("BWAV 32float Export"), through an export
    // preset of the test's in the user's export folder.
    const juce::String preset ("6d1f4b0e-4a8e-4c61-9a57-2b1e0c7d5e31");
    const auto presetFile = juce::File (juce::String ((t2test::testHome() / ".config" / "ardour7" / "export" / "t2-float.preset").string()));
    ASSERT_TRUE (presetFile.getParentDirectory().createDirectory());
    ASSERT_TRUE (presetFile.replaceWithText (
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<ExportPreset id=\"" + preset + "\" name=\"Tessel2 test: WAV float\">\n"
        "  <ExportFormat id=\"20b4ab09-6452-4cb3-bd66-b921cdbd2942\"/>\n"
        "  <ExportFilename><Folder relative=\"1\" path=\"export\"/></ExportFilename>\n"
        "</ExportPreset>\n"));
    const auto exported = work.getChildFile ("ardour.wav");
    juce::StringArray reopenArguments { "reopen", session.getFullPathName(), name, format.name, "recalled", preset, work.getFullPathName(), "ardour" };
    reopenArguments.addArray (keys);
    const auto inspect = lua (reopenArguments, session, "reopened");
    ASSERT_EQ (inspect.first ("exported"), exported.getFullPathName().toStdString()) << inspect.output;
    // The plug-in is there and running, and the host has its latency (checked below).
    EXPECT_EQ (inspect.first ("unknown-processors"), "0") << inspect.output;
    EXPECT_EQ (inspect.first ("plugin"), format.uniqueId) << inspect.output;
    EXPECT_EQ (inspect.first ("name"), "Tessel2") << inspect.output;
    EXPECT_EQ (inspect.first ("active"), "1") << inspect.output;

    // A VST3's controls show the plug-in's values again. Ardour keeps no value of an LV2 patch
    // property in its session and learns none from the plug-in while no editor of its runs, so
    // its LV2 controls read 0 after reopening; there the plug-in's own state shows the recall.
    if (! isLv2 (format))
    {
        const auto values = inspect.reported ("value");
        ASSERT_EQ (values.size(), settings.size()) << inspect.output;
        for (std::size_t i = 0; i < settings.size(); ++i)
        {
            const juce::String line (values[i]);
            EXPECT_EQ (line.upToFirstOccurrenceOf ("=", false, false), keys[static_cast<int> (i)]);
            EXPECT_NEAR (line.fromFirstOccurrenceOf ("=", false, false).getFloatValue(), settings[i].normalised(), 1.0e-6) << line;
        }
    }

    // The state the reopened plug-in gives the session is the state it gave before closing.
    const auto saved = savedPluginState (session, name, format);
    const auto recalled = savedPluginState (session, "recalled", format);
    ASSERT_TRUE (saved.isNotEmpty()) << "no plug-in state in " << session.getChildFile (name + ".ardour").getFullPathName();
    EXPECT_EQ (recalled, saved);
    const auto inState = stateParameterValues (recalled, format);
    for (const auto& s : settings)
    {
        ASSERT_EQ (inState.count (s.id), 1u) << s.id << " is missing from the plug-in's state";
        EXPECT_NEAR (inState.at (s.id), s.normalised(), 1.0e-6) << s.id;
    }

    // The offline host renders the same input with the same values in the host's block size.
    const auto rendered = work.getChildFile ("offline.wav");
    juce::StringArray hostCommand { T2_OFFLINE_HOST, "--input", stereo.getFullPathName(), "--output", rendered.getFullPathName(),
                                    "--rate", "48000", "--block", "1024" };
    for (const auto& s : settings)
        hostCommand.addArray ({ "--param", juce::String (s.id) + "=" + juce::String (s.normalised(), 9) });
    const auto host = runProgram (hostCommand);
    ASSERT_EQ (host.exitCode, 0) << describe (hostCommand, host);

    // The host reads the latency the plug-in reports (the offline host prints what the plug-in
    // reported to JUCE's hosting), and compensates it: the export lines up with the input.
    const std::regex latencyLine (R"(latency: +([0-9]+) samples)");
    std::smatch match;
    ASSERT_TRUE (std::regex_search (host.output, match, latencyLine)) << host.output;
    const auto reportedLatency = match[1].str();
    EXPECT_GT (std::stoi (reportedLatency), 64);
    EXPECT_EQ (inspect.first ("latency"), reportedLatency) << inspect.output;
    EXPECT_EQ (inspect.first ("track-latency"), reportedLatency) << inspect.output;

    const auto fromArdour = readWav (exported);
    const auto hostOutput = readWav (rendered);
    ASSERT_EQ (fromArdour.rate, sampleRate);
    ASSERT_EQ (fromArdour.buffer.getNumChannels(), 2);
    ASSERT_EQ (fromArdour.buffer.getNumSamples(), input.getNumSamples());
    ASSERT_EQ (hostOutput.buffer.getNumSamples(), hostInput.getNumSamples());
    Audio fromHost { sampleRate, juce::AudioBuffer<float> (2, input.getNumSamples()) };
    for (int ch = 0; ch < 2; ++ch)
        fromHost.buffer.copyFrom (ch, 0, hostOutput.buffer, ch, lead, input.getNumSamples());
    // The parameters changed the sound, so matching the render says they reached the plug-in.
    EXPECT_GT (residualDb (input, fromHost.buffer), -40.0);
    const auto latency = std::stoi (reportedLatency);
    const auto residual = residualDb (fromArdour.buffer, fromHost.buffer);
    std::cout << format.name << ": latency " << latency << " samples, export against the offline render " << residual << " dB" << std::endl;
    EXPECT_LT (residual, -90.0)
        << "residual against the render shifted by the latency: " << residualDb (fromArdour.buffer, fromHost.buffer, latency)
        << " dB (later), " << residualDb (fromArdour.buffer, fromHost.buffer, -latency) << " dB (earlier)";
}

INSTANTIATE_TEST_SUITE_P (Formats, ArdourSession,
                          ::testing::Values (Format { "LV2", "urn:orvane:tessel2" }, Format { "VST3", "ABCDEF019182FAEB4F72766E5473326D" }),
                          [] (const auto& info) { return std::string (info.param.name); });
} // namespace
