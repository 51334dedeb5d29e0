// The first edition's engine end to end through the built VST3 and the offline host, as a host
// runs it: "legacy_mode" on through --param, its oversampling setting ("Off", "On", "Ultra") and
// its true-peak switch through a state file that the plug-in's own state code wrote, host blocks
// of 333 samples. One host run per check and case: an impulse comes out exactly as late as the
// latency the plug-in reports, and 30 s of music with every first-edition control at an extreme
// renders without a NaN or an infinity.

#include "processor/Processor.h"
#include "tests/processor/endtoend/programs/EndToEndMaterial.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <ostream>
#include <string>
#include <vector>

namespace
{
using t2e2e::Stereo;

constexpr const char* settingNames[] = { "Off", "On", "Ultra" };

struct LegacyCase
{
    double rate;
    int factor;
};

void PrintTo (const LegacyCase& c, std::ostream* os) { *os << static_cast<int> (c.rate) << " Hz, " << settingNames[c.factor]; }

std::string caseName (const testing::TestParamInfo<LegacyCase>& info)
{
    return std::to_string (static_cast<int> (info.param.rate)) + "Hz" + settingNames[info.param.factor];
}

std::vector<LegacyCase> cases()
{
    std::vector<LegacyCase> all;
    for (const double rate : { 44100.0, 48000.0 })
        for (const int factor : { 0, 1, 2 })
            all.push_back ({ rate, factor });
    return all;
}

/** The arguments that run the first edition at `factor`: a state file written by an in-process
    processor with the two dynamic-state keys set, "legacy_mode" on, and one --param per entry of
    `plain` (the processor's own parameter at that plain value, normalised); `maxima` sets every
    continuous "ts1_" control to its maximum when true, its minimum when false, and every switch
    of the first edition on, when given. */
juce::StringArray legacyArguments (int factor, bool truePeak, const std::filesystem::path& folder, const bool* maxima)
{
    Tessel2::Processor processor (nullptr);
    auto& gui = processor.getProductState().gui;
    gui.setDynamicStateValue ("legacy_oversampling_factor", Miro::Json::Value (factor));
    gui.setDynamicStateValue ("legacy_true_peak", Miro::Json::Value (truePeak ? 1 : 0));
    juce::MemoryBlock state;
    processor.getStateInformation (state);
    const juce::File stateFile ((folder / "settings.state").string());
    EXPECT_TRUE (stateFile.replaceWithData (state.getData(), state.getSize()));

    juce::StringArray arguments { "--block", "333", "--state", stateFile.getFullPathName(), "--param", "legacy_mode=1" };
    if (maxima == nullptr)
        return arguments;
    int controls = 0;
    for (auto* parameter : processor.getParameters())
    {
        auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter);
        if (ranged == nullptr || ! (ranged->paramID.startsWith ("ts1_") || ranged->paramID == "unity"))
            continue;
        // A switch (two steps) is on; a choice or a range sits at its end.
        const bool isSwitch = ranged->getNumSteps() == 2;
        const float normalised = isSwitch || *maxima ? 1.0f : 0.0f;
        arguments.addArray ({ "--param", ranged->paramID + "=" + juce::String (normalised, 7) });
        ++controls;
    }
    EXPECT_EQ (controls, 30) << "the 29 \"ts1_\" controls and Unity";
    return arguments;
}

class LegacyChainEndToEnd : public testing::TestWithParam<LegacyCase>
{
};

TEST_P (LegacyChainEndToEnd, AnImpulseComesOutExactlyAsLateAsThePluginReports)
{
    const auto c = GetParam();
    const t2test::TemporaryFolder folder;
    const auto input = t2e2e::impulse (c.rate, static_cast<std::size_t> (c.rate / 2), 0, 0.1f); // -20 dBFS
    const auto in = folder.path() / "in.wav";
    const auto out = folder.path() / "out.wav";
    t2e2e::writeWav (input, in);
    auto arguments = legacyArguments (c.factor, false, folder.path(), nullptr);
    arguments.addArray ({ "--input", juce::String (in.string()), "--output", juce::String (out.string()), "--no-compensate" });
    const auto run = t2e2e::runOfflineHost (arguments);
    ASSERT_EQ (run.exitCode, 0) << run.output;
    const auto output = t2e2e::readWav (out);
    ASSERT_TRUE (output.has_value());
    ASSERT_EQ (output->size(), input.size());

    const int latency = run.latency();
    ASSERT_GT (latency, 0) << run.output;
    for (int ch = 0; ch < 2; ++ch)
    {
        const auto& y = output->channel (ch);
        const auto peak = std::max_element (y.begin(), y.end(), [] (float a, float b) { return std::abs (a) < std::abs (b); });
        EXPECT_EQ (std::distance (y.begin(), peak), latency) << "channel " << ch << "\n" << run.output;
        // The default voicing shapes the impulse but keeps it near its level.
        EXPECT_NEAR (std::abs (*peak), 0.1f, 0.03f) << "channel " << ch;
    }
    std::cout << "[ measured ] " << static_cast<int> (c.rate) << " Hz " << settingNames[c.factor] << ": latency " << latency
              << " samples" << std::endl;
}

TEST_P (LegacyChainEndToEnd, ThirtySecondsOfMusicWithEveryControlAtAnExtremeStayFinite)
{
    const auto c = GetParam();
    if (t2e2e::fluidsynthProgram().empty() || t2e2e::generalMidiBank().empty())
        GTEST_SKIP() << "fluidsynth and timgm6mb-soundfont are needed (scripts/deps/endtoend.txt)";
    const auto& music = t2e2e::music (c.rate);
    ASSERT_GT (music.size(), 0u);
    // The arrangement again and again, up to 30 s.
    Stereo input;
    input.sampleRate = c.rate;
    const auto length = static_cast<std::size_t> (30.0 * c.rate);
    for (int ch = 0; ch < 2; ++ch)
    {
        auto& x = input.channel (ch);
        x.resize (length);
        for (std::size_t i = 0; i < length; ++i)
            x[i] = music.channel (ch)[i % music.size()];
    }

    // At 44.1 kHz every range at its top (the hottest drive, true peak on); at 48 kHz at its
    // bottom (true peak off). Every switch on in both, the monitor modes at their last.
    const bool maxima = c.rate == 44100.0;
    const t2test::TemporaryFolder folder;
    const auto in = folder.path() / "in.wav";
    const auto out = folder.path() / "out.wav";
    t2e2e::writeWav (input, in);
    auto arguments = legacyArguments (c.factor, maxima, folder.path(), &maxima);
    arguments.addArray ({ "--input", juce::String (in.string()), "--output", juce::String (out.string()) });
    const auto run = t2e2e::runOfflineHost (arguments);
    ASSERT_EQ (run.exitCode, 0) << run.output;
    const auto output = t2e2e::readWav (out);
    ASSERT_TRUE (output.has_value());
    ASSERT_EQ (output->size(), input.size());

    std::size_t nonFinite = 0;
    for (int ch = 0; ch < 2; ++ch)
        for (const float v : output->channel (ch))
            nonFinite += std::isfinite (v) ? 0u : 1u;
    EXPECT_EQ (nonFinite, 0u);
    // Not silenced either: the music comes through the extremes.
    const auto tail = output->size() / 2;
    double energy = 0.0;
    for (int ch = 0; ch < 2; ++ch)
        for (std::size_t i = tail; i < output->size(); ++i)
            energy += std::isfinite (output->channel (ch)[i]) ? static_cast<double> (output->channel (ch)[i]) * output->channel (ch)[i] : 0.0;
    EXPECT_GT (energy, 1.0e-8 * static_cast<double> (output->size() - tail)); // above -80 dBFS RMS
    std::cout << "[ measured ] " << static_cast<int> (c.rate) << " Hz " << settingNames[c.factor] << (maxima ? " maxima" : " minima")
              << ": peak " << t2e2e::toDb (t2e2e::samplePeak (*output)) << " dBFS, RMS " << t2e2e::toDb (t2e2e::rms (*output))
              << " dBFS" << std::endl;
}

INSTANTIATE_TEST_SUITE_P (LegacyChain, LegacyChainEndToEnd, testing::ValuesIn (cases()), caseName);
} // namespace
