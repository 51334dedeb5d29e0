#pragma once

#include "dsp/filters/DspBuffer.h"
#include "dsp/filters/SpecWrapper.h"
#include "dsp/filters/eqkernel/SmoothedSarkkaSystem.h"
#include "dsp/tone/SarkkaToneFilters.h"
#include "dsp/tone/TapeEqBank.h"
#include "dsp/tone/ToneBand.h"

#include <array>
#include <cstdint>
#include <memory>

namespace Tessel2
{
/** The chain's tone EQ stages, which the chain object embeds: the Low / Mid / High / Aura
    tone filters in their two realisations (six bands on a Fast chain; the state-space system,
    crossfaded over 20 ms whenever the coefficient worker delivers a new one, on every other
    chain), the Clean cut at 200 Hz, and the tape EQ bank that the chain runs later in its block.

    Threads: construction and prepare run on the chain's preparation path (they allocate, and the
    state-space chain fits its first system there). Everything else belongs to the audio thread
    and allocates, locks and waits for nothing; the state-space system meets the coefficient worker
    only through the smoothed system's lock-free exchange. */
class ToneStages
{
public:
    /** The six-band realisation's last applied settings and what they were designed for. */
    struct ToneSettingsCache
    {
        SarkkaToneFilters::ToneSettings settings {};
        double sampleRate = 44100.0;
        float topShelfHz = 20000.0f;
        bool valid = false;
    };

    /** Preparation path. `fast` picks the six-band realisation for the stage's life. The crossfade
        work buffers hold `scratchChannels` x `scratchSamples` (the chain passes its channel count
        and fixed block length). `useWorker` registers the state-space system with the process's
        coefficient worker; without it the owner serves the fits itself (runBackgroundUpdate). */
    ToneStages (std::shared_ptr<core::SpecWrapper> baseSpec, bool fast, int scratchChannels, int scratchSamples,
                bool useWorker = true);

    ToneStages (const ToneStages&) = delete;
    ToneStages& operator= (const ToneStages&) = delete;

    /** Preparation path, for a (new) sample rate: a Fast stage caches the rate and the top-shelf
        corner and clears its bands; the other stage resets its system for the rate and fits
        `initial` at once, so the first block plays the current curve. Also prepares the tape bank. */
    void prepare (double sampleRate, const SarkkaToneFilters::ToneSettings& initial);

    /** Audio thread: the tone-filter stage on the block, in place. */
    void processToneFilters (core::dsp::DspBuffer& block, const SarkkaToneFilters::ToneSettings& settings) noexcept;

    /** Audio thread: the Clean stage on the block, in place, with the "clean" switch and the
        "clean_mix" value (0 .. 100; outside is limited). Returns the Clean band's output gain
        after the block, the stage's readout. An empty block changes nothing and returns 1. */
    float processClean (core::dsp::DspBuffer& block, float clean, float cleanMix) noexcept;

    /** Audio thread, chain reset: the state-space system's states and work buffers cleared and
        any crossfade ended (the retiring result handed back); the next block runs the current
        system from rest. */
    void resetToneSystem() noexcept;

    /** Audio thread, chain reset: the six bands cleared and their settings forgotten. */
    void resetToneBands() noexcept;

    /** Audio thread, chain reset: the tape bank cleared (it re-applies with the next block). */
    void resetTape() noexcept;

    [[nodiscard]] bool isFast() const noexcept { return fast; }
    /** How often the six bands were designed (configureToneBands calls). */
    [[nodiscard]] std::uint64_t getToneConfigurationCount() const noexcept { return toneConfigurations; }

    /** The settings as the stages use them: the Mid frequency within [20, max (20, 0.45 fs)] Hz
        and the Aura amount within [0, 1]. Any thread; pure. */
    [[nodiscard]] static SarkkaToneFilters::ToneSettings limitSettings (SarkkaToneFilters::ToneSettings settings,
                                                                        double sampleRate) noexcept;

    /** The Clean band's snapshot for a cut of `cutDb` (0 .. 2 dB): a 200 Hz bell, Q 1. Pure. */
    [[nodiscard]] static ToneBandSettings cleanSnapshot (float cutDb) noexcept;

    // Members, as the chain names them (audio thread once prepared).
    ToneSettingsCache toneSettingsCache {};
    std::array<ToneBand, SarkkaToneFilters::toneBandCount> toneBands;
    SarkkaToneFilters::SmoothedSarkkaSystem smoothedTone;
    double toneSampleRate = 44100.0;
    ToneBand cleanBand;
    TapeEqBank tapeEq;
    core::dsp::DspBuffer toneScratchOld;
    core::dsp::DspBuffer toneScratchNew;

private:
    void processFast (core::dsp::DspBuffer& block, const SarkkaToneFilters::ToneSettings& settings) noexcept;
    void processStateSpace (core::dsp::DspBuffer& block, const SarkkaToneFilters::ToneSettings& settings) noexcept;
    /** One piece of at most the scratch length, crossfaded from the previous system to the
        current one; ends the crossfade when the piece completes it. */
    void crossfadePiece (const core::dsp::DspBuffer& piece) noexcept;

    std::shared_ptr<core::SpecWrapper> spec;
    bool fast = false;
    std::uint64_t toneConfigurations = 0;
};
} // namespace Tessel2
