#include "plugin/update/WebsiteAddress.h"

#include "runtime/files/SpecialLocation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace website_address_test
{

namespace fs = std::filesystem;

namespace
{
/** Makes exactly these files (and folders, for names ending in "/") in the flags folder. */
void setFlags (const std::vector<std::string>& names)
{
    const fs::path flags = fs::path (okvp::specialLocation (okvp::SpecialLocation::Desktop)) / "T2Flags";
    fs::remove_all (flags);
    fs::create_directories (flags);
    for (const auto& name : names)
    {
        if (name.ends_with ("/"))
            fs::create_directories (flags / name);
        else
            std::ofstream (flags / name) << "";
    }
}

struct FlagsCleanUp
{
    ~FlagsCleanUp() { setFlags ({}); }
};
} // namespace

TEST (WebsiteAddress, TheFlagsFolderSelectsOneValidSubdomainOrElseWww)
{
    const FlagsCleanUp cleanUp;
    struct Case
    {
        std::vector<std::string> files;
        std::string subdomain;
    };
    const Case cases[] = {
        { {}, "www" },
        { { "subdomain_Staging.txt" }, "staging" },
        { { "subdomain_a.txt", "subdomain_b.txt" }, "www" },                // the flags disagree
        { { "subdomain_-x.txt" }, "www" },                                  // a hyphen may not come first
        { { "subdomain_x-.txt" }, "www" },
        { { "subdomain_dev-2.txt", "subdomain_DEV-2.txt", "notes.txt" }, "dev-2" },
        { { "subdomain_-x.txt", "subdomain_beta.txt" }, "beta" },           // the invalid one is ignored
        { { "subdomain_a.b.txt" }, "www" },
        { { "subdomain_.txt" }, "www" },                                    // nothing between prefix and suffix
        { { "subdomain_beta.TXT" }, "www" },                                // the suffix is case-sensitive
        { { "Subdomain_beta.txt" }, "www" },
        { { "subdomain_beta.txt/" }, "www" },                               // a folder, not a file
        { { "subdomain_" + std::string (63, 'q') + ".txt" }, std::string (63, 'q') },
        { { "subdomain_" + std::string (64, 'q') + ".txt" }, "www" },
    };
    for (const auto& c : cases)
    {
        setFlags (c.files);
        EXPECT_EQ (core::readWebsiteSubdomain(), c.subdomain) << (c.files.empty() ? "(none)" : c.files.front());
    }
}

TEST (WebsiteAddress, ABuildWithoutADomainHasNoBaseAddress)
{
    EXPECT_EQ (core::makeWebsiteBaseUrl ("staging", "example.org"), "https://staging.example.org/");
    EXPECT_EQ (core::makeWebsiteBaseUrl ("www", ""), "");
    // This build names no web service, so the process never asks one.
    EXPECT_EQ (core::getWebsiteDomain(), "");
    EXPECT_EQ (core::getWebsiteBaseUrl(), "");
}

} // namespace website_address_test
