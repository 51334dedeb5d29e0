// What a processor is when its constructor returns: buses, parameters in registry order, the
// state wired to them, editor sizes from the shared preferences, the snapshot table and the
// threads that run from then on.

#include "tests/processor/ProcessorTestSupport.h"

#include "processor/state/Preferences.h"
#include "runtime/json/Json.h"
#include "runtime/prefs/GlobalPreferences.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

// The plug-in's factory function, which JUCE's wrappers call to make the processor. It is declared
// here at global scope because inside the test's namespace the declaration would name a different
// function. The caller owns what it returns.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter();

namespace processor_construction_test
{

namespace
{
using t2test::makeProcessor;

// The whole file as text, with an empty string for a file that cannot be opened.
std::string readFile (const std::string& path)
{
    std::ifstream in (path);
    return { std::istreambuf_iterator<char> (in), {} };
}

/** Makes the next processor the first of the process as far as the shared preferences go. */
void forgetGlobalPreferences()
{
    // Once attached, the preferences are shared by later processors in the process, so a test that
    // writes its own file has to drop them first or the file is not read.
    core::GlobalPreferences::getInstance()->preferences.reset();
}

// Writes only the default size, for example {"default_size": {"width": 1000, "height": 606}}. The
// folders are made first, since opening a stream creates none, and the temporary stream closes at
// the end of its statement, so the file is complete before a processor is made.
void writePreferencesFile (int width, int height)
{
    const auto path = core::GlobalPreferences::getPreferencesPath();
    std::filesystem::create_directories (std::filesystem::path (path).parent_path());
    std::ofstream (path) << R"({"default_size": {"width": )" << width << R"(, "height": )" << height << "}}";
}

// Goes through the factory function instead of makeProcessor, so the alignment checked is that of
// the heap object a host would receive.
TEST (ProcessorConstruction, DeclaresTheProductBusesAndIsAlignedForItsAudioMembers)
{
    std::unique_ptr<juce::AudioProcessor> processor (createPluginFilter());
    ASSERT_NE (processor, nullptr);
    EXPECT_EQ (reinterpret_cast<std::uintptr_t> (processor.get()) % 64, 0u);
    EXPECT_EQ (processor->getName(), "Tessel2");
    ASSERT_EQ (processor->getBusCount (true), 1);
    ASSERT_EQ (processor->getBusCount (false), 1);
    EXPECT_EQ (processor->getBus (true, 0)->getName(), "Input");
    EXPECT_EQ (processor->getBus (false, 0)->getName(), "Output");
    EXPECT_EQ (processor->getBus (true, 0)->getCurrentLayout(), juce::AudioChannelSet::stereo());
    EXPECT_EQ (processor->getBus (false, 0)->getCurrentLayout(), juce::AudioChannelSet::stereo());
    EXPECT_EQ (processor->getLatencySamples(), 0);
}

TEST (ProcessorConstruction, BindsEveryHolderAndShowsTheHostTheRegistryOrder)
{
    auto processor = makeProcessor();
    auto& registry = processor->getParameterRegistry();

    const auto& hosted = processor->getParameters();
    // Has to hold before the loop, which uses one index for both lists.
    ASSERT_EQ (static_cast<std::size_t> (hosted.size()), registry.holders.size());
    for (std::size_t i = 0; i < registry.holders.size(); ++i)
    {
        SCOPED_TRACE (registry.holders[i]->id);
        ASSERT_NE (registry.holders[i]->parameter(), nullptr);
        // Compares pointers, not names: the host's parameter at this index must be the very object
        // the holder is bound to.
        EXPECT_EQ (hosted[static_cast<int> (i)], registry.holders[i]->parameter());
        EXPECT_EQ (processor->parameterIdMap.at (registry.holders[i]->id), registry.holders[i]->parameter());
    }
    EXPECT_EQ (registry.holders.front()->id, "legacy_mode");
    // No parameter is left with the hidden owner; all of them belong to the processor the host
    // sees.
    EXPECT_EQ (registry.hiddenParameterOwner.getParameters().size(), 0);
    EXPECT_EQ (processor->getBypassParameter(), t2test::parameterById (*processor, "normal_pass"));
    EXPECT_EQ (processor->parametersTree.getNumChildren(), 0);
}

TEST (ProcessorConstruction, WiresTheStateToTheRegistryAndTheProcessorBeforeAnyRestore)
{
    auto processor = makeProcessor();
    auto& state = processor->getProductState();
    EXPECT_EQ (processor->getState(), &state);
    EXPECT_EQ (state.registry, &processor->getParameterRegistry());
    EXPECT_EQ (state.owner, processor.get());
    EXPECT_EQ (processor->getParameterRegistry().owner, processor.get());
    // A single check for all four hooks; one that is empty makes it fail.
    EXPECT_TRUE (state.referenceKeysHook && state.beforeLoadHook && state.afterLoadHook && state.modeSnapshotsHook);

    // A blob from another instance restores the parameters at once: nothing is deferred to a
    // later binding.
    auto source = makeProcessor();
    t2test::parameterById (*source, "normal_pass")->setValueNotifyingHost (1.0f);
    t2test::parameterById (*source, "reference_gain")->setValueNotifyingHost (0.75f);
    juce::MemoryBlock blob;
    source->getStateInformation (blob);
    ASSERT_GT (blob.getSize(), 0u);

    // The message loop does not run between this call and the checks, so the values must be in
    // place when the call returns.
    processor->setStateInformation (blob.getData(), static_cast<int> (blob.getSize()));
    EXPECT_EQ (t2test::parameterById (*processor, "normal_pass")->getValue(), 1.0f);
    EXPECT_FLOAT_EQ (t2test::parameterById (*processor, "reference_gain")->getValue(), 0.75f);
}

TEST (ProcessorConstruction, StartsOnlyTheThreadsThatRunBeforePreparation)
{
    auto factory = std::make_shared<t2test::TestChainFactory>();
    // The test keeps its own reference to the factory so that it can ask afterwards which chains
    // were built.
    auto processor = makeProcessor (factory);
    EXPECT_TRUE (processor->isChainPreparationThreadRunning());
    EXPECT_FALSE (processor->getPlcTelemetry().isRunning());
    EXPECT_EQ (processor->getIoSpectrumAnalyser(), nullptr);
    EXPECT_EQ (processor->getSaturationAnalyser(), nullptr);
    EXPECT_EQ (processor->getPreparationGeneration(), 0u);

    // Requests before the first preparation are consumed without building anything.
    juce::MemoryBlock blob;
    processor->getStateInformation (blob);
    // Loading a state is what raises both the chain request and the reset request checked next;
    // the processor has not been prepared at this point.
    processor->setStateInformation (blob.getData(), static_cast<int> (blob.getSize()));
    EXPECT_EQ (processor->getChainRequestCount(), 1u);
    EXPECT_TRUE (processor->isResetRequested());
    // Gives the preparation thread time to take the request. Checked at once, the list could be
    // empty merely because the thread had not woken yet.
    t2test::runMessageLoopFor (std::chrono::milliseconds (30));
    EXPECT_TRUE (factory->built().empty());
}

TEST (ProcessorConstruction, StartsFromTheDefaultEngineSettings)
{
    auto processor = makeProcessor();
    // The settings are checked twice, first in the saved form the state holds and then as the
    // processor and its crossfaders took them over.
    const auto& dynamic = processor->getProductState().gui.dynamicState;
    ASSERT_TRUE (dynamic.isObject());
    EXPECT_EQ (dynamic.at ("legacy_oversampling_factor").asInt64(), 0);
    EXPECT_EQ (dynamic.at ("normal_saturation_oversampling_factor").asInt64(), 1);
    EXPECT_EQ (dynamic.at ("metering_mode").asInt64(), 4);
    EXPECT_TRUE (dynamic.at ("oversampling_three_way_migrated").asBool());
    EXPECT_TRUE (dynamic.at ("normal_processing_modes_migrated").asBool());

    EXPECT_EQ (processor->getLegacyFactorSetting(), 0);
    EXPECT_EQ (processor->getNormalFactorSetting(), 1);
    EXPECT_FALSE (processor->isEngineInUseLegacy());
    // The crossfader starts on the configuration the setting names, 1, with no transition or hard
    // switch pending, so the first audio does not begin with a fade between configurations.
    EXPECT_EQ (processor->getNormalCrossfader().getCurrentConfiguration(), 1);
    EXPECT_FALSE (processor->getNormalCrossfader().isTransitioning());
    EXPECT_FALSE (processor->getNormalCrossfader().needsHardSwitch());
    EXPECT_EQ (processor->getLegacyCrossfader().getCurrentConfiguration(), 0);
    EXPECT_EQ (processor->getNormalCrossfader().getWarmUpLength(), 441);
    EXPECT_EQ (processor->getNormalCrossfader().getCrossfadeLength(), 1102);
    // The test never prepares the processor, so this and the lengths above are what it holds
    // before a host gives a rate and block size.
    EXPECT_EQ (processor->getMaxBlockSize(), 1);

    // Both crossfaders sit on the four-channel spec, the meters on the stereo one.
    EXPECT_EQ (processor->getQuadSpec()->numChannels, 4);
    EXPECT_EQ (processor->getStereoSpec()->numChannels, 2);
    // Separate from the processor's own maximum block size, which is still 1 here.
    EXPECT_EQ (processor->getStereoSpec()->maxBlockSize, 512);
    EXPECT_EQ (processor->getInputMetering().windowSamples, (std::vector<std::int32_t> { 17640, 176400 }));
}

// The expected set is built from the registry, so a newly registered parameter must also appear in
// the table, or be added to the exceptions below. Sets are compared, so the order of the table
// does not matter.
TEST (ProcessorConstruction, SnapshotTableHoldsEveryMorphedParameterButTheThreeExceptions)
{
    auto processor = makeProcessor();
    std::set<juce::String> morphed;
    for (std::size_t i = 0; i < processor->getNumMorphRecords(); ++i)
    {
        const auto& record = processor->getMorphRecord (i);
        morphed.insert (record.parameter->getParameterID());
        // Every snapshot slot starts with the parameter's current value, so selecting another
        // snapshot before any edit has nothing to change.
        for (const float v : record.values)
            EXPECT_EQ (v, record.parameter->getValue());
        EXPECT_FALSE (record.active);
    }
    std::set<juce::String> expected;
    for (auto* holder : processor->getParameterRegistry().holders)
        if (holder->id != "snapshot_mode" && holder->id != "reference_gain" && holder->id != "unity")
            expected.insert (holder->id);
    EXPECT_EQ (morphed, expected);
}

// The size written to the preferences file, the size the editor should take, and whether the
// constructor should correct the file.
struct SizeCase
{
    int width, height;
    int expectedWidth, expectedHeight;
    bool rewritten;
};

class ProcessorEditorSizes : public ::testing::TestWithParam<SizeCase>
{
};

TEST_P (ProcessorEditorSizes, TakeThePreferredSizeWhenItKeepsTheAspectRatio)
{
    const auto c = GetParam();
    // The order matters: forget the attached preferences, write the file, note its text, and only
    // then make the processor that reads it.
    forgetGlobalPreferences();
    writePreferencesFile (c.width, c.height);
    const auto before = readFile (core::GlobalPreferences::getPreferencesPath());

    auto processor = makeProcessor();
    const auto& gui = processor->getProductState().gui;
    EXPECT_EQ (gui.currentSize, (plugins::WindowSize { c.expectedWidth, c.expectedHeight }));
    EXPECT_EQ (gui.minimumSize, (plugins::WindowSize { 516, 312 }));
    EXPECT_EQ (gui.initialSize, (plugins::WindowSize { 2064, 1249 }));
    // The shared preferences must hold the corrected size too, not only this processor's editor
    // state.
    EXPECT_EQ (gui.preferences->defaultSize, (plugins::WindowSize { c.expectedWidth, c.expectedHeight }));

    const auto after = readFile (core::GlobalPreferences::getPreferencesPath());
    // Compares the text, so writing back identical contents would count as not rewritten.
    EXPECT_EQ (after != before, c.rewritten);
    if (c.rewritten)
    {
        const auto saved = Miro::Json::parse (after);
        EXPECT_EQ (saved.at ("default_size").at ("width").asInt64(), c.expectedWidth);
        EXPECT_EQ (saved.at ("default_size").at ("height").asInt64(), c.expectedHeight);
    }
    // Leaves no test size attached for processors that later tests make.
    forgetGlobalPreferences();
}

// The initial size's ratio is 2064 / 1249, about 1.653. 1000 x 606 (1.650) and 1548 x 937 (1.652)
// are kept; 1000 x 600 (1.667) and a width of 0 fall back to 1032 x 625. The full initial size has
// the right ratio but is replaced as well, by its half, 624.5 rounded up to 625.
INSTANTIATE_TEST_SUITE_P (Cases, ProcessorEditorSizes,
                          ::testing::Values (SizeCase { 2064, 1249, 1032, 625, true },
                                             SizeCase { 1000, 606, 1000, 606, false },
                                             SizeCase { 1000, 600, 1032, 625, true },
                                             SizeCase { 0, 625, 1032, 625, true },
                                             SizeCase { 1548, 937, 1548, 937, false }));

TEST (ProcessorConstruction, ASecondProcessorReusesTheAttachedPreferences)
{
    forgetGlobalPreferences();
    writePreferencesFile (1000, 606);
    auto first = makeProcessor();

    // The file changes, but the process has its preferences already.
    writePreferencesFile (1548, 937);
    // 1548 x 937 is a size the cases above accept, so a second reading of the file would show up
    // as that size and not as the fallback.
    auto second = makeProcessor();
    EXPECT_EQ (second->getProductState().gui.currentSize, (plugins::WindowSize { 1000, 606 }));
    forgetGlobalPreferences();
}

TEST (ProcessorConstruction, TheLegacyEngineIsChosenFromTheEngineParameter)
{
    // A restored state that selects the first edition's engine is in force at the next reset.
    auto processor = makeProcessor();
    // Sets the parameter directly instead of loading a state; the choice is read in reset(), which
    // works here without a preparation before it.
    t2test::parameterById (*processor, "legacy_mode")->setValueNotifyingHost (1.0f);
    processor->reset();
    EXPECT_TRUE (processor->isEngineInUseLegacy());
}
} // namespace

} // namespace processor_construction_test
