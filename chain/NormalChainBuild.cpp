// The normal chain's build: construction in one aligned allocation, then the whole preparation
// for a request, so that the chain can be published without running.

#include "chain/GlowSettings.h"
#include "chain/NormalProcessor.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <new>
#include <stdexcept>

namespace Tessel2
{
namespace
{
/** Allocates on 64-byte boundaries: the chain and its shared-pointer control block share one
    such allocation. */
template <typename T>
struct CacheLineAllocator
{
    using value_type = T;
    static constexpr std::align_val_t alignment { 64 };

    CacheLineAllocator() noexcept = default;
    template <typename U>
    CacheLineAllocator (const CacheLineAllocator<U>&) noexcept
    {
    }

    T* allocate (std::size_t n) { return static_cast<T*> (::operator new (n * sizeof (T), alignment)); }
    void deallocate (T* p, std::size_t n) noexcept { ::operator delete (p, n * sizeof (T), alignment); }

    template <typename U>
    bool operator== (const CacheLineAllocator<U>&) const noexcept
    {
        return true;
    }
};

/** The rate the chain is built for: a rate that is not a positive number gives 44100 Hz. */
double usableRate (double sampleRate) noexcept
{
    return std::isfinite (sampleRate) && sampleRate > 0.0 ? sampleRate : 44100.0;
}

/** The integer rate the loudness meters take. */
double loudnessRate (double sampleRate) noexcept
{
    return static_cast<double> (std::clamp<long> (std::lround (sampleRate), 8000L, 768000L));
}

void snap (core::DBSmoother& smoother, float decibels) noexcept
{
    const float gain = decibels <= -100.0f ? 0.0f : core::DBSmoother::decibelsToGain (decibels);
    smoother.currentGain = gain;
    smoother.targetGain = gain;
    smoother.step = 0.0f;
    smoother.countdown = 0;
}

void failIfAsked (const NormalProcessor::BuildLinks& links, int step)
{
    if (links.failAtStep != step)
        return;
    if (links.failAtStep == NormalProcessor::BuildLinks::failAtCalm)
        throw std::runtime_error ("The spectral EQ's FFT could not be set up (injected)");
    throw std::bad_alloc();
}
} // namespace

std::shared_ptr<NormalProcessor> NormalProcessor::build (const NormalChainParameters& p, int factor, const ChainPrepareRequest& request)
{
    return build (p, factor, request, BuildLinks {});
}

std::shared_ptr<NormalProcessor> NormalProcessor::build (const NormalChainParameters& p, int factor, const ChainPrepareRequest& request,
                                                         const BuildLinks& links)
{
    using P = NormalChainParameters;
    const int f = std::clamp (factor, 0, 2);
    const double fs = usableRate (request.sampleRate);
    const int ch = std::clamp (request.numChannels, 1, 2);
    const int hostBlock = std::max (1, request.blockSize);

    // 1. The chain, with its control block, in one aligned allocation.
    auto chain = std::allocate_shared<NormalProcessor> (CacheLineAllocator<NormalProcessor> {}, &p, f == 0, f == 2);
    auto& c = *chain;
    const int b = c.getFixedBlockLength();

    // The parameters of the moment.
    c.truePeak = p.truePeakOn();
    c.loudParams = LoudParameters::fromValues (p.plain (P::loudOn), p.plain (P::limit), p.plain (P::releaseHold), p.plain (P::smooth),
                                               p.plain (P::tape));
    c.sectionParams.dcFilter = p.plain (P::dcFilter);
    c.sectionParams.thickTone = std::clamp (p.plain (P::thickTone), 0.0f, 1.0f);
    c.sectionParams.toneOn = p.plain (P::toneOn);
    c.sectionParams.boxTone = p.plain (P::boxTone);
    c.sectionParams.thickMood = p.plain (P::thickMood);
    c.sectionParams.thickDrive = p.plain (P::thickDrive);
    c.sectionParams.smooth = p.plain (P::smooth);
    const auto toneSettings = toneSettingsFor (p);

    // 2.-4. Readout maxima, loudness meters (at the integer rate they need), bypass fade.
    c.fixedBlocks.gainReductionMaxima.fill (0.0f);
    c.outputLoudness.prepare (ch, loudnessRate (fs));
    c.dryLoudness.prepare (ch, loudnessRate (fs));
    c.outputLoudness.reset();
    c.dryLoudness.reset();
    c.unityOffsetDb = 0.0f;
    failIfAsked (links, BuildLinks::failAfterLoudness);
    c.bypassFade.step = static_cast<float> (1.0 / std::max (1.0, 0.01 * fs));

    // 5.-7. The feeder's fixed-block state and the final-stage switch.
    c.prepareFixedBlocks (ch, b, hostBlock);
    c.finalStageRecord.prepare (ch, b, fs);
    c.finalStageRecord.setMode (finalStageDelayOnly);

    // 8., 9., 13. and the saturation block's share of 14.: both specs prepared (the base spec
    // for (B, ch, fs), the oversampled one for the chain's exponent), the capture sized, the
    // loader started and the first engine built.
    c.buildOversampledSection (fs, b, ch, links.startLoader);

    // 10. The dry copy and the oversampled work buffers.
    c.dryBuffer.setSize (2, b);
    c.dryBuffer.clear();
    for (auto& work : c.oversampledWork)
    {
        work.setSize (2, 8 * b);
        work.clear();
    }

    // 11., 12. Tone filters (fitted at once on chains that are not Fast) and the tape bank.
    c.tone.prepare (fs, toneSettings);

    // 15. Glow.
    applyGlowSettings (c.glow.glowReverb, c.glow.glowState.decayMarker);
    c.glow.prepareBuffers (ch, b);
    c.glow.resetGlowStage();

    // 16. Calm: the spectral EQ's settings, its FFTs and bands, the transient protection's delay.
    failIfAsked (links, BuildLinks::failAtCalm);
    c.calm.prepare (fs, b);

    // 17. Body and Presence.
    const float bodyAmount = bodyAmountFor (p.isOn (P::bodyOn) ? p.normalised (P::body) : 0.0f);
    const auto presence = computePresenceSettings (p.plain (P::releaseHold));
    const auto settings = LoudLimiterSettings::fromPresence (presence, bodyAmount);

    // 19. Every stage cleared (for the switches of the moment).
    c.reset();

    // 20., 21. Smoothers at their targets, then the Presence and Body settings (the loud path's
    // build snaps its drives and Presence smoothers, applies the settings and resets itself).
    snap (*c.inputGain, p.plain (P::inGain));
    snap (*c.outputGain, p.plain (P::outGain));
    c.bodyAmountSmoother->setCurrentAndTargetValue (bodyAmount);
    c.bodyConstantSmoother->setCurrentAndTargetValue (settings.bodyCurve);
    c.buildLoudPath (bodyAmount);
    snap (*c.limitGainOversampled, p.plain (P::limit));
    snap (*c.limitGainBase, p.plain (P::limit));
    for (auto* loud : { c.loudLimiterOversampled.get(), c.loudLimiterBase.get() })
        loud->snapAttackCurveAmount (std::clamp (presence.rampTarget, 0.0f, 1.0f));

    // 22. The tone settings go to the coefficient worker (the first block already plays the
    // fitted ones); a Fast chain designs its bands with its first block.
    if (! c.fastFlag)
        c.tone.smoothedTone.requestSettings (ToneStages::limitSettings (toneSettings, c.tone.toneSampleRate));

    // 23. Tape.
    TapeEqBank::Parameters tape;
    tape.style = 1.0f - std::clamp (p.plain (P::tapeStyle), 0.0f, 1.0f);
    tape.amount = std::min (0.46f, std::clamp (p.plain (P::tapeAmount), 0.0f, 100.0f) / 100.0f);
    tape.enabled = p.isOn (P::tape);
    tape.highLoss = true;
    tape.rampChanges = false;
    c.tone.tapeEq.setParameters (tape);

    // 18., 24. The dry delay holds the longest latency the chain can report (at least half a
    // second of samples), and starts at the latency of the moment.
    c.latencySamples = c.getLatencySamples();
    const auto halfSecond = static_cast<std::int64_t> (std::ceil (std::max (fs, 44100.0) * 0.5));
    const std::int64_t capacity = std::max<std::int64_t> (halfSecond, c.getMaxLatencySamples());
    c.dryDelay.reset();
    c.dryDelay = std::make_unique<core::dsp::SampleDelay> (c.baseSpec, static_cast<std::uint64_t> (capacity));
    c.dryDelayCapacity = static_cast<std::int32_t> (capacity);
    c.dryDelay->setDelay (static_cast<std::uint64_t> (std::clamp<std::int64_t> (c.latencySamples, 0, capacity)));

    // 25. Telemetry links; the feeder sets the switches before every block.
    c.residualSink = links.residualSink;
    c.fixedBlocks.stereoTelemetryWanted = false;
    c.fixedBlocks.saturationCaptureWanted = false;
    c.saturationCaptureWanted = false;
    return chain;
}
} // namespace Tessel2
