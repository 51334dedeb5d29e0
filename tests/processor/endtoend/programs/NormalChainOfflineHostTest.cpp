// The normal chain end to end through the built VST3 and the offline host, as a host runs it: the
// music material (General MIDI instruments rendered by fluidsynth) or the host's demo signal in
// host blocks of 333 samples, host parameters through --param and the oversampling factor and
// true-peak switch through a state file that the plug-in's own state code wrote.

#include "processor/Processor.h"
#include "tests/processor/endtoend/programs/EndToEndMaterial.h"
#include "tests/support/NormalChainSettings.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace
{
using t2e2e::Stereo;
using Id = Tessel2::NormalChainParameters::Id;

constexpr const char* factorNames[] = { "Fast", "Normal", "Pristine" };

/** One render's settings: the state's two keys and the host parameters. */
struct Render
{
    int factor = 1;
    bool truePeak = false;
    t2test::NormalChainSettings settings;
};

/** The arguments that give the plug-in `render`'s settings: a state file (written by an
    in-process processor with the two dynamic-state keys set) and one --param per setting, at the
    normalised value of the processor's own parameter. */
juce::StringArray settingArguments (const Render& render, const std::filesystem::path& folder)
{
    Tessel2::Processor processor (nullptr);
    auto& gui = processor.getProductState().gui;
    gui.setDynamicStateValue ("normal_saturation_oversampling_factor", Miro::Json::Value (render.factor));
    // The dynamic state holds both as numbers, as the page writes them.
    gui.setDynamicStateValue ("normal_true_peak", Miro::Json::Value (render.truePeak ? 1 : 0));
    juce::MemoryBlock state;
    processor.getStateInformation (state);
    const juce::File stateFile ((folder / "settings.state").string());
    EXPECT_TRUE (stateFile.replaceWithData (state.getData(), state.getSize()));

    juce::StringArray arguments { "--block", "333", "--state", stateFile.getFullPathName() };
    for (const auto& setting : render.settings)
    {
        const float normalised = t2test::normalisedValue (processor, setting);
        EXPECT_GE (normalised, 0.0f) << t2test::hostParameterId (setting.first);
        arguments.addArray ({ "--param", t2test::hostParameterId (setting.first) + "=" + juce::String (normalised, 7) });
    }
    return arguments;
}

/** Renders `input` (a file the test writes) through the plug-in; the output, or nothing when the
    host failed (the failure is recorded). */
std::optional<Stereo> renderThroughHost (const Stereo& input, const Render& render, const std::filesystem::path& folder,
                                         bool compensate, t2e2e::HostRun* runOut = nullptr)
{
    const auto in = folder / "in.wav";
    const auto out = folder / "out.wav";
    t2e2e::writeWav (input, in);
    auto arguments = settingArguments (render, folder);
    arguments.addArray ({ "--input", juce::String (in.string()), "--output", juce::String (out.string()) });
    if (! compensate)
        arguments.add ("--no-compensate");
    const auto run = t2e2e::runOfflineHost (arguments);
    if (runOut != nullptr)
        *runOut = run;
    EXPECT_EQ (run.exitCode, 0) << run.output;
    if (run.exitCode != 0)
        return std::nullopt;
    auto rendered = t2e2e::readWav (out);
    EXPECT_TRUE (rendered.has_value());
    if (rendered)
        EXPECT_EQ (rendered->size(), input.size());
    return rendered;
}

bool haveMaterial()
{
    return ! t2e2e::fluidsynthProgram().empty() && ! t2e2e::generalMidiBank().empty();
}

#define T2_NEED_HOST_AND_MATERIAL()                                                                  \
    do                                                                                               \
    {                                                                                                \
        if (! haveMaterial())                                                                        \
            GTEST_SKIP() << "fluidsynth and timgm6mb-soundfont are needed (scripts/deps/endtoend.txt)"; \
    } while (false)

std::string caseName (double rate, int factor, bool truePeak)
{
    return std::to_string (static_cast<int> (rate)) + "Hz" + factorNames[factor] + (truePeak ? "TruePeak" : "");
}

/** "input:    peak ... dBFS, RMS X dBFS": X. */
double printedRmsDb (const std::string& output, const std::string& line)
{
    const std::regex pattern (line + R"(: +peak -?[0-9.]+ dBFS, RMS (-?[0-9]+\.[0-9]+) dBFS)");
    std::smatch match;
    return std::regex_search (output, match, pattern) ? std::stod (match[1].str()) : -1000.0;
}

//==============================================================================
// Every mode renders.
struct ModeCase
{
    double rate;
    int factor;
    bool truePeak;
    bool loud;
    bool demo;
};

void PrintTo (const ModeCase& c, std::ostream* os)
{
    *os << caseName (c.rate, c.factor, c.truePeak) << (c.loud ? " loud" : " default") << (c.demo ? " demo" : " music");
}

class EveryModeRenders : public testing::TestWithParam<ModeCase>
{
};

TEST_P (EveryModeRenders, FiniteAtTheInputsLevelAndUnderFullScaleWithoutTruePeak)
{
    const auto c = GetParam();
    if (! c.demo)
        T2_NEED_HOST_AND_MATERIAL();
    const t2test::TemporaryFolder folder;
    Render render { c.factor, c.truePeak, c.loud ? t2test::loudSetting() : t2test::NormalChainSettings {} };

    Stereo output;
    double inputRmsDb = 0.0;
    if (c.demo)
    {
        const auto out = folder.path() / "out.wav";
        auto arguments = settingArguments (render, folder.path());
        arguments.addArray ({ "--demo", "8", "--rate", juce::String (static_cast<int> (c.rate)), "--output", juce::String (out.string()) });
        const auto run = t2e2e::runOfflineHost (arguments);
        ASSERT_EQ (run.exitCode, 0) << run.output;
        auto read = t2e2e::readWav (out);
        ASSERT_TRUE (read.has_value());
        output = std::move (*read);
        inputRmsDb = printedRmsDb (run.output, "input");
        ASSERT_GT (inputRmsDb, -100.0) << run.output;
    }
    else
    {
        const auto& input = t2e2e::music (c.rate);
        ASSERT_GT (input.size(), 0u);
        auto rendered = renderThroughHost (input, render, folder.path(), true);
        ASSERT_TRUE (rendered.has_value());
        output = std::move (*rendered);
        inputRmsDb = t2e2e::toDb (t2e2e::rms (input));
    }

    ASSERT_TRUE (t2e2e::allFinite (output));
    const double outputRmsDb = t2e2e::toDb (t2e2e::rms (output));
    EXPECT_NEAR (outputRmsDb, inputRmsDb, 20.0);
    if (! c.truePeak)
    {
        // "loud_on" is on in both settings: the final clipper, then gains of at most 0 dB.
        EXPECT_LE (t2e2e::samplePeak (output), 1.0);
    }
    else
    {
        const double tp = t2e2e::idealTruePeak (output);
        RecordProperty ("ideal_true_peak_dbtp", std::to_string (t2e2e::toDb (tp)));
        std::cout << "[ measured ] " << caseName (c.rate, c.factor, c.truePeak) << (c.loud ? " loud" : " default")
                  << (c.demo ? " demo" : " music") << ": ideal true peak " << t2e2e::toDb (tp) << " dBTP, sample peak "
                  << t2e2e::toDb (t2e2e::samplePeak (output)) << " dBFS" << std::endl;
    }
}

// Every factor, true-peak state and setting renders music at 44.1 and 48 kHz. Each host run builds
// all six chains, so the host's demo signal, which only replaces the input, renders once per
// factor (at 48 kHz with the loud setting, true peak on for Normal).
std::vector<ModeCase> modeCases()
{
    std::vector<ModeCase> cases;
    for (const double rate : { 44100.0, 48000.0 })
        for (const int factor : { 0, 1, 2 })
            for (const bool truePeak : { false, true })
                for (const bool loud : { false, true })
                    cases.push_back ({ rate, factor, truePeak, loud, false });
    for (const int factor : { 0, 1, 2 })
        cases.push_back ({ 48000.0, factor, factor == 1, true, true });
    return cases;
}

INSTANTIATE_TEST_SUITE_P (NormalChainEndToEnd, EveryModeRenders, testing::ValuesIn (modeCases()),
                          [] (const testing::TestParamInfo<ModeCase>& info) {
                              const auto& c = info.param;
                              return caseName (c.rate, c.factor, c.truePeak) + (c.loud ? "Loud" : "Default") + (c.demo ? "Demo" : "Music");
                          });

//==============================================================================
// Latency and null, per factor, true-peak state and rate.
struct RateCase
{
    double rate;
    int factor;
    bool truePeak;
};

void PrintTo (const RateCase& c, std::ostream* os) { *os << caseName (c.rate, c.factor, c.truePeak); }

std::string rateCaseName (const testing::TestParamInfo<RateCase>& info)
{
    return caseName (info.param.rate, info.param.factor, info.param.truePeak);
}

std::vector<RateCase> rateCases (bool pristineTruePeakOffAt192k)
{
    std::vector<RateCase> cases;
    for (const double rate : { 44100.0, 48000.0, 96000.0 })
        for (const int factor : { 0, 1, 2 })
            for (const bool truePeak : { false, true })
                cases.push_back ({ rate, factor, truePeak });
    if (pristineTruePeakOffAt192k)
        cases.push_back ({ 192000.0, 2, false });
    cases.push_back ({ 192000.0, 2, true });
    return cases;
}

class Latency : public testing::TestWithParam<RateCase>
{
};

TEST_P (Latency, AnImpulseWithNeutralControlsPeaksExactlyAtTheReportedLatency)
{
    const auto c = GetParam();
    const t2test::TemporaryFolder folder;
    const auto input = t2e2e::impulse (c.rate, static_cast<std::size_t> (c.rate / 2), 0, 0.1f); // -20 dBFS
    t2e2e::HostRun run;
    const auto output = renderThroughHost (input, { c.factor, c.truePeak, t2test::neutralControls() }, folder.path(), false, &run);
    ASSERT_TRUE (output.has_value());
    const int latency = run.latency();
    ASSERT_GT (latency, 0) << run.output;
    for (int ch = 0; ch < 2; ++ch)
    {
        const auto& y = output->channel (ch);
        const auto peak = std::max_element (y.begin(), y.end(), [] (float a, float b) { return std::abs (a) < std::abs (b); });
        EXPECT_EQ (std::distance (y.begin(), peak), latency) << run.output;
        EXPECT_NEAR (*peak, 0.1f, 0.01f);
    }
    std::cout << "[ measured ] " << caseName (c.rate, c.factor, c.truePeak) << ": latency " << latency << " samples" << std::endl;

    // The state reached the plug-in: a processor with the product's chains prepared in process
    // for this factor and true-peak state reports the same latency. Once per factor at 48 kHz,
    // true peak on for Normal only, so both states are among them (each preparation builds all
    // six chains).
    if (c.rate == 48000.0 && c.truePeak == (c.factor == 1))
    {
        Tessel2::Processor processor;
        ASSERT_TRUE (t2test::applySettings (processor, t2test::neutralControls()));
        auto& gui = processor.getProductState().gui;
        gui.setDynamicStateValue ("normal_saturation_oversampling_factor", Miro::Json::Value (c.factor));
        gui.setDynamicStateValue ("normal_true_peak", Miro::Json::Value (c.truePeak ? 1 : 0));
        processor.prepareToPlay (c.rate, 333);
        EXPECT_EQ (processor.getLatencySamples(), latency);
        processor.releaseResources();
    }
}

INSTANTIATE_TEST_SUITE_P (NormalChainEndToEnd, Latency, testing::ValuesIn (rateCases (true)), rateCaseName);

class Null : public testing::TestWithParam<RateCase>
{
};

TEST_P (Null, WithTheBypassParameterOnTheCompensatedOutputEqualsTheInputWithin120Decibels)
{
    T2_NEED_HOST_AND_MATERIAL();
    const auto c = GetParam();
    const t2test::TemporaryFolder folder;
    const auto& input = t2e2e::music (c.rate);
    ASSERT_GT (input.size(), 0u);
    const auto output = renderThroughHost (input, { c.factor, c.truePeak, { { Id::normalPass, 1.0f } } }, folder.path(), true);
    ASSERT_TRUE (output.has_value());
    double worst = 0.0;
    for (int ch = 0; ch < 2; ++ch)
        for (std::size_t i = 0; i < input.size(); ++i)
            worst = std::max (worst, static_cast<double> (std::abs (output->channel (ch)[i] - input.channel (ch)[i])));
    EXPECT_LT (t2e2e::toDb (worst), -120.0);
    std::cout << "[ measured ] " << caseName (c.rate, c.factor, c.truePeak) << ": bypass residual " << t2e2e::toDb (worst) << " dBFS"
              << std::endl;
}

INSTANTIATE_TEST_SUITE_P (NormalChainEndToEnd, Null, testing::ValuesIn (rateCases (false)), rateCaseName);

//==============================================================================
// True peak: the strict limiter alone, on band-limited music 12 dB hot.
class TruePeak : public testing::TestWithParam<RateCase>
{
};

TEST_P (TruePeak, TheStrictLimiterHoldsTheCeilingWithinTheDetectorsBoundOnBandLimitedMusic)
{
    T2_NEED_HOST_AND_MATERIAL();
    const auto c = GetParam();
    constexpr double f = 20000.0;
    const t2test::TemporaryFolder folder;
    const auto& music = t2e2e::music (c.rate);
    ASSERT_GT (music.size(), 0u);
    const auto input = t2e2e::bandLimited (music, f);
    auto settings = t2test::neutralControls();
    settings.push_back ({ Id::inGain, 12.0f });
    const auto output = renderThroughHost (input, { c.factor, true, settings }, folder.path(), true);
    ASSERT_TRUE (output.has_value());
    ASSERT_TRUE (t2e2e::allFinite (*output));

    // The detector's bound for the highest frequency (its 4x check between samples), plus its
    // passband ripple under 20 kHz.
    const double ceilingDb = -0.03;
    const double bound = -20.0 * std::log10 (std::cos (std::numbers::pi * f / (4.0 * c.rate))) + 0.13;
    const double excess = t2e2e::toDb (t2e2e::idealTruePeak (*output)) - ceilingDb;
    EXPECT_LE (excess, bound);
    std::cout << "[ measured ] " << caseName (c.rate, c.factor, true) << ": ideal true peak excess " << excess << " dB (bound "
              << bound << " dB)";
    RecordProperty ("true_peak_excess_db", std::to_string (excess));
    if (c.rate < 50000.0)
    {
        const double ebur128Excess = t2e2e::toDb (t2e2e::ebur128TruePeak (*output)) - ceilingDb;
        EXPECT_LE (ebur128Excess, bound);
        std::cout << ", libebur128 " << ebur128Excess << " dB";
        RecordProperty ("ebur128_true_peak_excess_db", std::to_string (ebur128Excess));
    }
    std::cout << std::endl;
}

std::vector<RateCase> truePeakCases()
{
    std::vector<RateCase> cases;
    for (const double rate : { 44100.0, 48000.0, 96000.0 })
        for (const int factor : { 0, 1, 2 })
            cases.push_back ({ rate, factor, true });
    cases.push_back ({ 192000.0, 2, true });
    return cases;
}

INSTANTIATE_TEST_SUITE_P (NormalChainEndToEnd, TruePeak, testing::ValuesIn (truePeakCases()), rateCaseName);

//==============================================================================
// The extreme rates.
class ExtremeRates : public testing::TestWithParam<RateCase>
{
};

TEST_P (ExtremeRates, EveryModeRunsWithFiniteOutput)
{
    const auto c = GetParam();
    const t2test::TemporaryFolder folder;
    const auto out = folder.path() / "out.wav";
    auto arguments = settingArguments ({ c.factor, c.truePeak, {} }, folder.path());
    arguments.addArray ({ "--demo", "0.5", "--rate", juce::String (static_cast<int> (c.rate)), "--output", juce::String (out.string()) });
    const auto run = t2e2e::runOfflineHost (arguments);
    ASSERT_EQ (run.exitCode, 0) << run.output;
    const auto output = t2e2e::readWav (out);
    ASSERT_TRUE (output.has_value());
    EXPECT_EQ (output->size(), static_cast<std::size_t> (c.rate / 2));
    EXPECT_TRUE (t2e2e::allFinite (*output));
    EXPECT_GT (t2e2e::rms (*output), 1.0e-4);
}

std::vector<RateCase> extremeRateCases()
{
    std::vector<RateCase> cases;
    // True peak on: the loud stage runs inside the oversampled section too (at 768 kHz and 8x,
    // 6.1 MHz). Each run builds all six chains at the rate, so the set stays small.
    for (const double rate : { 8000.0, 768000.0 })
        for (const int factor : { 0, 1, 2 })
            cases.push_back ({ rate, factor, true });
    return cases;
}

INSTANTIATE_TEST_SUITE_P (NormalChainEndToEnd, ExtremeRates, testing::ValuesIn (extremeRateCases()), rateCaseName);
} // namespace
