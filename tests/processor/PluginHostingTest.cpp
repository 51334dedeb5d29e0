// Loads the built plug-in binaries through JUCE's own hosting, as a host would, and checks what
// every host relies on first: the stereo buses, preparation at several rates, and audio passing
// through unchanged with no latency on the first edition's engine (a pass-through so far), and the
// normal engine's latency reported.

#include "tests/processor/PluginHostingSupport.h"
#include "tests/support/TestSupport.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <array>

#include <chrono>
#include <cmath>
#include <memory>
#include <string_view>

namespace plugin_hosting_test
{

#if ! defined (T2_VST3_BINARY) || ! defined (T2_LV2_BUNDLE)
// A build without the plug-in formats (the sanitizer builds) has nothing to load.
TEST (PluginHosting, NeedsThePluginBuild) { GTEST_SKIP() << "built without the plug-in formats"; }
#else

namespace
{
using t2test::loadPlugin;
using t2test::runBlocks;

struct Format
{
    const char* name;
    std::function<std::unique_ptr<juce::AudioPluginInstance> (double, int)> create;
};

void PrintTo (const Format& format, std::ostream* os) { *os << format.name; }

std::unique_ptr<juce::AudioPluginInstance> loadVst3 (double rate, int block) { return t2test::loadVst3 (rate, block); }

std::unique_ptr<juce::AudioPluginInstance> loadLv2 (double rate, int block)
{
    juce::LV2PluginFormat format;
    // JUCE's LV2 host reads its world from the search path it is given, not from LV2_PATH.
    const auto uris = format.searchPathsForPlugins (juce::FileSearchPath (juce::File (T2_LV2_BUNDLE).getParentDirectory().getFullPathName()), true, false);
    for (const auto& uri : uris)
        if (uri.contains ("tessel2"))
            return loadPlugin (format, uri, rate, block);
    return nullptr;
}

class PluginHosting : public ::testing::TestWithParam<Format>
{
};

juce::AudioProcessorParameter* parameterNamed (juce::AudioProcessor& plugin, const juce::String& name)
{
    for (auto* p : plugin.getParameters())
        if (p->getName (256) == name)
            return p;
    return nullptr;
}

TEST_P (PluginHosting, LoadsWithStereoBusesAndPassesAudioUnchanged)
{
    for (const double rate : { 44100.0, 96000.0 })
    {
        SCOPED_TRACE (rate);
        const int maxBlock = 512;
        auto plugin = GetParam().create (rate, maxBlock);
        ASSERT_NE (plugin, nullptr) << "the " << GetParam().name << " binary did not load";

        EXPECT_EQ (plugin->getTotalNumInputChannels(), 2);
        EXPECT_EQ (plugin->getTotalNumOutputChannels(), 2);

        // The normal engine (the default) reports its chain's latency and its fixed block. The
        // host learns it as it would in use: an LV2 host from the latency port the next block
        // writes, a VST3 host from the plug-in's restart request on the message thread.
        plugin->setRateAndBufferSizeDetails (rate, maxBlock);
        plugin->prepareToPlay (rate, maxBlock);
        runBlocks (*plugin);
        t2test::runMessageLoopFor (std::chrono::milliseconds (200));
        EXPECT_GT (plugin->getLatencySamples(), 64);

        // The first edition's engine, restored bypassed from a saved state before the host
        // prepares, passes its input on delayed by the latency it reports (within -120 dBFS: its
        // crossfade's wet + (dry - wet) x 1 is not exactly dry in float). JUCE's LV2 host hands
        // the restored engine choice to the plug-in only with its blocks, after the preparation,
        // so the engine switch happens while playing there: this part is the VST3 binary's.
        if (std::string_view (GetParam().name) == "LV2")
        {
            plugin->releaseResources();
            continue;
        }
        auto* legacyMode = parameterNamed (*plugin, "Legacy");
        ASSERT_NE (legacyMode, nullptr);
        legacyMode->setValueNotifyingHost (1.0f);
        auto* bypass = parameterNamed (*plugin, "Bypass");
        ASSERT_NE (bypass, nullptr);
        bypass->setValueNotifyingHost (1.0f);
        runBlocks (*plugin);
        juce::MemoryBlock state;
        plugin->getStateInformation (state);
        plugin->releaseResources();

        plugin = GetParam().create (rate, maxBlock);
        ASSERT_NE (plugin, nullptr);
        plugin->setStateInformation (state.getData(), static_cast<int> (state.getSize()));
        plugin->setRateAndBufferSizeDetails (rate, maxBlock);
        plugin->prepareToPlay (rate, maxBlock);
        runBlocks (*plugin);
        // An LV2 host makes its instance when it first prepares and restores the state into it
        // afterwards, so the engine the state chose is prepared by the host's next preparation.
        plugin->releaseResources();
        plugin->prepareToPlay (rate, maxBlock);
        runBlocks (*plugin);
        t2test::runMessageLoopFor (std::chrono::milliseconds (200));
        EXPECT_GT (parameterNamed (*plugin, "Legacy")->getValue(), 0.5f);
        const int latency = plugin->getLatencySamples();
        EXPECT_GT (latency, 0);

        juce::MidiBuffer midi;
        const auto input = [] (juce::int64 t, int ch) { return static_cast<float> (0.5 * std::sin (0.01 * static_cast<double> (t) + ch)); };
        const std::array<int, 7> sizes { 512, 1, 17, 256, 511, 64, 512 };
        juce::int64 position = 0;
        for (std::size_t b = 0; position < latency + 2048; ++b)
        {
            const int size = sizes[b % sizes.size()];
            juce::AudioBuffer<float> buffer (2, size);
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < size; ++i)
                    buffer.setSample (ch, i, input (position + i, ch));

            plugin->processBlock (buffer, midi);

            // What came out before this loop's input arrived is the earlier blocks' audio.
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < size; ++i)
                    if (const auto t = position + i; t >= latency)
                    {
                        ASSERT_NEAR (buffer.getSample (ch, i), input (t - latency, ch), 1.0e-6f) << "channel " << ch << " sample " << t;
                    }
            position += size;
        }
        plugin->releaseResources();
    }
}

TEST_P (PluginHosting, SavesAndRestoresItsStateThroughTheBinary)
{
    auto source = GetParam().create (48000.0, 256);
    auto target = GetParam().create (48000.0, 256);
    ASSERT_NE (source, nullptr);
    ASSERT_NE (target, nullptr);
    for (auto* plugin : { source.get(), target.get() })
    {
        plugin->setRateAndBufferSizeDetails (48000.0, 256);
        plugin->prepareToPlay (48000.0, 256);
    }

    auto* gain = parameterNamed (*source, "Reference Gain");
    auto* unity = parameterNamed (*source, "Unity");
    ASSERT_NE (gain, nullptr);
    ASSERT_NE (unity, nullptr);
    gain->setValueNotifyingHost (0.25f);
    unity->setValueNotifyingHost (1.0f);
    runBlocks (*source);

    juce::MemoryBlock blob;
    source->getStateInformation (blob);
    ASSERT_GT (blob.getSize(), 0u);

    target->setStateInformation (blob.getData(), static_cast<int> (blob.getSize()));
    runBlocks (*target);
    EXPECT_NEAR (parameterNamed (*target, "Reference Gain")->getValue(), 0.25f, 1.0e-6f);
    EXPECT_EQ (parameterNamed (*target, "Unity")->getValue(), 1.0f);

    // What the restored instance saves is what it was given.
    juce::MemoryBlock again;
    target->getStateInformation (again);
    EXPECT_EQ (again, blob);

    for (auto* plugin : { source.get(), target.get() })
        plugin->releaseResources();
}

INSTANTIATE_TEST_SUITE_P (Formats, PluginHosting,
                          ::testing::Values (Format { "VST3", loadVst3 }, Format { "LV2", loadLv2 }),
                          [] (const auto& info) { return std::string (info.param.name); });
} // namespace
#endif

} // namespace plugin_hosting_test
