// The theme panel's four rows of the web editor's command table, through the page's native
// functions: the capability from the developer flag, load and save answers, and the dock
// switch with the request it leaves to the product's table.

#include "editor/host/WebBasedEditor.h"
#include "presets/MaterialStudioStore.h"
#include "runtime/bridges/JuceBridges.h"
#include "runtime/json/Json.h"
#include "tests/editor/host/HostTestSupport.h"
#include "tests/presets/PresetTestSupport.h"
#include "tests/presets/ThemeTestSupport.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace material_studio_requests_test
{

namespace
{
using Miro::Json::Value;
namespace presets = core::presets;

// A hosted editor whose one variable is the developer flag. Tests send actions with query(), which
// uses the same native function list the page is given, and then read the answer, the GUI state
// and the requests that got as far as the host callback.
struct PanelHost : t2test::BasicHostFixture<>
{
    explicit PanelHost (bool flag) : BasicHostFixture (flag ? std::set<std::string> { presets::materialStudioFlag } : std::set<std::string> {})
    {
        // Records the request and sets no answer, so anything passed on comes back with a null
        // result. The callback holds this, so the panel must stay at its address.
        host->callback = [this] (semacro::ReqInfo& info) { productRequests.push_back (info.request); };
    }

    /** The "query" answer envelope. */
    Value query (const Value& request)
    {
        // The function is picked by its position: query is the second entry, so reordering the
        // native functions breaks every test here.
        const auto& functions = record.options.getNativeFunctions();
        Value answer;
        // The completion writes to a local by reference and the local is returned at once, so this
        // relies on the function answering before it returns.
        functions.at (1).second ({ core::jsonToVar (request) }, [&] (const juce::var& a) { answer = core::varToJson (a); });
        return answer;
    }

    plugins::GuiState& gui() { return plugin.state.gui; }

    std::vector<Value> productRequests;
};

Value request (const char* action) { return Miro::Json::Object { { "action", action } }; }

TEST (MaterialStudioRequests, WithTheFlag)
{
    // Declared before the panel, so the temporary home is in place when the host is built and
    // outlasts it.
    t2test::PresetHome home;
    PanelHost panel (true);
    // The whole envelope is compared here, which pins "result" as its only member; most later
    // checks look only inside it.
    EXPECT_EQ (panel.query (request ("getMaterialStudioCapability")), Value (Miro::Json::Object { { "result", presets::materialStudioCapability (true) } }));

    // A build without a development source root has no factory slot, so loads end there.
    if (presets::developmentThemeSourceRoot().empty())
        EXPECT_EQ (panel.query (request ("loadMaterialStudioFiles")).at ("result"),
                   Value (Miro::Json::Object { { "ok", false }, { "error", "Development theme source directory is unavailable" } }));

    const auto draftsPath = (home.makerData() / "FrontendPresets" / "tessel2-material-studio.json").string();
    const auto store = Miro::Json::toString (Miro::Json::Object {
        { "schemaVersion", 1 }, { "activeId", "mine" }, { "themes", Miro::Json::Object { { "mine", t2test::minimalTheme (1, "mine") } } } });
    // No drafts file exists yet, so the expected text is empty. The encoding key sits among the
    // save's own keys and must not count as an unsupported field.
    Value save = Miro::Json::Object { { "action", "saveMaterialStudioFile" }, { "slot", "drafts" }, { "contents", store },
                                      { "expectedContents", "" }, { "__t2ResponseEncoding", "plain" } };
    EXPECT_EQ (panel.query (save).at ("result"),
               Value (Miro::Json::Object { { "ok", true }, { "destination", draftsPath }, { "contents", store } }));
    EXPECT_EQ (t2test::PresetHome::readBytes (draftsPath), store);

    // Dock, dock again, undock: the height doubles once and comes back.
    panel.gui().currentSize = { 1032, 625 };
    Value dock = Miro::Json::Object { { "action", "setMaterialStudioDock" }, { "open", true } };
    EXPECT_EQ (panel.query (dock).at ("result"), presets::materialStudioCapability (true));
    EXPECT_EQ (panel.query (dock).at ("result"), presets::materialStudioCapability (true));
    // 625 becomes 1250 on the first dock. The second finds the factor already at 1.0 and must not
    // go on to 2500.
    EXPECT_EQ (panel.gui().currentSize, (plugins::WindowSize { 1032, 1250 }));
    EXPECT_EQ (panel.gui().extraHeightFactor, 1.0);
    dock.asObject()["open"] = false;
    EXPECT_EQ (panel.query (dock).at ("result"), presets::materialStudioCapability (true));
    EXPECT_EQ (panel.gui().currentSize, (plugins::WindowSize { 1032, 625 }));
    EXPECT_TRUE (panel.productRequests.empty());

    // Without a bool "open" the request goes on to the product's table and nothing changes.
    dock.asObject()["open"] = "yes";
    // The recording callback gives no answer, hence the null result.
    EXPECT_EQ (panel.query (dock), Value (Miro::Json::Object { { "result", nullptr } }));
    // Has to be an ASSERT, since front() on an empty vector is undefined.
    ASSERT_EQ (panel.productRequests.size(), 1u);
    EXPECT_EQ (panel.productRequests.front(), dock);
    EXPECT_EQ (panel.gui().currentSize, (plugins::WindowSize { 1032, 625 }));
    EXPECT_EQ (panel.gui().extraHeightFactor, 0.0);
}

TEST (MaterialStudioRequests, WithoutTheFlag)
{
    t2test::PresetHome home;
    PanelHost panel (false);
    const auto refused = Value (Miro::Json::Object { { "ok", false }, { "error", "Native Zizizuza Vazire capability is unavailable" } });
    EXPECT_EQ (panel.query (request ("getMaterialStudioCapability")).at ("result"), presets::materialStudioCapability (false));
    EXPECT_EQ (panel.query (request ("loadMaterialStudioFiles")).at ("result"), refused);
    // "{}" is no valid named store, yet the refusal names the capability, so that check comes
    // before the contents are looked at.
    EXPECT_EQ (panel.query (Miro::Json::Object { { "action", "saveMaterialStudioFile" }, { "slot", "drafts" }, { "contents", "{}" },
                                                 { "expectedContents", "" } })
                   .at ("result"),
               refused);

    panel.gui().currentSize = { 1032, 625 };
    // With the flag off, even a non-bool "open" is answered here; with the flag on, the same
    // request would go to the product's callback.
    for (const Value open : { Value (true), Value ("yes") })
        EXPECT_EQ (panel.query (Miro::Json::Object { { "action", "setMaterialStudioDock" }, { "open", open } }).at ("result"),
                   presets::materialStudioCapability (false));
    EXPECT_EQ (panel.gui().currentSize, (plugins::WindowSize { 1032, 625 }));
    EXPECT_TRUE (panel.productRequests.empty());
}
} // namespace

} // namespace material_studio_requests_test
