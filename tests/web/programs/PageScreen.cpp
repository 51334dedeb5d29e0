/*
 * Bridges test code and the page in the web view in two ways: by running scripts and by reading
 * pixels off the screen. Script answers arrive asynchronously, so pageValue pumps the message loop
 * until one comes, and the promise, meter geometry and scale helpers build on it. Captures run an
 * external program and block the thread meanwhile, so captureScreenUntil pumps the loop before
 * each attempt to let the page draw. Problems are recorded as test failures and a fallback value
 * is returned, so callers still have to check what they get.
 */
#include "tests/web/programs/PageScreen.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace t2test
{
juce::var pageValue (semacro::WebView& view, const juce::String& script)
{
    // Shared with the callback, which may still come after a timed-out wait.
    auto value = std::make_shared<std::optional<juce::var>>();
    view.evaluateJavascript (script, [value] (const semacro::WebView::EvaluationResult& result) {
        *value = result.getResult() != nullptr ? *result.getResult() : juce::var ("error: " + *result.getError());
    });
    EXPECT_TRUE (runMessageLoopUntil ([&] { return value->has_value(); }, pagePatience)) << script;
    return value->value_or (juce::var());
}

// Parks the promise's outcome in a page global and polls it. Clearing the global first keeps an
// earlier call's answer from being taken for this one, and the closing `true` gives the script a
// plain value of its own. Calls must not overlap, as they share that global.
juce::String settledValue (semacro::WebView& view, const juce::String& promiseScript)
{
    pageValue (view, "window.__t2Settled = undefined; (" + promiseScript + ").then((v) => { window.__t2Settled = JSON.stringify(v); }, "
                     "(e) => { window.__t2Settled = JSON.stringify('error: ' + e.message); }); true");
    // Each poll runs the message loop again inside the predicate, so other callbacks may run in
    // between.
    EXPECT_TRUE (runMessageLoopUntil ([&] { return pageValue (view, "window.__t2Settled !== undefined") == juce::var (true); }, pagePatience));
    return pageValue (view, "window.__t2Settled").toString();
}

juce::File outputFile (const juce::String& name)
{
    const char* folder = std::getenv ("T2_WEBVIEW_OUTPUT");
    const auto base = folder != nullptr && *folder != '\0' ? juce::File (juce::String (folder)) : juce::File::getCurrentWorkingDirectory();
    return base.getChildFile (name);
}

juce::Image captureScreen (juce::Rectangle<int> bounds, const juce::File& shot)
{
    // Without this, a failed capture would load the picture left by an earlier one.
    shot.deleteFile();
    const auto path = shot.getFullPathName().toStdString();
    const char* argv[] = { "import", "-window", "root", path.c_str(), nullptr };
    pid_t pid = 0;
    // Starting at -1 makes a program that could not be started fail the check below too.
    int status = -1;
    if (posix_spawnp (&pid, "import", nullptr, nullptr, const_cast<char**> (argv), environ) == 0)
        waitpid (pid, &status, 0);
    EXPECT_EQ (status, 0) << "ImageMagick's import is missing or failed";
    const auto screen = juce::ImageFileFormat::loadFrom (shot);
    auto image = screen.isValid() ? screen.getClippedImage (bounds).createCopy() : juce::Image();
    if (image.isValid())
    {
        juce::PNGImageFormat png;
        // FileOutputStream appends to an existing file, so the full-screen capture has to go
        // before the clipped one is written.
        shot.deleteFile();
        juce::FileOutputStream out (shot);
        png.writeImageToStream (image, out);
    }
    return image;
}

juce::Image captureScreenUntil (juce::Rectangle<int> bounds, const juce::File& shot,
                                const std::function<bool (const juce::Image&)>& accept)
{
    const auto deadline = std::chrono::steady_clock::now() + pagePatience;
    for (;;)
    {
        runMessageLoopFor (std::chrono::milliseconds (300));
        auto image = captureScreen (bounds, shot);
        // On timeout the last image is returned even though it was not accepted.
        if ((image.isValid() && accept (image)) || std::chrono::steady_clock::now() >= deadline)
            return image;
    }
}

bool sameColour (juce::Colour a, juce::Colour b, int tolerance)
{
    return std::abs (a.getRed() - b.getRed()) <= tolerance && std::abs (a.getGreen() - b.getGreen()) <= tolerance
           && std::abs (a.getBlue() - b.getBlue()) <= tolerance;
}

int topLitRow (const juce::Image& image, int x, int top, int bottom, juce::Colour track)
{
    for (int y = top; y < bottom; ++y)
        if (! sameColour (image.getPixelAt (x, y), track, 6))
            return y;
    return bottom;
}

MeterBars meterBarsOf (semacro::WebView& view, const juce::String& meter)
{
    const auto geometry = juce::JSON::parse (pageValue (view, "JSON.stringify(window.__t2Page.metering.geometry()." + meter + ")").toString());
    EXPECT_TRUE (geometry.isObject()) << "the page gave no geometry of its " << meter << " meter";
    const double barTop = geometry["top"], barHeight = geometry["height"], barLeft = geometry["left"], barRight = geometry["right"];
    MeterBars bars;
    bars.top = juce::roundToInt (barTop);
    // Rounds the sum, not its parts: top 10.4 and height 100.3 give 111, where 10 + 100 would give
    // 110.
    bars.bottom = juce::roundToInt (barTop + barHeight);
    bars.height = barHeight;
    // The RMS bar is drawn 3 pixels in from either side of its channel's bar.
    bars.columns = { juce::roundToInt (barLeft + 1.5), juce::roundToInt (barRight + 1.5) };
    return bars;
}

int meterRowOf (semacro::WebView& view, const MeterBars& bars, double db)
{
    const auto rowText = settledValue (view, "import('./assets/colorToUniform.js').then((m) => m.meterRow(" + juce::String (db) + ", "
                                                 + juce::String (bars.height) + "))");
    // JSON::parse takes only an object or array at the top level, so a bare 42 is read as [42]. An
    // "error: ..." text parses to a string and fails the number check.
    const auto row = juce::JSON::parse ("[" + rowText + "]")[0];
    if (! row.isInt() && ! row.isDouble())
    {
        ADD_FAILURE() << "the page's scale answered " << rowText;
        // Far above the bar, so a caller's range check rejects it.
        return bars.top - 1000;
    }
    return bars.top + static_cast<int> (row);
}
} // namespace t2test
