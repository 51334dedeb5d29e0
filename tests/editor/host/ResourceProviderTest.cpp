/*
 * Exercises the host's resource provider, which answers a page request with bytes and a MIME type
 * or with nothing. A request path is first normalised, then resolved either to an embedded file
 * or, under the binary prefix, to the current revision of a published channel. ProviderFixture
 * swaps the embedded files for a small table, while the other tests use the plain HostFixture. The
 * helpers behind the provider, path normalising, the MIME table and revision parsing, are also
 * tested directly, and the last test reads a channel while another thread publishes to it.
 */
#include "editor/host/WebBasedEditor.h"
#include "tests/editor/host/HostTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace resource_provider_test
{

using t2test::HostFixture;

namespace
{
std::vector<char> bytesOf (const std::string& text) { return { text.begin(), text.end() }; }

std::string textOf (const semacro::WebViewOptions::Resource& resource)
{
    std::string text;
    for (auto b : resource.data)
        text += static_cast<char> (b);
    return text;
}

/** A host whose embedded files are a small table: each file's bytes are its own path. */
struct ProviderFixture : HostFixture
{
    ProviderFixture()
    {
        // The base class has already built the host when this body runs, so the table takes effect
        // only because the provider consults it at request time.
        files.emplace();
        for (const char* path : { "dist/index.html", "dist/assets/index.js", "dist/licenses.html", "dist/Page.HTML",
                                  "common/Parameters.json", "dist/assets/logo.PNG", "dist/assets/README", "dist/assets/a.xyz",
                                  "dist/assets/font.woff2" })
            (*files)[path] = bytesOf (path);
        (*files)["dist/assets/empty.css"] = {};
    }

    /** The embedded path served for a request path, and its type; "" when nothing is. */
    std::pair<std::string, std::string> serve (const juce::String& path)
    {
        const auto resource = host->resourceProvider (path);
        if (! resource)
            return { "", "<none>" };
        return { textOf (*resource), resource->mimeType.toStdString() };
    }
};

constexpr const char* html = "text/html; charset=utf-8";
constexpr const char* js = "text/javascript; charset=utf-8";
constexpr const char* json = "application/json; charset=utf-8";
} // namespace

TEST (ResourceProvider, ResolvesPageFilesByTheirRules)
{
    ProviderFixture f;
    // An empty normalised path means the index page, which is why a bare host or "#top" yields it.
    // Leading directories may be dropped to find a file: "/foo/assets/index.js" reaches
    // "dist/assets/index.js". File names are matched by case, so "Page.HTML" is found and
    // "page.HTML" is not, but the extension is looked up regardless of case, so "logo.PNG" is
    // still image/png.
    const struct
    {
        const char* path;
        // As each embedded file holds its own path, the bytes served show which file was chosen.
        const char* served;
        const char* type;
    } cases[] {
        { "", "dist/index.html", html },
        { "/", "dist/index.html", html },
        { "//index.html", "dist/index.html", html },
        { "  /index.html  ", "dist/index.html", html },
        { "tessel2://app/index.html?x=1#top", "dist/index.html", html },
        { "https://example.invalid", "dist/index.html", html },
        { "index.html?v=2", "dist/index.html", html },
        { "#top", "dist/index.html", html },
        { "./assets/index.js", "dist/assets/index.js", js },
        { "././assets/index.js", "dist/assets/index.js", js },
        { "/foo/assets/index.js", "dist/assets/index.js", js },
        { "sub/licenses.html", "dist/licenses.html", html },
        { "deep/sub/Page.HTML", "dist/Page.HTML", html },
        { "common/Parameters.json", "common/Parameters.json", json },
        { "x/common/Parameters.json", "common/Parameters.json", json },
        { "assets/logo.PNG", "dist/assets/logo.PNG", "image/png" },
        { "assets/README", "dist/assets/README", "" },
        { "assets/a.xyz", "dist/assets/a.xyz", "" },
        { "assets/font.woff2", "dist/assets/font.woff2", "font/woff2" },
        // Not embedded, or empty: nothing.
        { "page.HTML", "", "<none>" },
        { "Assets/index.js", "", "<none>" },
        { "assets/empty.css", "", "<none>" },
        { "missing.js", "", "<none>" },
    };
    for (const auto& c : cases)
    {
        const auto [served, type] = f.serve (c.path);
        EXPECT_EQ (served, c.served) << c.path;
        EXPECT_EQ (type, c.type) << c.path;
    }
}

TEST (ResourceProvider, NormalisesPaths)
{
    const struct
    {
        const char* path;
        const char* normalised;
    } cases[] {
        { "?a/b", "" },      { " a b ", "a b" },          { "x://host", "" },   { "x://host/a/b?c", "a/b" },
        { "///./a", "a" },   { "a/./b", "a/./b" },        { "./../a", "../a" }, { "/a#b?c", "a" },
        { "a?b#c", "a" },    { "s://h//p", "p" },         { "rel/x://h/q", "q" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (semacro::WebBasedEditor::normalizeResourcePath (c.path), juce::String (c.normalised)) << c.path;
}

TEST (ResourceProvider, TheMimeTableHasItsSixteenRows)
{
    // The keys are lower-case extensions without a dot. Source maps share the JSON type.
    const std::map<std::string, std::string> expected {
        { "htm", html },
        { "html", html },
        { "txt", "text/plain; charset=utf-8" },
        { "jpg", "image/jpeg" },
        { "jpeg", "image/jpeg" },
        { "svg", "image/svg+xml" },
        { "ico", "image/vnd.microsoft.icon" },
        { "json", json },
        { "png", "image/png" },
        { "css", "text/css; charset=utf-8" },
        { "map", json },
        { "js", js },
        { "mjs", js },
        { "woff2", "font/woff2" },
        { "ttf", "font/ttf" },
        { "tar", "application/x-tar" },
    };
    std::vector<std::thread> firstUsers;
    std::atomic<int> agreeing { 0 };
    // Several threads ask for the table at once, so that building it on first use has to hold up
    // under concurrent callers. Copying into a std::map makes the comparison independent of the
    // table's own order.
    for (int i = 0; i < 4; ++i)
        firstUsers.emplace_back ([&] {
            const auto& table = semacro::WebBasedEditor::buildMimeTypeTable();
            if (std::map<std::string, std::string> (table.begin(), table.end()) == expected)
                ++agreeing;
        });
    for (auto& t : firstUsers)
        t.join();
    EXPECT_EQ (agreeing.load(), 4);
    // The same address on both calls shows that callers share one table and that it is not
    // rebuilt.
    EXPECT_EQ (&semacro::WebBasedEditor::buildMimeTypeTable(), &semacro::WebBasedEditor::buildMimeTypeTable());
}

TEST (ResourceProvider, ServesTheRealIndexPage)
{
    HostFixture f;
    const auto resource = f.host->resourceProvider ("//index.html");
    ASSERT_TRUE (resource.has_value());
    EXPECT_EQ (resource->mimeType, html);
    // This fixture leaves the file table alone, so the page comes from the resources embedded in
    // the build and its size can be checked against them.
    EXPECT_EQ (resource->data.size(), semacro::findEmbeddedResource ("dist/index.html").size());
}

TEST (ResourceProvider, ReadsRevisionsTheWayAtollDoes)
{
    // Leading whitespace and one sign are accepted, and reading stops at the first character that
    // is not a digit; no digits at all gives 0. Negative numbers wrap to unsigned, so "-1" becomes
    // the largest 64-bit value. A number outside the signed 64-bit range gives no revision instead
    // of being clamped.
    const struct
    {
        const char* text;
        std::optional<std::uint64_t> revision;
    } cases[] {
        { "7", 7 },
        { "+7", 7 },
        { " 7", 7 },
        { "\t\n 7x", 7 },
        { "x7", 0 },
        { "", 0 },
        { "-", 0 },
        { "-1", ~std::uint64_t { 0 } },
        { "9223372036854775807", 9223372036854775807ull },
        { "-9223372036854775808", 9223372036854775808ull },
        { "9223372036854775808", std::nullopt },
        { "1234567890123456789012345", std::nullopt },
        { "007", 7 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (semacro::WebBasedEditor::parseRevision (c.text), c.revision) << '"' << c.text << '"';
}

TEST (ResourceProvider, ServesOnlyTheCurrentRevisionOfABinaryChannel)
{
    HostFixture f;
    auto publish = [&] (const std::string& channel, std::size_t size) {
        return f.host->publishBinaryFrame (channel, std::vector<std::byte> (size, std::byte { 0x5a }), nullptr);
    };
    // Each publication raises the channel's revision by one, starting at 1. The sizes run from 10
    // to 16, so revision 7 is the block of 16 bytes and the size tells which revision was served.
    for (int i = 0; i < 7; ++i)
        publish ("C", 10 + static_cast<std::size_t> (i));
    publish ("12abc", 3);

    // The channel is the first segment after the prefix and the revision is the last one, so
    // "C/x/7" still reads as channel C, revision 7. Both an older revision (6) and one not yet
    // published (8) are refused, and the prefix is matched by case.
    const struct
    {
        const char* path;
        std::size_t size; // 0: nothing served
    } cases[] {
        { "__t2_binary/C/7", 16 },
        { "/__t2_binary/C/7?t=1", 16 },
        { "tessel2://app/__t2_binary/C/7", 16 },
        { "__t2_binary/C/+7", 16 },
        { "__t2_binary/C/ 7", 16 },
        { "__t2_binary/C/x/7", 16 },
        { "__t2_binary/C/6", 0 },
        { "__t2_binary/C/8", 0 },
        { "__t2_binary/C/1234567890123456789012345", 0 },
        { "__t2_binary/C", 0 },       // the revision is read from "C": 0
        { "__t2_binary/12abc", 0 },   // read from "12abc": 12, but the channel is at 1
        { "__t2_binary/D/1", 0 },
        { "__T2_BINARY/C/7", 0 },
    };
    for (const auto& c : cases)
    {
        const auto resource = f.host->resourceProvider (c.path);
        if (c.size == 0)
        {
            // A refused request holds no resource, so the loop must move on before the checks that
            // dereference it.
            EXPECT_FALSE (resource.has_value()) << c.path;
            continue;
        }
        ASSERT_TRUE (resource.has_value()) << c.path;
        EXPECT_EQ (resource->data.size(), c.size) << c.path;
        EXPECT_EQ (resource->mimeType, "application/octet-stream");
    }

    publish ("1", 4); // the channel "1" at revision 1: "__t2_binary/1" reads revision 1 from it
    // With a single segment, the same text names the channel and supplies the revision, so this
    // works only when the two agree.
    EXPECT_TRUE (f.host->resourceProvider ("__t2_binary/1").has_value());
}

TEST (ResourceProvider, ServesWholeBlocksWhilePublicationsRace)
{
    HostFixture f;
    constexpr int publications = 400;
    std::atomic<bool> done { false };
    std::thread writer ([&] {
        for (int i = 1; i <= publications; ++i)
        {
            // Block i holds i % 251 in every byte and is i bytes long.
            f.host->publishBinaryFrame ("race", std::vector<std::byte> (static_cast<std::size_t> (i), static_cast<std::byte> (i % 251)),
                                        nullptr);
        }
        done = true;
    });

    // The rounds go on until one has started after the writer finished (and five have run), so
    // at least that one meets the last revision still held.
    int served = 0;
    for (int round = 0;; ++round)
    {
        // The flag is read before the round begins. Reading it at the end could accept a round
        // whose early requests still ran alongside the writer.
        const bool startedAfterTheWriter = done;
        // Steps of 7 from 1 land exactly on 400 (1 + 57 * 7), the last publication. Without that,
        // the final round could find nothing to serve.
        for (int r = 1; r <= publications; r += 7)
        {
            const auto resource = f.host->resourceProvider ("__t2_binary/race/" + juce::String (r));
            // A miss is normal here, as a revision is refused both before it is published and once
            // a newer one has replaced it.
            if (! resource)
                continue;
            ++served;
            ASSERT_EQ (resource->data.size(), static_cast<std::size_t> (r));
            for (auto b : resource->data)
                ASSERT_EQ (b, static_cast<std::byte> (r % 251));
        }
        if (startedAfterTheWriter && round >= 5)
            break;
    }
    writer.join();
    // After the join nothing can replace the last block, so this request has to succeed.
    const auto last = f.host->resourceProvider ("__t2_binary/race/" + juce::String (publications));
    ASSERT_TRUE (last.has_value());
    EXPECT_EQ (last->data.size(), static_cast<std::size_t> (publications));
    EXPECT_GE (served, 1);
}

} // namespace resource_provider_test
