#pragma once

// Editors of the product over a processor, with a web view of the tests' own (no helper process
// starts) and no developer flags, and a look at the process's threads by name.

#include "processor/editor/Editor.h"
#include "tests/processor/ProcessorTestSupport.h"

#include <dirent.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace t2test
{
/** A web view that shows nothing and loads nothing. */
class SilentView final : public semacro::BrowserView
{
public:
    juce::Component& getComponent() override { return component; }
    void goToURL (const juce::String& url) override { lastUrl = url; }
    void evaluateJavascript (const juce::String&) override {}
    void setKeyboardCapture (bool) override {}
    void grabKeyboardFocus() override {}
    void giveAwayKeyboardFocus() override {}

    juce::Component component;
    juce::String lastUrl;
};

/** Makes the processor's editors with a silent view and without developer flags. */
inline void useSilentWebHost (Tessel2::Processor& processor)
{
    processor.testHooks.configureWebHost = [] (Tessel2::WebHostServices& host) {
        host.services.flags = [] (const std::string&) { return false; };
        host.services.makeView = [] (const semacro::WebViewOptions&) { return std::make_unique<SilentView>(); };
        host.services.log = [] (const juce::String&) {};
    };
}

/** The product's editor of the processor, owned as the host's wrapper owns it. */
inline std::unique_ptr<Tessel2::Editor> openEditor (Tessel2::Processor& processor)
{
    return std::unique_ptr<Tessel2::Editor> (dynamic_cast<Tessel2::Editor*> (processor.createEditor()));
}

/** The names of the process's threads, as the system shows them (at most 15 bytes). */
inline std::vector<std::string> threadNames()
{
    std::vector<std::string> names;
    if (DIR* tasks = ::opendir ("/proc/self/task"))
    {
        while (const dirent* entry = ::readdir (tasks))
        {
            if (entry->d_name[0] == '.')
                continue;
            std::ifstream comm (std::string ("/proc/self/task/") + entry->d_name + "/comm");
            std::string name;
            if (std::getline (comm, name))
                names.push_back (name);
        }
        ::closedir (tasks);
    }
    return names;
}

inline int countThreadsNamed (const std::string& name)
{
    int count = 0;
    for (const auto& each : threadNames())
        count += each == name ? 1 : 0;
    return count;
}
} // namespace t2test
