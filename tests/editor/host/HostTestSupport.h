#pragma once

#include "editor/host/WebBasedEditor.h"
#include "plugin/update/InfoHolder.h"
#include "tests/plugin/PluginTestSupport.h"

#include "editor/resources/EmbeddedResources.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace t2test
{
/** A message-thread scheduler on a clock of its own: delays run when advance() passes their
    time, posted tasks when runPosted() is called. */
class FakeScheduler final : public semacro::MessageThreadScheduler
{
public:
    void callAfterDelay (int milliseconds, std::function<void()> task) override
    {
        delayed.emplace (std::make_pair (now + milliseconds, sequence++), std::move (task));
    }

    void post (std::function<void()> task) override { posted.push_back (std::move (task)); }

    /** Moves the clock to `time` (ms), running every delay due on the way, in time order. */
    void advanceTo (long time)
    {
        while (! delayed.empty() && delayed.begin()->first.first <= time)
        {
            auto node = delayed.extract (delayed.begin());
            now = node.key().first;
            node.mapped()();
        }
        now = time;
    }

    void advance (long milliseconds) { advanceTo (now + milliseconds); }

    void runPosted()
    {
        auto tasks = std::move (posted);
        posted.clear();
        for (auto& task : tasks)
            task();
    }

    [[nodiscard]] std::size_t pendingDelays() const { return delayed.size(); }
    [[nodiscard]] std::size_t pendingPosts() const { return posted.size(); }

    long now = 0;

private:
    std::map<std::pair<long, long>, std::function<void()>> delayed;
    std::vector<std::function<void()>> posted;
    long sequence = 0;
};

/** A view that records what the browser asks of it. */
class FakeView final : public semacro::BrowserView
{
public:
    struct Record
    {
        std::vector<juce::String> urls;
        std::vector<juce::String> evaluated;
        std::vector<juce::String> focusCalls;
        std::vector<bool> captures;
        semacro::WebViewOptions options;
    };

    FakeView (Record& r, const semacro::WebViewOptions& options) : record (r) { record.options = options; }

    juce::Component& getComponent() override { return component; }
    void goToURL (const juce::String& url) override { record.urls.push_back (url); }
    void evaluateJavascript (const juce::String& script) override { record.evaluated.push_back (script); }
    void setKeyboardCapture (bool capture) override { record.captures.push_back (capture); }
    void grabKeyboardFocus() override { record.focusCalls.push_back ("grab"); }
    void giveAwayKeyboardFocus() override { record.focusCalls.push_back ("giveAway"); }

    /** Plays the web view: a load finished, or failed. */
    void finishLoad (const juce::String& url = "tessel2://app/index.html") { pageFinished (url); }
    bool failLoad (const juce::String& text) { return networkError (text); }

    juce::Component component;
    Record& record;
};

/** A host over a TestPlugin (or a plug-in derived from it) with its own update holder, a fake
    clock, a fake view and the given developer flags. */
template <class Plugin = TestPlugin>
struct BasicHostFixture
{
    explicit BasicHostFixture (std::set<std::string> flags = {}, std::vector<char> table = {}, bool useTable = false)
        : presentFlags (std::move (flags))
    {
        plugin.infoHolder = &holder;
        semacro::WebBasedEditor::Services services;
        services.flags = [this] (const std::string& name) { return presentFlags.count (name) != 0; };
        services.scheduler = scheduler;
        services.makeView = [this] (const semacro::WebViewOptions& options) {
            auto made = std::make_unique<FakeView> (record, options);
            view = made.get();
            return made;
        };
        services.log = [this] (const juce::String& line) { logLines.push_back (line); };
        services.clock = [this] { return clockMs; };
        services.embeddedFile = [this] (std::string_view path) -> std::vector<char> {
            if (! files)
                return semacro::findEmbeddedResource (path);
            const auto found = files->find (std::string (path));
            return found != files->end() ? found->second : std::vector<char> {};
        };
        services.windowSize = [this] { return windowSize; };
        services.applyWindowBounds = [this] (juce::Rectangle<int> bounds) { appliedBounds.push_back (bounds); };
        if (useTable)
            services.parameterTable = [table] { return table; };
        host = std::make_unique<semacro::WebBasedEditor> (plugin, std::move (services));
    }

    ~BasicHostFixture() { host.reset(); }

    std::set<std::string> presentFlags;
    product::InfoHolder holder { std::string() };
    Plugin plugin;
    std::shared_ptr<FakeScheduler> scheduler = std::make_shared<FakeScheduler>();
    FakeView::Record record;
    FakeView* view = nullptr;
    std::vector<juce::String> logLines;
    /** The host's clock (ms). */
    double clockMs = 0.0;
    /** The embedded page files the host sees; the real ones when unset. */
    std::optional<std::map<std::string, std::vector<char>>> files;
    /** The editor window's size, and every rectangle a resize applied to it. */
    juce::Point<int> windowSize { 1000, 600 };
    std::vector<juce::Rectangle<int>> appliedBounds;
    std::unique_ptr<semacro::WebBasedEditor> host;
};

using HostFixture = BasicHostFixture<>;

/** The payload text of an event script, unescaped; empty when the script is none. */
inline juce::String eventIdOf (const juce::String& script)
{
    const juce::String prefix = "window.__JUCE__.backend.emitByBackend(\"";
    if (! script.startsWith (prefix))
        return {};
    return script.substring (prefix.length()).upToFirstOccurrenceOf ("\"", false, false);
}
} // namespace t2test
