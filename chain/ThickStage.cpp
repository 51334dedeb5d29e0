/*
 * Adds a residual made by one to three of four waveshaping curves to the dry signal. process
 * splits a block by the prepared capacity, and each piece is copied, band-focused per sub-block,
 * shaped sample by sample, focused again and summed with the dry signal delayed by two samples,
 * before a compensation gain. The curves' values come from the mood and the smoothed drive and
 * hold for a whole piece. prepare has to size the buffers before process does any work. Smoothers,
 * crossovers, histories and delay lines carry over between pieces, so they must be reset together
 * when the signal breaks off.
 */
#include "chain/ThickStage.h"

#include "chain/ThickToneFocus.h"
#include "metering/GainReductionCapture.h"

#include <algorithm>
#include <cmath>

namespace Tessel2
{
namespace
{
// 20 ms and 25 ms (the drive's in single precision, as every 20 ms smoother of the chain).
constexpr double driveRampSeconds = 0.020000001415610313;
constexpr double smoothRampSeconds = 0.025;
constexpr double toneRampSeconds = 0.05;
constexpr double gainRampSeconds = 0.05;

// At or below this drive colourSettings returns its defaults with active off, which spares the
// divisions by values derived from the drive.
constexpr float minimumDrive = 1.0e-6f;
constexpr float minimumWeight = 1.0e-4f;
constexpr std::size_t numNodes = core::CrossfadeNodeTables::numNodes;

/** Colour index (dense, pure, raise, juice) to colour stage. */
constexpr std::array<int, 4> stageOfColour { ThickColourList::dense, ThickColourList::pure, ThickColourList::raise,
                                              ThickColourList::juice };

// A NaN fails both comparisons and comes out unchanged, so a caller that must not pass it on has
// to test for it, as colourList does.
inline float clamp01 (float v) noexcept { return std::min (std::max (v, 0.0f), 1.0f); }

inline float decibelsToGain (float db) noexcept { return std::pow (10.0f, db / 20.0f); }

/** knee_T(v): v inside the threshold, then T + 1 - e^(T - |v|) with the sign of v. */
inline float juiceKnee (float v, float t) noexcept { return core::dsp::JuiceSoftClipSaturator::curve (v, t); }

// The four colours' contributions to the residual at one input value x.
inline float pureContribution (const ThickColourSettings& s, const core::dsp::ZCurveSaturator& z, float x) noexcept
{
    // Returns output minus input, while the three other contributions return input minus output.
    // The cubic term is added ahead of the curve, and g0Gain already contains the division by cm.
    const float pre = s.eh > minimumWeight ? x + s.eh * x * x * x : x;
    const float y = s.kneeActive ? z.processSample (pre * s.cm) * s.g0Gain : pre * s.g0Gain;
    return y - x;
}

inline float denseContribution (const ThickColourSettings& s, float x) noexcept
{
    const float u = s.k * s.gd * x;
    // w levels off at cd for large inputs, and the small square term below makes the curve
    // unsymmetrical about zero. Dividing by gd at the end takes the drive gain out again.
    const float w = s.cd * u / std::sqrt (1.0f + u * u);
    const float y = (s.mixD * (w + 0.03f * w * w) + (1.0f - s.mixD) * s.gd * x) / s.gd;
    return x - s.g1 * y;
}

inline float raiseContribution (const ThickColourSettings& s, float x) noexcept
{
    const float a = std::abs (s.gr1 * x);
    const float a2 = a * a;
    const float am1 = a - 1.0f;
    // The last term holds (a - 1) squared, so it adds neither height nor slope at a = 1, where the
    // polynomial has to meet the constant 1. The curve works on the magnitude and copysign gives
    // the sign back.
    const float f = a >= 1.0f ? 1.0f : s.p[0] * a + s.p[1] * a2 + s.p[2] * a2 * a - s.p[3] * a2 * am1 * am1;
    const float y = ((1.0f - s.m) * s.gr1 * x + std::copysign (std::abs (s.m * f), x)) * s.gr;
    return x - s.g2 * y;
}

inline float juiceContribution (const ThickColourSettings& s, const core::dsp::JuiceSoftClipSaturator& juice, int channel,
                                float x) noexcept
{
    return x - s.g3 * (juice.processSample (channel, x) * s.js);
}

/** The listed colours' weighted contributions at x (the plain sum's term). */
inline float colourSum (const ThickColourSettings& s, const core::dsp::ZCurveSaturator& z, const core::dsp::JuiceSoftClipSaturator& juice,
                        int channel, float x) noexcept
{
    float sum = 0.0f;
    for (int e = 0; e < s.list.count; ++e)
    {
        const auto entry = static_cast<std::size_t> (e);
        float c = 0.0f;
        switch (s.list.stages[entry])
        {
            case ThickColourList::pure: c = pureContribution (s, z, x); break;
            case ThickColourList::dense: c = denseContribution (s, x); break;
            case ThickColourList::raise: c = raiseContribution (s, x); break;
            default: c = juiceContribution (s, juice, channel, x); break;
        }
        sum += s.list.weights[entry] * c;
    }
    return sum;
}

/** The same sum at the nine node values, each weighted by its quadrature weight: Q. */
inline float antiAliasedSum (const ThickColourSettings& s, const core::CrossfadeNodeTables& tables, const core::dsp::ZCurveSaturator& z,
                             const core::dsp::JuiceSoftClipSaturator& juice, int channel, const std::array<float, 4>& h) noexcept
{
    // Each node value blends the last four input samples by the Lagrange tables; the colours are
    // then evaluated there and averaged by the quadrature weights, which softens the aliasing of a
    // curve applied to single samples.
    std::array<float, numNodes> v {};
    for (std::size_t i = 0; i < numNodes; ++i)
        v[i] = tables.lagrange[0][i] * h[0] + tables.lagrange[1][i] * h[1] + tables.lagrange[2][i] * h[2] + tables.lagrange[3][i] * h[3];

    float q = 0.0f;
    for (int e = 0; e < s.list.count; ++e)
    {
        const auto entry = static_cast<std::size_t> (e);
        std::array<float, numNodes> c {};
        // The colour is chosen outside the node loops, so each loop runs one curve over all nodes
        // without branching. The cases must match those of colourSum, or the smooth ramp would
        // fade between different sounds.
        switch (s.list.stages[entry])
        {
            case ThickColourList::pure:
                for (std::size_t i = 0; i < numNodes; ++i)
                    c[i] = pureContribution (s, z, v[i]);
                break;
            case ThickColourList::dense:
                for (std::size_t i = 0; i < numNodes; ++i)
                    c[i] = denseContribution (s, v[i]);
                break;
            case ThickColourList::raise:
                for (std::size_t i = 0; i < numNodes; ++i)
                    c[i] = raiseContribution (s, v[i]);
                break;
            default:
                for (std::size_t i = 0; i < numNodes; ++i)
                    c[i] = juiceContribution (s, juice, channel, v[i]);
                break;
        }
        float sum = 0.0f;
        for (std::size_t i = 0; i < numNodes; ++i)
            sum += tables.weights[i] * c[i];
        q += s.list.weights[entry] * sum;
    }
    return q;
}

/** The band focus, containing a sample that is not finite: a crossover whose state it reached
    (seen in the bands' last sample) is cleared after the sub-block, so that the stage recovers
    instead of carrying it for good. */
inline void focusContained (core::dsp::ModernSimpleAllpassThreeWayCrossover<2>& crossover, const core::dsp::DspBuffer& view, float lowHz,
                            float highHz, float blend) noexcept
{
    thickToneFocus (crossover, view, lowHz, highHz, blend);
    // A recursive filter that has taken in a NaN goes on putting it out, so the last sample is
    // enough to tell. The smaller length keeps the index inside the band buffers.
    const int last = std::min (view.getNumSamples(), crossover.lowBand.getNumSamples()) - 1;
    if (last < 0)
        return;
    for (int c = 0; c < view.getNumChannels(); ++c)
        if (! std::isfinite (crossover.lowBand.getReadPointer (c)[last]) || ! std::isfinite (crossover.midBand.getReadPointer (c)[last]))
        {
            // The reset covers both channels at once, so checking the next one would bring
            // nothing.
            crossover.reset();
            return;
        }
}

/** The non-finite samples are skipped; the mean of the others (0 when there are none). */
inline float meanSquare (const core::dsp::DspBuffer& block, int channels, int i) noexcept
{
    float sum = 0.0f;
    int count = 0;
    for (int c = 0; c < channels; ++c)
    {
        const float x = block.getReadPointer (c)[i];
        if (std::isfinite (x))
        {
            sum += x * x;
            ++count;
        }
    }
    return count > 0 ? sum / static_cast<float> (count) : 0.0f;
}
} // namespace

//==============================================================================
bool ThickColourList::contains (int stage) const noexcept
{
    for (int e = 0; e < count; ++e)
        if (stages[static_cast<std::size_t> (e)] == stage)
            return true;
    return false;
}

float ThickColourList::weightOf (int stage) const noexcept
{
    for (int e = 0; e < count; ++e)
        if (stages[static_cast<std::size_t> (e)] == stage)
            return weights[static_cast<std::size_t> (e)];
    // A colour missing from the list weighs 0, so callers need not ask contains first.
    return 0.0f;
}

ThickColourList ThickStage::colourList (float mood) noexcept
{
    float pos = clamp01 (mood);
    if (! (pos < 1.0f)) // 1 (and a value that is not a number) is "dense" again
        pos = 0.0f;
    // Mood is a circle of four quarters starting at dense, pure, raise and juice. A mood of 0.3
    // gives pos = 1.2, i = 1 and f = 0.2, hence pure 0.8 and raise 0.2.
    pos *= 4.0f;
    const int i = std::clamp (static_cast<int> (std::floor (pos)), 0, 3);
    const int j = (i + 1) % 4;
    const float f = clamp01 (pos - static_cast<float> (i));
    const int a = stageOfColour[static_cast<std::size_t> (i)];
    const int b = stageOfColour[static_cast<std::size_t> (j)];

    ThickColourList list;
    const auto add = [&list] (int stage, float weight) {
        // Tiny weights are dropped, so a colour that could not be heard costs no evaluation; the
        // list's weights may then sum to slightly less than 1.
        if (weight > minimumWeight)
        {
            list.stages[static_cast<std::size_t> (list.count)] = stage;
            list.weights[static_cast<std::size_t> (list.count)] = weight;
            ++list.count;
        }
    };

    if (i == 1)
    {
        const float keep = std::max (0.1f * f, 1.0f - f); // "pure" keeps 10 % on its way to "raise"
        add (ThickColourList::pure, keep);
        add (ThickColourList::raise, 1.0f - keep);
    }
    else if (i == 2 && f < 0.1f)
    {
        // Continues from the end of the previous quarter, raise 0.9 and pure 0.1: over the first
        // tenth juice replaces pure. At f = 0.1 it meets the next branch at raise 0.9 and juice
        // 0.1, so the mix has no jump.
        add (ThickColourList::raise, 0.9f);
        add (ThickColourList::juice, f);
        add (ThickColourList::pure, 0.1f - f);
    }
    else if (i == 2)
    {
        const float keep = std::max (0.1f * f, 1.0f - f); // "raise" keeps 10 % into "juice"
        add (ThickColourList::raise, keep);
        add (ThickColourList::juice, 1.0f - keep);
    }
    else if (i == 3 && f < 0.1f)
    {
        // The same hand-over one quarter later: dense takes the place of the remaining raise while
        // juice stays at 0.9, and from f = 0.1 the plain crossfade below carries on with equal
        // weights.
        add (ThickColourList::juice, 0.9f);
        add (ThickColourList::dense, f);
        add (ThickColourList::raise, 0.1f - f);
    }
    else
    {
        add (a, 1.0f - f);
        add (b, f);
    }
    return list;
}

ThickFocusRecord ThickStage::focusFor (float value) noexcept
{
    const float u = clamp01 (value);
    // p stays 0 up to a tone of 0.53 and then lifts the low edges; q reaches 1 at 0.47 and lowers
    // the high edges below that. Between the two the pre band is fully open, 20 to 20000 Hz after
    // clamping.
    const float p = u < 0.53f ? 0.0f : clamp01 (0.42f * std::min (1.0f, (u - 0.53f) / 0.47000003f) / 0.47000003f);
    const float q = (0.1f + 0.37f * std::min (1.0f, u / 0.47f)) / 0.47f;
    // A tone of 0 gives q = 0.213 and a high edge near 337 Hz, and from 0.47 on the 30000 Hz are
    // cut to 20000 by band.
    const float fa = q < 0.0f ? 100.0f : q > 1.0f ? 30000.0f : 100.0f * std::pow (300.0f, q);
    const float fb = 20.0f * std::pow (400.0f, p);
    const auto band = [] (float hz) { return std::clamp (hz, 20.0f, 20000.0f); };

    ThickFocusRecord record;
    record.f0 = band (fb / 2.828427f);
    record.f1 = band (fa);
    record.f2 = band (20.0f * std::pow (600.0f, p));
    record.f3 = band (2.828427f * fa);
    // The focus blend is 0 at the centre tone and complete 0.03 away from it, with 0.5 at a tone
    // of 0.515. It thus fades in while the edges are still at rest.
    const float c = std::min (std::abs (u - 0.5f) / 0.03f, 1.0f);
    record.s = (3.0f - 2.0f * c) * c * c;
    return record;
}

float ThickStage::driveTarget (float drive, float tone, bool on) noexcept
{
    const float t = clamp01 (tone);
    const float d0 = std::clamp (drive, 0.0f, 100.0f);
    // Tones away from the centre add up to 20 points of drive. Drive 50 at tone 1 gives 70, halved
    // to 35, and a target of 0.315; the result lies between 0 and 0.45, and is 0 when the stage is
    // off.
    const float d1 = std::min (d0, 20.0f) * 2.0f * std::abs (t - 0.5f) + d0;
    const float d2 = std::min (d1, 100.0f) * 0.5f * (on ? 1.0f : 0.0f);
    return std::clamp (d2, 0.0f, 100.0f) / 100.0f * 0.90000004f;
}

float ThickStage::toneCompensationDb (float drive, float tone, bool on) noexcept
{
    const float t = clamp01 (tone);
    // At full drive this reaches 1.875 dB at tone 1 and 1.125 dB at tone 0, and nothing at the
    // centre.
    return std::abs (t - 0.5f) * (t > 0.5f ? 3.75f : 2.25f) * clamp01 (drive / 100.0f) * (on ? 1.0f : 0.0f);
}

ThickColourSettings ThickStage::colourSettings (float du, const ThickColourList& list) noexcept
{
    ThickColourSettings s;
    s.list = list;
    s.active = list.count > 0 && du > minimumDrive;
    // Written as a negation so that a NaN drive also ends here with the defaults.
    if (! (du > minimumDrive))
        return s;

    const float v = std::min (du, 1.0f);
    const float l = std::log10 (9.0f * v + 1.0f);
    const float kc = std::min (du / 0.3f, 3.0f);
    s.k = 2.9999f * l + 0.0001f;
    // Eases in up to kc = 1, where both forms give 1 and the curve stays continuous; kc = 0.5
    // gives 0.625.
    const float e = kc <= 1.0f ? kc * (1.5f - 0.5f * kc) : kc;
    const float g1 = std::pow (10.0f, 5.0f * e / 20.0f);
    s.gd = std::pow (10.0f, 10.0f * e / 20.0f);

    // "raise": P0 + P1 + P2 = 1, and the curve's slope at 1 is 0 for every K.
    const float z = clamp01 ((v - 0.75f) * 4.0f);
    // Up to v = 0.75 bigK stays at 12.5, which gives p = 1.625, -0.25, -0.375 and 0.035; from
    // there it climbs to 50 at v = 1.
    const float bigK = 50.0f * (0.25f + 0.75f * z * z * z);
    const float p3 = 0.005f * bigK - 0.25f;
    s.p = { 1.5f + 0.01f * bigK, -0.02f * bigK, 0.01f * bigK - 0.5f, p3 * p3 };
    s.m = std::min (v / 0.75f, 1.0f);

    const float nz = clamp01 ((v - 0.5f) * 2.0f);
    s.kneeTarget = 1.0f - nz;
    // Uses the same limit as cm below, so whenever the knee is bypassed cm is exactly 1 and
    // pureContribution may leave it out without a change of level.
    s.kneeActive = nz > minimumWeight;

    s.juiceDrive = std::pow (10.0f, 19.6f * std::min (kc / 2.0f, 1.0f) / 20.0f);
    // The ratio of the knee's output to its input at full drive: 1 while the drive stays inside
    // the threshold, and smaller the further the knee bends it.
    s.js = std::max (juiceKnee (s.juiceDrive, juiceThreshold), 1.0e-6f) / std::max (s.juiceDrive, 1.0e-6f);

    s.eh = 1.35f * std::min (2.0f * v, 1.0f);
    const float cmCandidate = std::pow (10.0f, 6.0f * nz * nz / 20.0f);
    s.cm = nz > minimumWeight && cmCandidate > 1.0001f ? cmCandidate : 1.0f;
    s.g0Gain = std::pow (10.0f, 1.25f * nz / 20.0f) / s.cm;

    // Scales the sigmoid so that w is 0.985 where gd * x = 1, whatever k is.
    s.cd = 0.985f / (s.k / std::sqrt (1.0f + s.k * s.k));
    s.mixD = 0.823f * l * l;

    // The slope of the raise blend at zero. Dividing by it and by g1 leaves quiet signals with the
    // 1.75 * v dB of gain alone, however strongly the curve is mixed in.
    const float r0 = std::max ((1.0f - s.m) + s.m * s.p[0], 1.0e-6f);
    s.gr1 = g1;
    s.gr = std::pow (10.0f, 1.75f * v / 20.0f) / (r0 * g1);

    const float q2 = std::min (2.0f, du / 0.3f);
    // Quadratic up to q2 = 1 and linear beyond: a drive of 0.15 gives h = 0.25 and trims dense by
    // 0.5 dB, and the largest h of 2 trims it by 4 dB.
    const float h = q2 * std::min (q2, 1.0f);
    s.g1 = std::pow (10.0f, -2.0f * h / 20.0f);
    s.g2 = std::pow (10.0f, -1.15f * h / 20.0f);
    s.g3 = 1.0f;
    return s;
}

//==============================================================================
ThickStage::ThickStage (std::shared_ptr<core::SpecWrapper> spec)
    : thickToneCrossovers { { core::dsp::ModernSimpleAllpassThreeWayCrossover<2> (spec),
                              core::dsp::ModernSimpleAllpassThreeWayCrossover<2> (spec) } },
      juiceSaturator (spec),
      thickSmoothers { core::SmoothValue (spec, driveRampSeconds), core::SmoothValue (spec, smoothRampSeconds) },
      driveSmoothers { core::SmoothValue (spec, toneRampSeconds), core::SmoothValue (spec, gainRampSeconds) }
{
    core::initCrossfadeNodeTables (saturationTables.nodes);
    for (auto& curve : zCurveSaturators)
        curve = std::make_unique<core::dsp::ZCurveSaturator> (spec);
}

void ThickStage::prepare (int maxSamples)
{
    const int length = std::max (1, maxSamples);
    auto& buffers = saturationBuffers;
    buffers.copy.setSize (2, length, false, true, true);
    buffers.wet.setSize (2, length, false, true, true);
    buffers.power.setSize (2, length, false, true, true);
    // Rounded up, so a last, shorter sub-block has a record too.
    thickState.focusRecords.assign (static_cast<std::size_t> ((length + subBlockLength - 1) / subBlockLength), ThickFocusRecord {});
}

int ThickStage::capacity() const noexcept
{
    const auto& buffers = saturationBuffers;
    const int records = static_cast<int> (thickState.focusRecords.size()) * subBlockLength;
    // The smallest buffer decides, with the records counted in samples. Without any records the
    // capacity is 0, and process returns at once.
    return std::min ({ buffers.copy.getNumSamples(), buffers.wet.getNumSamples(), buffers.power.getNumSamples(), records });
}

void ThickStage::resetSaturationToneStage (float thickTone) noexcept
{
    for (auto& channel : thickState.channels)
        channel.dryDelay = {};
    saturationBuffers.copy.clear();
    for (auto& crossover : thickToneCrossovers)
        crossover.reset();
    clearSaturationFilterStage();
    // Set without a ramp, so the first block after a reset does not sweep the focus from the old
    // tone.
    driveSmoothers.tone.setCurrentAndTargetValue (clamp01 (thickTone));
    driveSmoothers.gain.setCurrentAndTargetValue (1.0f);
}

void ThickStage::clearSaturationFilterStage() noexcept
{
    saturationBuffers.wet.clear();
    for (auto& channel : thickState.channels)
    {
        channel.history = {};
        channel.plainSums = {};
        channel.previousAntiAliased = 0.0f;
    }
    juiceSaturator.snapTo (1.0f, juiceThreshold);
    // The drive starts at 0, so the colours fade in over the ramp instead of setting in at full
    // strength.
    thickSmoothers.drive.setCurrentAndTargetValue (0.0f);
    // Lets the next piece take over the smooth switch at once, since there is no running sound to
    // fade from.
    thickState.smoothJumpNext = true;
    thickState.antiAliasRestart = true;
    for (auto& curve : zCurveSaturators)
        if (curve != nullptr)
            curve->snapAmount();
}

//==============================================================================
void ThickStage::process (const core::dsp::DspBuffer& block, const Parameters& parameters, const PowerCapture& power) noexcept
{
    const int n = block.getNumSamples();
    const int channels = std::min (2, block.getNumChannels());
    const int length = capacity();
    if (n <= 0 || channels <= 0 || length <= 0)
        return;

    const auto view = block.getChannelRange (0, channels);
    const int decimation = std::max (1, power.decimation);
    // The pieces share one capture run, so each is told how many groups precede it: pieces of 512
    // samples at a decimation of 16 start at groups 0, 32, 64 and so on.
    for (int start = 0; start < n; start += length)
        processPiece (view.getSubRange (start, std::min (length, n - start)), channels, parameters, power, start / decimation);
}

void ThickStage::processPiece (const core::dsp::DspBuffer& block, int channels, const Parameters& parameters, const PowerCapture& power,
                               int captureStart) noexcept
{
    const int n = block.getNumSamples();
    const float t = clamp01 (parameters.tone);
    const auto copy = saturationBuffers.copy.getChannelRange (0, channels).getSubRange (0, n);

    // T2. The colours' input.
    for (int c = 0; c < channels; ++c)
        std::copy_n (block.getReadPointer (c), n, copy.getWritePointer (c));

    // T3. Pre focus, one tone step per sub-block.
    auto& tone = driveSmoothers.tone;
    const int subBlocks = (n + subBlockLength - 1) / subBlockLength;
    for (int j = 0; j < subBlocks; ++j)
    {
        const int start = j * subBlockLength;
        const int length = std::min (subBlockLength, n - start);
        tone.setTargetValue (t);
        const auto record = focusFor (tone.getNextValue());
        // Stored because the post focus must use the edges of the same sub-block, when the tone
        // smoother has already moved on.
        thickState.focusRecords[static_cast<std::size_t> (j)] = record;
        focusContained (thickToneCrossovers[preFocus], copy.getSubRange (start, length), record.f0, record.f1, record.s);
        if (length > 1)
            tone.skip (length - 1);
    }

    // T4. The drive amount of the block.
    auto& drive = thickSmoothers.drive;
    drive.setTargetValue (driveTarget (parameters.drive, parameters.tone, parameters.on));
    // The first value of the ramp serves the whole piece; the skip below accounts for the
    // remaining samples.
    const float du = drive.getNextValue();
    if (n > 1)
        drive.skip (n - 1);

    // T5. The smooth ramp's target.
    auto& smooth = thickSmoothers.smooth;
    const float smoothTarget = parameters.smooth ? 1.0f : 0.0f;
    if (thickState.smoothJumpNext)
    {
        smooth.setCurrentAndTargetValue (smoothTarget);
        thickState.smoothJumpNext = false;
    }
    else
    {
        smooth.setTargetValue (smoothTarget);
    }

    // T6, T7. The colours and their per-block values.
    const auto settings = colourSettings (du, colourList (parameters.mood));
    if (du > minimumDrive)
    {
        auto& raise = saturationTables.raise;
        std::copy (settings.p.begin(), settings.p.end(), raise.begin());
        raise[4] = settings.m;
        raise[5] = 1.0f - settings.m;
        for (auto& curve : zCurveSaturators)
            curve->setAmount (settings.kneeTarget);
        juiceSaturator.setDrive (settings.juiceDrive);
    }
    else
    {
        // Without drive the curves are led back to an amount of 1, the same target that
        // colourSettings gives while nz is 0, so the drive can return without a jump.
        for (auto& curve : zCurveSaturators)
            curve->setAmount (1.0f);
        juiceSaturator.setDrive (1.0f);
    }
    juiceSaturator.setKnee (juiceThreshold);

    // T8, T9. The residual R, copied into W.
    runColours (channels, n, settings);
    const auto wet = saturationBuffers.wet.getChannelRange (0, channels).getSubRange (0, n);
    for (int c = 0; c < channels; ++c)
        std::copy_n (wet.getReadPointer (c), n, copy.getWritePointer (c));

    // T10. Post focus with the same records.
    for (int j = 0; j < subBlocks; ++j)
    {
        const int start = j * subBlockLength;
        const auto& record = thickState.focusRecords[static_cast<std::size_t> (j)];
        focusContained (thickToneCrossovers[postFocus], copy.getSubRange (start, std::min (subBlockLength, n - start)), record.f2,
                        record.f3, record.s);
    }

    // T11. The dry block's two samples.
    for (int c = 0; c < channels; ++c)
    {
        auto& line = thickState.channels[static_cast<std::size_t> (c)].dryDelay;
        float* x = block.getWritePointer (c);
        // Two samples of delay line the dry signal up with the residual, which runColours puts out
        // equally late. Input 1, 2, 3 on an empty line gives 0, 0, 1, and the line persists across
        // pieces.
        for (int i = 0; i < n; ++i)
        {
            const float in = x[i];
            x[i] = line[0];
            line[0] = line[1];
            line[1] = in;
        }
    }

    // T12 (first row), T13, T14, T12 (second row).
    const bool capturing = power.capture != nullptr && power.capture->active;
    // Taken after the delay, so that the dry power and the output power captured below belong to
    // the same moments.
    if (capturing)
        writePower (block, channels, 0);

    block.setToSum (block, copy);

    auto& gain = driveSmoothers.gain;
    gain.setTargetValue (decibelsToGain (toneCompensationDb (parameters.drive, parameters.tone, parameters.on)));
    gain.applyGain (block);

    if (capturing)
    {
        writePower (block, channels, 1);
        auto& capture = *power.capture;
        const int decimation = std::max (1, power.decimation);
        // An incomplete last group is left out, and the capture's own count limits how far this
        // piece may write.
        const auto groups = std::min<std::int64_t> (n / decimation, capture.count - captureStart);
        const float* rows[2] = { saturationBuffers.power.getReadPointer (0), saturationBuffers.power.getReadPointer (1) };
        for (std::int64_t g = 0; g < groups; ++g)
        {
            const auto index = capture.ringIndex (static_cast<std::int64_t> (std::max (0, power.offset)) + captureStart + g);
            for (std::size_t row = 0; row < 2; ++row)
            {
                float sum = 0.0f;
                // Averages one group; at a decimation of 4, group 2 covers samples 8 to 11 of the
                // piece.
                for (int s = 0; s < decimation; ++s)
                    sum += rows[row][g * decimation + s];
                capture.amountHistories[row][index] = sum / static_cast<float> (decimation);
            }
        }
    }
}

void ThickStage::writePower (const core::dsp::DspBuffer& block, int channels, int row) noexcept
{
    float* out = saturationBuffers.power.getWritePointer (row);
    for (int i = 0; i < block.getNumSamples(); ++i)
        out[i] = meanSquare (block, channels, i);
}

void ThickStage::runColours (int channels, int n, const ThickColourSettings& settings) noexcept
{
    auto& smooth = thickSmoothers.smooth;
    const bool juiceInUse = settings.active && settings.list.contains (ThickColourList::juice);
    const auto& tables = saturationTables.nodes;

    for (int i = 0; i < n; ++i)
    {
        // T8.5, T8.6: the anti-aliased sum runs while the ramp is above 0 or moving; on its
        // first sample the ramp holds (the previous Q is not valid yet).
        const bool antiAliased = settings.active && (smooth.getCurrentValue() > 0.0f || smooth.isSmoothing());
        float ramp = 0.0f;
        if (antiAliased && thickState.antiAliasRestart)
        {
            // The smoother is not advanced here and ramp stays 0, so this sample puts out the
            // plain sum while its Q is stored for the average of the next one.
            thickState.antiAliasRestart = false;
        }
        else
        {
            // Advanced once per sample and outside the channel loop, so both channels fade alike.
            ramp = smooth.getNextValue();
            if (! antiAliased)
                thickState.antiAliasRestart = true;
        }

        for (int c = 0; c < channels; ++c)
        {
            auto& state = thickState.channels[static_cast<std::size_t> (c)];
            auto& curve = *zCurveSaturators[static_cast<std::size_t> (c)];
            const float x = saturationBuffers.copy.getReadPointer (c)[i];

            // T8.1 - T8.3.
            state.history = { state.history[1], state.history[2], state.history[3], x };
            // Moves on with every sample, active or not, so a change of amount completes in the
            // same time either way.
            curve.advance();
            if (juiceInUse)
                juiceSaturator.advance (c);
            else
                juiceSaturator.advanceUnused (c);

            // T8.4, T8.5.
            const float plain = settings.active ? colourSum (settings, curve, juiceSaturator, c, x) : 0.0f;
            const float smoothed = antiAliased ? antiAliasedSum (settings, tables, curve, juiceSaturator, c, state.history) : 0.0f;

            // T8.6, T8.7.
            const float delayedPlain = state.plainSums[1];
            // A ramp of 0 gives the plain sum of two samples ago and a ramp of 1 the mean of this
            // Q and the previous one; values between crossfade the two.
            saturationBuffers.wet.getWritePointer (c)[i] =
                delayedPlain + ramp * (0.5f * (smoothed + state.previousAntiAliased) - delayedPlain);
            // A sum stored now moves to slot 1 with the next sample and is read at the one after,
            // which makes the two samples of delay that the dry line repeats.
            state.plainSums = { plain, state.plainSums[0] };
            state.previousAntiAliased = smoothed;
        }
    }
}
} // namespace Tessel2
