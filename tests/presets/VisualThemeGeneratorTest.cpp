// The visual theme validator against a generator of our own in Python (theme_documents.py):
// random valid documents of both schemas up to every bound, and copies with one random change
// whose expected message the generator works out with its own rendering of the rules.

#include "presets/VisualThemeValidator.h"
#include "runtime/json/Json.h"
#include "tests/presets/PresetTestSupport.h"
#include "tests/presets/ThemeTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

namespace visual_theme_generator_test
{

#ifndef T2_THEME_GENERATOR
#error "T2_THEME_GENERATOR names the generator script"
#endif

namespace
{
TEST (VisualThemeGenerator, AgreesOnEveryDocument)
{
    t2test::TemporaryFolder folder;
    const auto output = (folder.path() / "themes.json").string();
    // T2_THEME_SEED runs another set of documents than the usual one.
    const char* seed = std::getenv ("T2_THEME_SEED");
    const auto python = t2test::runProgram ({ "/usr/bin/python3", T2_THEME_GENERATOR, seed != nullptr ? seed : "2026", "200", output });
    ASSERT_EQ (python.exitCode, 0) << python.output;

    const auto cases = Miro::Json::parse (t2test::PresetHome::readBytes (output));
    ASSERT_EQ (cases.asArray().size(), 400u);
    std::map<std::string, int> messages;
    int disagreements = 0;
    for (std::size_t i = 0; i < cases.asArray().size(); ++i)
    {
        const auto& item = cases.asArray()[i];
        const auto& expected = item.at ("expected").asString();
        auto actual = t2test::themeFailure (item.at ("document"));
        if (actual.starts_with ("out_of_range: "))
            actual.erase (0, 14);
        ++messages[actual];
        if (actual != expected && ++disagreements <= 5)
            ADD_FAILURE() << "case " << i << ": expected \"" << expected << "\", got \"" << actual << "\"\n"
                          << Miro::Json::toString (item.at ("document")).substr (0, 4000);
    }
    EXPECT_EQ (disagreements, 0);
    EXPECT_GT (messages.size(), 20u) << "the changes reach too few rules";
}
} // namespace

} // namespace visual_theme_generator_test
