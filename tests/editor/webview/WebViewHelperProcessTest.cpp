#include "editor/webview/WebViewHelperProcess.h"

#include "editor/webview/WebViewProtocol.h"

#include <gtest/gtest.h>

namespace web_view_helper_process_test
{

namespace
{
using semacro::WebViewHelperProcess;

TEST (WebViewHelperProcess, LooksForTheHelperBesideTheModulesBinary)
{
    // This test program is the module here; in the plug-in it is the plug-in's shared object.
    const auto expected = juce::File::getSpecialLocation (juce::File::currentExecutableFile)
                              .getSiblingFile (semacro::webview_protocol::helperExecutableName);
    EXPECT_EQ (WebViewHelperProcess::defaultExecutable(), expected);
}

TEST (WebViewHelperProcess, AMissingHelperIsReportedNotStarted)
{
    WebViewHelperProcess process;
    const auto failure = process.start (juce::File ("/nonexistent/Tessel2WebViewHelper"), 0);
    EXPECT_TRUE (failure.contains ("missing")) << failure;
    EXPECT_LT (process.processId(), 0);
    EXPECT_TRUE (process.finish (std::chrono::milliseconds (0)));
}
} // namespace

} // namespace web_view_helper_process_test
