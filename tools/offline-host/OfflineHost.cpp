// t2-offline-host: stands in for a host application on the command line. It loads a built VST3
// through JUCE's hosting, prepares it, applies a saved state or parameter values, renders a WAV
// file (or a built-in demo signal) through it in host-sized blocks and writes the output WAV.
//
//   t2-offline-host [--plugin PATH.vst3] (--input IN.wav | --demo SECONDS) --output OUT.wav
//                   [--rate HZ] [--block N] [--state FILE] [--param ID=NORMALISED ...]
//                   [--save-state FILE] [--no-compensate]
//
// The output is aligned with the input: the reported latency is skipped at the start and the
// plug-in is fed that many extra samples of silence at the end (--no-compensate keeps the raw
// output instead). It prints the reported latency and the peak, RMS and integrated loudness
// (BS.1770 / EBU R128) of input and output; --save-state writes the plug-in's state after the
// render. --state takes a state saved by --save-state or the plug-in's own state, as its
// getStateInformation writes it.

#include "metering/MultichannelLoudness.h"
#include "tools/offline-host/DemoSignal.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef T2_DEFAULT_PLUGIN_BINARY
 #define T2_DEFAULT_PLUGIN_BINARY ""
#endif

namespace
{
// The bundle folder (".vst3") that holds a plug-in binary, or the path itself when none does.
juce::String bundleOf (const juce::String& binary)
{
    if (binary.isEmpty())
        return {};
    for (auto f = juce::File (binary); f != f.getParentDirectory(); f = f.getParentDirectory())
        if (f.hasFileExtension (".vst3"))
            return f.getFullPathName();
    return binary;
}

struct Options
{
    juce::String pluginPath { bundleOf (T2_DEFAULT_PLUGIN_BINARY) };
    juce::String inputPath, outputPath, statePath, saveStatePath;
    double demoSeconds = 0.0;
    double sampleRate = 48000.0;
    int blockSize = 512;
    bool compensate = true;
    std::vector<std::pair<juce::String, float>> parameters;
};

[[noreturn]] void fail (const juce::String& message)
{
    std::cerr << "t2-offline-host: " << message << std::endl;
    std::exit (1);
}

Options parseArguments (int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i)
    {
        const juce::String arg (argv[i]);
        const auto value = [&]() -> juce::String {
            if (i + 1 >= argc)
                fail (arg + " needs a value");
            return juce::String (argv[++i]);
        };
        if (arg == "--plugin") o.pluginPath = value();
        else if (arg == "--input") o.inputPath = value();
        else if (arg == "--output") o.outputPath = value();
        else if (arg == "--state") o.statePath = value();
        else if (arg == "--save-state") o.saveStatePath = value();
        else if (arg == "--demo") o.demoSeconds = value().getDoubleValue();
        else if (arg == "--rate") o.sampleRate = value().getDoubleValue();
        else if (arg == "--block") o.blockSize = value().getIntValue();
        else if (arg == "--no-compensate") o.compensate = false;
        else if (arg == "--param")
        {
            const auto text = value();
            if (! text.containsChar ('='))
                fail ("--param takes ID=NORMALISED, not " + text);
            o.parameters.emplace_back (text.upToFirstOccurrenceOf ("=", false, false),
                                       text.fromFirstOccurrenceOf ("=", false, false).getFloatValue());
        }
        else if (arg == "--help" || arg == "-h")
        {
            std::cout << "usage: t2-offline-host [--plugin PATH.vst3] (--input IN.wav | --demo SECONDS)"
                         " --output OUT.wav [--rate HZ] [--block N] [--state FILE] [--param ID=VALUE ...]"
                         " [--save-state FILE] [--no-compensate]\n";
            std::exit (0);
        }
        else
            fail ("unknown argument " + arg);
    }
    if (o.outputPath.isEmpty())
        fail ("--output is required");
    if (o.inputPath.isEmpty() == (o.demoSeconds <= 0.0))
        fail ("give either --input or --demo");
    if (o.blockSize < 1 || o.blockSize > 1 << 16)
        fail ("--block must be between 1 and 65536");
    if (! (o.sampleRate >= 8000.0 && o.sampleRate <= 768000.0))
        fail ("--rate must be between 8000 and 768000");
    return o;
}

juce::AudioBuffer<float> readInput (const Options& o, double& sampleRate)
{
    if (o.inputPath.isEmpty())
    {
        sampleRate = o.sampleRate;
        return t2tools::makeDemoSignal (sampleRate, o.demoSeconds);
    }

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (juce::File (o.inputPath)));
    if (reader == nullptr)
        fail ("cannot read audio file " + o.inputPath);
    if (reader->lengthInSamples > std::numeric_limits<int>::max())
        fail ("input file is too long");

    sampleRate = reader->sampleRate;
    const int length = static_cast<int> (reader->lengthInSamples);
    juce::AudioBuffer<float> buffer (2, length);
    buffer.clear();
    const int channels = static_cast<int> (juce::jmin (2u, reader->numChannels));
    reader->read (&buffer, 0, length, 0, true, channels > 1);
    if (channels == 1)
        buffer.copyFrom (1, 0, buffer, 0, 0, length);
    return buffer;
}

std::unique_ptr<juce::AudioPluginInstance> loadPlugin (const Options& o, double sampleRate)
{
    if (o.pluginPath.isEmpty())
        fail ("no plug-in given (--plugin)");

    juce::AudioPluginFormatManager manager;
    auto* vst3 = new juce::VST3PluginFormat();
    manager.addFormat (vst3);

    juce::OwnedArray<juce::PluginDescription> types;
    vst3->findAllTypesForFile (types, o.pluginPath);
    if (types.isEmpty())
        fail ("no VST3 plug-in found in " + o.pluginPath);

    juce::String error;
    auto instance = manager.createPluginInstance (*types[0], sampleRate, o.blockSize, error);
    if (instance == nullptr)
        fail ("cannot create the plug-in: " + error);
    return instance;
}

// The number a VST3 built with JUCE shows the host for a parameter ID: the ID's hash with the
// top bit clear.
juce::String vst3ParameterId (const juce::String& id)
{
    return juce::String (static_cast<juce::uint32> (id.hashCode()) & 0x7fffffffu);
}

void applyStateAndParameters (juce::AudioPluginInstance& plugin, const Options& o)
{
    if (o.statePath.isNotEmpty())
    {
        juce::MemoryBlock state;
        if (! juce::File (o.statePath).loadFileAsData (state))
            fail ("cannot read state file " + o.statePath);
        const auto hostForm = juce::AudioProcessor::getXmlFromBinary (state.getData(), static_cast<int> (state.getSize()));
        if (hostForm == nullptr || ! hostForm->hasTagName ("VST3PluginState"))
        {
            // The plug-in's own state (what its getStateInformation writes, not a --save-state
            // file): the hosting keeps a VST3 plug-in's state in its own form, with the
            // plug-in's bytes as the component's state.
            juce::XmlElement wrapper ("VST3PluginState");
            wrapper.createNewChildElement ("IComponent")->addTextElement (state.toBase64Encoding());
            state.reset();
            juce::AudioProcessor::copyXmlToBinary (wrapper, state);
        }
        plugin.setStateInformation (state.getData(), static_cast<int> (state.getSize()));
    }

    for (const auto& [id, value] : o.parameters)
    {
        juce::AudioProcessorParameter* found = nullptr;
        for (auto* p : plugin.getParameters())
        {
            const auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (p);
            if ((hosted != nullptr && (hosted->getParameterID() == id || hosted->getParameterID() == vst3ParameterId (id)))
                || p->getName (256) == id)
                found = p;
        }
        if (found == nullptr)
            fail ("the plug-in has no parameter " + id);
        found->setValueNotifyingHost (juce::jlimit (0.0f, 1.0f, value));
    }
}

struct Levels
{
    float peak = 0.0f;
    double sumSquares = 0.0;
    juce::int64 count = 0;

    void add (const juce::AudioBuffer<float>& b, int start, int n)
    {
        for (int ch = 0; ch < b.getNumChannels(); ++ch)
        {
            const float* x = b.getReadPointer (ch, start);
            for (int i = 0; i < n; ++i)
            {
                peak = std::max (peak, std::abs (x[i]));
                sumSquares += static_cast<double> (x[i]) * x[i];
            }
        }
        count += static_cast<juce::int64> (n) * b.getNumChannels();
    }

    static double toDb (double x) { return 20.0 * std::log10 (std::max (1.0e-5, x)); }
    [[nodiscard]] std::string text() const
    {
        const double rms = count > 0 ? std::sqrt (sumSquares / static_cast<double> (count)) : 0.0;
        char line[96];
        std::snprintf (line, sizeof (line), "peak %.2f dBFS, RMS %.2f dBFS", toDb (peak), toDb (rms));
        return line;
    }
};

/** Integrated loudness (BS.1770 with the gating of EBU R128) of the first two channels, in LUFS;
    empty when the rate is not one the meter measures at. */
std::optional<double> integratedLoudness (const juce::AudioBuffer<float>& b, double sampleRate)
{
    constexpr int chunk = 4096;
    core::dsp::lufs::MultichannelLoudness meter;
    try
    {
        meter.prepareStereo (2, chunk, std::round (sampleRate));
    }
    catch (const std::invalid_argument&)
    {
        return std::nullopt;
    }
    for (int start = 0; start < b.getNumSamples(); start += chunk)
    {
        const int n = std::min (chunk, b.getNumSamples() - start);
        float* rows[2] = { const_cast<float*> (b.getReadPointer (0, start)), const_cast<float*> (b.getReadPointer (1, start)) };
        meter.process (core::dsp::DspBuffer (rows, 2, n));
    }
    return meter.integratedLufs;
}

std::string loudnessText (const std::optional<double>& lufs)
{
    if (! lufs)
        return "not measured at this rate";
    if (*lufs <= -300.0)
        return "-inf LUFS (silence)";
    char line[48];
    std::snprintf (line, sizeof (line), "%.2f LUFS", *lufs);
    return line;
}

void writeOutput (const juce::AudioBuffer<float>& buffer, double sampleRate, const juce::String& path)
{
    const juce::File file (path);
    file.deleteFile();
    auto stream = file.createOutputStream();
    if (stream == nullptr)
        fail ("cannot write " + path);

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (stream.get(), sampleRate, static_cast<unsigned int> (buffer.getNumChannels()), 32, {}, 0));
    if (writer == nullptr)
        fail ("cannot write a WAV file at " + path);
    stream.release(); // the writer owns the stream now
    writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
}

int run (const Options& o)
{
    double sampleRate = 0.0;
    const auto input = readInput (o, sampleRate);
    auto plugin = loadPlugin (o, sampleRate);

    plugin->enableAllBuses();
    auto layout = plugin->getBusesLayout();
    if (layout.inputBuses.size() > 0)
        layout.inputBuses.getReference (0) = juce::AudioChannelSet::stereo();
    if (layout.outputBuses.size() > 0)
        layout.outputBuses.getReference (0) = juce::AudioChannelSet::stereo();
    if (! plugin->setBusesLayout (layout))
        fail ("the plug-in does not take a stereo layout");

    applyStateAndParameters (*plugin, o);
    plugin->setRateAndBufferSizeDetails (sampleRate, o.blockSize);
    plugin->prepareToPlay (sampleRate, o.blockSize);
    // A VST3 plug-in that sets its latency while it is being prepared tells the host through a
    // restart request on the message thread: let it arrive before the latency is read. On a
    // loaded machine that can take longer than the first 100 ms, so a latency still 0 is given up
    // to 3 s more (which a plug-in without latency waits in full).
    auto* messages = juce::MessageManager::getInstance();
    messages->runDispatchLoopUntil (100);
    for (int waited = 0; plugin->getLatencySamples() == 0 && waited < 3000; waited += 20)
        messages->runDispatchLoopUntil (20);

    const int latency = plugin->getLatencySamples();
    const int length = input.getNumSamples();
    const int skip = o.compensate ? latency : 0;
    const int total = length + skip;

    const int channels = juce::jmax (2, plugin->getTotalNumInputChannels(), plugin->getTotalNumOutputChannels());
    juce::AudioBuffer<float> block (channels, o.blockSize);
    juce::AudioBuffer<float> output (2, length);
    output.clear();
    juce::MidiBuffer midi;

    for (int pos = 0; pos < total; pos += o.blockSize)
    {
        const int n = std::min (o.blockSize, total - pos);
        block.setSize (channels, n, false, false, true);
        block.clear();
        const int fromInput = juce::jlimit (0, n, length - pos);
        for (int ch = 0; ch < 2; ++ch)
            if (fromInput > 0)
                block.copyFrom (ch, 0, input, ch, pos, fromInput);

        midi.clear();
        plugin->processBlock (block, midi);

        // Output sample pos + i lines up with input sample pos + i - skip.
        for (int i = 0; i < n; ++i)
        {
            const int at = pos + i - skip;
            if (at >= 0 && at < length)
                for (int ch = 0; ch < 2; ++ch)
                    output.setSample (ch, at, block.getSample (ch, i));
        }
    }

    plugin->releaseResources();
    const int reported = plugin->getLatencySamples();
    if (o.saveStatePath.isNotEmpty())
    {
        juce::MemoryBlock state;
        plugin->getStateInformation (state);
        if (! juce::File (o.saveStatePath).replaceWithData (state.getData(), state.getSize()))
            fail ("cannot write state file " + o.saveStatePath);
    }
    plugin.reset();

    writeOutput (output, sampleRate, o.outputPath);

    Levels in, out;
    in.add (input, 0, length);
    out.add (output, 0, length);
    std::cout << "plug-in:  " << o.pluginPath << "\n"
              << "rendered: " << length << " samples at " << sampleRate << " Hz in blocks of " << o.blockSize << "\n"
              << "latency:  " << reported << " samples" << (o.compensate ? " (compensated)" : "") << "\n"
              << "input:    " << in.text() << ", integrated " << loudnessText (integratedLoudness (input, sampleRate)) << "\n"
              << "output:   " << out.text() << ", integrated " << loudnessText (integratedLoudness (output, sampleRate)) << "\n"
              << "written:  " << o.outputPath << std::endl;
    return 0;
}
} // namespace

int main (int argc, char** argv)
{
    const auto options = parseArguments (argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;
    return run (options);
}
