/*
 * Realises the Low, Mid, High and Aura tone controls in two ways. One writes six fixed rows into a
 * set of ToneBand objects, with a top shelf corner that is bisected beforehand. The other turns
 * the active controls into analog sections, cascades them into one state-space model and
 * discretises that into a SarkkaSystem. The processing function plays such a record in place,
 * block by block, with the state vectors, input histories and delay rings held in the caller's
 * SarkkaProcessState. A fit that yields no usable system leaves the invalid record, which plays as
 * a delay equal to the fitted filter's latency.
 */
#include "dsp/tone/SarkkaToneFilters.h"

#include "dsp/filters/eqkernel/EqSectionDesignDouble.h"
#include "dsp/filters/eqkernel/SectionStateSpace.h"
#include "dsp/tone/ToneBand.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <complex>
#include <numbers>

namespace Tessel2::SarkkaToneFilters
{
namespace detail = core::dsp::modern_filter_detail;

namespace
{
    constexpr int responseHighpass = 1;
    // These codes go unchanged to both ToneBand::setSingleSection and SarkkaEqDesign, so one
    // numbering has to suit both.
    constexpr int responseBell = 5;
    constexpr int responseLowShelf = 6;
    constexpr int responseHighShelf = 7;

    // NaN fails the comparison and infinity fails isfinite, so both fall back to 44.1 kHz along
    // with zero and negative rates.
    [[nodiscard]] double positiveRate (const double sampleRate) noexcept
    {
        return sampleRate > 0.0 && std::isfinite (sampleRate) ? sampleRate : 44100.0;
    }

    [[nodiscard]] float clampedAura (const float aura) noexcept
    {
        // The negated test also catches NaN, which a plain "aura <= 0" would let through to
        // std::min.
        if (! (aura > 0.0f))
            return 0.0f;
        return std::min (aura, 1.0f);
    }

    [[nodiscard]] float placedMidFrequency (const float hz, const double fs) noexcept
    {
        // The outer max keeps the upper limit from dropping below 20 Hz at very low rates. At 44.1
        // kHz the limit is 19845 Hz.
        const auto upper = static_cast<float> (std::max (20.0, 0.45 * fs));
        // Written as a negation so that a NaN frequency lands on 20 Hz too.
        if (! (hz >= 20.0f))
            return 20.0f;
        return std::min (hz, upper);
    }

    /** The High bell's centre: 20 kHz at 44.1 kHz, moving with the rate, within [20, 0.455 fs]. */
    [[nodiscard]] float highBellFrequency (const double fs) noexcept
    {
        const double scaled = 20000.0 * fs / 44100.0;
        // 20000 / 44100 is about 0.4535, so the scaled centre stays below 0.455 fs and only the 20
        // Hz floor can change it. The inner max keeps the bounds in the order std::clamp requires.
        return static_cast<float> (std::clamp (scaled, 20.0, std::max (20.0, 0.455 * fs)));
    }

    /** The matched high shelf's response at z = e^(-j w) for a corner, normalised to unity gain at
        DC, in dB (minus infinity where the denominator vanishes). */
    [[nodiscard]] double matchedShelfGainDb (const double fs, const double corner, const std::complex<double> z) noexcept
    {
        constexpr double pi = std::numbers::pi;
        constexpr double q = 1.5;
        const double k = fs / corner;
        const double c = 2.0 * (0.5 / q) * (0.5 / q) - 1.0;
        const double v = 2.0 * pi * pi / 3.0;
        const double r = 0.9845777105454186; // 10^(-0.54 / 80)
        // Gives the two lower coefficients of a quadratic whose leading coefficient is 1, from a
        // squared rate-to-corner ratio. Numerator and denominator share it and differ only in x.
        // The max calls keep rounding from putting a negative value under a square root.
        const auto pair = [&] (const double x) {
            const double s = std::sqrt (std::max (0.0, x * x + 2.0 * x * v * c + v * v));
            const double t = std::sqrt (std::max (0.0, x * c + v + s));
            const double d = pi * pi + pi * std::numbers::sqrt2 * t + s;
            return std::pair { (2.0 * pi * pi - 2.0 * s) / d, (pi * pi - pi * std::numbers::sqrt2 * t + s) / d };
        };
        // The denominator takes k / r and the numerator k * r, which puts the pole corner at
        // corner * r and the zero corner at corner / r. In the analog shelf the high-frequency
        // gain is then r^4 relative to DC, and 80 log10 (r) = -0.54 dB.
        const auto [a1, a2] = pair ((k / r) * (k / r));
        const auto [b1, b2] = pair ((k * r) * (k * r));
        // The ratio of the two polynomials at z = 1, which cancels the section's own DC gain. The
        // floor keeps the division finite.
        const double scale = (1.0 + a1 + a2) / std::max (1.0e-9, 1.0 + b1 + b2);
        // z is already the one-sample delay e^(-j w), so the polynomials use its positive powers
        // directly.
        const std::complex<double> den = 1.0 + a1 * z + a2 * z * z;
        if (std::abs (den) <= 1.0e-20)
            return -std::numeric_limits<double>::infinity();
        const std::complex<double> num = (1.0 + b1 * z + b2 * z * z) * scale;
        return 20.0 * std::log10 (std::abs (num / den));
    }

    /** The valid record's loop: channels 0 and 1 as a pair, the rest one by one. */
    template <int Capacity>
    void runValid (SarkkaProcessState& state, const core::dsp::DspBuffer& audio, const int channels, const int samples,
                   const detail::StateSpaceStepView<Capacity>& view) noexcept
    {
        // The view holds pointers into the channel record, so what the step writes stays in the
        // caller's state for the next block.
        const auto memoryOf = [] (SarkkaChannelState& channel) {
            return detail::StateSpaceMemoryView { channel.x.data(), channel.history.data(), &channel.writeIndex };
        };
        int first = 0;
        if (channels >= 2)
        {
            const auto left = memoryOf (state.pairChannels[0]);
            const auto right = memoryOf (state.pairChannels[1]);
            float* l = audio.getWritePointer (0);
            float* r = audio.getWritePointer (1);
            for (int i = 0; i < samples; ++i)
            {
                const auto [yl, yr] = detail::stepStateSpaceStereo<Capacity> (left, right, view, l[i], r[i]);
                l[i] = static_cast<float> (yl);
                r[i] = static_cast<float> (yr);
            }
            // Channels 0 and 1 are done, so the loop below starts at 2. A mono buffer skips the
            // pair branch and starts at 0 with its own memory in `channels`.
            first = 2;
        }
        for (int ch = first; ch < channels; ++ch)
        {
            const auto memory = memoryOf (state.channels[static_cast<std::size_t> (ch)]);
            float* data = audio.getWritePointer (ch);
            for (int i = 0; i < samples; ++i)
                data[i] = static_cast<float> (detail::stepStateSpace<Capacity> (memory, view, data[i]));
        }
    }

    // One control's section request, in the form both realisations build before handing it on.
    struct SectionRow
    {
        int responseType;
        float frequencyHz;
        float q;
        float gainDb;
    };
} // namespace

float topShelfFrequency (const double sampleRate) noexcept
{
    const double fs = positiveRate (sampleRate);
    const auto top = static_cast<float> (std::clamp (0.45 * fs, 20.0, 20000.0));
    const double angle = 2.0 * std::numbers::pi * static_cast<double> (top) / fs;
    const std::complex<double> z = angle == 0.0 ? std::complex<double> (1.0, 0.0) : std::polar (1.0, -angle);

    // Searches from a quarter of the target frequency up to the target. At 44.1 kHz that is
    // 4961.25 to 19845 Hz, and 18 halvings narrow it to about 0.06 Hz.
    double hi = top, lo = 0.25 * static_cast<double> (top);
    for (int round = 0; round < 18; ++round)
    {
        const double mid = 0.5 * (hi + lo);
        // -0.27 dB is half of the shelf's -0.54 dB. A gain above it means too little cut at the
        // target, so the corner has to move down. The minus infinity of a vanishing denominator
        // fails the test and moves the search up.
        if (matchedShelfGainDb (fs, mid, z) > static_cast<double> (-0.27f))
            hi = mid;
        else
            lo = mid;
    }
    return static_cast<float> (0.5 * (lo + hi));
}

void configureToneBands (const std::span<ToneBand, toneBandCount> bands, const ToneSettings& settings, const double sampleRate,
                         const float topShelfHz) noexcept
{
    // The rate is used as given, without the 44.1 kHz fallback of the other functions, so the
    // caller must pass a positive one.
    const double fs = sampleRate;
    const float aura = clampedAura (settings.aura);
    // Row i goes to band i, so the order must match the fixed band order. A control that is
    // switched off keeps its row at 0 dB. An Aura of 1 gives -0.5, +0.5 and -0.54 dB on its three
    // rows.
    const std::array<SectionRow, toneBandCount> rows { {
        { responseLowShelf, 150.0f, 0.3f, settings.lowOn ? settings.low : 0.0f },
        { responseBell, placedMidFrequency (settings.midFrequencyHz, fs), 0.4838f, settings.midOn ? settings.mid : 0.0f },
        { responseBell, 207.33f, 0.525f, -0.5f * aura },
        { responseBell, 3035.8f, 0.107f, 0.5f * aura },
        { responseBell, highBellFrequency (fs), 0.247f, settings.highOn ? settings.high : 0.0f },
        { responseHighShelf, topShelfHz, 1.5f, -0.54f * aura },
    } };
    for (std::size_t i = 0; i < toneBandCount; ++i)
        bands[i].setSingleSection (rows[i].responseType, rows[i].frequencyHz, rows[i].q, rows[i].gainDb, fs);
}

void fitToneSections (SarkkaSystem& result, const ToneSettings& settings, std::int32_t /*fitMode*/, const double sampleRate) noexcept
{
    // Set before anything can fail, so each early return below leaves a record that plays as the
    // plain delay.
    result = SarkkaSystem::invalid();
    const double fs = positiveRate (sampleRate);
    const float aura = settings.aura;
    const bool auraOn = aura > 1.0e-6f;

    std::array<SectionRow, 6> rows {};
    std::size_t rowCount = 0;
    // Packs the active rows without gaps and in call order. The six calls below match the room in
    // `rows`; another control needs a larger array.
    const auto add = [&] (const bool active, const SectionRow row) {
        if (active)
            rows[rowCount++] = row;
    };
    // A gain within 0.00001 dB of zero adds no section, which keeps the state count down. A NaN
    // gain fails the comparison and is left out as well.
    add (settings.lowOn && std::fabs (settings.low) > 1.0e-5f, { responseLowShelf, 150.0f, 0.3f, settings.low });
    add (settings.midOn && std::fabs (settings.mid) > 1.0e-5f, { responseBell, settings.midFrequencyHz, 0.4838f, settings.mid });
    add (auraOn, { responseBell, 207.33f, 0.525f, -0.5f * aura });
    add (auraOn, { responseBell, 3035.8f, 0.107f, 0.5f * aura });
    add (settings.highOn && std::fabs (settings.high) > 1.0e-5f,
         { responseBell, static_cast<float> (std::min (std::max (20000.0 * fs / 44100.0, 20.0), 0.455 * fs)), 0.247f, settings.high });
    // The corner here is the clamped 0.45 fs itself, 19845 Hz at 44.1 kHz, not the bisected corner
    // that the six-band realisation takes.
    add (auraOn, { responseHighShelf, static_cast<float> (std::clamp (0.45 * fs, 20.0, 20000.0)), 1.5f, -0.54f * std::min (aura, 1.0f) });

    std::array<detail::PreciseAnalogSection, 6> sections {};
    std::size_t sectionCount = 0;
    for (std::size_t i = 0; i < rowCount && sectionCount < sections.size(); ++i)
    {
        detail::SarkkaEqDesign design;
        design.responseType = rows[i].responseType;
        design.family = 0;
        design.order = 2;
        design.warpMode = 0;
        design.frequencyHz = rows[i].frequencyHz;
        design.q = rows[i].q;
        design.gainDb = rows[i].gainDb;
        // A fresh cache for each row, so no design depends on the rows before it.
        detail::EllipticPrototypeCacheDouble cache {};
        std::array<detail::PreciseAnalogSection, detail::maximumEqSections> designed {};
        const int count = detail::designEqSectionsDouble (design, cache, designed, fs);
        // A design may return any number of sections, so the total is capped again here at the six
        // that `sections` can hold.
        for (int k = 0; k < count && sectionCount < sections.size(); ++k)
            sections[sectionCount++] = designed[static_cast<std::size_t> (k)];
    }
    if (sectionCount == 0)
        return;

    const auto model = detail::buildCascadeStateSpace<maximumToneStates> (std::span (sections.data(), sectionCount), fs);
    if (! model.realisable || model.order <= 0)
        return;

    // Filled apart from `result`, because the discretisation writes into it and may still fail; a
    // half-written record never reaches the caller.
    SarkkaSystem fitted = SarkkaSystem::invalid();
    if (! detail::discretiseStateSpace<maximumToneStates> (model, toneTapHalfWidth, 10, fs, fitted.transition, fitted.inputTaps))
        return;
    std::copy (model.c.begin(), model.c.end(), fitted.output.begin());
    fitted.direct = model.d;
    fitted.stateCount = model.order;
    fitted.tapHalfWidth = toneTapHalfWidth;
    fitted.latencySamples = toneLatencySamples;
    fitted.valid = true;
    result = fitted;
}

void processSections (SarkkaProcessState& state, const core::dsp::DspBuffer& audio, const SarkkaSystem& system) noexcept
{
    const int samples = audio.getNumSamples();
    if (samples <= 0)
        return;
    assert (audio.getNumChannels() <= maximumToneChannels);
    const int channels = std::clamp (audio.getNumChannels(), 0, maximumToneChannels);

    if (! system.valid)
    {
        constexpr auto ringLength = static_cast<std::size_t> (toneLatencySamples);
        // The modulo brings any stored position into the ring before it is used as an index.
        const std::size_t start = state.delayPosition % ringLength;
        for (int ch = 0; ch < channels; ++ch)
        {
            auto& ring = state.delayRings[static_cast<std::size_t> (ch)];
            float* data = audio.getWritePointer (ch);
            // Every channel starts from the same slot; the shared position moves once, after all
            // channels, or the later rings would run out of step.
            std::size_t p = start;
            for (int i = 0; i < samples; ++i)
            {
                // The swap stores the new sample and takes out the one written a full ring
                // earlier, which is 11 samples of delay.
                std::swap (data[i], ring[p]);
                p = p + 1 == ringLength ? 0 : p + 1;
            }
        }
        // Example: from position 9, a block of 512 samples advances by 512 % 11 = 6 and ends at 15
        // % 11 = 4.
        state.delayPosition = (start + static_cast<std::size_t> (samples) % ringLength) % ringLength;
        return;
    }

    // Both counts become loop bounds and array offsets, so they are limited here whatever the
    // record says.
    const int order = std::clamp (static_cast<int> (system.stateCount), 0, maximumToneStates);
    const int halfTaps = std::clamp (static_cast<int> (system.tapHalfWidth), 1, detail::maximumSarkkaHalfTaps);
    if (order <= detail::maximumSarkkaStates)
    {
        // Up to eight states run the EQ kernel's eight-state step on a compact copy of the
        // coefficients, so a system computes the same samples whichever record holds it.
        detail::SarkkaStateSpaceSet compact;
        // The row stride shrinks from 12 to 8, so entry (1, 2) moves from index 14 to index 10. A
        // straight block copy would scramble the rows.
        for (int r = 0; r < order; ++r)
            for (int j = 0; j < order; ++j)
                compact.phi[static_cast<std::size_t> (r * detail::maximumSarkkaStates + j)] =
                    system.transition[static_cast<std::size_t> (r * maximumToneStates + j)];
        // Inclusive bound: a half-width of 12 means taps 0 to 24, 25 in all.
        for (int k = 0; k <= 2 * halfTaps; ++k)
            for (int r = 0; r < order; ++r)
                compact.gamma[static_cast<std::size_t> (k * detail::maximumSarkkaStates + r)] =
                    system.inputTaps[static_cast<std::size_t> (k * maximumToneStates + r)];
        for (int r = 0; r < order; ++r)
            compact.c[static_cast<std::size_t> (r)] = system.output[static_cast<std::size_t> (r)];
        // The view only points into `compact`, which must therefore stay alive until runValid
        // returns.
        const detail::StateSpaceStepView<detail::maximumSarkkaStates> view {
            compact.phi.data(), compact.gamma.data(), compact.c.data(), system.direct, halfTaps, order,
        };
        runValid (state, audio, channels, samples, view);
    }
    else
    {
        // The record already has the 12-wide layout, so it is read in place and must not change
        // during the call.
        const detail::StateSpaceStepView<maximumToneStates> view {
            system.transition.data(), system.inputTaps.data(), system.output.data(), system.direct, halfTaps, order,
        };
        runValid (state, audio, channels, samples, view);
    }
}
} // namespace Tessel2::SarkkaToneFilters
