#pragma once

// What the programs that show the page in the real web view under a virtual X server share:
// a page script's value read back through the message loop, the screen captured with
// ImageMagick's import, and the page's level meters found on the page and read off a capture.
// Message thread only.

#include "editor/webview/WebView.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <chrono>
#include <functional>

namespace t2test
{
/** How long the page, the web view or the screen gets before a program gives up. */
constexpr auto pagePatience = std::chrono::seconds (30);

/** The value of a page script (decoded from JSON; "error: ..." when the script failed), waited
    for on the message loop; a test failure, and void, when none came. */
juce::var pageValue (semacro::WebView& view, const juce::String& script);

/** The value a page script's promise settles with, as JSON text ("error: ..." as a JSON text
    when it was rejected). */
juce::String settledValue (semacro::WebView& view, const juce::String& promiseScript);

/** The screen inside `bounds` (screen coordinates), written as a PNG file to `shot` too; an
    invalid image when the capture failed (a test failure). */
juce::Image captureScreen (juce::Rectangle<int> bounds, const juce::File& shot);

/** captureScreen again after every 300 ms of message loop until `accept` holds or patience
    runs out: a busy machine can take a while to composite the page's frames. */
juce::Image captureScreenUntil (juce::Rectangle<int> bounds, const juce::File& shot,
                                const std::function<bool (const juce::Image&)>& accept);

/** The file `name` in the programs' output folder (T2_WEBVIEW_OUTPUT, else the working folder). */
juce::File outputFile (const juce::String& name);

[[nodiscard]] bool sameColour (juce::Colour a, juce::Colour b, int tolerance);

/** The meter track's colour of the page's palette: a bar's unlit pixels. */
inline const juce::Colour meterTrackColour { 0xff262a33 };

/** The top lit row of a meter bar's column x between rows top and bottom (the track's colour is
    unlit), or bottom when nothing is lit. */
[[nodiscard]] int topLitRow (const juce::Image& image, int x, int top, int bottom, juce::Colour track = meterTrackColour);

/** The two bars (left and right) of one of the page's level meters, in pixels of the page's
    viewport (which a capture of the web view's bounds has at the same place). */
struct MeterBars
{
    int top = 0;
    int bottom = 0;
    /** The bar's height in CSS pixels, as the page's scale takes it. */
    double height = 0.0;
    /** One column inside each bar, clear of the RMS bar drawn inside it. */
    std::array<int, 2> columns {};
};

/** Where the page lays out the bars of its "input" or "output" meter. */
[[nodiscard]] MeterBars meterBarsOf (semacro::WebView& view, const juce::String& meter);

/** The viewport row of the top lit pixel that the page's own meter scale (`meterRow` of its
    colours and scales module) gives a level of `db` on these bars. */
[[nodiscard]] int meterRowOf (semacro::WebView& view, const MeterBars& bars, double db);
} // namespace t2test
