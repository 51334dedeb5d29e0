// Band allocation of the spectral dynamic EQ: one band slot per frequency segment, with hysteresis.
// A band keeps serving the resonance it has, glides when it drifts, widens from a narrow start,
// and jumps to a different resonance only when that one persists.

#include "chain/SpectralDynamicEq.h"

#include <algorithm>
#include <cmath>

namespace Tessel2
{
namespace
{
// Distance between two frequencies in octaves, without sign: 2000 against 1000 gives 1. Zero,
// negative or non-finite input gives 100, which is larger than every nearness limit used here, so
// a cleared held frequency of 0 never counts as near.
float octaves (float a, float b) noexcept
{
    if (! (a > 0.0f) || ! (b > 0.0f) || ! std::isfinite (a) || ! std::isfinite (b))
        return 100.0f;
    return std::abs (std::log2 (a / b));
}
} // namespace

SpectralDynamicEq::SegmentList SpectralDynamicEq::makeSegments (const Settings& s) noexcept
{
    SegmentList list;
    const auto add = [&list] (float lowHz, float highHz, std::uint8_t kind, std::uint8_t low) {
        // Segments beyond the 32 slots are dropped, which keeps every segment index valid for the
        // slot arrays.
        if (list.count < numBands)
            list.segments[static_cast<std::size_t> (list.count++)] = { lowHz, highHz, kind, low };
    };
    const float lo = std::max (s.minHz, 20.0f);
    const float hi = std::max (1.01f * lo, s.maxHz);
    const float step = std::clamp (s.segmentOctaves, 0.25f, 2.0f);
    // A split must lie more than 10 Hz inside both ends; the default 0 fails this and means no
    // split.
    const bool split = s.splitHz > lo + 10.0f && s.splitHz < hi - 10.0f;
    const bool top = s.mode == 1 && s.topCount >= 1 && s.topSplitHz > lo + 10.0f && s.topSplitHz < hi - 10.0f;
    const float start = split ? std::log2 (s.splitHz) : std::log2 (lo);
    const float end = top ? std::log2 (s.topSplitHz) : std::log2 (hi);

    if (split && lo < s.splitHz)
    {
        if (s.mode != 1)
            add (lo, s.splitHz, 1, 1);
        add (lo, s.splitHz, 0, 1);
    }
    // Rounding up lets a shorter last step cover the remainder. The max gives zero steps when the
    // split lies above the top split.
    const int steps = static_cast<int> (std::ceil (std::max (end - start, 0.0f) / step));
    for (int i = 0; i < steps; ++i)
    {
        const float a = start + static_cast<float> (i) * step;
        const float b = std::min (a + step, end);
        const float lowHz = std::exp2 (a), highHz = std::exp2 (b);
        if (! (highHz > lowHz))
            continue;
        // The broad segment comes before the narrow one of the same range, so the pair uses two
        // slots.
        if (s.mode != 1)
            add (lowHz, highHz, 1, 0);
        add (lowHz, highHz, 0, 0);
    }
    // These segments share one range. They can still serve different resonances, because a claimed
    // candidate and its close neighbours are refused to later segments.
    if (top && hi > s.topSplitHz)
        for (int i = 0; i < s.topCount; ++i)
            add (s.topSplitHz, hi, 0, 0);
    return list;
}

// Walks the segments in order, picks at most one candidate for each, and decides whether the slot
// follows, fades, jumps or starts. The new requests are built in a copy, because the decisions
// compare against the previous frame's requests until the loop ends.
void SpectralDynamicEq::allocateBands (const FrameResult& result) noexcept
{
    const auto& s = settings;
    // Centre, Q and kind carry over while gain drops to zero, so a slot that finds nothing fades
    // where it stands and can still be matched by position in the next frame.
    std::array<BandRequest, numBands> fresh = requests;
    for (auto& r : fresh)
    {
        r.gainDb = 0.0f;
        r.strength = 0.0f;
        r.active = 0;
    }
    std::array<bool, numBands> made {};
    std::array<bool, maxCandidates> taken {};

    const float lo = std::max (s.minHz, 20.0f);
    const float hi = std::max (1.01f * lo, s.maxHz);
    const auto segments = makeSegments (s);

    float narrowWeight = 1.0f, broadWeight = 1.0f;
    // At 0.5 both kinds have full weight. 0.75 halves the broad weight, and 0.25 halves the narrow
    // one, except in mode 1, which has no broad segments.
    if (s.kindMix > 0.5f)
        broadWeight = std::clamp (1.0f - 2.0f * (s.kindMix - 0.5f), 0.0f, 1.0f);
    if (s.mode != 1 && s.kindMix < 0.5f)
        narrowWeight = std::clamp (2.0f * s.kindMix, 0.0f, 1.0f);

    // The cut in dB at full strength. Depth 6 with focus and speed 0 gives 6 * 1.2 * 1.18 = 8.5
    // dB, limited by the range.
    const float cut = std::clamp (s.depthDb * (1.2f - 0.2f * s.focus) * (1.18f - 0.18f * s.speed), 0.0f, s.rangeDb);
    const float highestHz = std::max (static_cast<float> (0.49 * sampleRate), 20.0f);
    const float glideExponent = std::clamp (0.1f * s.glide + 0.25f, 0.0f, 1.0f);
    const float broadThreshold = 8.0f * s.sensitivity + 4.0f;
    const float narrowQ = derived.narrowStartQ;

    struct Choice
    {
        int index = -1;
        float centre = 0.0f, q = 0.0f, gain = 0.0f, strength = 0.0f, value = 0.0f;
    };

    for (int segmentIndex = 0; segmentIndex < segments.count; ++segmentIndex)
    {
        const auto& seg = segments.segments[static_cast<std::size_t> (segmentIndex)];
        const auto slotIndex = static_cast<std::size_t> (segmentIndex);
        auto& slot = slots[slotIndex];
        const auto& previous = requests[slotIndex];
        const float w = seg.kind == 1 ? broadWeight : narrowWeight;
        // A skipped segment makes no request, so its slot counts a miss below and is released like
        // one without a detection.
        if ((seg.low != 0 && s.useLowSegment == 0) || w <= 0.0f)
            continue;

        const float width = std::max (std::log2 (seg.highHz) - std::log2 (seg.lowHz), 0.001f);
        const float centre = std::exp2 (0.5f * (std::log2 (seg.lowHz) + std::log2 (seg.highHz)));
        const float preferenceWidth = std::max (0.75f * width, 0.05f);
        const float stickWidth = std::max (0.55f * width, 0.04f);
        // For a one-octave segment 0.12 is limited to 0.075 octave; a half-octave one gets 0.06.
        const float stickDistance = std::clamp (0.12f * width, 0.035f, 0.075f);
        const bool continuing = slot.active != 0 && previous.centreHz > 0.0f && previous.kind == seg.kind && slot.missed < 3;
        const bool endsAtTop = seg.highHz >= hi;

        Choice best, near;
        best.value = near.value = 0.0f;
        bool haveBest = false, haveNear = false;
        for (int c = 0; c < result.count; ++c)
        {
            const auto& cand = result.candidates[static_cast<std::size_t> (c)];
            if (! (cand.score > 0.0f) || taken[static_cast<std::size_t> (c)] || cand.kind != seg.kind)
                continue;
            // The upper edge is exclusive so that a candidate on a border belongs to one segment;
            // a segment reaching the top of the range has no upper test.
            if (! (cand.centreHz >= seg.lowHz) || (! endsAtTop && ! (cand.centreHz < seg.highHz)))
                continue;
            if (segmentIndex > 0)
            {
                // Keeps two bands of one kind from stacking on a resonance near a segment border.
                // At 500 Hz, 0.1 octave is about 36 Hz.
                const float spacing = cand.centreHz < 1000.0f ? 0.1f : (cand.centreHz < 7000.0f ? 0.06f : 0.08f);
                bool crowded = false;
                for (int other = 0; other < segmentIndex && ! crowded; ++other)
                {
                    const auto& r = fresh[static_cast<std::size_t> (other)];
                    crowded = made[static_cast<std::size_t> (other)] && r.active != 0 && r.kind == seg.kind
                              && octaves (cand.centreHz, r.centreHz) < spacing;
                }
                if (crowded)
                    continue;
            }

            Choice option;
            option.index = c;
            option.centre = std::clamp (std::clamp (cand.centreHz, 20.0f, highestHz), seg.lowHz, seg.highHz);
            option.q = std::min (cand.q * s.qScale, derived.qCeiling);
            // Applied after the ceiling, so the minimum Q wins if the two conflict.
            if (option.q < s.qMin)
                option.q = s.qMin;
            float strength = std::min (cand.score * w, 1.0f);
            // With full confirmation, a broad candidate at the threshold keeps 0.35 of its
            // strength and one 10 dB above keeps all of it; a series score of 1 applies another
            // factor of 0.35.
            if (cand.kind == 1 && s.broadConfirm > 0.0f)
                strength *= (1.0f - s.broadConfirm * 0.65f * (1.0f - std::clamp ((cand.prominenceDb - broadThreshold) / 10.0f, 0.0f, 1.0f)))
                            * (1.0f - 0.65f * s.broadConfirm * cand.series);
            option.strength = strength;
            // The exponent favours strong detections: strength 0.5 gives about 0.37 of the full
            // cut.
            option.gain = -cut * std::pow (std::max (strength, 0.0f), 1.45f);

            const float d = octaves (cand.centreHz, centre);
            // Prefers candidates near the segment's middle. At the edge of a one-octave segment
            // the factor is about 0.82, and it never falls below 0.08.
            float value = (0.92f * std::exp (-0.5f * (d / preferenceWidth) * (d / preferenceWidth)) + 0.08f) * strength;
            if (continuing)
            {
                const float e = octaves (cand.centreHz, previous.centreHz);
                // Up to 2.35 times the value at the band's previous centre, fading with distance.
                value *= 1.0f + 1.35f * std::exp (-0.5f * (e / stickWidth) * (e / stickWidth));
                option.value = value;
                if (e <= stickDistance && value > near.value)
                {
                    near = option;
                    haveNear = true;
                }
            }
            option.value = value;
            if (value > best.value)
            {
                best = option;
                haveBest = true;
            }
        }

        Choice choice = best;
        bool haveChoice = haveBest;
        // The resonance already served wins unless the best rival exceeds it by more than a
        // quarter: 0.4 holds against 0.48 but not 0.55. Winning also clears the rival's count.
        if (continuing && haveNear && (near.index == best.index || 1.25f * near.value >= best.value))
        {
            choice = near;
            haveChoice = true;
            slot.holdCount = 0;
            slot.heldHz = 0.0f;
        }

        const auto take = [&] (const Choice& chosen) {
            float f = chosen.centre;
            float g = chosen.q;
            if (s.qAdapt > 0.0f)
            {
                // Adaptation climbs in eight frames while the wanted Q is below the narrow start,
                // falls twice as fast otherwise, and restarts at zero for a new or moved band.
                if (continuing && octaves (f, previous.centreHz) <= stickDistance)
                    slot.adaptation = g < narrowQ ? std::min (slot.adaptation + 0.125f, 1.0f) : std::max (slot.adaptation - 0.25f, 0.0f);
                else
                    slot.adaptation = 0.0f;
                // Interpolates geometrically from the narrow start to the wanted Q: from 8 towards
                // 2, adaptation 0.5 gives 4.
                const float adapted = (g > 0.0f && g < narrowQ) ? narrowQ * std::pow (g / narrowQ, slot.adaptation) : g;
                g = (g > 0.0f && adapted > 0.0f) ? g * std::pow (adapted / g, std::min (s.qAdapt, 1.0f)) : adapted;
            }
            else
                slot.adaptation = 0.0f;
            if (continuing && f > 0.0f && previous.centreHz > 0.0f)
            {
                const float ratio = f / previous.centreHz;
                const float distance = std::abs (std::log2 (ratio));
                if (distance <= stickDistance)
                {
                    // Shifts up to 0.01 octave are ignored to keep the centre still. Otherwise
                    // only part of the ratio is applied: 1000 towards 1040 Hz with exponent 0.25
                    // gives about 1010 Hz. A jump is farther than the stick distance and lands
                    // directly.
                    f = distance <= 0.01f ? previous.centreHz : previous.centreHz * std::pow (ratio, glideExponent);
                    g = previous.q + (g - previous.q) * 0.25f;
                }
            }
            fresh[slotIndex] = { f, g, chosen.gain, chosen.strength, seg.kind, 1 };
            made[slotIndex] = true;
            taken[static_cast<std::size_t> (chosen.index)] = true;
        };
        // Marks the slot as made with zero gain, so it stays active at its old place while a rival
        // is being counted.
        const auto fadeInPlace = [&] {
            fresh[slotIndex] = { previous.centreHz, previous.q, 0.0f, 0.0f, previous.kind, 1 };
            made[slotIndex] = true;
        };

        if (! haveChoice)
            continue;

        if (continuing)
        {
            if (octaves (choice.centre, previous.centreHz) > stickDistance)
            {
                bool jump = false;
                if (slot.holdCount >= 1 && octaves (slot.heldHz, choice.centre) <= 0.06f)
                {
                    slot.holdCount = std::min (slot.holdCount, 7) + 1;
                    slot.heldHz = choice.centre;
                    // The rival needs two sightings when the old resonance is gone, three when it
                    // is still present. The held place follows each sighting, so a slowly drifting
                    // rival still counts.
                    jump = slot.holdCount >= (haveNear ? 3 : 2);
                }
                else
                {
                    slot.holdCount = 1;
                    slot.heldHz = choice.centre;
                }
                if (jump)
                {
                    slot.holdCount = 0;
                    slot.heldHz = 0.0f;
                    take (choice);
                }
                else if (haveNear)
                    take (near);
                else
                    fadeInPlace();
            }
            else
            {
                slot.holdCount = 0;
                slot.heldHz = 0.0f;
                take (choice);
            }
        }
        else if (seg.kind == 1 && s.broadConfirm > 0.0f)
        {
            // A new broad band must be seen in three consecutive frames at one place.
            if (slot.secondHoldCount >= 1 && octaves (slot.secondHeldHz, choice.centre) <= 0.06f)
                slot.secondHoldCount = std::min (slot.secondHoldCount, 7) + 1;
            else
                slot.secondHoldCount = 1;
            slot.secondHeldHz = choice.centre;
            if (slot.secondHoldCount >= 3)
            {
                slot.secondHoldCount = 0;
                slot.secondHeldHz = 0.0f;
                take (choice);
            }
        }
        else
        {
            slot.holdCount = 0;
            slot.heldHz = 0.0f;
            take (choice);
        }
    }

    for (int i = 0; i < numBands; ++i)
    {
        const auto index = static_cast<std::size_t> (i);
        auto& slot = slots[index];
        // Slots without a segment are released at once, with no grace frames.
        if (i >= segments.count)
        {
            slot.missed = std::min (slot.missed, 15) + 1;
            slot.active = 0;
            slot.adaptation = 0.0f;
            slot.holdCount = 0;
            slot.heldHz = 0.0f;
        }
        else if (made[index])
        {
            slot.missed = 0;
            slot.active = 1;
        }
        else
        {
            const int before = slot.missed;
            slot.missed = std::min (slot.missed, 15) + 1;
            // The third miss in a row releases the slot; after one or two it can still continue
            // its old resonance.
            if (before >= 2)
            {
                slot.active = 0;
                slot.adaptation = 0.0f;
            }
        }
    }

    // Stored only now, since the loop above reads the old requests by reference. All slots are
    // then retargeted, so idle ones receive their zero gain too.
    requests = fresh;
    for (int i = 0; i < numBands; ++i)
        retargetBand (i, requests[static_cast<std::size_t> (i)]);
}
} // namespace Tessel2
