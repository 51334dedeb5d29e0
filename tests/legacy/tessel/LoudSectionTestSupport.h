/*
 * Gives tests a way to run an engine's Loud section by hand and to see what it reports. Building
 * an Engine sets up the processors on a shared spec; runSection then raises a block to the
 * oversampled rate, takes it through the section and leaves the result in the same block. The
 * oversampled view is the engine's own storage, so each upsample call overwrites the previous one.
 * RecordingSink keeps counts and last values for checking afterwards, and measuredRoundTrip finds
 * the resamplers' delay from an impulse instead of from the engine's own figure.
 */
#pragma once

// An engine with its Loud section driven stage by stage, and a recording telemetry sink. The
// upsampling in front of the section is done here as the engine's up path does it (one resampler
// call per channel and block, exactly n x F samples), so the section runs on what it will get.

#include "editor/resources/BinaryData.h"
#include "legacy/TelemetrySink.h"
#include "legacy/core/SpecWrapper.h"
#include "legacy/tessel/LoudSection.h"
#include "legacy/tessel/Processors.h"
#include "legacy/tessel/params/Parameters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <vector>

namespace loudtest
{
using core::dsp::DspBuffer;
using tessel2_legacy_tessel::LoudBlock;
using tessel2_legacy_tessel::Processors;

/** Records what the Loud section tells the sink, in preallocated storage (no allocation). */
class RecordingSink final : public Tessel2::legacy::TelemetrySink
{
public:
    // The default index of -1 marks a call that never happened; last() returns it when nothing
    // matches.
    struct MeterCall
    {
        int index = -1;
        float value = 0.0f, delayMs = 0.0f;
    };

    RecordingSink()
    {
        // Room for two channels of 8 x 8192 = 65536 samples; gainScratch refuses larger requests
        // instead of growing it.
        scratch.setSize (2, 8 * 8192);
        meterCalls.reserve (capacity);
    }

    void publishStereoScope (const DspBuffer&) noexcept override {}
    void beginSaturationCapture (const DspBuffer&, int, bool) noexcept override {}
    void endSaturationCapture (const DspBuffer&) noexcept override {}
    void recordSamplePeaks (const DspBuffer&) noexcept override {}
    void setMeterValue (int index, float value, float delayMs) noexcept override
    {
        // Calls past the reserved capacity are dropped, so push_back never reallocates. After 4096
        // calls without a clear(), count() and last() no longer see new ones.
        if (meterCalls.size() < capacity)
            meterCalls.push_back ({ index, value, delayMs });
    }
    void publishDisplayRecord (const Tessel2::LegacyDisplayFields*) noexcept override {}
    void writeStageGain (const DspBuffer&, int) noexcept override {}
    DspBuffer gainScratch (int channels, int samples) noexcept override
    {
        if (! capturing || channels > scratch.getNumChannels() || samples > scratch.getNumSamples())
            return {};
        // Each request hands out the same storage, refilled with unity gain, so a later call
        // overwrites an earlier view.
        auto view = scratch.getChannelRange (0, channels).getSubRange (0, samples);
        for (int ch = 0; ch < channels; ++ch)
            std::fill_n (view.getWritePointer (ch), samples, 1.0f);
        return view;
    }
    void recordDecimatedGain (const DspBuffer& gain, int factor, float delayMs) noexcept override
    {
        ++decimatedGains;
        lastFactor = factor;
        lastGainDelayMs = delayMs;
        // recordGain writes lastGain too, so it belongs to whichever of the two calls came last.
        lastGain = gain;
    }
    void recordClipperGain (const DspBuffer&, int factor, float delayMs) noexcept override
    {
        ++clipperGains;
        lastClipperFactor = factor;
        lastClipperDelayMs = delayMs;
    }
    void recordGain (const DspBuffer& gain) noexcept override
    {
        ++plainGains;
        lastGain = gain;
    }
    void setTruePeakReadouts (const Tessel2::TruePeakReadouts& readouts) noexcept override
    {
        ++readoutCalls;
        lastReadouts = readouts;
    }

    [[nodiscard]] int count (int index) const
    {
        return static_cast<int> (std::count_if (meterCalls.begin(), meterCalls.end(), [index] (const MeterCall& c) { return c.index == index; }));
    }
    [[nodiscard]] MeterCall last (int index) const
    {
        for (auto it = meterCalls.rbegin(); it != meterCalls.rend(); ++it)
            if (it->index == index)
                return *it;
        return {};
    }
    // Forgets the calls and counts but keeps the last factors, delays, gain and readouts. Check a
    // count before trusting a last value after clearing.
    void clear() noexcept
    {
        meterCalls.clear();
        decimatedGains = clipperGains = plainGains = readoutCalls = 0;
    }

    static constexpr std::size_t capacity = 4096;
    // Set to false to make gainScratch return an empty buffer.
    bool capturing = true;
    DspBuffer scratch;
    std::vector<MeterCall> meterCalls;
    int decimatedGains = 0, clipperGains = 0, plainGains = 0, readoutCalls = 0;
    int lastFactor = 0, lastClipperFactor = 0;
    float lastGainDelayMs = 0.0f, lastClipperDelayMs = 0.0f;
    DspBuffer lastGain;
    Tessel2::TruePeakReadouts lastReadouts;
};

inline void setPlain (juce::RangedAudioParameter& p, float plain)
{
    // JUCE's setValue takes a normalised 0 to 1 value, so the plain value goes through the
    // parameter's own range first.
    p.setValue (p.convertTo0to1 (plain));
}

/** An engine built and brought to a rate as the chain build does. */
struct Engine
{
    explicit Engine (std::uint64_t factorLog2, double rate = 48000.0, int block = 512, int channels = 2, std::int32_t quality = 0)
        : engine (std::make_unique<Processors> (spec, &parameters, BinaryData::NS10NEWShort_wav,
                                                static_cast<std::uint64_t> (BinaryData::NS10NEWShort_wavSize), BinaryData::phone_wav,
                                                static_cast<std::uint64_t> (BinaryData::phone_wavSize), factorLog2, quality))
    {
        spec->update (rate, block, channels);
        engine->reset();
        engine->updateLatency();
    }

    Processors& operator*() noexcept { return *engine; }
    Processors* operator->() noexcept { return engine.get(); }
    [[nodiscard]] int factor() const noexcept { return engine->upsamplingEngine->getFactor(); }

    /** The up path: the block at F times the rate, in the view the stages work on. */
    DspBuffer upsample (const DspBuffer& main)
    {
        auto& up = *engine->upsamplingEngine;
        const int channels = std::min (main.getNumChannels(), 2);
        const int n = main.getNumSamples();
        // Mode 0 uses one oversampler for the whole block, picked by channel count; the other
        // modes run a resampler per channel.
        if (up.getMode() == 0)
        {
            up.stereoActive = channels == 2;
            return (up.stereoActive ? up.stereoOversampler : up.monoOversampler)->processSamplesUp (main.getChannelRange (0, channels));
        }
        for (int ch = 0; ch < channels; ++ch)
        {
            double* d = up.doubleBuffer.getWritePointer (ch);
            for (int i = 0; i < n; ++i)
                d[i] = main.getReadPointer (ch)[i];
            const double* out = nullptr;
            // The resampler works in double and points out at its result, which is narrowed to
            // float below.
            const int produced = up.upsamplers[ch]->process (d, n, out);
            // The returned view is n x F long whatever was produced, so a shorter result would
            // leave old samples at its end. With n = 512 and F = 4, 2048 are due.
            EXPECT_EQ (produced, n * up.getFactor());
            float* o = up.oversampledBuffer.getWritePointer (ch);
            for (int i = 0; i < produced; ++i)
                o[i] = static_cast<float> (out[i]);
        }
        return up.oversampledBuffer.getChannelRange (0, channels).getSubRange (0, n * up.getFactor());
    }

    /** The whole Loud section on one block, in the frame's order. */
    void runSection (const DspBuffer& main, const LoudBlock& block)
    {
        auto& loud = engine->loudSection;
        const auto oversampled = upsample (main);
        // The clipper runs only when the drive stage returns true; the downsampling below runs
        // either way, because main must still be filled.
        if (loud.driveAndLimit (oversampled, block))
            loud.clip (oversampled, block);
        // From here on main holds the section's output at the base rate, and the remaining stages
        // work on it in place.
        loud.alignAndDownsample (oversampled, main);
        loud.limitBase (main, block);
        loud.limitTruePeak (main, block);
        loud.publishTruePeakReadouts (main, block);
    }

    // Keep spec and parameters declared before engine: its initialiser uses both, and members are
    // built in this order and destroyed in reverse.
    std::shared_ptr<tessel2_legacy_core::SpecWrapper> spec = std::make_shared<tessel2_legacy_core::SpecWrapper>();
    tessel2_legacy_tessel::params::Parameters parameters;
    std::unique_ptr<Processors> engine;
};

/** The engine's own round trip measured by impulse: channel 0's up then down resampler. */
inline int measuredRoundTrip (Processors& engine)
{
    auto* up = engine.upsamplingEngine->upsamplers[0].get();
    auto* down = engine.upsamplingEngine->downsamplers[0].get();
    // Without resamplers on channel 0 there is no round trip to measure.
    if (up == nullptr || down == nullptr)
        return 0;
    const int block = engine.getBaseSpec().maxBlockSize;
    // Samples left in either resampler would mix with the impulse response.
    up->clear();
    down->clear();
    std::vector<double> in (static_cast<std::size_t> (block), 0.0), trip;
    // Feeds at least 16384 samples with a single 1.0 at the very start; a peak delayed beyond the
    // fed length would be missed.
    for (int start = 0; start < 16384; start += block)
    {
        std::fill (in.begin(), in.end(), 0.0);
        if (start == 0)
            in[0] = 1.0;
        const double* high = nullptr;
        const int m = up->process (in.data(), block, high);
        const double* low = nullptr;
        const int n = down->process (high, m, low);
        trip.insert (trip.end(), low, low + n);
    }
    // The impulse left its tail in the resamplers, so the whole engine is reset; measure before
    // running audio whose state matters.
    engine.reset();
    const auto peak = std::max_element (trip.begin(), trip.end(), [] (double a, double b) { return std::abs (a) < std::abs (b); });
    // The impulse went in at index 0, so the index of the largest magnitude is the delay in
    // base-rate samples: a peak at trip[60] means 60.
    return static_cast<int> (peak - trip.begin());
}
} // namespace loudtest
