// The monitor stage: each mode checked against an independent reference (sox for the band,
// an offline convolution by scipy for the two responses), the first edition's numbering, the
// response in force at a preparation, the reset, the pass-through without scratch, and no
// allocation on the audio thread.

#include "tests/processor/ProcessorTestSupport.h"

#include "dsp/filters/BufferPoolCollection.h"
#include "dsp/filters/DspBuffer.h"
#include "dsp/filters/SpecWrapper.h"
#include "processor/resources/MonitorResponses.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <mutex>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace monitor_stage_test
{

namespace
{
using t2test::makeProcessor;
using t2test::parameterById;

constexpr float dimGain = 0.5011872f;
constexpr float nearFieldTrim = 0.25118864f;
constexpr float phoneTrim = 0.39810717f;

void selectMode (Tessel2::Processor& processor, bool legacy, int index)
{
    auto* choice = dynamic_cast<juce::AudioParameterChoice*> (parameterById (processor, legacy ? "ts1_monitorMode" : "monitor_mode"));
    ASSERT_NE (choice, nullptr);
    *choice = index;
}

bool setLayout (juce::AudioProcessor& processor, const juce::AudioChannelSet& set)
{
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (set);
    layout.outputBuses.add (set);
    return processor.setBusesLayout (layout);
}

/** Seeded white noise, interleaved by channel rows. */
core::dsp::DspBuffer noise (int channels, int frames, float amplitude, unsigned seed)
{
    core::dsp::DspBuffer buffer;
    buffer.setSize (channels, frames);
    std::mt19937 random (seed);
    std::uniform_real_distribution<float> dist (-amplitude, amplitude);
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < frames; ++i)
            buffer.getWritePointer (ch)[i] = dist (random);
    return buffer;
}

core::dsp::DspBuffer copyOf (const core::dsp::DspBuffer& source)
{
    core::dsp::DspBuffer copy;
    copy.setSize (source.getNumChannels(), source.getNumSamples());
    for (int ch = 0; ch < source.getNumChannels(); ++ch)
        std::copy_n (source.getReadPointer (ch), source.getNumSamples(), copy.getWritePointer (ch));
    return copy;
}

/** Runs the stage over the signal in sub-blocks of `block` samples. */
void runStage (Tessel2::Processor& processor, const core::dsp::DspBuffer& signal, int block, bool legacy = false)
{
    for (int offset = 0; offset < signal.getNumSamples(); offset += block)
        processor.processMonitorStage (signal.getSubRange (offset, std::min (block, signal.getNumSamples() - offset)), legacy);
}

void writeInterleaved (const std::filesystem::path& path, const core::dsp::DspBuffer& signal)
{
    std::vector<float> interleaved;
    for (int i = 0; i < signal.getNumSamples(); ++i)
        for (int ch = 0; ch < signal.getNumChannels(); ++ch)
            interleaved.push_back (signal.getReadPointer (ch)[i]);
    std::ofstream (path, std::ios::binary).write (reinterpret_cast<const char*> (interleaved.data()),
                                                  static_cast<std::streamsize> (interleaved.size() * sizeof (float)));
}

core::dsp::DspBuffer readInterleaved (const std::filesystem::path& path, int channels, int frames)
{
    std::vector<float> interleaved (static_cast<std::size_t> (channels * frames), std::nanf (""));
    std::ifstream (path, std::ios::binary).read (reinterpret_cast<char*> (interleaved.data()),
                                                 static_cast<std::streamsize> (interleaved.size() * sizeof (float)));
    core::dsp::DspBuffer signal;
    signal.setSize (channels, frames);
    for (int i = 0; i < frames; ++i)
        for (int ch = 0; ch < channels; ++ch)
            signal.getWritePointer (ch)[i] = interleaved[static_cast<std::size_t> (i * channels + ch)];
    return signal;
}

/** Runs a program; its combined output when it fails. */
std::string runProgram (const juce::StringArray& command)
{
    juce::ChildProcess process;
    if (! process.start (command, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
        return "cannot start " + command[0].toStdString();
    const auto output = process.readAllProcessOutput().toStdString();
    process.waitForProcessToFinish (60000);
    return process.getExitCode() == 0 ? std::string() : output;
}

/** The largest difference relative to the reference's peak. */
double relativeError (const core::dsp::DspBuffer& actual, const core::dsp::DspBuffer& expected, int from)
{
    double peak = 0.0, error = 0.0;
    for (int ch = 0; ch < expected.getNumChannels(); ++ch)
        for (int i = from; i < expected.getNumSamples(); ++i)
        {
            peak = std::max (peak, std::abs (static_cast<double> (expected.getReadPointer (ch)[i])));
            const double d = std::abs (static_cast<double> (actual.getReadPointer (ch)[i]) - expected.getReadPointer (ch)[i]);
            error = std::isnan (d) ? 1.0e9 : std::max (error, d);
        }
    return peak > 0.0 ? error / peak : 1.0e9;
}

// The offline reference: the response as the loader keeps it (leading and trailing samples below
// 1e-4 in every channel dropped), each channel convolved with its own response channel.
constexpr const char* convolutionScript = R"(
import sys
import numpy as np
from scipy.io import wavfile
from scipy.signal import fftconvolve
rate, ir = wavfile.read(sys.argv[1])
assert ir.dtype == np.int32 and ir.shape[1] == 2, ir.dtype
ir = ir.astype(np.float64) / 2147483648.0
loud = np.flatnonzero((np.abs(ir) >= 1e-4).any(axis=1))
ir = ir[loud[0]:loud[-1] + 1]
channels = int(sys.argv[4])
x = np.fromfile(sys.argv[2], dtype='<f4').reshape(-1, channels).astype(np.float64)
y = np.stack([fftconvolve(x[:, c], ir[:, c])[:len(x)] for c in range(channels)], axis=1)
y.astype('<f4').tofile(sys.argv[3])
)";

//==============================================================================
TEST (MonitorStage, DimMonoAndMonitorModesFromTheFirstSampleOfTheirSubBlock)
{
    struct Case
    {
        int index;
        int channels;
        const char* what;
    };
    for (const auto c : { Case { 0, 2, "Monitor" }, Case { 1, 2, "Dim" }, Case { 2, 2, "Mono" }, Case { 1, 1, "Dim, mono layout" },
                          Case { 2, 1, "Mono, mono layout" } })
    {
        auto processor = makeProcessor();
        ASSERT_TRUE (setLayout (*processor, c.channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo()));
        processor->prepareToPlay (48000.0, 512);
        selectMode (*processor, false, c.index);

        const auto input = noise (c.channels, 512, 0.5f, 3);
        const auto output = copyOf (input);
        processor->processMonitorStage (output, false);
        for (int ch = 0; ch < c.channels; ++ch)
            for (int i = 0; i < 512; ++i)
            {
                float expected = input.getReadPointer (ch)[i];
                if (c.index == 1)
                    expected *= dimGain;
                if (c.index == 2 && c.channels == 2)
                    expected = (input.getReadPointer (0)[i] + input.getReadPointer (1)[i]) * 0.5f;
                ASSERT_EQ (output.getReadPointer (ch)[i], expected) << c.what << ", channel " << ch << ", sample " << i;
            }

        // Back to Monitor: unity at once.
        selectMode (*processor, false, 0);
        const auto after = copyOf (input);
        processor->processMonitorStage (after, false);
        for (int i = 0; i < 512; ++i)
            ASSERT_EQ (after.getReadPointer (0)[i], input.getReadPointer (0)[i]) << c.what;
    }
}

TEST (MonitorStage, BandModeMatchesSoxHighPass400LowPass3000)
{
    auto processor = makeProcessor();
    processor->prepareToPlay (48000.0, 480);
    selectMode (*processor, false, 3);

    const auto input = noise (2, 48000, 0.25f, 5);
    const auto output = copyOf (input);
    runStage (*processor, output, 480);

    const t2test::TemporaryFolder folder;
    writeInterleaved (folder.path() / "in.f32", input);
    ASSERT_EQ (runProgram ({ "sox", "-t", "f32", "-r", "48000", "-c", "2", (folder.path() / "in.f32").string(), "-t", "f32",
                             (folder.path() / "out.f32").string(), "highpass", "400", "0.7071q", "lowpass", "3000", "0.7071q" }),
               "");
    const auto expected = readInterleaved (folder.path() / "out.f32", 2, 48000);
    // Both are the bilinear transform of the same prototypes; what is left is rounding and the
    // fifth digit of Q (measured: about 8e-6 of the peak).
    EXPECT_LT (relativeError (output, expected, 0), 5.0e-5);
}

TEST (MonitorStage, ConvolutionModesGiveTheScaledConvolutionWithTheirResponse)
{
    struct Case
    {
        bool legacy;
        int index;
        bool phone;
        int channels;
    };
    // The first edition lists Phone (4) before N-10 (5). A mono layout takes the response's first
    // channel. The sanitizer builds take three of the cases, which still run both responses, both
    // editions' mode lists and both layouts (each case prepares a processor at 96 kHz and runs the
    // reference in a Python of its own).
    const std::vector<Case> cases {
#ifndef T2_SANITIZED
        Case { false, 5, true, 2 }, Case { true, 5, false, 2 },
#endif
        Case { false, 4, false, 2 }, Case { true, 4, true, 2 }, Case { false, 4, false, 1 }
    };
    for (const auto c : cases)
    {
        SCOPED_TRACE (std::string (c.legacy ? "first edition, index " : "index ") + std::to_string (c.index) + ", "
                      + std::to_string (c.channels) + " channel(s)");
        auto processor = makeProcessor();
        ASSERT_TRUE (setLayout (*processor, c.channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo()));
        // At the responses' own rate, so that the reference needs no resampling.
        processor->prepareToPlay (96000.0, 512);
        selectMode (*processor, c.legacy, c.index);

        auto& convolver = c.channels == 2 ? processor->getMonitorStage().stereoConvolver : processor->getMonitorStage().monoConvolver;
        const auto silence = noise (c.channels, 512, 0.0f, 1);
        processor->processMonitorStage (silence, c.legacy);
        EXPECT_EQ (processor->getMonitorStage().loadedMonitorResponse, c.phone ? 4 : 5);
        ASSERT_TRUE (t2test::waitUntil ([&] { return convolver.convolution.getConvolver().hasPending(); }, std::chrono::seconds (60)));
        // Take the response over and let its crossfade and the wet ramp finish on silence.
        const auto settle = noise (c.channels, 96000 / 2, 0.0f, 1);
        runStage (*processor, settle, 512, c.legacy);

        const auto input = noise (c.channels, 16384, 0.25f, 9);
        const auto output = copyOf (input);
        runStage (*processor, output, 512, c.legacy);

        const t2test::TemporaryFolder folder;
        const auto response = folder.path() / "response.wav";
        {
            std::ofstream file (response, std::ios::binary);
            if (c.phone)
                file.write (BinaryData::phone_wav, BinaryData::phone_wavSize);
            else
                file.write (BinaryData::NS10NEWShort_wav, BinaryData::NS10NEWShort_wavSize);
        }
        writeInterleaved (folder.path() / "in.f32", input);
        ASSERT_EQ (runProgram ({ "/usr/bin/python3", "-c", convolutionScript, response.string(), (folder.path() / "in.f32").string(),
                                 (folder.path() / "out.f32").string(), std::to_string (c.channels) }),
                   "");
        auto expected = readInterleaved (folder.path() / "out.f32", c.channels, 16384);
        const float scale = 1.2f * (c.phone ? phoneTrim : nearFieldTrim);
        for (int ch = 0; ch < c.channels; ++ch)
            for (int i = 0; i < expected.getNumSamples(); ++i)
                expected.getWritePointer (ch)[i] *= scale;
        // Single-precision partitioned convolution against double precision (measured: about 3e-7).
        EXPECT_LT (relativeError (output, expected, 0), 1.0e-5);
    }
}

// A convolution mode in force when the host prepares plays its response from the first sample,
// exactly as an instance that has played in that mode until its response arrived: left to the
// loader, a restored session would play its first blocks unconvolved (or, at the rate and block
// size the instance is constructed with, ramp the wet signal in) for as long as the loader's
// timing happens to take, so it would never render the same twice.
TEST (MonitorStage, APreparationInAConvolutionModeRendersLikeAnInstanceThatPlayedInIt)
{
    struct Case
    {
        bool legacy;
        int index;
        double rate;
    };
    // 44.1 kHz with 512-sample blocks changes none of the specs the processor is constructed with.
    // The sanitizer builds take two cases (each constructs two processors, a second under them),
    // which still cover both responses and both editions' mode lists.
    const std::vector<Case> cases {
#ifndef T2_SANITIZED
        Case { true, 5, 48000.0 }, Case { false, 5, 48000.0 },
#endif
        Case { false, 4, 44100.0 }, Case { true, 4, 96000.0 }
    };
    for (const auto c : cases)
    {
        SCOPED_TRACE (std::string (c.legacy ? "first edition, index " : "index ") + std::to_string (c.index) + " at "
                      + std::to_string (c.rate));
        const bool phone = c.index == (c.legacy ? 4 : 5);
        const auto select = [&c] (Tessel2::Processor& processor) {
            parameterById (processor, "legacy_mode")->setValueNotifyingHost (c.legacy ? 1.0f : 0.0f);
            selectMode (processor, c.legacy, c.index);
        };
        const auto input = noise (2, 8192, 0.25f, 9);

        // The reference: an instance that selects the mode while it plays, waits until the
        // loader's response has taken over, and is reset.
        auto played = makeProcessor();
        played->prepareToPlay (c.rate, 512);
        auto& convolver = played->getMonitorStage().stereoConvolver.convolution.getConvolver();
        const auto* before = convolver.getCurrent();
        select (*played);
        const auto silence = noise (2, static_cast<int> (c.rate) / 4, 0.0f, 1);
        runStage (*played, silence, 512, c.legacy);
        // The loader's response may already have taken over during those blocks.
        ASSERT_TRUE (t2test::waitUntil ([&] { return convolver.hasPending() || convolver.isCrossfading() || convolver.getCurrent() != before; },
                                        std::chrono::seconds (60)));
        runStage (*played, silence, 512, c.legacy);
        runStage (*played, noise (2, 4096, 0.25f, 3), 512, c.legacy);
        played->resetMonitorStage();
        const auto settled = copyOf (input);
        runStage (*played, settled, 512, c.legacy);

        // The same instance prepared again, and one that has the mode before its first preparation.
        played->releaseResources();
        played->prepareToPlay (c.rate, 512);
        auto fresh = makeProcessor();
        select (*fresh);
        fresh->prepareToPlay (c.rate, 512);
        EXPECT_EQ (fresh->getMonitorStage().loadedMonitorResponse, phone ? 4 : 5);

        const auto fromFresh = copyOf (input);
        const auto fromPlayed = copyOf (input);
        {
            // Nothing arrives from the loaders while the two play: what plays, the preparations
            // installed.
            const std::scoped_lock hold (fresh->getMonitorStage().loader->getMutex(), played->getMonitorStage().loader->getMutex());
            runStage (*fresh, fromFresh, 512, c.legacy);
            runStage (*played, fromPlayed, 512, c.legacy);
        }

        int convolved = 0;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < input.getNumSamples(); ++i)
            {
                const float expected = settled.getReadPointer (ch)[i];
                ASSERT_EQ (fromFresh.getReadPointer (ch)[i], expected) << "fresh, channel " << ch << ", sample " << i;
                ASSERT_EQ (fromPlayed.getReadPointer (ch)[i], expected) << "prepared again, channel " << ch << ", sample " << i;
                if (expected != input.getReadPointer (ch)[i] * (phone ? phoneTrim : nearFieldTrim))
                    ++convolved;
            }
        EXPECT_GT (convolved, input.getNumSamples()) << "the response plays, not the trimmed input";
    }
}

TEST (MonitorStage, TheFirstEditionsTwoConvolutionChoicesShareOneModeKey)
{
    auto processor = makeProcessor();
    processor->prepareToPlay (48000.0, 512);
    auto& stage = processor->getMonitorStage();
    const auto block = noise (2, 512, 0.1f, 2);

    selectMode (*processor, true, 4);
    processor->processMonitorStage (block, true);
    EXPECT_EQ (stage.monitorModeKey, 4);
    EXPECT_EQ (stage.loadedMonitorResponse, 4);
    selectMode (*processor, true, 5);
    processor->processMonitorStage (block, true);
    EXPECT_EQ (stage.monitorModeKey, 4);
    EXPECT_EQ (stage.loadedMonitorResponse, 5);

    selectMode (*processor, false, 5);
    processor->processMonitorStage (block, false);
    EXPECT_EQ (stage.monitorModeKey, 5);
    EXPECT_FALSE (stage.monitorEngineKey);
    EXPECT_EQ (stage.loadedMonitorResponse, 4);
}

TEST (MonitorStage, AResponseThatCannotBeQueuedIsAskedForAgainOnALaterSubBlock)
{
    auto processor = makeProcessor();
    processor->prepareToPlay (48000.0, 512);
    selectMode (*processor, false, 4);
    auto& stage = processor->getMonitorStage();
    const auto block = noise (2, 512, 0.1f, 2);
    {
        // Holding the loader's mutex keeps it from draining the queue we fill.
        const std::scoped_lock hold (stage.loader->getMutex());
        auto& convolution = stage.monoConvolver.convolution;
        while (convolution.hasFreeRequestSlot())
        {
            core::dsp::DspBuffer impulse;
            impulse.setSize (1, 1);
            impulse.getWritePointer (0)[0] = 1.0f;
            ASSERT_TRUE (convolution.loadImpulseResponse (std::move (impulse), 48000.0));
        }
        processor->processMonitorStage (block, false);
        processor->processMonitorStage (block, false);
        EXPECT_EQ (stage.loadedMonitorResponse, -1);
    }
    ASSERT_TRUE (t2test::waitUntil ([&] { return stage.monoConvolver.convolution.hasFreeRequestSlot(); }));
    processor->processMonitorStage (block, false);
    EXPECT_EQ (stage.loadedMonitorResponse, 5);
}

TEST (MonitorStage, ResetForgetsTheModeAndRestoresUnity)
{
    auto processor = makeProcessor();
    processor->prepareToPlay (48000.0, 512);
    selectMode (*processor, false, 1);
    const auto block = noise (2, 512, 0.1f, 2);
    processor->processMonitorStage (block, false);
    auto& stage = processor->getMonitorStage();
    EXPECT_EQ (stage.monitorGain.getTargetValue(), dimGain);

    processor->resetMonitorStage();
    EXPECT_EQ (stage.monitorModeKey, -1);
    EXPECT_EQ (stage.monitorGain.getCurrentValue(), 1.0f);
    EXPECT_EQ (stage.monitorGain.getTargetValue(), 1.0f);
    processor->reset();
    EXPECT_EQ (stage.monitorModeKey, -1);
}

TEST (MonitorStage, AnExhaustedBlockPoolPassesTheAudioThroughTheConvolverUnchanged)
{
    auto processor = makeProcessor();
    processor->prepareToPlay (48000.0, 512);
    selectMode (*processor, false, 4);
    auto& pools = *processor->getStereoSpec()->bufferPools;

    std::vector<core::dsp::BufferPool::Handle> taken;
    for (auto handle = pools.acquire (core::dsp::BufferPoolCollection::blockPoolName); handle.isValid();
         handle = pools.acquire (core::dsp::BufferPoolCollection::blockPoolName))
        taken.push_back (handle);
    ASSERT_FALSE (taken.empty());

    const auto input = noise (2, 512, 0.3f, 4);
    const auto output = copyOf (input);
    processor->processMonitorStage (output, false);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 512; ++i)
            ASSERT_EQ (output.getReadPointer (ch)[i], input.getReadPointer (ch)[i] * nearFieldTrim) << i;

    for (const auto& handle : taken)
        handle.pool->release (handle);
    const auto convolved = copyOf (input);
    processor->processMonitorStage (convolved, false);
    EXPECT_NE (convolved.getReadPointer (0)[511], input.getReadPointer (0)[511] * nearFieldTrim) << "the convolver runs again";
}

TEST (MonitorStage, EveryModeAndModeChangeAllocatesNothing)
{
    auto processor = makeProcessor();
    processor->prepareToPlay (48000.0, 512);
    const auto block = noise (2, 512, 0.1f, 2);
    processor->processMonitorStage (block, false);

    std::size_t allocations = 0, deallocations = 0;
    for (const bool legacy : { false, true })
        for (int index = 0; index < 6; ++index)
        {
            selectMode (*processor, legacy, index);
            const t2test::AllocationCounter counter;
            for (int b = 0; b < 4; ++b)
                processor->processMonitorStage (block, legacy);
            processor->resetMonitorStage();
            allocations += counter.allocations();
            deallocations += counter.deallocations();
        }
    EXPECT_EQ (allocations, 0u);
    EXPECT_EQ (deallocations, 0u);
}
TEST (MonitorStage, NonFiniteInputDoesNotStayInTheBandFiltersOrTheConvolvers)
{
    // Each filtering mode of both editions: a few NaN and infinite samples in, then noise; the
    // output is finite from the first sample after them (the bad samples themselves leave as
    // silence, which the filters and convolvers smear no further than any sample).
    struct Case
    {
        bool legacy;
        int index;
    };
    // The sanitizer builds run every mode on shorter silence and noise: the response still takes
    // over (its crossfade lasts 50 ms, the wet ramp 10 ms) before the noise, and the noise runs
    // on for the filters' and the convolvers' memory after the bad samples.
#ifdef T2_SANITIZED
    constexpr int asking = 2048, settling = 4800, length = 12000;
#else
    constexpr int asking = 48000 / 2, settling = 48000 / 2, length = 48000;
#endif
    for (const auto c : { Case { false, 3 }, Case { false, 4 }, Case { false, 5 }, Case { true, 3 }, Case { true, 4 }, Case { true, 5 } })
    {
        SCOPED_TRACE (std::string (c.legacy ? "first edition, index " : "index ") + std::to_string (c.index));
        auto processor = makeProcessor();
        processor->prepareToPlay (48000.0, 512);
        selectMode (*processor, c.legacy, c.index);
        // The responses are loaded and taken over on silence first.
        auto& convolver = processor->getMonitorStage().stereoConvolver.convolution.getConvolver();
        const auto* before = convolver.getCurrent();
        runStage (*processor, noise (2, asking, 0.0f, 1), 512, c.legacy);
        if (c.index != 3)
        {
            // The loader's response may already have taken over during those blocks.
            ASSERT_TRUE (t2test::waitUntil ([&] { return convolver.hasPending() || convolver.isCrossfading() || convolver.getCurrent() != before; },
                                            std::chrono::seconds (60)));
            runStage (*processor, noise (2, settling, 0.0f, 1), 512, c.legacy);
        }

        auto signal = noise (2, length, 0.25f, 5);
        const int bad = 1000;
        for (int i = bad; i < bad + 7; ++i)
        {
            signal.getWritePointer (0)[i] = std::numeric_limits<float>::quiet_NaN();
            signal.getWritePointer (1)[i] = i % 2 == 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
        }
        runStage (*processor, signal, 256, c.legacy);
        int lastNonFinite = -1;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < signal.getNumSamples(); ++i)
                if (! std::isfinite (signal.getReadPointer (ch)[i]))
                    lastNonFinite = std::max (lastNonFinite, i);
        EXPECT_LT (lastNonFinite, bad + 7);
    }
}
} // namespace

} // namespace monitor_stage_test
