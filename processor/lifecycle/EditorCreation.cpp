// The editor factory and what an editor switches on in the processor: the gain-reduction worker,
// the tonal-response thread, the analysers' switches and the flags the audio thread reads; and
// the closing steps that undo them when the last editor goes.

#include "processor/Processor.h"

#include "processor/editor/Editor.h"
#include "processor/tonal/FrequencyResponseProcessor.h"
#include "runtime/core/UncaughtExceptions.h"

#include <algorithm>
#include <memory>

namespace Tessel2
{
juce::AudioProcessorEditor* Processor::createEditor()
{
    std::unique_ptr<Editor> editor;
    const bool created = core::invokeCatching ("creating the editor (none is opened)", [&] {
        // The window and its web editor: the timer starts, the page loads and its start-up
        // watchdog is armed.
        editor = std::make_unique<Editor> (*this);
        auto& webEditor = editor->getWebEditor();

        // A worker that cannot start leaves this editor without gain-reduction frames; the
        // window opens all the same. A fresh worker starts from the graph's initial settings,
        // 30 s of history, a 24 dB gain range and 44100 Hz (the snapshot's defaults and the
        // history's initial view and rate), until the page's view and the host's records bring
        // their own.
        core::invokeCatching ("starting the editor's gain-reduction worker (no gain-reduction history is shown)", [&] {
            if (testHooks.beforeGainReductionWorker)
                testHooks.beforeGainReductionWorker();
            webEditor.setGainReductionWorker (std::make_unique<GainReductionHistoryWorker> (gainReductionHistory));
        }, &gainReductionWorkerFailureLogged);

        // From here on the closing steps run when this web editor goes.
        ++openWebEditors;
        webEditor.markOpen();
        editorOpen = true;
        const bool spectrumWasEnabled = ioSpectrumEnabled.exchange (true);

        const bool realtime = ! nonRealtime.load();
        if (ioSpectrumAnalyser != nullptr)
            ioSpectrumAnalyser->setEnabled (editorMeteringActive.load() && realtime);

        if (tonalResponse == nullptr)
            core::invokeCatching ("starting the tonal response (no tonal response is shown)", [this] {
                tonalResponse = std::make_unique<FrequencyResponseProcessor> ([this] { return telemetryWanted(); });
            });
        // An editor that finds the spectrum already on shares what was sent before.
        if (tonalResponse != nullptr && ! spectrumWasEnabled)
            tonalResponse->requestSent = false;

        saturationSpectrumWanted = true;
        if (saturationAnalyser != nullptr)
            saturationAnalyser->setActive (editorMeteringActive.load() && realtime);

        editorAttached = true;
        webEditor.updateVisibilityAndMetering();

        // Escape closes the page's preset browser while it is open; other keys follow the focus.
        editor->installKeyMonitor();

        editor->finishConstruction();
    });
    if (! created)
        editor.reset();
    return editor.release();
}

bool Processor::applyEditorVisibility (bool& editorVisible, bool visible)
{
    if (editorVisible != visible)
    {
        visibleWebEditors = std::max (0, visibleWebEditors + (visible ? 1 : -1));
        editorVisible = visible;
    }
    return switchTelemetryForVisibility();
}

bool Processor::switchTelemetryForVisibility()
{
    const bool visible = visibleWebEditors > 0;
    if (editorMeteringActive.exchange (visible) != visible)
    {
        meterResetRequested = true;
        gainReductionFeed.restartEpoch();
    }
    const bool metering = (visible || referenceLoopLoaded()) && ! nonRealtime.load();
    if (ioSpectrumAnalyser != nullptr)
        ioSpectrumAnalyser->setEnabled (visible && metering && ioSpectrumEnabled.load());
    if (referenceSpectrumAnalyser != nullptr)
        referenceSpectrumAnalyser->setEnabled (visible && referenceSpectrumWanted.load());
    if (saturationAnalyser != nullptr)
        saturationAnalyser->setActive (visible && metering && saturationSpectrumWanted.load());
    return metering;
}

bool Processor::telemetryWanted() const noexcept
{
    return editorMeteringActive.load() && ! nonRealtime.load();
}

void Processor::closeWebEditor (bool editorWasVisible)
{
    if (editorWasVisible && visibleWebEditors > 0)
        --visibleWebEditors;
    if (openWebEditors > 0)
        --openWebEditors;
    // Another editor is still open: the tonal response stays, and the analysers follow the
    // editors that remain.
    if (openWebEditors > 0)
    {
        (void) switchTelemetryForVisibility();
        return;
    }
    visibleWebEditors = 0;

    if (editorMeteringActive.exchange (false))
    {
        meterResetRequested = true;
        gainReductionFeed.restartEpoch();
    }
    for (auto* analyser : { ioSpectrumAnalyser.get(), referenceSpectrumAnalyser.get() })
        if (analyser != nullptr)
            analyser->setEnabled (false);
    if (saturationAnalyser != nullptr)
        saturationAnalyser->setActive (false);

    editorOpen = false;
    referenceSpectrumWanted = false;
    reference.setComparing (false);
    editorAttached = false;
    saturationSpectrumWanted = false;
    ioSpectrumEnabled = false;
    // Its thread is stopped and joined.
    tonalResponse.reset();
}
} // namespace Tessel2
