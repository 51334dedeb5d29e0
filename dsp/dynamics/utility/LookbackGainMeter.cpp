/*
 * Turns per-sample power and peak values into window levels in dB and recent peak maxima. push
 * runs the gate and passes each sample that counts to accumulate, which extends a running sum and
 * a peak tree per signal; samples the gate rejects leave the history frozen. The readouts subtract
 * two stored prefixes or query a tree. specChanged and reset both call primeHistory after emptying
 * the rings, because levelFrom relies on at least one prefix being present.
 */
#include "dsp/dynamics/utility/LookbackGainMeter.h"

#include "dsp/dynamics/DspRingBuffer.h"
#include "dsp/filters/SpecWrapper.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace core::dsp
{
namespace
{
// Once the oldest prefix in the window reaches this, it is taken off every stored prefix, so
// the sums stay small and keep their precision.
constexpr double rebaseThreshold = 65536.0;

// An infinity added to a running sum would stay there until the next reset, and the difference of
// two infinite prefixes is NaN.
float usable (float v) noexcept
{
    return std::isfinite (v) && v > 0.0f ? v : 0.0f;
}

double usableRate (double perMs) noexcept
{
    return std::isfinite (perMs) && perMs > 0.0 ? perMs : 0.0;
}

/** The slots for `entries` values: the sum ring's length, and the peak tree's leaves (whose
    storage holds twice as many nodes). `build` allocates for it and `fits` compares with it. */
std::size_t slotsFor (std::uint64_t entries) noexcept
{
    return nextPowerOfTwo (static_cast<std::size_t> (entries));
}
} // namespace

void LookbackGainMeter::SumRing::build (std::uint64_t entries)
{
    const auto length = slotsFor (entries);
    storage.allocate (length);
    mask = length - 1;
    reshape (entries);
}

bool LookbackGainMeter::SumRing::fits (std::uint64_t entries) const noexcept
{
    return storage.size() == slotsFor (entries);
}

void LookbackGainMeter::SumRing::reshape (std::uint64_t entries) noexcept
{
    capacity = entries;
    restart();
}

void LookbackGainMeter::SumRing::restart() noexcept
{
    writePosition = 0;
    count = 0;
}

void LookbackGainMeter::SumRing::append (double prefix) noexcept
{
    storage[writePosition & mask] = prefix;
    ++writePosition;
    count = std::min (count + 1, capacity);
}

double LookbackGainMeter::SumRing::fromNewest (std::uint64_t back) const noexcept
{
    return storage[(writePosition - 1 - back) & mask];
}

void LookbackGainMeter::SumRing::subtract (double amount) noexcept
{
    for (std::uint64_t k = 0; k < count; ++k)
        storage[(writePosition - 1 - k) & mask] -= amount;
}

void LookbackGainMeter::PeakTree::build (std::uint64_t entries)
{
    const auto leaves = slotsFor (entries);
    storage.allocate (2 * leaves);
    leafCount = leaves;
    reshape (entries);
}

bool LookbackGainMeter::PeakTree::fits (std::uint64_t entries) const noexcept
{
    return storage.size() == 2 * slotsFor (entries);
}

// The restart is required: insert wraps only when the next position equals capacity, so a position
// left beyond a smaller new capacity would run on past it.
void LookbackGainMeter::PeakTree::reshape (std::uint64_t entries) noexcept
{
    capacity = entries;
    restart();
}

void LookbackGainMeter::PeakTree::restart() noexcept
{
    writePosition = 0;
    count = 0;
}

// Recomputes each ancestor from both children, so a maximum can fall again once its peak is
// overwritten. Node i has children 2i and 2i + 1: with 8 leaves, position 3 is node 11 and the
// walk updates 5, 2 and 1.
void LookbackGainMeter::PeakTree::insert (float peak) noexcept
{
    auto node = leafCount + writePosition;
    storage[node] = peak;
    for (node >>= 1; node >= 1; node >>= 1)
        storage[node] = std::max (storage[2 * node], storage[2 * node + 1]);
    writePosition = writePosition + 1 == capacity ? 0 : writePosition + 1;
    count = std::min (count + 1, capacity);
}

float LookbackGainMeter::PeakTree::rangeMax (std::uint64_t from, std::uint64_t to, float start) const noexcept
{
    // Leaves [from, to), bottom-up.
    float result = start;
    // A node is taken on its own when its parent would also cover a leaf outside the range. With 8
    // leaves and the range [1, 5), lo = 9 and hi = 13 take nodes 9 and 12; one level up lo = 5
    // takes node 5, which covers leaves 2 and 3, and the bounds then meet at 3.
    for (auto lo = from + leafCount, hi = to + leafCount; lo < hi; lo >>= 1, hi >>= 1)
    {
        if ((lo & 1) != 0)
            result = std::max (result, storage[lo++]);
        if ((hi & 1) != 0)
            result = std::max (result, storage[--hi]);
    }
    return result;
}

float LookbackGainMeter::PeakTree::maxOfLast (std::uint64_t m, float start) const noexcept
{
    const auto k = std::min ({ m, capacity, count });
    if (k == 0)
        return start;
    if (k <= writePosition)
        return rangeMax (writePosition - k, writePosition, start);
    // The run crosses the wrap and is read as two ranges. With capacity 5, writePosition 2 and k =
    // 4, wrapped is 2: the maximum of leaves 3 and 4 becomes the start value for leaves 0 and 1.
    const auto wrapped = k - writePosition;
    return rangeMax (0, writePosition, rangeMax (capacity - wrapped, capacity, start));
}

LookbackGainMeter::LookbackGainMeter (std::shared_ptr<core::SpecWrapper> specToUse, float window)
    : core::SpecListener (std::move (specToUse), "LookbackGainMeter"),
      windowMs (window)
{
    LookbackGainMeter::specChanged();
}

LookbackGainMeter::~LookbackGainMeter() = default;

// These values depend on both the spec and the gate settings, so setGate and specChanged each call
// this. A positive hold time gives at least one sample. At 48 kHz, 10 ms of hold is 480 samples
// and 10 ms of smoothing gives exp(-1/480), about 0.998.
void LookbackGainMeter::updateDerived() noexcept
{
    const double perMs = usableRate (spec->samplesPerMillisecond);
    holdLength = holdMs > 0.0f ? std::max<std::uint64_t> (1, static_cast<std::uint64_t> (std::floor (static_cast<double> (holdMs) * perMs)))
                               : 0;
    const double rate = spec->sampleRate;
    smoothingCoefficient = rate > 0.0 && std::isfinite (rate)
                               ? static_cast<float> (std::exp (-1.0 / (rate * std::max (static_cast<double> (smoothingMs) * 0.001, 1.0e-6))))
                               : 0.0f;
}

void LookbackGainMeter::specChanged()
{
    const double perMs = usableRate (spec->samplesPerMillisecond);
    const double samples = std::floor (std::max (0.0, static_cast<double> (windowMs)) * perMs);
    // At 48 samples per ms, 4000 ms gives n = 192000. The sum rings need n + 1 entries, since the
    // power of n samples is the difference of prefixes n apart.
    const auto n = samples > 1.0 ? static_cast<std::uint64_t> (samples) : std::uint64_t { 1 };

    // A rate whose window rounds up to the same power of two (44.1 and 48 kHz do) keeps the
    // storage: a new processor is made at a default spec and prepared at the host's.
    if (firstSums.fits (n + 1) && secondSums.fits (n + 1) && firstPeaks.fits (n) && secondPeaks.fits (n))
    {
        firstSums.reshape (n + 1);
        secondSums.reshape (n + 1);
        firstPeaks.reshape (n);
        secondPeaks.reshape (n);
    }
    else
    {
        // Built aside first: a failed allocation leaves the meter as it was.
        SumRing newFirstSums, newSecondSums;
        PeakTree newFirstPeaks, newSecondPeaks;
        newFirstSums.build (n + 1);
        newSecondSums.build (n + 1);
        newFirstPeaks.build (n);
        newSecondPeaks.build (n);
        firstSums = std::move (newFirstSums);
        secondSums = std::move (newSecondSums);
        firstPeaks = std::move (newFirstPeaks);
        secondPeaks = std::move (newSecondPeaks);
    }

    windowLength = n;
    primeHistory();
    updateDerived();
}

void LookbackGainMeter::primeHistory() noexcept
{
    // Each sum ring starts from one prefix of 0, so the first accumulated sample already forms a
    // difference.
    firstSums.append (0.0);
    secondSums.append (0.0);
    firstRunning = 0.0;
    secondRunning = 0.0;
    smoothedGatePower = powerFloor;
    above = true;
    holdCounter = 0;
}

void LookbackGainMeter::reset() noexcept
{
    firstSums.restart();
    secondSums.restart();
    firstPeaks.restart();
    secondPeaks.restart();
    // Must precede primeHistory, which seeds the smoothed gate power from powerFloor.
    setLevelFloor (1.0e-4f);
    primeHistory();
}

void LookbackGainMeter::setGate (bool enabled, float thresholdPower, float newHoldMs, float newSmoothingMs) noexcept
{
    gatingEnabled = enabled;
    gateThreshold = thresholdPower;
    holdMs = newHoldMs;
    smoothingMs = newSmoothingMs;
    updateDerived();
}

void LookbackGainMeter::setHold (bool shouldHold, float heldLevelDb) noexcept
{
    holdMode = shouldHold;
    heldLevel = heldLevelDb;
}

void LookbackGainMeter::setLevelFloor (float floor) noexcept
{
    levelFloor = std::isfinite (floor) ? std::max (floor, 1.0e-8f) : 1.0e-4f;
    powerFloor = levelFloor * levelFloor;
}

void LookbackGainMeter::accumulate (float firstPower, float firstPeak, float secondPower, float secondPeak) noexcept
{
    firstRunning += firstPower;
    firstSums.append (firstRunning);
    secondRunning += secondPower;
    secondSums.append (secondRunning);
    firstPeaks.insert (firstPeak);
    secondPeaks.insert (secondPeak);
}

// Taking the same amount off the live prefixes and the running sum keeps their differences, and so
// the levels: 70000 and 70003 become 0 and 3. A rebase walks the whole ring, so push checks for it
// once per block, not per sample.
void LookbackGainMeter::rebase (SumRing& ring, double& running) noexcept
{
    if (ring.count < 2)
        return;
    const double oldest = ring.fromNewest (ring.count - 1);
    if (oldest >= rebaseThreshold)
    {
        ring.subtract (oldest);
        running -= oldest;
    }
}

void LookbackGainMeter::push (const float* gatePower, const float* firstPower, const float* firstPeak,
                              const float* secondPower, const float* secondPeak, int count) noexcept
{
    if (count <= 0)
        return;

    const bool gating = gatingEnabled && holdLength > 0;
    const float c = smoothingCoefficient;
    for (int i = 0; i < count; ++i)
    {
        bool counts = true;
        if (gating)
        {
            smoothedGatePower = c * smoothedGatePower + (1.0f - c) * usable (gatePower[i]);
            // Exceeding the threshold reopens the gate and clears the counter. Otherwise samples
            // count until the hold runs out: with holdLength 3, the fourth quiet sample sets above
            // to false, and the gate then stays shut until the threshold is exceeded again.
            if (smoothedGatePower > gateThreshold)
                holdCounter = 0;
            else
                counts = above && ++holdCounter <= holdLength;
            above = counts;
        }
        if (counts)
            accumulate (usable (firstPower[i]), usable (firstPeak[i]), usable (secondPower[i]), usable (secondPeak[i]));
    }
    if (! gating)
    {
        above = true;
        holdCounter = 0;
        // Tracks the input while gating is off, so a gate enabled later starts from recent power,
        // not an old average.
        smoothedGatePower = usable (gatePower[count - 1]);
    }

    rebase (firstSums, firstRunning);
    rebase (secondSums, secondRunning);
}

void LookbackGainMeter::pushSingle (const float* power, const float* peak, int count) noexcept
{
    push (power, power, peak, power, peak, count);
}

float LookbackGainMeter::levelFrom (const SumRing& ring) const noexcept
{
    double level;
    if (holdMode)
    {
        const double held = heldLevel <= -100.0f ? 0.0 : std::pow (10.0, static_cast<double> (heldLevel) / 20.0);
        level = std::max (held, static_cast<double> (levelFloor));
    }
    else
    {
        const double perMs = usableRate (spec->samplesPerMillisecond);
        const auto reference = std::max<std::uint64_t> (1, static_cast<std::uint64_t> (std::floor (4000.0 * perMs)));
        const auto m = std::min (windowLength, reference);
        // The primed prefix keeps count at 1 or more, so count - 1 cannot wrap. Samples not yet
        // seen count as powerFloor: with m = 4 and f = 1, one real power and three floor powers
        // are summed and divided by 4.
        const auto f = std::min (ring.count - 1, m);
        const double sum = ring.fromNewest (0) - ring.fromNewest (f)
                           + static_cast<double> (m - f) * static_cast<double> (powerFloor);
        level = std::sqrt (std::max (sum, 0.0) / static_cast<double> (m));
    }
    // The default floor of 1e-4 reads as -80 dB. A floor of 1e-8 would be -160 dB, so there the
    // -100 limit decides.
    const double dB = std::max ({ 20.0 * std::log10 (std::max (level, 1.0e-300)),
                                  20.0 * std::log10 (static_cast<double> (levelFloor)), -100.0 });
    return static_cast<float> (dB);
}

float LookbackGainMeter::getLevelDb() const noexcept
{
    return levelFrom (secondSums);
}

float LookbackGainMeter::getFirstLevelDb() const noexcept
{
    return levelFrom (firstSums);
}

float LookbackGainMeter::getFirstPeakMax (std::uint64_t m, float start) const noexcept
{
    return firstPeaks.maxOfLast (m, start);
}

float LookbackGainMeter::getSecondPeakMax (std::uint64_t m, float start) const noexcept
{
    return secondPeaks.maxOfLast (m, start);
}
} // namespace core::dsp
