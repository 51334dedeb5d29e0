/*
 * Filters audio blocks in place with a main tone section and a clean band, and prepares and resets
 * a tape EQ. The main section takes one of two paths, fixed at construction: the fast chain runs a
 * bank of bands in series and redesigns them when the limited settings change, while the other
 * chain requests fitted systems and crossfades from the previous one to the current. Call prepare
 * before processing, because it sets the sample rate each path works with and, for the crossfading
 * path, the fade length and a first fit.
 */
#include "chain/ToneStages.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <utility>

namespace Tessel2
{
using SarkkaToneFilters::ToneSettings;

namespace
{
    // The index values are unused; expanding the pack only repeats the constructor call, so each
    // band is built in place with its own shared pointer to the same spec.
    template <std::size_t... I>
    std::array<ToneBand, sizeof...(I)> makeBands (const std::shared_ptr<core::SpecWrapper>& spec, std::index_sequence<I...>)
    {
        return { { ((void) I, ToneBand (std::shared_ptr<core::SpecWrapper> (spec)))... } };
    }

    // A NaN rate fails the first comparison, so it falls back to 44100 just as zero, negative and
    // infinite rates do.
    [[nodiscard]] double positiveRate (const double rate) noexcept
    {
        return rate > 0.0 && std::isfinite (rate) ? rate : 44100.0;
    }
} // namespace

// Members are initialised in declaration order, so spec, which moves from baseSpec, has to stay
// declared after the members that copy it.
ToneStages::ToneStages (std::shared_ptr<core::SpecWrapper> baseSpec, const bool isFastChain, const int scratchChannels,
                        const int scratchSamples, const bool useWorker)
    : toneBands (makeBands (baseSpec, std::make_index_sequence<SarkkaToneFilters::toneBandCount>())),
      smoothedTone (&SarkkaToneFilters::fitToneSections),
      cleanBand (std::shared_ptr<core::SpecWrapper> (baseSpec)),
      tapeEq (std::shared_ptr<core::SpecWrapper> (baseSpec)),
      spec (std::move (baseSpec)),
      fast (isFastChain)
{
    toneScratchOld.setSize (std::max (1, scratchChannels), std::max (1, scratchSamples));
    toneScratchNew.setSize (std::max (1, scratchChannels), std::max (1, scratchSamples));
    toneScratchOld.clear();
    toneScratchNew.clear();
    // The fast path never requests settings from smoothedTone, so only the other chain registers
    // with the worker.
    if (useWorker && ! fast)
        smoothedTone.registerWithWorker();
}

ToneSettings ToneStages::limitSettings (ToneSettings s, const double sampleRate) noexcept
{
    // At 44100 Hz the upper limit is 19845 Hz; the outer max keeps it from dropping below the 20
    // Hz floor at very low rates.
    const auto upper = static_cast<float> (std::max (20.0, 0.45 * sampleRate));
    // Written so that NaN fails the comparison and lands on 20 Hz; aura below uses the same form
    // and lands on 0.
    s.midFrequencyHz = s.midFrequencyHz >= 20.0f ? std::min (s.midFrequencyHz, upper) : 20.0f;
    s.aura = s.aura > 0.0f ? std::min (s.aura, 1.0f) : 0.0f;
    return s;
}

void ToneStages::prepare (const double sampleRate, const ToneSettings& initial)
{
    const double fs = positiveRate (sampleRate);
    tapeEq.prepare (fs);
    if (fast)
    {
        toneSettingsCache.sampleRate = fs;
        toneSettingsCache.topShelfHz = SarkkaToneFilters::topShelfFrequency (fs);
        // Forces the next processFast to design the bands for the new rate even if the settings
        // are unchanged.
        toneSettingsCache.valid = false;
        for (auto& band : toneBands)
            band.reset();
        return;
    }

    toneSampleRate = fs;
    auto& system = smoothedTone;
    auto& exchange = system.getExchange();
    // Requests and results tied to the old rate are dropped before the result ids below go back to
    // noResult.
    exchange.invalidateRequests();
    exchange.releaseAll();
    system.sampleRate = fs;
    system.crossfadeLength = SarkkaToneFilters::SmoothedSarkkaSystem::crossfadeSamplesFor (fs);
    // A counter equal to the length means the fade is complete, the same condition on which
    // crossfadePiece ends one.
    system.crossfadeCounter = system.crossfadeLength;
    for (auto& state : system.processStates)
    {
        clearProcessState (state);
        state.system = SarkkaToneFilters::SarkkaSystem::invalid();
    }
    system.activeState = 0;
    system.previousState = 1;
    system.currentResultId = SarkkaToneFilters::SmoothedSarkkaSystem::noResult;
    system.previousResultId = SarkkaToneFilters::SmoothedSarkkaSystem::noResult;
    system.pending = {};

    const ToneSettings limited = limitSettings (initial, fs);
    // Fitted directly in this call, so a system for the initial settings exists before any
    // requested one arrives; applied then records the same limited values and rate.
    SarkkaToneFilters::fitToneSections (system.fallbackSystem, limited, SarkkaToneFilters::SmoothedSarkkaSystem::fitAllBands, fs);
    system.applied = { limited, fs, SarkkaToneFilters::SmoothedSarkkaSystem::validStatus, true };
    toneScratchOld.clear();
    toneScratchNew.clear();
}

void ToneStages::processToneFilters (core::dsp::DspBuffer& block, const ToneSettings& settings) noexcept
{
    if (fast)
        processFast (block, settings);
    else
        processStateSpace (block, settings);
}

void ToneStages::processFast (core::dsp::DspBuffer& block, const ToneSettings& settings) noexcept
{
    const ToneSettings limited = limitSettings (settings, toneSettingsCache.sampleRate);
    // Limited values are compared, so at 44100 Hz a move from 19900 to 20000 Hz costs no redesign:
    // both become 19845.
    if (! (toneSettingsCache.valid && ToneSettings::sameValues (limited, toneSettingsCache.settings)))
    {
        toneSettingsCache.settings = limited;
        toneSettingsCache.valid = true;
        SarkkaToneFilters::configureToneBands (toneBands, limited, toneSettingsCache.sampleRate, toneSettingsCache.topShelfHz);
        ++toneConfigurations;
    }
    for (auto& band : toneBands)
        band.process (block);
}

void ToneStages::processStateSpace (core::dsp::DspBuffer& block, const ToneSettings& settings) noexcept
{
    auto& system = smoothedTone;
    const ToneSettings limited = limitSettings (settings, system.sampleRate);
    if (block.isEmpty())
        return;

    // Comes after the empty check, so a block without samples requests nothing.
    system.requestSettings (limited);

    const int total = block.getNumSamples();
    const int pieceLength = std::min (toneScratchOld.getNumSamples(), toneScratchNew.getNumSamples());
    int start = 0;
    // A block longer than the work buffers is crossfaded in work-buffer-sized pieces, the fade
    // position carried from piece to piece, so the whole block stays filtered and in time.
    while (start < total && system.isCrossfading() && pieceLength > 0)
    {
        // With 1000 samples, pieces of 256 and 300 samples of fade left, two pieces are
        // crossfaded, the second ending the fade, and the remaining 488 run through the active
        // state alone.
        const int n = std::min (pieceLength, total - start);
        crossfadePiece (start == 0 && n == total ? block : block.getSubRange (start, n));
        start += n;
    }
    if (start < total)
    {
        auto& state = system.processStates[static_cast<std::size_t> (system.activeState)];
        SarkkaToneFilters::processSections (state, start == 0 ? block : block.getSubRange (start, total - start),
                                            system.currentSystem());
    }
}

// Runs the previous and current systems on separate copies of the same input, since each filters
// in place, then blends them into the piece. The caller keeps the piece no longer than either
// scratch buffer.
void ToneStages::crossfadePiece (const core::dsp::DspBuffer& piece) noexcept
{
    auto& system = smoothedTone;
    const int n = piece.getNumSamples();
    assert (piece.getNumChannels() <= std::min (toneScratchOld.getNumChannels(), toneScratchNew.getNumChannels()));
    const int c = std::min ({ piece.getNumChannels(), toneScratchOld.getNumChannels(), toneScratchNew.getNumChannels() });

    const auto oldView = toneScratchOld.getChannelRange (0, c).getSubRange (0, n);
    const auto newView = toneScratchNew.getChannelRange (0, c).getSubRange (0, n);
    for (int ch = 0; ch < c; ++ch)
    {
        std::memcpy (oldView.getWritePointer (ch), piece.getReadPointer (ch), sizeof (float) * static_cast<std::size_t> (n));
        std::memcpy (newView.getWritePointer (ch), piece.getReadPointer (ch), sizeof (float) * static_cast<std::size_t> (n));
    }
    SarkkaToneFilters::processSections (system.processStates[static_cast<std::size_t> (system.previousState)], oldView,
                                        system.previousSystem());
    SarkkaToneFilters::processSections (system.processStates[static_cast<std::size_t> (system.activeState)], newView,
                                        system.currentSystem());

    // Widened to 64 bits so that adding the piece length cannot overflow the 32-bit counter.
    const std::int64_t p = system.crossfadeCounter;
    const auto length = static_cast<double> (std::max<std::int32_t> (1, system.crossfadeLength));
    for (int ch = 0; ch < c; ++ch)
    {
        float* out = piece.getWritePointer (ch);
        const float* older = oldView.getReadPointer (ch);
        const float* newer = newView.getReadPointer (ch);
        for (int k = 0; k < n; ++k)
        {
            // The +1 makes the fade's last sample reach exactly 1; with length 4, t runs 0.25,
            // 0.5, 0.75, 1 and w runs 0.15625, 0.5, 0.84375, 1. The clamp holds samples past the
            // end on the new system.
            const double t = std::clamp (static_cast<double> (p + k + 1) / length, 0.0, 1.0);
            const auto w = static_cast<float> ((3.0 - 2.0 * t) * t * t);
            out[k] = (newer[k] - older[k]) * w + older[k];
        }
    }

    const std::int64_t position = p + n;
    system.crossfadeCounter = static_cast<std::int32_t> (std::min<std::int64_t> (position, system.crossfadeLength));
    if (position >= system.crossfadeLength)
        system.endCrossfade();
}

// Takes the cut as a positive amount and negates it, so 2 becomes a gain of -2 dB at 200 Hz.
ToneBandSettings ToneStages::cleanSnapshot (const float cutDb) noexcept
{
    ToneBandSettings s {};
    s.type = 2;
    s.gainCompensation = 0;
    s.identity = { 1, 0, 0, 0 };
    s.designB = ToneBandDesign {};
    s.designB.responseType = 5;
    s.designB.prototype = 0;
    s.designB.method = 2;
    s.designB.structure = 0;
    s.designB.prototypeWarp = 0.15f;
    s.designB.frequencyHz = 200.0f;
    s.designB.q = 1.0f;
    s.designB.gainDb = -cutDb;
    return s;
}

float ToneStages::processClean (core::dsp::DspBuffer& block, const float clean, const float cleanMix) noexcept
{
    if (block.getNumSamples() <= 0)
        return 1.0f;
    float cut = 0.0f;
    // A cleanMix of 50 gives a 1 dB cut and 100 or more gives 2 dB; negative or NaN gives none.
    // Below the 0.5 switch point the band still runs, with a 0 dB setting.
    if (clean >= 0.5f)
        cut = (cleanMix > 0.0f ? std::min (100.0f, cleanMix) : 0.0f) * 2.0f / 100.0f;
    cleanBand.updateSettings (cleanSnapshot (cut), positiveRate (spec->sampleRate));
    cleanBand.process (block);
    // Read after process, so the caller gets the gain as this block left it; an empty block
    // reports 1.
    return cleanBand.outputGain.current;
}

// Clears the filter memory and drops a fade in progress in favour of the active state, but keeps
// the applied settings and the sample rate, so no new prepare is needed.
void ToneStages::resetToneSystem() noexcept
{
    auto& system = smoothedTone;
    for (auto& state : system.processStates)
        clearProcessState (state);
    toneScratchOld.clear();
    toneScratchNew.clear();
    system.endCrossfade();
    system.previousState = system.activeState;
    system.crossfadeCounter = system.crossfadeLength;
}

void ToneStages::resetToneBands() noexcept
{
    for (auto& band : toneBands)
        band.reset();
    // The cached rate and shelf frequency stay; only the settings count as stale, so the next
    // block configures the cleared bands again.
    toneSettingsCache.valid = false;
}

void ToneStages::resetTape() noexcept
{
    tapeEq.reset();
}
} // namespace Tessel2
