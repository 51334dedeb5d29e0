// The product's editor on a desktop window under a virtual X server, over a processor fed with
// audio at the pace of real time: the input/output spectrum analyser publishes its first frame
// within 2 s of the editor being shown (a margin for a loaded machine), and publishes nothing
// while the host renders offline. Run by CTest through xvfb-run.

#include "tests/processor/lifecycle/EditorTestSupport.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

namespace
{
// A bare virtual X server has no window manager, so some of the properties JUCE sets on its
// windows name atoms that do not exist there; the default handler would end the program.
int ignoreXError (Display*, XErrorEvent*) { return 0; }
[[maybe_unused]] const auto xErrorsIgnored = XSetErrorHandler (&ignoreXError);

constexpr double rate = 48000.0;
constexpr int block = 480;

/** Feeds the processor a sine in host blocks of 10 ms, each when its time has come. */
class RealTimeAudio
{
public:
    explicit RealTimeAudio (Tessel2::Processor& p) : processor (p), thread ([this] { run(); }) {}
    ~RealTimeAudio()
    {
        stop = true;
        thread.join();
    }

private:
    void run()
    {
        juce::AudioBuffer<float> buffer (2, block);
        juce::MidiBuffer midi;
        auto due = std::chrono::steady_clock::now();
        for (std::int64_t done = 0; ! stop; done += block)
        {
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < block; ++i)
                    buffer.setSample (ch, i, 0.25f * static_cast<float> (std::sin (2.0 * M_PI * 997.0 * static_cast<double> (done + i) / rate)));
            processor.processBlock (buffer, midi);
            due += std::chrono::microseconds (1'000'000 * block / static_cast<int> (rate));
            std::this_thread::sleep_until (due);
        }
    }

    Tessel2::Processor& processor;
    std::atomic<bool> stop { false };
    std::thread thread;
};

struct ShownEditor
{
    explicit ShownEditor (Tessel2::Processor& processor) : editor (t2test::openEditor (processor))
    {
        window.setUsingNativeTitleBar (true);
        window.setContentNonOwned (editor.get(), true);
        window.setVisible (true);
    }
    ~ShownEditor()
    {
        window.clearContentComponent();
        editor.reset();
    }

    std::unique_ptr<Tessel2::Editor> editor;
    juce::DocumentWindow window { "Tessel2", juce::Colours::black, juce::DocumentWindow::closeButton };
};

std::unique_ptr<Tessel2::Processor> preparedProcessor (bool offline)
{
    auto processor = std::make_unique<Tessel2::Processor> (std::make_shared<t2test::TestChainFactory>());
    t2test::useSilentWebHost (*processor);
    processor->setNonRealtime (offline);
    processor->prepareToPlay (rate, block);
    return processor;
}
} // namespace

TEST (EditorShown, TheSpectrumAnalyserPublishesWithinTwoSecondsOfRealTimeAudio)
{
    auto processor = preparedProcessor (false);
    ShownEditor shown (*processor);
    ASSERT_NE (shown.editor, nullptr);
    ASSERT_TRUE (t2test::runMessageLoopUntil ([&] { return shown.editor->getWebEditor().isShowing(); }));
    EXPECT_TRUE (shown.editor->getWebEditor().wasVisible());
    EXPECT_TRUE (processor->editorMeteringActive);
    EXPECT_TRUE (processor->getIoSpectrumAnalyser()->isThreadRunning());

    auto& frames = processor->getIoSpectrumFrames();
    const auto start = std::chrono::steady_clock::now();
    RealTimeAudio audio (*processor);
    const Tessel2::SpectrumTelemetryFrame* frame = nullptr;
    EXPECT_TRUE (t2test::runMessageLoopUntil ([&] { return (frame = frames.read()) != nullptr; }, std::chrono::seconds (2)));
    std::printf ("first input/output spectrum frame after %.0f ms\n",
                 std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count());

    // Hidden, the analysers stop.
    shown.window.setVisible (false);
    EXPECT_FALSE (processor->editorMeteringActive);
    EXPECT_FALSE (processor->getIoSpectrumAnalyser()->isThreadRunning());
}

TEST (EditorShown, NothingIsPublishedWhileTheHostRendersOffline)
{
    auto processor = preparedProcessor (true);
    ShownEditor shown (*processor);
    ASSERT_NE (shown.editor, nullptr);
    ASSERT_TRUE (t2test::runMessageLoopUntil ([&] { return shown.editor->getWebEditor().isShowing(); }));
    EXPECT_FALSE (shown.editor->getWebEditor().isMeteringActive());
    RealTimeAudio audio (*processor);
    t2test::runMessageLoopFor (std::chrono::seconds (2));
    EXPECT_EQ (processor->getIoSpectrumFrames().read(), nullptr);
    EXPECT_FALSE (processor->getIoSpectrumAnalyser()->isThreadRunning());
}
