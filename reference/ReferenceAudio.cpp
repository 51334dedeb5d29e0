#include "reference/ReferenceAudio.h"

#include "metering/LevelStatistics.h"

#include "runtime/core/UncaughtExceptions.h"

#include <algorithm>
#include <cmath>

namespace Tessel2
{
namespace
{
constexpr double rateTolerance = 0.01;
constexpr double mixSeconds = 0.015;

/** The loop's sample for a scratch channel at a frame; a stereo loop feeds a mono scratch with
    the mean of its two channels. */
inline float loopSample (const ReferenceAudio::Loop& loop, int scratchChannel, int scratchChannels, int frame) noexcept
{
    const auto& samples = loop.samples;
    const int loopChannels = samples.getNumChannels();
    if (scratchChannels == 1 && loopChannels == 2)
        return 0.5f * (samples.getReadPointer (0)[frame] + samples.getReadPointer (1)[frame]);
    return samples.getReadPointer (std::min (scratchChannel, loopChannels - 1))[frame];
}

inline bool isPlayable (const ReferenceAudio::Loop* loop) noexcept
{
    return loop != nullptr && ! loop->samples.isEmpty();
}

/** Correlation of the first and last channel, 0 when undefined; a mono piece correlates with
    itself. */
float correlationOf (const core::dsp::DspBuffer& piece) noexcept
{
    const int n = piece.getNumSamples();
    const float* a = piece.getReadPointer (0);
    const float* b = piece.getReadPointer (piece.getNumChannels() - 1);
    double ab = 0.0, aa = 0.0, bb = 0.0;
    for (int i = 0; i < n; ++i)
    {
        ab += static_cast<double> (a[i]) * b[i];
        aa += static_cast<double> (a[i]) * a[i];
        bb += static_cast<double> (b[i]) * b[i];
    }
    const double root = std::sqrt (aa * bb);
    if (! (root > 1.0e-12))
        return 0.0f;
    return static_cast<float> (std::clamp (ab / root, -1.0, 1.0));
}
} // namespace

//==============================================================================
void ReferenceAudio::GainRamp::restart (int lengthSamples) noexcept
{
    rampSamples = std::max (1, lengthSamples);
    remaining = 0;
    current = target = 1.0f;
    step = 0.0f;
}

void ReferenceAudio::GainRamp::process (const core::dsp::DspBuffer& block, float gainDb) noexcept
{
    if (! std::isfinite (gainDb))
        gainDb = 0.0f;
    const float g = gainDb < -24.0f ? 0.063095726f : std::pow (10.0f, std::min (gainDb, 24.0f) / 20.0f);
    if (std::abs (g - target) > 1.0e-7f)
    {
        target = g;
        remaining = std::max (1, rampSamples);
        step = (target - current) / static_cast<float> (remaining);
    }

    const int n = block.getNumSamples();
    const int channels = block.getNumChannels();
    for (int i = 0; i < n; ++i)
    {
        if (remaining > 0)
        {
            --remaining;
            current = remaining == 0 ? target : current + step;
        }
        for (int ch = 0; ch < channels; ++ch)
        {
            float& x = block.getWritePointer (ch)[i];
            x = std::clamp (x * current, -1.0f, 1.0f);
        }
    }
}

//==============================================================================
ReferenceAudio::ReferenceAudio (std::shared_ptr<core::SpecWrapper> specToUse)
    : referenceMeter (specToUse),
      referenceLevelMeter (specToUse),
      spec (std::move (specToUse)),
      warmup ({ 0 })
{
    referenceMeter.windowMilliseconds = { 400.0, 4000.0 };
    referenceMeter.resetWindows();
    configureGatedLookbackMeter (referenceLevelMeter);
    gainRamp.restart (662);
}

ReferenceAudio::~ReferenceAudio()
{
    // Jobs capture this object: they are dropped or finished before the members go.
    loaderPool.cancelPendingAndWait();
    analysisPool.cancelPendingAndWait();
}

void ReferenceAudio::prepare (double sampleRate, int channels, int block)
{
    const double ramp = std::ceil (0.015 * sampleRate);
    gainRampLength = std::isfinite (ramp) ? static_cast<std::int32_t> (std::clamp (ramp, 1.0, 1.0e7)) : 1;
    gainRamp.restart (gainRampLength);
    hostRate = sampleRate;

    const int c = std::clamp (channels, 1, 2);
    const int n = std::max (1, block);
    for (auto* meter : { &sourceLoudness, &pluginLoudness })
    {
        // A rate the loudness cannot be measured at leaves the reading at its floor.
        if (! core::invokeCatching ("preparing the reference loudness", [&] { meter->prepare (c, sampleRate); }))
            meter->reset();
    }
    scratch.setSize (c, n);

    // Audio is stopped: the playback state starts afresh and the next block takes over the
    // published loop again when its rate fits.
    currentLoop = previousLoop = nullptr;
    hazardA = nullptr;
    hazardB = nullptr;
    position = previousPosition = 0;
    mix = switchFade = 0.0f;
    metersLive = false;
    meterResetRequest = true;

    const std::scoped_lock lock (mutex);
    numChannels = c;
    blockSize = n;
    collectRetiredLoopsLocked();
}

void ReferenceAudio::publishLoop (std::shared_ptr<const Loop> loop)
{
    const std::scoped_lock lock (mutex);
    if (loop != nullptr && std::find (keepAlive.begin(), keepAlive.end(), loop) == keepAlive.end())
        keepAlive.push_back (loop);
    publishedLoop = loop.get();
    collectRetiredLoopsLocked();
}

void ReferenceAudio::collectRetiredLoops()
{
    const std::scoped_lock lock (mutex);
    collectRetiredLoopsLocked();
}

void ReferenceAudio::collectRetiredLoopsLocked()
{
    const Loop* published = publishedLoop.load();
    const Loop* a = hazardA.load();
    const Loop* b = hazardB.load();
    std::erase_if (keepAlive, [&] (const std::shared_ptr<const Loop>& loop) {
        const Loop* l = loop.get();
        return l != published && l != a && l != b;
    });
}

//==============================================================================
void ReferenceAudio::resetMeasurements() noexcept
{
    referenceMeter.reset();
    referenceLevelMeter.reset();
    sourceLoudness.reset();
    pluginLoudness.reset();
}

void ReferenceAudio::renderBlock (const core::dsp::DspBuffer& output, bool passOn, bool nonRealtime, float gainDb,
                                  const SpectrumFeed* spectrum) noexcept
{
    const int n = output.getNumSamples();
    const int hostChannels = output.getNumChannels();
    if (n <= 0 || hostChannels <= 0 || scratch.isEmpty())
        return;

    const bool suppress = passOn || nonRealtime;
    if (suppress)
        mix = 0.0f;

    // Hand-over: announce both loops in the hazard slots before checking that the candidate is
    // still the published one, so the collector cannot free it under us.
    const Loop* candidate = publishedLoop.load();
    if (candidate != currentLoop && previousLoop == nullptr)
    {
        if (candidate == nullptr && mix > 0.0f && ! suppress)
        {
            // The reference was withdrawn while audible: fade out on the current loop first.
        }
        else
        {
            hazardB.exchange (currentLoop);
            hazardA.exchange (candidate);
            if (publishedLoop.load() != candidate)
            {
                // A newer loop arrived meanwhile: keep the current one and retry next block.
                hazardA.exchange (currentLoop);
                hazardB.exchange (nullptr);
            }
            else if (candidate != nullptr && currentLoop != nullptr && mix > 0.0f && comparing.load() && ! suppress
                     && std::abs (candidate->sampleRate - currentLoop->sampleRate) < rateTolerance)
            {
                previousLoop = currentLoop;
                previousPosition = position;
                switchFade = 0.0f;
                currentLoop = candidate;
                position = 0;
                meterResetRequest = true;
            }
            else
            {
                previousLoop = nullptr;
                switchFade = 0.0f;
                currentLoop = candidate;
                position = 0;
                meterResetRequest = true;
                hazardB.exchange (nullptr);
            }
        }
    }

    const double rate = hostRate.load();
    if (! isPlayable (currentLoop) || ! (std::abs (currentLoop->sampleRate - rate) <= rateTolerance))
    {
        mix = 0.0f;
        return;
    }

    if (meterResetRequest.exchange (false) || (! nonRealtime && ! metersLive))
        resetMeasurements();
    metersLive = ! nonRealtime;

    const float target = candidate != nullptr && ! suppress && comparing.load() ? 1.0f : 0.0f;
    const float step = static_cast<float> (1.0 / (mixSeconds * rate));

    const int scratchChannels = scratch.getNumChannels();
    const int capacity = scratch.getNumSamples();
    for (int offset = 0; offset < n; offset += capacity)
    {
        const int m = std::min (capacity, n - offset);
        const auto piece = scratch.getSubRange (0, m);
        const auto out = output.getSubRange (offset, m);

        const int currentLength = currentLoop->samples.getNumSamples();
        for (int i = 0; i < m; ++i)
        {
            if (previousLoop != nullptr)
                switchFade = std::min (switchFade + step, 1.0f);
            for (int ch = 0; ch < scratchChannels; ++ch)
            {
                const float c = loopSample (*currentLoop, ch, scratchChannels, position);
                float value = c;
                if (previousLoop != nullptr)
                {
                    const float p = loopSample (*previousLoop, ch, scratchChannels, previousPosition);
                    value = p + (c - p) * switchFade;
                }
                piece.getWritePointer (ch)[i] = value;
            }
            if (++position >= currentLength)
                position = 0;
            if (previousLoop != nullptr)
            {
                if (++previousPosition >= previousLoop->samples.getNumSamples())
                    previousPosition = 0;
                if (switchFade >= 1.0f)
                {
                    previousLoop = nullptr;
                    hazardB.exchange (nullptr);
                }
            }
        }

        if (nonRealtime)
        {
            gainRamp.process (piece, gainDb);
        }
        else
        {
            sourceLoudness.process (piece);
            pluginLoudness.process (out);
            gainRamp.process (piece, gainDb);
            measure (piece);
        }

        if (spectrum != nullptr && spectrum->slots != nullptr && spectrum->output.getNumChannels() > 0
            && spectrum->output.getNumSamples() >= offset + m)
        {
            // The tag tells the analyser which loop a slot holds; a loop's id is never reused.
            const auto* tag = reinterpret_cast<const void*> (static_cast<std::uintptr_t> (currentLoop->id));
            spectrum->slots->stage (piece, tag, spectrum->open);
            spectrum->slots->complete (spectrum->output.getSubRange (offset, m), 0, spectrum->open);
        }

        if (target > 0.0f || mix > 0.0f)
        {
            for (int i = 0; i < m; ++i)
            {
                mix = target > mix ? std::min (mix + step, target) : std::max (mix - step, target);
                for (int ch = 0; ch < hostChannels; ++ch)
                {
                    float& o = out.getWritePointer (ch)[i];
                    const float ref = piece.getReadPointer (std::min (ch, scratchChannels - 1))[i];
                    o = o + (ref - o) * mix;
                }
            }
        }
    }
}

void ReferenceAudio::measure (const core::dsp::DspBuffer& piece) noexcept
{
    referenceMeter.processBlock (piece, true, true);
    processLookbackBlock (referenceLevelMeter, piece);

    auto& record = telemetrySlots[telemetryWriteIndex];
    record.correlation = correlationOf (piece);
    record.crest = lookbackFirstPeakDb (referenceLevelMeter) - lookbackFirstRmsDb (referenceLevelMeter);
    record.sourceLufs = sourceLoudness.loudnessLufs;
    record.pluginLufs = pluginLoudness.loudnessLufs;
    record.positionSeconds = position / currentLoop->sampleRate + currentLoop->startSeconds;
    record.counter = ++telemetryCounter;
    record.loopGeneration = currentLoop->id;
    record.valid = true;
    telemetryWriteIndex = telemetryWord.exchange (telemetryWriteIndex | 0b1100u) & 0b11u;
}

bool ReferenceAudio::readTelemetry (TelemetryRecord& record) noexcept
{
    const auto word = telemetryWord.load();
    if ((word & 0b100u) == 0 || (word & 0b1000u) == 0)
        return false;
    telemetryReadIndex = telemetryWord.exchange (telemetryReadIndex | 0b100u) & 0b11u;
    record = telemetrySlots[telemetryReadIndex];
    return true;
}

void ReferenceAudio::serialize (serializing::Reflector& reflector)
{
    if (reflector.mode() != 1)
        return;

    if (reflector.isWriting())
    {
        std::string p;
        double start = 0.0, end = 0.0;
        {
            const std::scoped_lock lock (mutex);
            p = path;
            start = loopStart;
            end = loopEnd;
        }
        reflector.reflect ("reference_audio_path", p);
        reflector.reflect ("reference_loop_start", start);
        reflector.reflect ("reference_loop_end", end);
        return;
    }

    std::string p;
    double start = 0.0, end = 0.0;
    reflector.reflect ("reference_audio_path", p);
    reflector.reflect ("reference_loop_start", start);
    reflector.reflect ("reference_loop_end", end);

    comparing = false;
    const std::scoped_lock lock (mutex);
    ++loadGeneration;
    publishedLoop = nullptr;
    collectRetiredLoopsLocked();
    path.clear();
    loopStart = loopEnd = 0.0;
    if (! p.empty() && (p.front() == '/' || p.front() == '~'))
    {
        ++loadGeneration;
        path = p;
        loopStart = std::isfinite (start) ? start : 0.0;
        loopEnd = std::isfinite (end) ? end : 0.0;
    }
}

std::string ReferenceAudio::getPath() const
{
    const std::scoped_lock lock (mutex);
    return path;
}
} // namespace Tessel2
