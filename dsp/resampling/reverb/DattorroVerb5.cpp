/*
 * Keeps a record of the reverb's settings beside an engine that renders them, both guarded by one
 * mutex. Setters write the record and, when an engine exists, pass the value on to it at once. A
 * change of spec, or of an internal rate that the engine cannot take while running, builds a whole
 * new engine from a copy of the record without holding the mutex, then swaps it in under the lock.
 * A generation counter, raised by spec and rate changes, tells the builder whether its engine is
 * still current when it is ready.
 */
#include "dsp/resampling/reverb/DattorroVerb5.h"

#include "dsp/resampling/reverb/DattorroVerb5Engine.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <mutex>

namespace core::dsp::reverb
{
namespace
{
using Lock = std::scoped_lock<PriorityInheritanceMutex>;
using Plate = DattorroVerb5::PlateParameter;
using Host = DattorroVerb5::HostParameter;
} // namespace

// Lets the loops in applyRecord() and applyChangedValues() reach the named fields by index. They
// cast 0 to numPlateParameters - 1 to the enum, so a new parameter needs its case here, or those
// loops read it as 0.
float DattorroVerb5::Parameters::plate (PlateParameter which) const noexcept
{
    switch (which)
    {
        case Plate::decay: return decay;
        case Plate::shelfGainDb: return shelfGainDb;
        case Plate::shelfHz: return shelfHz;
        case Plate::bassMultiplier: return bassMultiplier;
        case Plate::crossoverHz: return crossoverHz;
        case Plate::inputDiffusion1: return inputDiffusion1;
        case Plate::inputDiffusion2: return inputDiffusion2;
        case Plate::decayDiffusion1: return decayDiffusion1;
        case Plate::decayDiffusion2Scale: return decayDiffusion2Scale;
        case Plate::inputGain: return inputGain;
        case Plate::size: return size;
        case Plate::modRate: return modRate;
        case Plate::modDepth: return modDepth;
        case Plate::modRandomness: return modRandomness;
    }
    return 0.0f;
}

// The host-rate counterpart of plate(), with the same need for a case per parameter.
float DattorroVerb5::Parameters::host (HostParameter which) const noexcept
{
    switch (which)
    {
        case Host::inputLowCutHz: return inputLowCutHz;
        case Host::inputHighCutHz: return inputHighCutHz;
        case Host::inputDarkAmount: return inputDarkAmount;
        case Host::inputDarkHz: return inputDarkHz;
        case Host::earlyLevel: return earlyLevel;
        case Host::lateLevel: return lateLevel;
        case Host::directLevel: return directLevel;
        case Host::outputDarkAmount: return outputDarkAmount;
        case Host::outputDarkHz: return outputDarkHz;
        case Host::outputLowCutHz: return outputLowCutHz;
        case Host::outputHighCutHz: return outputHighCutHz;
        case Host::outputSoftAmount: return outputSoftAmount;
        case Host::outputSoftHz: return outputSoftHz;
        case Host::outputGain: return outputGain;
    }
    return 0.0f;
}

// No engine is built here; the first specChanged() does that. Settings made before then go into
// the record only.
DattorroVerb5::DattorroVerb5 (std::shared_ptr<SpecWrapper> listenedSpec)
    : SpecListener (std::move (listenedSpec), "DattorroVerb5")
{
}

DattorroVerb5::~DattorroVerb5()
{
    // Declared outside the locked scope, so the engine's memory is freed after the mutex is
    // released.
    std::unique_ptr<Engine> retired;
    {
        const Lock lock (mutex);
        retired = std::move (engine);
    }
}

// Sends the complete record to an engine. It takes the values as an argument so that buildEngine()
// can pass a private copy and need no lock.
void DattorroVerb5::applyRecord (Engine& target, const Parameters& values)
{
    target.setPredelayMs (values.predelayMs);
    target.setReflectionTilt (values.reflectionTilt);
    target.setReflectionSpread (values.reflectionSpread);
    for (int i = 0; i < numReflections; ++i)
        target.setReflection (i, values.reflections[static_cast<std::size_t> (i)]);

    target.setInternalSampleRate (true, values.internalRate);

    for (int i = 0; i < numPlateParameters; ++i)
    {
        const auto which = static_cast<PlateParameter> (i);
        target.setPlateParameter (which, values.plate (which));
    }

    // Host-rate values land without a ramp.
    for (int i = 0; i < numHostParameters; ++i)
        target.setHostParameter (static_cast<HostParameter> (i), values.host (static_cast<HostParameter> (i)));
    // Has to follow the loop, so that it covers the host values just set.
    target.snapHostRamps();
}

// Reads the shared record, so the caller must hold the mutex, as reset() does.
void DattorroVerb5::applyParameters (Engine& target)
{
    applyRecord (target, record);
}

// Brings a newly built engine up to date with settings that changed during the build. If decay
// went from 0.5 to 0.7 meanwhile, only that one setter runs, which keeps the work under the lock
// small. The internal rate is not compared: changing it raises the generation, and the caller then
// discards the engine instead of coming here.
void DattorroVerb5::applyChangedValues (Engine& target, const Parameters& built, const Parameters& now) noexcept
{
    if (now.predelayMs != built.predelayMs)
        target.setPredelayMs (now.predelayMs);
    if (now.reflectionTilt != built.reflectionTilt)
        target.setReflectionTilt (now.reflectionTilt);
    if (now.reflectionSpread != built.reflectionSpread)
        target.setReflectionSpread (now.reflectionSpread);
    for (int i = 0; i < numReflections; ++i)
        if (! (now.reflections[static_cast<std::size_t> (i)] == built.reflections[static_cast<std::size_t> (i)]))
            target.setReflection (i, now.reflections[static_cast<std::size_t> (i)]);
    for (int i = 0; i < numPlateParameters; ++i)
    {
        const auto which = static_cast<PlateParameter> (i);
        if (now.plate (which) != built.plate (which))
            target.setPlateParameter (which, now.plate (which));
    }
    for (int i = 0; i < numHostParameters; ++i)
    {
        const auto which = static_cast<HostParameter> (i);
        if (now.host (which) != built.host (which))
            target.setHostParameter (which, now.host (which));
    }
}

std::unique_ptr<DattorroVerb5::Engine> DattorroVerb5::buildEngine (const Parameters& values) const
{
    auto fresh = std::make_unique<Engine> (spec);
    applyRecord (*fresh, values);
    // A new engine is silent: its plate starts on the record's values instead of ramping there
    // from the defaults.
    fresh->resetPlate();
    return fresh;
}

// Builds and installs an engine, starting over for as long as spec or rate changes overtake the
// build. With a snapshot taken at generation 4, a rate change during the build makes it 5, the
// check fails and the next round copies the new record. The caller must not hold the mutex, which
// is taken here twice a round.
void DattorroVerb5::installFreshEngine (bool keepHostState)
{
    for (;;)
    {
        Parameters snapshot;
        std::uint64_t snapshotGeneration = 0;
        {
            // Record and generation are copied under one lock, so the number belongs to exactly
            // these values.
            const Lock lock (mutex);
            snapshot = record;
            snapshotGeneration = generation;
        }

        auto fresh = buildEngine (snapshot);

        // Outlives the lock below, so on return the mutex is released first and the old engine is
        // freed after it.
        std::unique_ptr<Engine> retired;
        {
            const Lock lock (mutex);
            if (snapshotGeneration == generation)
            {
                // Setters called during the build reached only the record and the old engine; this
                // replays them on the new one.
                applyChangedValues (*fresh, snapshot, record);
                // Must come before the exchange, while `engine` still points to the old engine
                // whose host state is taken over.
                if (keepHostState && engine != nullptr)
                    fresh->adoptHostState (*engine);
                retired = std::exchange (engine, std::move (fresh));
                return;
            }
        }
        // The rate or the spec changed while the engine was being built: build again. `fresh`
        // is freed here, outside the lock.
    }
}

void DattorroVerb5::specChanged()
{
    {
        const Lock lock (mutex);
        // Raised before building, so that a build already under way for the previous spec fails
        // its check and is repeated.
        ++generation;
    }
    installFreshEngine (false);
}

void DattorroVerb5::reset()
{
    // Before the first spec change there is no memory to clear: the engine that change builds
    // starts silent from the record. Building one here would allocate on the audio thread.
    const Lock lock (mutex);
    if (engine != nullptr)
    {
        engine->reset();
        // Runs after the engine's reset, and ends by snapping the host ramps, so the next block
        // starts on the recorded host values.
        applyParameters (*engine);
    }
}

// Holds the mutex for the whole block, so setters and engine swaps take effect between blocks,
// never inside one. Without an engine the output buffer is left as it is.
void DattorroVerb5::process (const DspBuffer& input, const DspBuffer& output) noexcept
{
    const juce::ScopedNoDenormals noDenormals;
    const Lock lock (mutex);
    if (engine != nullptr)
        engine->process (input, output);
}

void DattorroVerb5::setFixedDecay() noexcept
{
    const Lock lock (mutex);
    // The record is changed as well as the engine, so the fixed decay survives the next rebuild.
    record.decay = fixedDecay;
    if (engine != nullptr)
        engine->setPlateParameter (PlateParameter::decay, fixedDecay);
}

// Has three outcomes: with no engine the rate waits in the record, a rate the engine can take
// while running is passed straight to it, and any other leads to a new engine.
void DattorroVerb5::setInternalRate (double rate)
{
    {
        const Lock lock (mutex);
        record.internalRate = rate;
        // Raised even when no rebuild follows here, because an engine being built elsewhere still
        // carries the old rate and applyChangedValues() would not correct it.
        ++generation;
        if (engine == nullptr)
            return;
        if (! engine->internalRateChangeResets (rate))
        {
            // Only the reducer's target moves; the tail carries on.
            engine->setInternalSampleRate (false, rate);
            return;
        }
    }
    // A new rate resets the reducer, the tank and the reflection rings, and the tank and rings
    // need memory for it: a whole engine is built for the new rate without a lock and swapped
    // in, keeping the host-rate filters running.
    installFreshEngine (true);
}

void DattorroVerb5::setPredelayMs (float value)
{
    const Lock lock (mutex);
    record.predelayMs = value;
    if (engine != nullptr)
        engine->setPredelayMs (value);
}

void DattorroVerb5::setReflectionTilt (float value)
{
    const Lock lock (mutex);
    record.reflectionTilt = value;
    if (engine != nullptr)
        engine->setReflectionTilt (value);
}

void DattorroVerb5::setReflectionSpread (float value)
{
    const Lock lock (mutex);
    record.reflectionSpread = value;
    if (engine != nullptr)
        engine->setReflectionSpread (value);
}

void DattorroVerb5::setReflection (int index, const EarlyReflectionTap& tap)
{
    // Checked before the index reaches the array; where assertions are compiled out, the call is
    // simply ignored.
    if (index < 0 || index >= numReflections)
    {
        jassertfalse; // there are eight reflections
        return;
    }
    const Lock lock (mutex);
    record.reflections[static_cast<std::size_t> (index)] = tap;
    if (engine != nullptr)
        engine->setReflection (index, tap);
}

// `field` and `which` must name the same parameter. The engine gets the value through `which`, but
// a rebuild reads it back from the record through plate(), so a mismatched pair would sound right
// only until the next engine.
void DattorroVerb5::setPlate (float Parameters::*field, PlateParameter which, float value) noexcept
{
    const Lock lock (mutex);
    record.*field = value;
    if (engine != nullptr)
        engine->setPlateParameter (which, value);
}

// The pairing rule of setPlate() applies here too, with host() as the way back from the record.
void DattorroVerb5::setHost (float Parameters::*field, HostParameter which, float value) noexcept
{
    const Lock lock (mutex);
    record.*field = value;
    if (engine != nullptr)
        engine->setHostParameter (which, value);
}

// Returns a copy made under the lock, so a caller never sees a record that a setter has half
// written.
DattorroVerb5::Parameters DattorroVerb5::getParameters()
{
    const Lock lock (mutex);
    return record;
}
} // namespace core::dsp::reverb
