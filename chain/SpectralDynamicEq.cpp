/*
 * Cuts parts of the spectrum with a set of moving bell filters that are steered by an analysis of
 * the input itself. Input goes into a ring; when a hop has passed, analysisStep copies out the
 * newest frame, has it analysed and hands the result on to the band allocation. Requests become
 * targets in retargetBand, updateBand glides each band towards them and redesigns its filter, and
 * filterEngaged runs the audio through the bands in series. prepare must succeed before process
 * touches any audio. A new frame or hop size given to setSettings waits for the next prepare,
 * because the buffers and transforms are sized there.
 */
#include "chain/SpectralDynamicEq.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <numbers>
#include <stdexcept>

namespace Tessel2
{
namespace
{
float unit (float x) noexcept { return std::isfinite (x) ? std::clamp (x, 0.0f, 1.0f) : 0.0f; }

// The fallback is clamped too, so a fallback outside a computed range still ends up inside it.
float ranged (float x, float lo, float hi, float fallback) noexcept
{
    return std::clamp (std::isfinite (x) ? x : fallback, lo, hi);
}

std::int32_t nextPowerOfTwo (std::int32_t x) noexcept
{
    if (x <= 1)
        return 1;
    // The 64-bit counter lets the shift pass 2^30 without overflow; inputs above that return the
    // largest 32-bit value instead of a power of two.
    std::int64_t p = 1;
    while (p < x)
        p <<= 1;
    return static_cast<std::int32_t> (std::min<std::int64_t> (p, std::numeric_limits<std::int32_t>::max()));
}

/** 1 - exp(-n / (T * 0.001 * fs)), or 1 (take the target) when the step cannot be computed. */
float smoothing (double timeMs, int n, double fs) noexcept
{
    if (! (timeMs > 0.0) || n <= 0 || ! (fs > 0.0) || ! std::isfinite (timeMs) || ! std::isfinite (fs))
        return 1.0f;
    // One time constant covers 63% of the way: 10 ms at 48 kHz with n = 480 gives 0.632. Towards a
    // fixed target, two steps of 240 samples land where one step of 480 does, so the glide does
    // not depend on the step length.
    return static_cast<float> (1.0 - std::exp (-static_cast<double> (n) / (timeMs * 0.001 * fs)));
}

bool finite (float a, float b) noexcept { return std::isfinite (a) && std::isfinite (b); }

} // namespace

SpectralDynamicEq::SpectralDynamicEq (std::shared_ptr<core::SpecWrapper> specToUse)
    : spec (std::move (specToUse))
{
}

// Brings every numeric range into a state the other methods rely on without checking again. Later
// fields are limited against fields already corrected, so the order of the assignments matters.
SpectralDynamicEq::Settings SpectralDynamicEq::validated (const Settings& in) noexcept
{
    Settings s = in;
    s.segmentOctaves = ranged (in.segmentOctaves, 0.25f, 2.0f, 1.0f);
    s.depthDb = ranged (in.depthDb, 0.0f, 30.0f, 6.0f);
    s.rangeDb = ranged (in.rangeDb, 0.0f, 48.0f, 24.0f);
    s.kindMix = unit (in.kindMix);
    s.sensitivity = unit (in.sensitivity);
    s.focus = unit (in.focus);
    s.qScale = ranged (in.qScale, 0.25f, 4.0f, 1.0f);
    s.qMin = ranged (in.qMin, 1.0f, 25.0f, 1.0f);
    // A missing, zero or negative maximum is derived from the focus instead, from 4 to 20: a focus
    // of 0.5 gives 12.
    s.qMax = (std::isfinite (in.qMax) && in.qMax > 0.0f) ? std::min (in.qMax, 25.0f) : 16.0f * s.focus + 4.0f;
    s.speed = unit (in.speed);
    s.attackScale = ranged (in.attackScale, 0.1f, 10.0f, 1.0f);
    s.harmonicPenalty = unit (in.harmonicPenalty);
    s.transientPenalty = unit (in.transientPenalty);
    s.duckLowHz = ranged (in.duckLowHz, 20.0f, 20000.0f, 2000.0f);
    // The lower limit follows the corrected low edge: a low edge of 15000 with a NaN high edge
    // gives 15001, not the fallback of 10000.
    s.duckHighHz = ranged (in.duckHighHz, s.duckLowHz + 1.0f, 24000.0f, 10000.0f);
    s.qAdapt = unit (in.qAdapt);
    s.glide = unit (in.glide);
    s.broadConfirm = unit (in.broadConfirm);
    s.seriesWeight = unit (in.seriesWeight);
    s.minHz = ranged (in.minHz, 60.0f, 10000.0f, 80.0f);
    // Keeps at least 100 Hz between the edges by moving the upper one: 10000 and 1000 become 10000
    // and 10100.
    s.maxHz = std::max (ranged (in.maxHz, 1000.0f, 24000.0f, 12000.0f), s.minHz + 100.0f);

    // A split must lie more than 10 Hz inside both edges, or it becomes 0. With edges at 80 and
    // 12000 Hz, 90 is refused and 91 accepted.
    const auto insideEdges = [&s] (float x) { return std::isfinite (x) && x > s.minHz + 10.0f && x < s.maxHz - 10.0f; };
    s.splitHz = insideEdges (in.splitHz) ? in.splitHz : 0.0f;
    // The top split and its count stand or fall together: if either is unusable, both become 0.
    const bool topValid = in.topCount > 0 && insideEdges (in.topSplitHz);
    s.topSplitHz = topValid ? in.topSplitHz : 0.0f;
    s.topCount = topValid ? std::min (in.topCount, 32) : 0;

    // Rounds up before clamping, so the result is a power of two: 3000 becomes 4096, and 0 becomes
    // 512. The hop and look-ahead limits below depend on this final size.
    s.frameSize = std::clamp (nextPowerOfTwo (in.frameSize), 512, 8192);
    s.hopSize = std::clamp (in.hopSize, 64, s.frameSize);
    // Half a frame is also the length prepare gives the delay lines.
    s.lookahead = std::clamp (in.lookahead, 0, s.frameSize / 2);
    s.controlInterval = std::clamp (in.controlInterval, 0, 4096);
    return s;
}

// Turns validated settings into time constants and Q limits. A speed from 0 to 1 shortens the
// attack from 80 to 10 ms (before attackScale), the release from 350 to 80 ms and the Q glide from
// 260 to 100 ms.
SpectralDynamicEq::Derived SpectralDynamicEq::derive (const Settings& s) noexcept
{
    Derived d;
    d.attackMs = s.attackScale * (80.0f - 70.0f * s.speed);
    d.releaseMs = 350.0f - 270.0f * s.speed;
    d.frequencySmoothingMs = (1.0f - 0.25f * s.glide) * (360.0f - 220.0f * s.speed);
    d.qSmoothingMs = 260.0f - 160.0f * s.speed;
    // When the maximum Q lies below the minimum, the minimum wins.
    d.qCeiling = std::max (s.qMax, s.qMin);
    d.narrowStartQ = std::min (7.0f * (1.0f + s.focus) * s.qScale, d.qCeiling);
    return d;
}

// Builds a symmetric window whose two end points are both included: kind 1 is a four-term
// Blackman-Harris, kind 2 a Gaussian, anything else a Hann. A length of zero or less gives an
// empty vector.
std::vector<float> SpectralDynamicEq::makeWindow (const int n, const int kind)
{
    std::vector<float> w (static_cast<std::size_t> (std::max (n, 0)));
    const double span = static_cast<double> (n - 1);
    for (int i = 0; i < n; ++i)
    {
        const double x = n > 1 ? 2.0 * std::numbers::pi * i / span : 0.0;
        double v;
        if (kind == 1)
            v = 0.35875 - 0.48829 * std::cos (x) + 0.14128 * std::cos (2.0 * x) - 0.01168 * std::cos (3.0 * x);
        else if (kind == 2)
        {
            // The standard deviation is an eighth of the span, so the ends sit four deviations
            // out, at about 0.0003.
            const double z = n > 1 ? (i - span / 2.0) / (span / 8.0) : 0.0;
            v = std::exp (-0.5 * z * z);
        }
        else
            v = 0.5 - 0.5 * std::cos (x);
        w[static_cast<std::size_t> (i)] = static_cast<float> (v);
    }
    return w;
}

// Builds everything in a local set and moves it over at the end, so a failure throws and leaves
// the caller's set as it was.
void SpectralDynamicEq::prepareFft (FftSet& set, const int n)
{
    const auto size = nextPowerOfTwo (n);
    FftSet fresh;
    fresh.size = size;
    fresh.halfSize = size / 2;
    try
    {
        // Finds the exponent the transform is created with: a size of 4096 gives order 12.
        int order = 0;
        while ((1 << order) < size)
            ++order;
        fresh.setup = RealFFT::create (order);
        fresh.input.setSize (1, size, false, true);
        fresh.spectrum.setSize (1, size, false, true);
        fresh.work.setSize (1, 2 * size, false, true);
    }
    catch (const std::bad_alloc&)
    {
        fresh.setup.reset();
    }
    catch (const std::invalid_argument&)
    {
        fresh.setup.reset();
    }
    if (fresh.setup == nullptr || fresh.input.isEmpty() || fresh.spectrum.isEmpty() || fresh.work.isEmpty())
        throw std::runtime_error ("Could not allocate chowdsp_fft analysis buffers.");
    set = std::move (fresh);
}

float SpectralDynamicEq::qFloorForGain (const float gainDb) noexcept
{
    // A deep cut needs a narrower bell to keep its poles complex: the floor grows by 0.51 per
    // 40 dB of cut from -24 dB down (2.03 at -24, 4.05 at -36, 8.08 at -48 dB).
    if (gainDb > -24.0f)
        return 0.5f;
    // The guard below uses a pole damping of (0.5 / q) / 10^(gainDb / 40). With this floor it
    // comes to 0.5 / 0.51 = 0.98, just under the value of 1 where the poles would turn real.
    return 0.51f * std::pow (10.0f, -gainDb / 40.0f);
}

// Works out the second-order coefficients for a bell at this Q, centre and gain and tells whether
// they are usable. The first pair, a1 and a2, must give stable, clearly complex poles; the second
// pair, n1 and n2, must merely be finite. NaN inputs fail.
bool SpectralDynamicEq::stabilityGuardPasses (const double q, const double centreHz, const double gainDb, const double fs) noexcept
{
    constexpr double pi = std::numbers::pi;
    constexpr double c1 = 2.0 * pi * pi / 3.0;
    constexpr double c2 = 4.0 * pi * pi * pi * pi / 9.0;
    if (! (q > 0.0) || ! (centreHz > 0.0) || ! (fs > 0.0))
        return false;
    const double r = fs / centreHz;
    const double p = 0.5 / q;
    // The square root of the linear gain, with a lower bound so the division below stays finite. A
    // cut makes it smaller than 1, which raises the damping passed for a1 and a2 and lowers the
    // one for n1 and n2.
    const double a = std::sqrt (std::max (std::pow (10.0, gainDb / 20.0), 1e-12));

    const auto terms = [&] (double o, double& b1, double& b2) {
        const double u = 2.0 * o * o - 1.0;
        const double s = std::sqrt (std::max (0.0, r * r * r * r + 2.0 * r * r * c1 * u + c2));
        const double t = std::sqrt (std::max (0.0, r * r * u + c1 + s));
        const double e = std::numbers::sqrt2 * pi * t + pi * pi + s;
        b1 = (2.0 * pi * pi - 2.0 * s) / e;
        b2 = (pi * pi - std::numbers::sqrt2 * pi * t + s) / e;
    };

    double a1, a2, n1, n2;
    terms (p / std::max (a, 1e-9), a1, a2);
    terms (p * a, n1, n2);
    if (! std::isfinite (n1) || ! std::isfinite (n2) || ! std::isfinite (a1) || ! std::isfinite (a2))
        return false;
    // The stability triangle of a second-order section: both poles lie inside the unit circle
    // exactly when these three conditions hold.
    if (! (a2 > 0.0 && a2 < 1.0) || ! (1.0 + a1 + a2 > 0.0) || ! (1.0 - a1 + a2 > 0.0))
        return false;
    // Positive exactly when the poles are a complex pair. It must clear a rounding-sized bound and
    // also 2^-10 of the product of the denominator's values at 0 Hz and Nyquist.
    const double margin = a2 - a1 * a1 / 4.0;
    return margin > std::max (a1 * a1 / 4.0, 1.0) * std::ldexp (1.0, -46)
           && margin >= (1.0 + a1 + a2) * (1.0 - a1 + a2) * std::ldexp (1.0, -10);
}

// Finds a Q near the requested one that passes the guard: the request itself if it passes,
// otherwise the result of a bisection. Returns false and leaves `out` alone when neither starting
// point passes.
bool SpectralDynamicEq::guardedQ (const float q, const float qFloor, const float centreHz, const float gainDb, const double fs,
                                  float& out) noexcept
{
    if (stabilityGuardPasses (q, centreHz, gainDb, fs))
    {
        out = q;
        return true;
    }
    float low = std::max (qFloor, std::min (q, 4.0f));
    if (! stabilityGuardPasses (low, centreHz, gainDb, fs))
    {
        // A second starting point for when the first fails. It can lie above the requested Q, so
        // the result may be larger than what was asked for.
        low = std::max (qFloor, 2.0f);
        if (! stabilityGuardPasses (low, centreHz, gainDb, fs))
            return false;
    }
    float high = q;
    // `low` has passed the guard and `high` has failed it at every step, so the stored value is
    // one that was tested. Ten halvings shrink a gap from 4 to 20 down to about 0.016.
    for (int i = 0; i < 10; ++i)
    {
        const float mid = 0.5f * (low + high);
        if (stabilityGuardPasses (mid, centreHz, gainDb, fs))
            low = mid;
        else
            high = mid;
    }
    out = low;
    return true;
}

void SpectralDynamicEq::storeAnalysisConstants() noexcept
{
    analyzer.windowKind = settings.windowKind;
    analyzer.minHz = std::clamp (settings.minHz, 20.0f, 20000.0f);
    analyzer.maxHz = std::clamp (settings.maxHz, analyzer.minHz + 10.0f, 24000.0f);
    // Gives 2 dB at zero sensitivity and 10 dB at full; 0.5 gives 6 dB.
    analyzer.prominenceStartDb = std::clamp (8.0f * settings.sensitivity + 2.0f, 0.0f, 36.0f);
}

void SpectralDynamicEq::setSettings (const Settings& incoming)
{
    const auto s = validated (incoming);
    // Drops the rest of the old interval, so a new interval starts with a band update at once.
    if (s.controlInterval != settings.controlInterval)
        controlCountdown = 0;
    settings = s;
    derived = derive (s);

    // The ring, window and transforms were sized for the analyzer's own frame and hop. With other
    // sizes the analysis carries on with its old constants until prepare runs, while the derived
    // times above apply immediately.
    if (s.frameSize == analyzer.frameSize && s.hopSize == analyzer.hop)
    {
        // Must come before storeAnalysisConstants, which overwrites the window kind compared here.
        // Rebuilding the window allocates memory.
        if (s.windowKind != analyzer.windowKind)
            analyzer.window = makeWindow (analyzer.frameSize, s.windowKind);
        storeAnalysisConstants();
    }

    // Sets the wanted kind alone; updateBand notices the change and resets the filter before using
    // it.
    for (auto& band : bands)
        band.kind = s.bandKind;
}

void SpectralDynamicEq::prepare (const double newSampleRate, const int newMaximumBlockSize)
{
    // The transforms first: when they cannot be made, nothing has changed yet.
    std::array<FftSet, 2> transforms;
    for (auto& set : transforms)
        prepareFft (set, settings.frameSize);
    // Should a later allocation fail, the object stays unprepared and passes audio through.
    prepared = false;

    sampleRate = newSampleRate;
    maximumBlockSize = std::max (newMaximumBlockSize, 1);
    analyzer.sampleRate = newSampleRate;

    const int n = settings.frameSize;
    analyzer.frameSize = n;
    analyzer.hop = settings.hopSize;
    storeAnalysisConstants();
    // Room for a frame, a hop and a block, and at least two frames: 2048 + 512 + 512 = 3072 is
    // raised to 4096.
    analyzer.ringSize = std::max (n + analyzer.hop + maximumBlockSize, 2 * n);

    // The bins from 0 Hz up to and including Nyquist.
    const auto half = static_cast<std::size_t> (n / 2 + 1);
    for (auto& channel : analyzer.ring)
        channel.assign (static_cast<std::size_t> (analyzer.ringSize), 0.0f);
    for (auto& channel : analyzer.frame)
        channel.assign (static_cast<std::size_t> (n), 0.0f);
    analyzer.window = makeWindow (n, analyzer.windowKind);
    analyzer.magnitude.assign (half, 0.0f);
    analyzer.level.assign (half, -160.0f);
    analyzer.rawFloor.assign (maxGridPoints, -160.0f);
    analyzer.floor.assign (maxGridPoints, -160.0f);
    analyzer.gridHz.assign (maxGridPoints, 0.0f);
    analyzer.gridPoints = 0;
    analyzer.scratch.assign (half, -160.0f);
    analyzer.fft = std::move (transforms);
    analyzer.ringWrite = analyzer.ringFill = analyzer.sinceLastFrame = 0;
    analyzer.frameCounter = 0;
    analyzer.stereo = false;

    delayLength = n / 2;
    for (auto& line : delayLines)
        line.assign (static_cast<std::size_t> (delayLength), 0.0f);

    for (int slot = 0; slot < numBands; ++slot)
        setBand (slot, spec);
    // Set after the last allocation, so process never works with half-built buffers.
    prepared = true;
    reset();
}

// Replaces the slot's filter and puts the band back to its idle state. A null spec leaves the slot
// without a filter, and updateBand then skips it. The band's kind is kept.
void SpectralDynamicEq::setBand (const int slot, const std::shared_ptr<core::SpecWrapper>& bandSpec)
{
    if (slot < 0 || slot >= numBands)
        return;
    auto& band = bands[static_cast<std::size_t> (slot)];
    band.filter = bandSpec != nullptr ? std::make_unique<ToneBand> (bandSpec) : nullptr;
    band.centreHz = band.centreTargetHz = 1000.0f;
    band.q = band.qTarget = 4.0f;
    band.designQ = 4.0f;
    band.gainDb = band.effectiveGainDb = band.duck = band.gainTargetDb = 0.0f;
    band.strength = band.strengthTarget = 0.0f;
    band.hasTarget = band.engaged = band.started = band.pending = 0;
    band.pendingRequest = {};
    band.requestKind = 0;
    if (band.filter != nullptr)
        band.filter->reset();
}

// Returns a band to idle but keeps its filter object, its kind and its last request kind, so
// unlike setBand it allocates no new filter.
void SpectralDynamicEq::resetBand (Band& band) noexcept
{
    band.centreHz = band.centreTargetHz = 1000.0f;
    band.q = band.qTarget = 4.0f;
    band.designQ = 4.0f;
    band.gainDb = band.effectiveGainDb = band.duck = band.gainTargetDb = 0.0f;
    band.strength = band.strengthTarget = 0.0f;
    band.hasTarget = band.engaged = band.started = band.pending = 0;
    band.pendingRequest = {};
    if (band.filter != nullptr)
        band.filter->reset();
}

// Clears the audio history, bands, requests and snapshot, while settings, window and buffer sizes
// stay. The zero countdown makes the next interval-driven block start with a band update.
void SpectralDynamicEq::reset() noexcept
{
    for (auto& channel : analyzer.ring)
        std::fill (channel.begin(), channel.end(), 0.0f);
    for (auto& line : delayLines)
        std::fill (line.begin(), line.end(), 0.0f);
    analyzer.ringWrite = analyzer.ringFill = analyzer.sinceLastFrame = 0;
    analyzer.frameCounter = 0;
    analyzer.stereo = false;
    controlCountdown = 0;
    delayWrite = 0;
    for (auto& request : requests)
        request = BandRequest {};
    for (auto& band : bands)
        resetBand (band);
    for (auto& slot : slots)
        slot = SlotState {};
    lastFrame.clear();
    latestSnapshot = Snapshot {};
    snapshotCounter = 0;
}

int SpectralDynamicEq::getLatencySamples() const noexcept
{
    if (settings.lookahead < 0)
        return 0;
    // The same limit applyLookahead uses. If the frame setting rises from 2048 to 4096 with a
    // look-ahead of 2000, the latency stays at 1024 until prepare enlarges the delay lines.
    return std::min (analyzer.frameSize / 2, settings.lookahead);
}

void SpectralDynamicEq::appendToRing (const core::dsp::DspBuffer& main, const int start, const int length) noexcept
{
    const int channels = main.getNumChannels();
    // Once set, the flag stays until reset or prepare. Mono input is copied into both rings.
    if (channels >= 2)
        analyzer.stereo = true;
    const float* in0 = main.getReadPointer (0) + start;
    const float* in1 = channels >= 2 ? main.getReadPointer (1) + start : in0;
    auto* r0 = analyzer.ring[0].data();
    auto* r1 = analyzer.ring[1].data();
    const int size = analyzer.ringSize;
    int w = analyzer.ringWrite;
    for (int i = 0; i < length; ++i)
    {
        r0[w] = in0[i];
        r1[w] = in1[i];
        if (++w == size)
            w = 0;
    }
    analyzer.ringWrite = w;
    // The fill stops at the ring size, while the hop counter goes on growing until a frame is
    // taken.
    analyzer.ringFill = std::min (size, analyzer.ringFill + length);
    analyzer.sinceLastFrame += length;
}

void SpectralDynamicEq::applyLookahead (const core::dsp::DspBuffer& main, const int start, const int length) noexcept
{
    const int d = std::min (delayLength, settings.lookahead);
    if (d <= 0 || delayLength <= 0)
        return;
    const int channels = std::min (main.getNumChannels(), 2);
    int w = delayWrite;
    for (int c = 0; c < channels; ++c)
    {
        float* x = main.getWritePointer (c) + start;
        auto* line = delayLines[static_cast<std::size_t> (c)].data();
        // Both channels start from the same write position, which is stored once after the loop.
        w = delayWrite;
        for (int i = 0; i < length; ++i)
        {
            // With a line of 1024, a write position of 10 and a delay of 64, this reads index 970.
            int r = w - d;
            if (r < 0)
                r += delayLength;
            // Read before write: at the full delay both indices are equal, and writing first would
            // return the new sample undelayed.
            const float out = line[r];
            line[w] = x[i];
            x[i] = out;
            if (++w == delayLength)
                w = 0;
        }
    }
    delayWrite = w;
}

void SpectralDynamicEq::filterEngaged (const core::dsp::DspBuffer& chunk) noexcept
{
    auto view = chunk;
    for (auto& band : bands)
        if (band.engaged != 0 && band.filter != nullptr)
            band.filter->process (view);
}

void SpectralDynamicEq::analysisStep() noexcept
{
    FrameResult result;
    result.clear();
    const int n = analyzer.frameSize;
    // A frame needs a full window of input since the last reset as well as a hop since the last
    // frame.
    if (n > 0 && analyzer.ringFill >= n && analyzer.sinceLastFrame >= analyzer.hop && analyzer.fft[0].setup != nullptr)
    {
        // Keeps the remainder so frames hold their hop grid: with a hop of 512, a count of 1300
        // yields one frame and leaves 276.
        analyzer.sinceLastFrame %= std::max (analyzer.hop, 1);
        // The write position is one past the newest sample, so stepping back n lands on the oldest
        // sample of the frame.
        int r = analyzer.ringWrite - n;
        if (r < 0)
            r += analyzer.ringSize;
        for (int i = 0; i < n; ++i)
        {
            analyzer.frame[0][static_cast<std::size_t> (i)] = analyzer.ring[0][static_cast<std::size_t> (r)];
            analyzer.frame[1][static_cast<std::size_t> (i)] = analyzer.ring[1][static_cast<std::size_t> (r)];
            if (++r == analyzer.ringSize)
                r = 0;
        }
        analyseFrame (result);
        lastFrame = result;
        allocateBands (result);
    }
}

// Processes the block in place. With a control interval it is cut into chunks that end at band
// updates and frame boundaries; without one the bands are updated once for the whole block. Empty
// blocks and an unprepared object leave the audio untouched.
void SpectralDynamicEq::process (const core::dsp::DspBuffer& main, const core::dsp::DspBuffer* sidechain) noexcept
{
    if (main.isEmpty() || ! prepared)
        return;
    const int length = main.getNumSamples();
    const bool sidechainUsable = sidechain != nullptr && sidechain->getNumChannels() >= 1 && sidechain->getNumSamples() >= length;
    // A usable sidechain without a set interval gets 32-sample steps, so ducking can follow it
    // within a block.
    const int interval = settings.controlInterval > 0 ? settings.controlInterval : (sidechainUsable ? 32 : 0);
    const int lookahead = std::min (delayLength, settings.lookahead);

    if (interval > 0)
    {
        int p = 0;
        while (p < length)
        {
            if (controlCountdown <= 0)
            {
                float duckInput = 0.0f;
                if (sidechainUsable)
                    for (int c = 0; c < sidechain->getNumChannels(); ++c)
                    {
                        // The sidechain is read as a control level, one sample per channel at each
                        // update; negative and non-finite values count as 0.
                        const float x = sidechain->getReadPointer (c)[p];
                        duckInput = std::max (duckInput, std::isfinite (x) ? std::clamp (x, 0.0f, 1.0f) : 0.0f);
                    }
                for (int slot = 0; slot < numBands; ++slot)
                    updateBand (slot, interval, duckInput);
                // The countdown carries over into the next block, so updates stay `interval`
                // samples apart whatever the block size.
                controlCountdown = interval;
            }
            const int left = length - p;
            // Samples until both frame conditions hold. After a reset, with a frame of 2048 and a
            // hop of 512, that is 2048, and from then on 512.
            const int toFrame = std::max (1, std::max (analyzer.hop - analyzer.sinceLastFrame, analyzer.frameSize - analyzer.ringFill));
            const int chunk = std::min ({ controlCountdown, left, toFrame });

            // The ring must take its copy first, because the next two calls overwrite the chunk.
            appendToRing (main, p, chunk);
            applyLookahead (main, p, chunk);
            filterEngaged (main.getSubRange (p, chunk));

            const int before = controlCountdown;
            controlCountdown -= chunk;
            // True exactly when the chunk ended on the frame boundary. The new targets take effect
            // at the next band update.
            if (std::min (before, left) >= toFrame)
                analysisStep();
            p += chunk;
        }
    }
    else
    {
        appendToRing (main, 0, length);
        // With look-ahead, the analysis runs before the band update, so the bands react to input
        // that is still in the delay line. Without it the analysis comes last and acts from the
        // next block.
        if (lookahead >= 1)
        {
            analysisStep();
            applyLookahead (main, 0, length);
        }
        for (int slot = 0; slot < numBands; ++slot)
            updateBand (slot, length, 0.0f);
        filterEngaged (main);
        if (lookahead < 1)
            analysisStep();
    }
    publishSnapshot();
}

// Turns a request into targets for a band. Small moves glide, while a far move waits until the
// band has faded out, so a sounding bell does not sweep across the spectrum.
void SpectralDynamicEq::retargetBand (const int slot, const BandRequest& request) noexcept
{
    auto& band = bands[static_cast<std::size_t> (slot)];
    if (request.active == 0)
    {
        // Centre and Q keep their targets, so the band fades out where it stands; a waiting move
        // is dropped.
        band.gainTargetDb = 0.0f;
        band.strengthTarget = 0.0f;
        band.hasTarget = 0;
        band.pending = 0;
        return;
    }
    if (band.started == 0)
    {
        // The first request places the band directly and starts it from 0 dB, so the cut fades in
        // with nothing to glide from.
        band.centreHz = band.centreTargetHz = request.centreHz;
        band.q = band.qTarget = request.q;
        band.gainTargetDb = request.gainDb;
        band.strengthTarget = request.strength;
        band.hasTarget = 1;
        band.requestKind = request.kind;
        band.gainDb = 0.0f;
        band.strength = 0.0f;
        band.started = 1;
        band.pending = 0;
        return;
    }
    // More than 0.09 octave from the current target counts as a jump: from 1000 Hz up, that begins
    // near 1064 Hz. The negated tests treat NaN and non-positive frequencies as jumps too.
    const bool jump = ! (request.centreHz > 0.0f) || ! (band.centreTargetHz > 0.0f)
                      || ! (std::abs (std::log2 (request.centreHz / band.centreTargetHz)) <= 0.09f);
    if (jump && std::abs (band.gainDb) > 0.12f)
    {
        // A sounding band fades out where it is and moves once it is nearly silent.
        band.pendingRequest = request;
        // The centre target stays at the old place, so a later request close to it cancels the
        // move and brings the band back there.
        band.pending = 1;
        band.gainTargetDb = 0.0f;
        band.strengthTarget = 0.0f;
        band.hasTarget = 0;
        return;
    }
    band.centreTargetHz = request.centreHz;
    band.qTarget = request.q;
    band.gainTargetDb = request.gainDb;
    band.strengthTarget = request.strength;
    band.hasTarget = 1;
    band.requestKind = request.kind;
    band.pending = 0;
    if (jump)
    {
        band.centreHz = request.centreHz;
        band.q = request.q;
        band.gainDb = 0.0f;
        band.strength = 0.0f;
    }
    band.started = 1;
}

// Moves a band forward by n samples and hands its filter the new design. Whether the filter runs
// until the next update is decided by `engaged`, which every early return before the design leaves
// at 0, except the one for an unusable Q.
void SpectralDynamicEq::updateBand (const int slot, const int n, const float duckInput) noexcept
{
    auto& band = bands[static_cast<std::size_t> (slot)];
    band.engaged = 0;
    if (band.filter == nullptr || band.started == 0)
        return;
    const double fs = sampleRate;

    const auto glideLog = [&] (float& current, float target, double timeMs) {
        if (current > 0.0f && target > 0.0f && finite (current, target))
        {
            const float k = smoothing (timeMs, n, fs);
            // Glides by ratio: halfway from 1000 to 2000 Hz is 1414 Hz.
            current = std::exp (std::log (current) + (std::log (target) - std::log (current)) * k);
        }
        else
            current = target;
    };
    const auto follow = [&] (float& current, float target, double timeMs) {
        if (finite (current, target))
            current += (target - current) * smoothing (timeMs, n, fs);
        else
            current = target;
    };

    glideLog (band.centreHz, band.centreTargetHz, derived.frequencySmoothingMs);
    glideLog (band.q, band.qTarget, derived.qSmoothingMs);
    // A deepening cut uses the attack time, a shrinking one the release time.
    follow (band.gainDb, band.gainTargetDb,
            std::abs (band.gainTargetDb) > std::abs (band.gainDb) ? derived.attackMs : derived.releaseMs);

    if (duckInput > 0.0f || band.duck > 1e-6f)
    {
        const float fc = band.centreHz;
        const float lowEdge = settings.duckLowHz;
        const float highEdge = settings.duckHighHz;
        // Weights the sidechain by the band's position. With edges at 2000 and 10000 Hz it is 0 up
        // to 1000, 0.5 at 1500, full from 2000 to 10000, 0.5 at 11000 and 0 from 12000 Hz.
        const float w = duckInput * std::clamp ((fc - 0.5f * lowEdge) / (0.5f * lowEdge), 0.0f, 1.0f)
                        * std::clamp ((1.2f * highEdge - fc) / (0.2f * highEdge), 0.0f, 1.0f);
        // Follows within about 1 ms upwards and 60 ms downwards.
        follow (band.duck, w, w > band.duck ? 1.0 : 60.0);
    }
    else
        band.duck = 0.0f;
    // Ducking takes away part of the cut but leaves gainDb alone: -8 dB with a duck of 0.25
    // becomes -6 dB.
    band.effectiveGainDb = (1.0f - band.duck) * band.gainDb;

    follow (band.strength, band.strengthTarget, derived.releaseMs);

    // An exponential fade never quite reaches 0, so the waiting move happens at the same 0.12 dB
    // limit retargetBand uses. The band then restarts from 0 dB at its new place.
    if (band.pending != 0 && std::abs (band.gainDb) <= 0.12f)
    {
        const auto& r = band.pendingRequest;
        band.requestKind = r.kind;
        band.hasTarget = r.active;
        band.centreHz = band.centreTargetHz = r.centreHz;
        band.q = band.qTarget = r.q;
        band.gainDb = 0.0f;
        band.gainTargetDb = r.gainDb;
        band.strength = 0.0f;
        band.strengthTarget = r.strength;
        band.started = 1;
        band.pending = 0;
    }

    // An idle, faded band stays disengaged and costs no filtering; one with a target goes on even
    // at 0 dB.
    if (std::abs (band.gainDb) < 0.001f && band.hasTarget == 0)
        return;

    if (band.kind != band.appliedKind)
    {
        band.filter->reset();
        band.appliedKind = band.kind;
    }

    // Keeps the centre below Nyquist, at most 23520 Hz at 48 kHz; the 20 Hz minimum keeps the
    // clamp's limits in order.
    const float topHz = std::max (static_cast<float> (0.49 * fs), 20.0f);
    const float centre = std::clamp (band.centreHz, 20.0f, topHz);
    float q = std::clamp (band.q, 0.5f, 25.0f);
    const float gain = std::clamp (band.effectiveGainDb, -48.0f, 0.0f);
    const float qFloor = qFloorForGain (gain);

    if (band.kind == 4)
    {
        q = std::max (q, qFloor);
        // The guard's search runs for centres from 0.4 of the sample rate, 19200 Hz at 48 kHz;
        // below that the Q floor alone applies.
        if (centre >= 0.4 * fs)
        {
            float guarded = q;
            if (! guardedQ (q, qFloor, centre, gain, fs, guarded))
            {
                // No Q makes a usable section here: the filter keeps its previous design.
                band.engaged = 1;
                return;
            }
            q = guarded;
        }
    }
    // The Q actually used, as shown in the snapshot. band.q goes on gliding without the floor or
    // guard applied.
    band.designQ = q;

    ToneBandSettings record;
    record.identity = { band.kind, 0, 0, 0 };
    // Kinds 2 to 4 share one design and differ in section structure; the others use the second
    // design, where kind 1 switches on oversampling.
    if (band.kind == 2 || band.kind == 3 || band.kind == 4)
    {
        record.type = 2;
        record.designB.responseType = 5;
        record.designB.method = 2;
        record.designB.frequencyHz = centre;
        record.designB.q = q;
        record.designB.gainDb = gain;
        record.sectionStructure = band.kind == 4 ? 2 : (band.kind == 3 ? 1 : 0);
        record.sectionX = 0.1f;
    }
    else
    {
        record.type = 1;
        record.designA.responseType = 5;
        record.designA.method = 2;
        record.designA.frequencyHz = centre;
        record.designA.q = q;
        record.designA.gainDb = gain;
        record.designA.character.oversample = band.kind == 1 ? 1 : 0;
    }
    band.filter->updateSettings (record, fs);
    band.engaged = 1;
}

void SpectralDynamicEq::publishSnapshot() noexcept
{
    auto& s = latestSnapshot;
    s.valid = 1;
    s.sequence = ++snapshotCounter;
    for (std::size_t i = 0; i < bands.size(); ++i)
    {
        const auto& band = bands[i];
        s.centreHz[i] = band.centreHz;
        s.effectiveGainDb[i] = band.effectiveGainDb;
        s.designQ[i] = band.designQ;
        s.strength[i] = band.strength;
        s.requestKind[i] = band.requestKind;
        // A band that lost its target still counts as active while its strength fades, until it
        // falls to 0.001.
        s.active[i] = band.strength > 0.001f ? 1 : band.hasTarget;
    }
    snapshots.publish (s);
}
} // namespace Tessel2
