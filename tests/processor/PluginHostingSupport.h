#pragma once

// Loading the built plug-in binaries through JUCE's own hosting, as a host does, for the tests
// that need the plug-in formats (builds without them define neither binary path).

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <memory>

#if defined (T2_VST3_BINARY)
namespace t2test
{
inline juce::File vst3Bundle()
{
    // <bundle>.vst3/Contents/<arch>/<name>.so
    return juce::File (T2_VST3_BINARY).getParentDirectory().getParentDirectory().getParentDirectory();
}

/** The first plug-in the format finds under `identifier`, created for the rate and block size;
    null when it finds none. */
inline std::unique_ptr<juce::AudioPluginInstance> loadPlugin (juce::AudioPluginFormat& format,
                                                              const juce::String& identifier,
                                                              double sampleRate, int blockSize)
{
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile (types, identifier);
    if (types.isEmpty())
        return nullptr;

    juce::String error;
    auto instance = format.createInstanceFromDescription (*types[0], sampleRate, blockSize, error);
    EXPECT_TRUE (error.isEmpty()) << error;
    return instance;
}

inline std::unique_ptr<juce::AudioPluginInstance> loadVst3 (double sampleRate, int blockSize)
{
    juce::VST3PluginFormat format;
    return loadPlugin (format, vst3Bundle().getFullPathName(), sampleRate, blockSize);
}

/** Runs a few silent blocks: LV2 carries parameter changes between host and plug-in inside its
    runs. */
inline void runBlocks (juce::AudioPluginInstance& plugin)
{
    juce::AudioBuffer<float> buffer (2, 256);
    juce::MidiBuffer midi;
    for (int i = 0; i < 4; ++i)
    {
        buffer.clear();
        plugin.processBlock (buffer, midi);
    }
}
} // namespace t2test
#endif
