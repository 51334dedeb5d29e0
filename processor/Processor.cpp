// The processor's construction and teardown, its fixed host answers and the notification of
// parameters the snapshot morph moved.

#include "processor/Processor.h"

#include <cstdio>

#include "dsp/filters/SpecWrapper.h"
#include "processor/chains/ChainPreparationThread.h"
#include "processor/tonal/FrequencyResponseProcessor.h"
#include "processor/state/Preferences.h"
#include "reference/ReferenceBeatAnalysis.h"
#include "runtime/core/UncaughtExceptions.h"
#include "runtime/prefs/GlobalPreferences.h"
#include "runtime/reflect/SerializingReflector.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>

namespace Tessel2
{
namespace
{
// The processor is allocated with cache-line alignment so that its audio-thread members never
// share a line with another object's.
constexpr std::align_val_t processorAlignment { 64 };

constexpr plugins::WindowSize fallbackWindowSize { 1032, 625 };
constexpr plugins::WindowSize referenceWindowSize { 2064, 1249 };

core::plugins::ProcessorBase::BusesProperties productBuses()
{
    return core::plugins::ProcessorBase::BusesProperties()
        .withInput ("Input", juce::AudioChannelSet::stereo(), true)
        .withOutput ("Output", juce::AudioChannelSet::stereo(), true);
}

/** Copies one preferences object into another through their JSON form. */
void copyPreferences (core::PreferencesBase& from, core::PreferencesBase& to)
{
    // Works on the common base type and carries over just what serialize writes and reads;
    // anything outside the JSON form is not copied.
    Miro::Json::Value written;
    serializing::Reflector writer (written, serializing::Reflector::write, 0);
    from.serialize (writer);
    Miro::Json::Value copy = written;
    serializing::Reflector reader (copy, serializing::Reflector::read, 0);
    to.serialize (reader);
}

/** Whether a preferred editor size has the reference window's aspect ratio, within a pixel. */
bool fitsReferenceAspect (plugins::WindowSize size) noexcept
{
    if (size.width <= 0 || size.height <= 0)
        return false;
    const double r = static_cast<double> (referenceWindowSize.width) / referenceWindowSize.height;
    // Either side may be derived from the other, and one match is enough. For 1032 x 625 the width
    // gives 1032 / 1.6525 = 624.5, within one pixel of 625. For 1000 x 625 the width gives 605 and
    // the height gives 1033, so both miss and the size is refused.
    return std::labs (std::lround (size.width / r) - size.height) <= 1
        || std::labs (std::lround (r * size.height) - size.width) <= 1;
}

/** The reference object's options in the product: the beat analysis of every decoded file. */
ReferenceAudio::Options withBeatAnalysis()
{
    ReferenceAudio::Options options;
    options.analysis = makeBeatAnalysisJob();
    return options;
}
} // namespace

//==============================================================================
Processor::Processor()
    : Processor (makeProductChainFactory (*this))
{
}

// setUpState runs as a member's initialiser so that the preferences and editor sizes exist before
// the constructor body; state therefore has to be declared ahead of stateSetUp. In the body,
// parameters are bound before the morph table is built from them, and the table exists before the
// listeners and the timer can reach it.
Processor::Processor (std::shared_ptr<ChainFactory> factory)
    : core::SoundEngineeringPlugin (productBuses()),
      stateSetUp (setUpState()),
      specStereo (std::make_shared<core::SpecWrapper> (512, 2, 44100.0)),
      specQuad (std::make_shared<core::SpecWrapper> (512, 4, 44100.0)),
      legacyCrossfader (specQuad, 0.01),
      normalCrossfader (specQuad, 0.01),
      chainFactory (std::move (factory)),
      legacyTelemetry (specStereo),
      inputMetering (specStereo),
      outputMetering (specStereo),
      monitorStage (specStereo),
      reference (specStereo, withBeatAnalysis())
{
    // The dynamic-state listener, then the preparation thread, which idles until the first
    // preparation asks it for chains.
    dynamicStateListener = std::make_unique<core::events::Listener> (state.gui.broadcaster, [this] { onDynamicStateChanged(); });
    onDynamicStateChanged();
    engineWasLegacy = true;

    chainPreparationThread = std::make_unique<ChainPreparationThread> (*this);
    // Without the thread, every preparation still builds the active chain itself; the other
    // chains then never arrive, so say so once.
    if (! chainPreparationThread->start (false))
        std::fprintf (stderr, "[t2] The chain preparation thread could not be started; only the active chain will be built.\n");

    for (auto* metering : { &inputMetering, &outputMetering })
    {
        metering->windowMilliseconds = { 400.0, 4000.0 };
        metering->resetWindows();
    }

    // Wire the state, then create the parameters and bind them to its holders.
    state.truePeakFlags = &truePeakFlags;
    state.registry = &parameterRegistry;
    state.referenceKeysHook = [this] (serializing::Reflector& reflector) { reference.serialize (reflector); };
    setState (&state);
    state.owner = this;
    parameterRegistry.owner = this;

    // The embedded table and the holders are built together, so a mismatch is a build fault:
    // the instance then runs without the parameters that found no description.
    if (! bindProductParameters (parameterRegistry, *this))
        jassertfalse;

    createGuiParameters();
    synchroniseParametersTree();
    buildSnapshotMorphTable();

    // These two bracket a state load. While suspended, parameterValueChanged neither stamps
    // records nor turns snapshot_mode into a request, so loaded values do not count as user moves
    // against the snapshots.
    state.beforeLoadHook = [this] { suspendSnapshotApplication(); };
    state.afterLoadHook = [this] { resumeSnapshotApplication(); };
    state.modeSnapshotsHook = [this] (serializing::Reflector& reflector) { serializeModeSnapshots (reflector); };

    listenToParameters();
    notifyTimerRegistration = std::make_unique<core::events::SharedTimerCallback> ([this] { notifyMorphedParameters(); });

    (void) readOversamplingFactors();
    (void) readTruePeakFlags();
    putCrossfaderAtRest (legacyCrossfader, std::clamp (legacyFactorSetting.load(), 0, 2));
    putCrossfaderAtRest (normalCrossfader, std::clamp (normalFactorSetting.load(), 0, 2));
    // Attached after the crossfader has been placed, so the placement itself does not reset the
    // readouts.
    normalCrossfader.setOnChange ([this] { resetStrictTruePeakReadouts(); });

    engineWasLegacy = engineInUseIsLegacy = chooseLegacyEngine();
    legacyFactorInUse = std::clamp (legacyFactorSetting.load(), 0, 2);
    normalFactorInUse = std::clamp (normalFactorSetting.load(), 0, 2);
}

bool Processor::setUpState()
{
    state.fallbackWindowSize = fallbackWindowSize;
    state.referenceWindowSize = referenceWindowSize;
    auto preferences = std::make_unique<Preferences>();
    preferences->defaultSize = fallbackWindowSize;
    state.gui.preferences = std::move (preferences);

    // The first processor of the process attaches the shared preferences and reads the file;
    // later ones reuse what is attached.
    if (auto* global = core::GlobalPreferences::getInstance())
    {
        if (global->preferences == nullptr)
        {
            global->preferences = std::make_unique<Preferences>();
            global->load (core::GlobalPreferences::getPreferencesPath());
        }
        copyPreferences (*global->preferences, *state.gui.preferences);
    }

    // Has to follow the copy above, because it checks and may replace the size that came from the
    // shared preferences.
    validateEditorSizes();
    state.migrateDynamicState();
    return true;
}

void Processor::validateEditorSizes()
{
    auto& gui = state.gui;
    auto& preferred = gui.preferences->defaultSize;
    gui.initialSize = referenceWindowSize;
    if (! fitsReferenceAspect (preferred))
    {
        preferred = fallbackWindowSize;
        saveGlobalPreferencesFromState();
    }
    gui.currentSize = preferred;
    // A quarter of the reference size, truncated: 516 x 312, from 516 and 312.25.
    gui.minimumSize = { static_cast<std::int32_t> (static_cast<float> (referenceWindowSize.width) * 0.25f),
                        static_cast<std::int32_t> (static_cast<float> (referenceWindowSize.height) * 0.25f) };
    // The full reference size passes the aspect test, yet it is not kept as a preferred size: a
    // stored 2064 x 1249 becomes 1032 x 625 and is written back.
    if (preferred == referenceWindowSize)
    {
        preferred = fallbackWindowSize;
        gui.currentSize = fallbackWindowSize;
        saveGlobalPreferencesFromState();
    }
}

void Processor::saveGlobalPreferencesFromState()
{
    auto* global = core::GlobalPreferences::getInstance();
    if (global == nullptr || global->preferences == nullptr)
        return;
    copyPreferences (*state.gui.preferences, *global->preferences);
    global->save (core::GlobalPreferences::getPreferencesPath());
}

void Processor::synchroniseParametersTree()
{
    // "PARAMETERS" mirrors the widget bindings, of which this product creates none.
    for (int i = parametersTree.getNumChildren(); --i >= 0;)
        parametersTree.removeChild (i, nullptr);
}

void Processor::buildSnapshotMorphTable()
{
    // Collected first so that the record array can be allocated once at its final size; the
    // records hold atomics and cannot be moved by a growing container.
    std::vector<juce::RangedAudioParameter*> morphed;
    for (auto* holder : parameterRegistry.holders)
    {
        // Without a record, morphRecordOf returns null for these three, so their own values are
        // never stored into a snapshot.
        if (holder->id == "snapshot_mode" || holder->id == "reference_gain" || holder->id == "unity")
            continue;
        if (auto* parameter = holder->typedParameter())
            morphed.push_back (parameter);
    }

    morphRecords = std::make_unique<SnapshotMorphRecord[]> (morphed.size());
    morphRecordCount = morphed.size();
    morphRecordByParameter.assign (static_cast<std::size_t> (getParameters().size()), -1);
    for (std::size_t i = 0; i < morphed.size(); ++i)
    {
        auto& record = morphRecords[i];
        record.parameter = morphed[i];
        // All slots start with the present value, so they are equal until a completed change is
        // stored into one.
        for (auto& value : record.values)
            value.store (morphed[i]->getValue(), std::memory_order_relaxed);
        const int index = morphed[i]->getParameterIndex();
        if (index >= 0 && static_cast<std::size_t> (index) < morphRecordByParameter.size())
            morphRecordByParameter[static_cast<std::size_t> (index)] = static_cast<std::int32_t> (i);
    }

    // Has to be set before selectedSnapshotIndex is called, which answers 0 while this pointer is
    // null.
    snapshotParameter = parameterRegistry.snapshotMode.typedParameter();
    const int index = selectedSnapshotIndex();
    currentSnapshotIndex = index;
    morphStartIndex = index;
    // A request word is stamp * 4 + index, with the index 0 to 2 in the low two bits; stamp 7 with
    // index 2 gives 30. Here the stamp is 0, so the word is the index alone.
    snapshotRequestWord = static_cast<std::uint64_t> (index);
}

void Processor::listenToParameters()
{
    for (auto* parameter : listenedParameters)
        parameter->removeListener (this);
    listenedParameters.clear();
    listenedParameters.reserve (parameterRegistry.holders.size());
    for (auto* holder : parameterRegistry.holders)
        if (auto* parameter = holder->parameter())
        {
            parameter->addListener (this);
            listenedParameters.push_back (parameter);
        }
}

//==============================================================================
Processor::~Processor()
{
    // First everything that can call into the processor, then its own threads; only then do the
    // members go, in reverse order of their construction.
    notifyTimerRegistration.reset();
    for (auto* parameter : listenedParameters)
        parameter->removeListener (this);
    listenedParameters.clear();
    // The thread works on this processor, so it has to be joined while the members still exist.
    if (chainPreparationThread != nullptr)
        chainPreparationThread->stopAndJoin();
    dynamicStateListener.reset();
    chainPreparationThread.reset();
    // The analysers' threads read the hand-offs and frame buffers declared after them, so they
    // go first (each joins its thread), then the tonal-response processor of an editor still
    // open.
    saturationAnalyser.reset();
    referenceSpectrumAnalyser.reset();
    ioSpectrumAnalyser.reset();
    legacySaturationSink = nullptr;
    tonalResponse.reset();
}

// Both operators name the same alignment, because memory from an aligned new must be released by
// the delete of that alignment.
void* Processor::operator new (std::size_t size) { return ::operator new (size, processorAlignment); }

void Processor::operator delete (void* p) noexcept { ::operator delete (p, processorAlignment); }

//==============================================================================
const juce::String Processor::getName() const { return "Tessel2"; }

bool Processor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto in = layouts.getMainInputChannelSet();
    const auto out = layouts.getMainOutputChannelSet();
    if (in.isDisabled() || out.isDisabled())
        return false;
    // Input and output must match, so mono to stereo is refused, as is a layout wider than two
    // channels.
    return in == out && (out == juce::AudioChannelSet::stereo() || out == juce::AudioChannelSet::mono());
}

juce::AudioProcessorParameter* Processor::getBypassParameter() const
{
    // Null when the table left this holder unbound; JUCE then sees no bypass parameter.
    return parameterRegistry.normalPass.parameter();
}

void Processor::setNonRealtime (bool isNonRealtime) noexcept
{
    juce::AudioProcessor::setNonRealtime (isNonRealtime);
    // The exchange returns the previous mode, so a repeated call with the same mode requests no
    // reset.
    if (nonRealtime.exchange (isNonRealtime) != isNonRealtime)
        resetRequested = true;
}

bool Processor::chooseLegacyEngine() const noexcept
{
    const juce::AudioProcessorParameter* parameter = parameterRegistry.legacyMode.typedParameter();
    return parameter != nullptr && parameter->getValue() >= 0.5f;
}

void Processor::setStateInformation (const void* data, int sizeInBytes)
{
    core::SoundEngineeringPlugin::setStateInformation (data, sizeInBytes);
    core::invokeCatching ("applying the engine settings of a restored state", [this] {
        (void) readOversamplingFactors();
        (void) readTruePeakFlags();
    });
    // A reset is requested when the generation is 0 or differs from the ready one; the chain
    // request below is raised in either case.
    const auto generation = preparationGeneration.load();
    if (generation == 0 || generation != chainsReadyGeneration.load())
        resetRequested = true;
    raiseChainRequest();
}

//==============================================================================
void Processor::suspendSnapshotApplication() noexcept
{
    // The flag has to go up before the wait; the other way round, a new use could begin between
    // the count reaching 0 and the flag. A thread that itself holds morphInUse must not call this,
    // since the loop would never end.
    morphSuspended.exchange (true);
    while (morphInUse.load() != 0)
        std::this_thread::yield();
}

// The flag does not count, so a single resume lifts several suspensions at once.
void Processor::resumeSnapshotApplication() noexcept { morphSuspended.exchange (false); }

void Processor::notifyMorphedParameters()
{
    // Leaving here consumes no marks, so the moved parameters can still be reported on a later
    // timer call. The index test also stops a nested call made while a listener is being notified.
    if (gestureDepth.load() != 0 || notifyingParameterIndex.load() != -1 || morphSuspended.load())
        return;
    // Zero means no request. The published word catches up with the request when the snapshot_mode
    // gesture ends or the editor resets that parameter, so a selection still being dragged is not
    // reported.
    const auto requested = snapshotRequestWord.load();
    if (requested == 0 || snapshotPublishedWord.load() != requested || morphRecordCount == 0)
        return;

    for (std::size_t i = 0; i < morphRecordCount; ++i)
    {
        auto& record = morphRecords[i];
        // Taking the mark with an exchange reports each move once. A mark from an earlier request
        // is dropped, and so are the remaining ones when a newer request or a suspension comes in
        // during the pass.
        const auto old = record.morphWord.exchange (0);
        if (old != requested || snapshotRequestWord.load() != requested || morphSuspended.load())
            continue;
        // Read before the stamps are compared, so a user change stamped in between discards this
        // value instead of sending it.
        const float value = record.parameter->getValue();
        if (record.changeStamp.load() != record.stampAtStart.load())
            continue;

        // The thread is stored before the index because the callbacks test the index first: once
        // they see a match, the thread is already right. A change of the same parameter from
        // another thread still counts as the user's.
        notifyingThread = std::this_thread::get_id();
        notifyingParameterIndex = record.parameter->getParameterIndex();
        // The parameter already has this value, so only its listeners are told, inside a gesture
        // of its own. This processor's callbacks return early on the matching index and thread, so
        // they add no stamp, gesture depth or settings change.
        record.parameter->beginChangeGesture();
        record.parameter->sendValueChangedMessageToListeners (value);
        record.parameter->endChangeGesture();
        notifyingParameterIndex = -1;
    }
}
} // namespace Tessel2
