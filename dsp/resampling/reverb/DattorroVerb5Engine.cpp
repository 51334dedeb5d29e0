/*
 * Runs a plate tank at a reduced internal rate between host-rate input and output stages. Each
 * host block is filtered, sent through the pre-delay rings for the direct path and reduced to the
 * internal rate; there the reflections are formed, fed to the tank and mixed with its late output.
 * The mix is raised to the host rate, joined by the direct path and filtered again. inputBuffer,
 * earlyBuffer and the reducer's buffer change roles on the way, so the stages depend on their
 * order. After prepare, a forced setInternalSampleRate is needed before reflection times are
 * counted at the internal rate.
 */
#include "dsp/resampling/reverb/DattorroVerb5Engine.h"

#include "dsp/filters/SpecWrapper.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace core::dsp::reverb
{
namespace
{
using Section = OnePoleSection::Type;

/** Longest reflection time: 200 ms x a spread of 5, plus 100 ms of pre-delay. */
constexpr double longestReflectionMs = 1100.0;
// Sizes the pre-delay rings and also caps predelayMs wherever it is read, so a tap delay cannot
// exceed what the rings were sized for.
constexpr double longestPredelayMs = 100.0;

/** Sections of one channel, by use. */
enum SectionUse
{
    // These values index the sections of one channel, so each use keeps its own filter state.
    inputHighPass,
    inputLowPass,
    inputDarkening,
    outputDarkening,
    outputHighPass,
    outputLowPass,
    outputSoftening,
};

/** Limits a value to [low, high]; a value that is not a number counts as `low`. */
float limited (float value, float low, float high) noexcept
{
    // The test for NaN comes first because std::clamp would hand a NaN straight through;
    // infinities are clamped to the nearer bound.
    return std::isnan (value) ? low : std::clamp (value, low, high);
}

// Selects the host parameters that storeHostParameter limits as cutoffs. Amounts, levels and the
// gain fall to the default case and are stored without a range limit.
bool isFrequency (DattorroVerb5::HostParameter which) noexcept
{
    using P = DattorroVerb5::HostParameter;
    switch (which)
    {
        case P::inputLowCutHz:
        case P::inputHighCutHz:
        case P::inputDarkHz:
        case P::outputDarkHz:
        case P::outputLowCutHz:
        case P::outputHighCutHz:
        case P::outputSoftHz: return true;
        default: return false;
    }
}

// Replaces a null spec with a stereo one at 48 kHz and 512 samples, because the engine
// dereferences hostSpec from prepare onwards.
std::shared_ptr<SpecWrapper> orDefaultSpec (std::shared_ptr<SpecWrapper> spec)
{
    return spec != nullptr ? std::move (spec) : std::make_shared<SpecWrapper> (512, 2, 48000.0);
}
} // namespace

// The initialisers depend on each other: the reducer is made from hostSpec, and internalSpec is
// the reducer's output spec when it has one, otherwise a one-sample stereo spec at the tank's
// reference rate.
DattorroVerb5::Engine::Engine (std::shared_ptr<SpecWrapper> spec)
    : hostSpec (orDefaultSpec (std::move (spec))),
      reducer (hostSpec),
      internalSpec (reducer.getOutputSpec() != nullptr ? reducer.getOutputSpec() : std::make_shared<SpecWrapper> (1, 2, Tank::referenceRate))
{
    // The tank comes first, since prepare ends in a reset that also resets the tank and applies
    // the plate parameters to it.
    preparePlate();
    prepare();
}

DattorroVerb5::Engine::~Engine()
{
    // Declared outside the locked scope, so the tank is detached under the mutex but its memory is
    // freed after the unlock.
    std::unique_ptr<Tank> retired;
    {
        const std::scoped_lock lock (plateMutex);
        retired = std::move (tank);
    }
}

// Rounds the time to whole samples, treats a negative result as zero and adds two spare samples.
// For example 1100 ms at 48000 Hz gives 52800 + 2 = 52802.
std::size_t DattorroVerb5::Engine::ringCapacity (double rate, double milliseconds) noexcept
{
    return static_cast<std::size_t> (std::max (0L, std::lround (rate * milliseconds * 0.001))) + 2;
}

void DattorroVerb5::Engine::resizeRings (std::array<std::unique_ptr<MultiTapDelayRing>, 2>& rings, double rate,
                                          double milliseconds)
{
    const auto capacity = ringCapacity (rate, milliseconds);
    for (auto& ring : rings)
    {
        // Rings are created on first use and afterwards only re-initialised, so the ring objects
        // stay the same across rate changes.
        if (ring == nullptr)
            ring = std::make_unique<MultiTapDelayRing>();
        // Keeps the storage when it still fits the new capacity's power of two.
        ring->init (capacity);
    }
}

void DattorroVerb5::Engine::prepare()
{
    // The floor of 1 keeps a zero or negative rate out of the filter designs and ramp lengths; the
    // block size below gets the same floor so that the work buffers are never empty.
    hostRate = std::max (1.0, hostSpec->sampleRate);
    const int block = std::max (1, hostSpec->maxBlockSize);
    inputBuffer.setSize (2, block, false, false, true);
    earlyBuffer.setSize (2, block, false, false, true);
    directBuffer.setSize (2, block, false, false, true);

    // A tenth of a second in host samples, for example 4800 steps at 48000 Hz. The early and late
    // level ramps use the same step count but advance at the internal rate, so at 10000 Hz theirs
    // last 480 ms.
    const int rampLength = static_cast<int> (std::floor (hostRate * static_cast<double> (0.1f)));
    for (std::size_t i = 0; i < hostRamps.size(); ++i)
    {
        hostRamps[i].setStepsToTarget (rampLength);
        hostRamps[i].setCurrentAndTargetValue (hostParameters[i]);
    }

    // Sized for the host rate for now; setInternalSampleRate re-sizes these rings and moves
    // reflectionRate to the internal rate, which is the rate their samples arrive at.
    resizeRings (reflectionRings, hostRate, longestReflectionMs);
    reflectionRate = hostRate;
    resizeRings (predelayRings, hostRate, longestPredelayMs);
    predelayRate = hostRate;
    reset();
}

// Clears everything that holds signal: reducer, tank, work buffers, rings and filter states. The
// host ramps keep their positions and targets; snapHostRamps is the call that ends a ramp early.
void DattorroVerb5::Engine::reset() noexcept
{
    reducer.reset();
    resetPlate();
    inputBuffer.clear();
    earlyBuffer.clear();
    directBuffer.clear();
    for (auto* rings : { &reflectionRings, &predelayRings })
        for (auto& ring : *rings)
            if (ring != nullptr)
                ring->clear();
    for (auto& channel : sections)
        for (auto& section : channel)
            section.state = 0.0f;
}

double DattorroVerb5::Engine::effectiveInternalRate (double rate) const noexcept
{
    // Keeps the upper bound at or above 10000 even for slower hosts, as std::clamp needs ordered
    // bounds.
    const double ceiling = std::max (hostRate, 10000.0);
    const double requested = std::isfinite (rate) ? rate : ceiling;
    const double g = std::clamp (requested, 10000.0, std::min (ceiling, 384000.0));
    // Requests within 0.1 % of the host rate or above it become exactly the host rate. At 48000 Hz
    // the threshold is 47952, so 47990 gives 48000 while 5000 gives 10000. An 8000 Hz host gets
    // 8000, because the clamped 10000 is over its threshold.
    return g >= 0.999 * hostRate ? hostRate : g;
}

// Tells the owner beforehand whether a new rate needs a rebuilt engine rather than an update in
// place. Besides the two rate tests, the ring length must match: 10000 Hz needs 11002 samples,
// hence a length of 16384, while 48000 Hz needs 65536.
bool DattorroVerb5::Engine::internalRateChangeResets (double rate) const noexcept
{
    const double m = effectiveInternalRate (rate);
    if (std::abs (reducer.getTargetRate() - m) > 0.5 || std::abs (reducer.getLastRate() - m) > 0.5)
        return true;
    // A later forced reset re-sizes the reflection rings for this rate; it must find them long
    // enough already, or it would allocate under the owner's lock.
    return reflectionRings[0] == nullptr
           || nextPowerOfTwo (ringCapacity (m, longestReflectionMs)) != reflectionRings[0]->getLength();
}

void DattorroVerb5::Engine::setInternalSampleRate (bool force, double rate)
{
    const double m = effectiveInternalRate (rate);
    // Both old rates are read before the target changes, because the two decisions below compare
    // the new rate with what was in force until now.
    const double oldTarget = reducer.getTargetRate();
    const double oldLast = reducer.getLastRate();

    reducer.setTargetRate (m);

    // The tank is built from internalSpec, so it is replaced only after the reducer has its new
    // target. Changes of up to 0.5 Hz keep the existing tank.
    if (std::abs (oldTarget - m) > 0.5)
        preparePlate();

    // The forced path runs even when the rate is unchanged, which clears the tail. Without force,
    // a change within 0.5 Hz leaves the reducer, tank and rings running.
    if (force || std::abs (oldLast - m) > 0.5)
    {
        reducer.reset();
        resetPlate();
        resizeRings (reflectionRings, m, longestReflectionMs);
        // formReflections converts times with this rate, so it must match the samples pushed into
        // the rings: 20 ms is 200 samples at 10000 Hz. The pre-delay rings sit ahead of the
        // reducer and stay at the host rate.
        reflectionRate = m;
        resizeRings (predelayRings, hostRate, longestPredelayMs);
        predelayRate = hostRate;
    }
}

void DattorroVerb5::Engine::preparePlate()
{
    // The new tank is built and set up before the lock; the old one is freed after it.
    auto fresh = std::make_unique<Tank> (internalSpec);
    {
        const std::scoped_lock lock (plateMutex);
        std::swap (tank, fresh);
        // Applied under the same lock as the swap, so a concurrent process call cannot run the new
        // tank before it has the stored parameters. The function locks again, which relies on the
        // mutex being recursive.
        applyPlateParameters();
    }
}

void DattorroVerb5::Engine::resetPlate() noexcept
{
    const std::scoped_lock lock (plateMutex);
    if (tank == nullptr)
        return; // only before the constructor made one
    tank->reset();
    // Reapplied after the reset so that the tank restarts with the stored plate values in force.
    applyPlateParameters();
}

void DattorroVerb5::Engine::applyPlateParameters() noexcept
{
    const std::scoped_lock lock (plateMutex);
    if (tank == nullptr)
        return;
    for (int i = 0; i < numPlateParameters; ++i)
    {
        const auto which = static_cast<PlateParameter> (i);
        // The stored values were limited against internalSpec's rate when set; they are limited
        // again here against the rate this tank actually runs at.
        const float value = Tank::limitParameter (which, plateParameters[static_cast<std::size_t> (i)],
                                                  tank->getParameter (which), tank->getRate());
        tank->snapParameter (which, value);
    }
}

// Keeps two copies in step: the stored value, which a later tank or reset starts from, and the
// live tank's. Each is limited with its own current value and rate, and the tank receives the
// caller's value rather than the stored one.
void DattorroVerb5::Engine::setPlateParameter (PlateParameter which, float value) noexcept
{
    const std::scoped_lock lock (plateMutex);
    auto& stored = plateParameters[static_cast<std::size_t> (which)];
    stored = Tank::limitParameter (which, value, stored, internalSpec->sampleRate);
    if (tank != nullptr)
        tank->setParameter (which, Tank::limitParameter (which, value, tank->getParameter (which), tank->getRate()));
}

// An alias for the plate's shelf frequency, with the same limits and locking; setLowCutHz does the
// same for the crossover.
void DattorroVerb5::Engine::setHighCutHz (float hz) noexcept
{
    setPlateParameter (PlateParameter::shelfHz, hz);
}

void DattorroVerb5::Engine::setLowCutHz (float hz) noexcept
{
    setPlateParameter (PlateParameter::crossoverHz, hz);
}

void DattorroVerb5::Engine::updateDelayLengths() noexcept
{
    const std::scoped_lock lock (plateMutex);
    if (tank != nullptr)
        tank->updateDelayLengths();
}

float DattorroVerb5::Engine::getHostParameter (HostParameter which) const noexcept
{
    return hostParameters[static_cast<std::size_t> (which)];
}

// Stores without touching the ramp, so the change is heard only after snapHostRamps, prepare or a
// later setHostParameter. A value that is not finite leaves the old one in place.
void DattorroVerb5::Engine::storeHostParameter (HostParameter which, float value) noexcept
{
    if (! std::isfinite (value))
        return;
    // The upper bound is 20000 Hz or 0.45 of the host rate, whichever is lower: 20000 at 48000 Hz,
    // but 14400 at 32000 Hz. The outer maximum keeps the clamp bounds ordered at extremely low
    // rates.
    if (isFrequency (which))
        value = std::clamp (value, 10.0f, std::max (10.0f, std::min (20000.0f, static_cast<float> (0.45 * hostRate))));
    hostParameters[static_cast<std::size_t> (which)] = value;
}

void DattorroVerb5::Engine::setHostParameter (HostParameter which, float value) noexcept
{
    // Checked here as well, because otherwise a rejected value would still retarget the ramp at
    // whatever is stored.
    if (! std::isfinite (value))
        return;
    storeHostParameter (which, value);
    // The target is read back from the store so that the ramp heads for the limited value, not the
    // raw one.
    hostRamps[static_cast<std::size_t> (which)].setTargetValue (getHostParameter (which));
}

void DattorroVerb5::Engine::snapHostRamps() noexcept
{
    for (std::size_t i = 0; i < hostRamps.size(); ++i)
        hostRamps[i].setCurrentAndTargetValue (hostParameters[i]);
}

void DattorroVerb5::Engine::setReflection (int index, const EarlyReflectionTap& tap) noexcept
{
    if (index < 0 || index >= numReflections)
    {
        jassertfalse; // there are eight reflections
        return;
    }
    // Stored unlimited and without a ramp; formReflections limits the tap and uses it from the
    // next block on.
    reflections[static_cast<std::size_t> (index)] = tap;
}

// Carries filter memory and ramp positions over from another engine so that replacing it does not
// restart them. Coefficients and ramp lengths belong to one host rate, so differing rates copy
// nothing. hostParameters is not copied, so the ramps still head for the other engine's targets
// until they are set again.
void DattorroVerb5::Engine::adoptHostState (const Engine& other) noexcept
{
    if (other.hostRate != hostRate)
        return;
    sections = other.sections;
    hostRamps = other.hostRamps;
}

float DattorroVerb5::Engine::nextHostValue (HostParameter which) noexcept
{
    return hostRamps[static_cast<std::size_t> (which)].getNextValue();
}

// Tests an inclusive range of enum values, so it relies on the declaration order of HostParameter:
// the parameters of one stage must stay adjacent, and the ends passed in must be the first and
// last of that stage.
bool DattorroVerb5::Engine::hostRampsIdle (HostParameter first, HostParameter last) const noexcept
{
    for (auto i = static_cast<std::size_t> (first); i <= static_cast<std::size_t> (last); ++i)
        if (hostRamps[i].isSmoothing())
            return false;
    return true;
}

void DattorroVerb5::Engine::process (const DspBuffer& input, const DspBuffer& output) noexcept
{
    const int total = std::min (input.getNumSamples(), output.getNumSamples());
    if (output.getNumChannels() < 1)
        return;
    // With nothing to process the output is silenced rather than left holding old samples.
    if (total <= 0 || input.getNumChannels() < 1)
    {
        output.clear();
        return;
    }

    // A block longer than the spec promised would run past the work buffers; it is processed in
    // parts instead, which gives the same result.
    const int block = std::min (inputBuffer.getNumSamples(), earlyBuffer.getNumSamples());
    jassert (total <= block);
    // A call of 1200 samples with 512-sample buffers runs as 512, 512 and 176. The step is at
    // least 1 because prepare never sizes the buffers below one sample, so the loop ends.
    for (int offset = 0; offset < total; offset += block)
        processBlock (input, output, offset, std::min (block, total - offset));

    // Samples beyond the shorter input are cleared, so the whole output is defined.
    if (output.getNumSamples() > total)
        output.getSubRange (total, output.getNumSamples() - total).clear();
}

void DattorroVerb5::Engine::processBlock (const DspBuffer& input, const DspBuffer& output, int offset, int n) noexcept
{
    // The input is copied before the output is touched, so that both may be one buffer.
    const float* in0 = input.getReadPointer (0) + offset;
    // A mono input feeds both sides.
    const float* in1 = input.getNumChannels() > 1 ? input.getReadPointer (1) + offset : in0;
    std::copy_n (in0, n, inputBuffer.getWritePointer (0));
    std::copy_n (in1, n, inputBuffer.getWritePointer (1));
    output.getSubRange (offset, n).clear();

    // Conditioning comes before the split, so the direct path and the reverb input both carry the
    // input filters.
    conditionInput (n);

    // The direct path, pre-delayed at the host rate.
    const float p = limited (predelayMs, 0.0f, static_cast<float> (longestPredelayMs));
    // Counted at the host rate, for example 20 ms at 48000 Hz is 960 samples. The delay is fixed
    // for the block and is not ramped.
    const auto delay = static_cast<std::size_t> (std::max (0L, std::lround (p * predelayRate * 0.001)));
    for (std::size_t side = 0; side < 2; ++side)
    {
        auto& ring = *predelayRings[side];
        ring.setTapDelay (0, delay);
        const float* source = inputBuffer.getReadPointer (static_cast<int> (side));
        float* direct = directBuffer.getWritePointer (static_cast<int> (side));
        for (int i = 0; i < n; ++i)
        {
            ring.push (source[i]);
            direct[i] = ring.readTap (0);
        }
    }

    int m = 0;
    {
        const juce::ScopedNoDenormals noDenormals;
        const float* channels[] = { inputBuffer.getReadPointer (0), inputBuffer.getReadPointer (1) };
        m = reducer.downsample (channels, n);
    }

    // A short host block may yield no internal sample. The reflections, tank and level ramps then
    // stand still, while the upsampler below still has to deliver n host samples.
    if (m > 0)
    {
        // The internal rate never exceeds the host rate, so m fits the host-sized buffers; the
        // limit only guards rates below what any spec uses.
        const int internal = std::min (m, earlyBuffer.getNumSamples());
        // Reads the reduced input and leaves the reflection sums in inputBuffer, which is free
        // again because the conditioned input has already gone to the pre-delay rings and the
        // reducer.
        formReflections (internal);

        {
            const juce::ScopedNoDenormals noDenormals;
            const auto& reduced = reducer.getBuffer();
            earlyBuffer.getSubRange (0, internal).clear();
            // Cleared only after formReflections has read it: from here on this buffer holds the
            // tank's late output instead of the reduced input.
            reduced.getSubRange (0, m).clear();

            // Held for the whole tank run, so a parameter change or a tank swap from another
            // thread waits until the block is done.
            const std::scoped_lock lock (plateMutex);
            if (tank != nullptr && reduced.getNumChannels() > 0)
            {
                const bool stereo = reduced.getNumChannels() > 1;
                tank->process (inputBuffer.getReadPointer (0), inputBuffer.getReadPointer (1),
                               earlyBuffer.getWritePointer (0), stereo ? earlyBuffer.getWritePointer (1) : nullptr,
                               reduced.getWritePointer (0), stereo ? reduced.getWritePointer (1) : nullptr, internal);
            }
        }

        mixInternal (internal);
    }

    {
        const juce::ScopedNoDenormals noDenormals;
        // earlyBuffer changes from the tank's early output at the internal rate to the host-rate
        // wet signal. Clearing it leaves silence in a channel the upsampler does not write.
        earlyBuffer.getSubRange (0, n).clear();
        const int channels = std::min (reducer.getBuffer().getNumChannels(), earlyBuffer.getNumChannels());
        float* outputs[] = { earlyBuffer.getWritePointer (0), earlyBuffer.getWritePointer (1) };
        reducer.upsample (std::span<float* const> (outputs, static_cast<std::size_t> (channels)), n);
    }

    // Added before the output stage, so the output filters and gain act on the direct path too.
    mixDirect (n);
    shapeOutput (n);

    const bool monoWet = reducer.getBuffer().getNumChannels() < 2;
    std::copy_n (earlyBuffer.getReadPointer (0), n, output.getWritePointer (0) + offset);
    // A single-channel reducer yields one wet channel, which is then copied to both outputs.
    if (output.getNumChannels() > 1)
        std::copy_n (earlyBuffer.getReadPointer (monoWet ? 0 : 1), n, output.getWritePointer (1) + offset);
}

// Runs high pass, low pass and a blend towards a darker low-passed copy, in place on inputBuffer.
// With settled ramps the filters are designed once per channel and block; while any of the four
// ramps moves they are redesigned for every sample.
void DattorroVerb5::Engine::conditionInput (int n) noexcept
{
    using P = HostParameter;
    // prepare loads hostParameters into the ramps without limiting them, so the cutoffs are capped
    // again at design time.
    const double limit = 0.45 * hostRate;
    const auto design = [&] (std::size_t channel, float lowCut, float highCut, float darkHz) {
        auto& s = sections[channel];
        s[inputHighPass].design (Section::highPass, static_cast<float> (std::min<double> (lowCut, limit)), hostRate);
        s[inputLowPass].design (Section::lowPass, static_cast<float> (std::min<double> (highCut, limit)), hostRate);
        s[inputDarkening].design (Section::lowPass, static_cast<float> (std::min<double> (darkHz, limit)), hostRate);
    };
    const auto run = [this] (std::size_t channel, float x, float amount) noexcept {
        auto& s = sections[channel];
        const float y2 = s[inputLowPass].process (s[inputHighPass].process (x));
        // Filtered even when the amount is zero, so this section's state follows the signal and a
        // later rise of the amount does not start from stale memory.
        const float y3 = s[inputDarkening].process (y2);
        // Zero gives the plain signal and one the darkened one; with y2 = 0.8, y3 = 0.4 and an
        // amount of 0.25 the result is 0.7.
        return y2 + amount * (y3 - y2);
    };

    if (hostRampsIdle (P::inputLowCutHz, P::inputDarkHz))
    {
        const float amount = hostRamps[static_cast<std::size_t> (P::inputDarkAmount)].getTargetValue();
        for (std::size_t c = 0; c < 2; ++c)
        {
            design (c, getHostRamp (P::inputLowCutHz).getTargetValue(), getHostRamp (P::inputHighCutHz).getTargetValue(),
                    getHostRamp (P::inputDarkHz).getTargetValue());
            float* x = inputBuffer.getWritePointer (static_cast<int> (c));
            for (int i = 0; i < n; ++i)
                x[i] = run (c, x[i], amount);
        }
        return;
    }

    float* left = inputBuffer.getWritePointer (0);
    float* right = inputBuffer.getWritePointer (1);
    for (int i = 0; i < n; ++i)
    {
        // The samples form the outer loop here because each ramp must advance once per sample,
        // with both channels sharing the value; one pass per channel would step the ramps twice.
        const float lowCut = nextHostValue (P::inputLowCutHz);
        const float highCut = nextHostValue (P::inputHighCutHz);
        const float amount = nextHostValue (P::inputDarkAmount);
        const float darkHz = nextHostValue (P::inputDarkHz);
        design (0, lowCut, highCut, darkHz);
        design (1, lowCut, highCut, darkHz);
        left[i] = run (0, left[i], amount);
        right[i] = run (1, right[i], amount);
    }
}

// First turns the enabled reflections into a compact tap list, then runs both rings over the block
// and writes the tap sums to inputBuffer as the tank's input.
void DattorroVerb5::Engine::formReflections (int m) noexcept
{
    const float predelay = limited (predelayMs, 0.0f, static_cast<float> (longestPredelayMs));
    const float spread = limited (reflectionSpread, 1.0f, 5.0f);
    const float tilt = limited (reflectionTilt, 0.0f, 100.0f);

    numActiveTaps = 0;
    for (int i = 0; i < numReflections; ++i)
    {
        const auto& tap = reflections[static_cast<std::size_t> (i)];
        if (! tap.enabled)
            continue;
        // The spread stretches the tap time but not the pre-delay: 20 ms x 1.5 + 10 ms is 40 ms,
        // or 400 samples at 10000 Hz. The extremes, 200 x 5 + 100, give exactly
        // longestReflectionMs.
        const float time = limited (tap.timeMs, 0.0f, 200.0f) * spread + predelay;
        const auto delay = static_cast<std::size_t> (std::max (0L, std::lround (std::max (time, 0.0f) * reflectionRate * 0.001)));
        const float f = static_cast<float> (i) / 7.0f;
        // Tilts the gains along the reflection index. At 50 every weight is 1; at 0 the weight is
        // f, silencing the first reflection; at 100 it is 1 - f, silencing the last. At 25 the
        // first gets 0.5 and the last keeps 1.
        const float weight = std::clamp (tilt <= 50.0f ? f + (1.0f - f) * tilt / 50.0f : 1.0f - f * (tilt - 50.0f) / 50.0f,
                                         0.0f, 1.0f);
        const float gain = limited (tap.gain, 0.0f, 2.0f) * weight;
        // Enabled reflections are packed without gaps, and j is the shared index of tapGains,
        // tapCrosses and the ring taps. The weight above still uses the original index, so
        // disabling one reflection does not alter the others.
        const auto j = static_cast<std::size_t> (numActiveTaps++);
        tapGains[j] = tap.invert ? -gain : gain;
        tapCrosses[j] = tap.crossChannel;
        reflectionRings[0]->setTapDelay (static_cast<int> (j), delay);
        reflectionRings[1]->setTapDelay (static_cast<int> (j), delay);
    }

    const auto& reduced = reducer.getBuffer();
    const bool mono = reduced.getNumChannels() < 2;
    const float* sourceL = reduced.getReadPointer (0);
    const float* sourceR = mono ? sourceL : reduced.getReadPointer (1);
    float* sumL = inputBuffer.getWritePointer (0);
    float* sumR = inputBuffer.getWritePointer (1);
    auto& left = *reflectionRings[0];
    auto& right = *reflectionRings[1];
    for (int i = 0; i < m; ++i)
    {
        // The rings are fed even when no tap is active, so a reflection enabled later finds real
        // history in them.
        left.push (sourceL[i]);
        right.push (sourceR[i]);
        float l = 0.0f, r = 0.0f;
        for (int j = 0; j < numActiveTaps; ++j)
        {
            const float a = left.readTap (j);
            const float b = right.readTap (j);
            const float gain = tapGains[static_cast<std::size_t> (j)];
            if (tapCrosses[static_cast<std::size_t> (j)])
            {
                l += b * gain;
                r += a * gain;
            }
            else
            {
                l += a * gain;
                r += b * gain;
            }
        }
        sumL[i] = l;
        // A mono source gives both sides the left sum, so cross-channel taps make no difference
        // there.
        sumR[i] = mono ? l : r;
    }
}

// Combines the tank's late and early outputs in place in the reducer's buffer, which is where
// upsample takes its input from.
void DattorroVerb5::Engine::mixInternal (int m) noexcept
{
    using P = HostParameter;
    const auto& reduced = reducer.getBuffer();
    const int channels = std::min (reduced.getNumChannels(), 2);

    if (hostRampsIdle (P::earlyLevel, P::lateLevel))
    {
        const float early = getHostRamp (P::earlyLevel).getTargetValue();
        const float late = getHostRamp (P::lateLevel).getTargetValue();
        for (int c = 0; c < channels; ++c)
        {
            float* wet = reduced.getWritePointer (c);
            const float* diffused = earlyBuffer.getReadPointer (c);
            for (int i = 0; i < m; ++i)
                wet[i] = wet[i] * late + diffused[i] * early;
        }
        return;
    }

    // The two level ramps step once per internal sample.
    for (int i = 0; i < m; ++i)
    {
        const float early = nextHostValue (P::earlyLevel);
        const float late = nextHostValue (P::lateLevel);
        for (int c = 0; c < channels; ++c)
            reduced.getWritePointer (c)[i] = reduced.getReadPointer (c)[i] * late + earlyBuffer.getReadPointer (c)[i] * early;
    }
}

void DattorroVerb5::Engine::mixDirect (int n) noexcept
{
    auto& ramp = hostRamps[static_cast<std::size_t> (HostParameter::directLevel)];
    // Skipped only once the ramp has settled at zero; a fade towards zero is still stepped to its
    // end.
    if (! ramp.isSmoothing() && ramp.getTargetValue() == 0.0f)
        return;
    float* left = earlyBuffer.getWritePointer (0);
    float* right = earlyBuffer.getWritePointer (1);
    const float* directLeft = directBuffer.getReadPointer (0);
    const float* directRight = directBuffer.getReadPointer (1);
    for (int i = 0; i < n; ++i)
    {
        const float level = ramp.getNextValue();
        left[i] += directLeft[i] * level;
        right[i] += directRight[i] * level;
    }
}

// Darkens by a blend, cuts lows and highs, softens by a second blend and applies the gain last, in
// place on earlyBuffer. As at the input, settled ramps allow one filter design per channel and
// block.
void DattorroVerb5::Engine::shapeOutput (int n) noexcept
{
    using P = HostParameter;
    const double limit = 0.45 * hostRate;
    const auto design = [&] (std::size_t channel, float darkHz, float lowCut, float highCut, float softHz) {
        auto& s = sections[channel];
        s[outputDarkening].design (Section::lowPass, static_cast<float> (std::min<double> (darkHz, limit)), hostRate);
        s[outputHighPass].design (Section::highPass, static_cast<float> (std::min<double> (lowCut, limit)), hostRate);
        s[outputLowPass].design (Section::lowPass, static_cast<float> (std::min<double> (highCut, limit)), hostRate);
        s[outputSoftening].design (Section::lowPass, static_cast<float> (std::min<double> (softHz, limit)), hostRate);
    };
    const auto run = [this] (std::size_t channel, float x, float darkAmount, float softAmount, float gain) noexcept {
        auto& s = sections[channel];
        const float a = s[outputDarkening].process (x);
        // With x = 1, a = 0.6 and an amount of 0.5 this gives 0.8.
        const float z = x + darkAmount * (a - x);
        const float y5 = s[outputLowPass].process (s[outputHighPass].process (z));
        const float y6 = s[outputSoftening].process (y5);
        return (y5 + softAmount * (y6 - y5)) * gain;
    };

    // The range starts after directLevel, which mixDirect steps on its own, so a moving direct
    // level does not force the per-sample path.
    if (hostRampsIdle (P::outputDarkAmount, P::outputGain))
    {
        const float darkAmount = getHostRamp (P::outputDarkAmount).getTargetValue();
        const float softAmount = getHostRamp (P::outputSoftAmount).getTargetValue();
        const float gain = getHostRamp (P::outputGain).getTargetValue();
        for (std::size_t c = 0; c < 2; ++c)
        {
            design (c, getHostRamp (P::outputDarkHz).getTargetValue(), getHostRamp (P::outputLowCutHz).getTargetValue(),
                    getHostRamp (P::outputHighCutHz).getTargetValue(), getHostRamp (P::outputSoftHz).getTargetValue());
            float* x = earlyBuffer.getWritePointer (static_cast<int> (c));
            for (int i = 0; i < n; ++i)
                x[i] = run (c, x[i], darkAmount, softAmount, gain);
        }
        return;
    }

    float* left = earlyBuffer.getWritePointer (0);
    float* right = earlyBuffer.getWritePointer (1);
    for (int i = 0; i < n; ++i)
    {
        // All seven ramps advance together, once per host sample, so that hostRampsIdle can later
        // find the whole stage settled.
        const float darkAmount = nextHostValue (P::outputDarkAmount);
        const float darkHz = nextHostValue (P::outputDarkHz);
        const float lowCut = nextHostValue (P::outputLowCutHz);
        const float highCut = nextHostValue (P::outputHighCutHz);
        const float softAmount = nextHostValue (P::outputSoftAmount);
        const float softHz = nextHostValue (P::outputSoftHz);
        const float gain = nextHostValue (P::outputGain);
        design (0, darkHz, lowCut, highCut, softHz);
        design (1, darkHz, lowCut, highCut, softHz);
        left[i] = run (0, left[i], darkAmount, softAmount, gain);
        right[i] = run (1, right[i], darkAmount, softAmount, gain);
    }
}
} // namespace core::dsp::reverb
