/*
 * Builds the website's base address from a domain fixed at compile time and a subdomain chosen by
 * the names of files in a developer folder on the desktop. The folder scan passes each file name
 * through a strict filter and settles on one subdomain or "www". The combined address is computed
 * once per process and then handed out as copies.
 */
#include "plugin/update/WebsiteAddress.h"

#include "runtime/files/DeveloperFlags.h"
#include "runtime/files/FileUtilities.h"
#include "runtime/files/SpecialLocation.h"

#ifndef T2_WEBSITE_DOMAIN
 #define T2_WEBSITE_DOMAIN ""
#endif

namespace core
{
namespace
{
bool isLowerLetterOrDigit (char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

/** The subdomain a flag file's name selects, or empty when it selects none. */
std::string subdomainFromFlagName (std::string_view name)
{
    constexpr std::string_view prefix = "subdomain_";
    constexpr std::string_view suffix = ".txt";
    // The "<=" demands at least one character between prefix and suffix, which keeps front() and
    // back() below valid. "subdomain_Beta.txt" has 18 characters; less 10 and 4, "Beta" remains
    // and becomes "beta".
    if (name.size() <= prefix.size() + suffix.size() || ! name.starts_with (prefix) || ! name.ends_with (suffix))
        return {};

    std::string candidate (name.substr (prefix.size(), name.size() - prefix.size() - suffix.size()));
    for (auto& c : candidate)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char> (c - 'A' + 'a');

    if (candidate.size() > 63 || ! isLowerLetterOrDigit (candidate.front()) || ! isLowerLetterOrDigit (candidate.back()))
        return {};
    for (const char c : candidate)
        if (! isLowerLetterOrDigit (c) && c != '-')
            return {};
    return candidate;
}
} // namespace

std::string getWebsiteDomain() { return T2_WEBSITE_DOMAIN; }

std::string readWebsiteSubdomain()
{
    const auto folder = okvp::joinPath (okvp::specialLocation (okvp::SpecialLocation::Desktop), developerFlagsFolderName);
    std::string chosen;
    for (const auto& path : okvp::listDirectory (folder, false, ""))
    {
        if (! okvp::isRegularFile (path))
            continue;
        const auto cut = path.find_last_of ("/\\");
        const auto candidate = subdomainFromFlagName (cut == std::string::npos ? path : path.substr (cut + 1));
        if (candidate.empty())
            continue;
        // Two files may agree after lowering the case, so only a different name counts as a
        // conflict.
        if (chosen.empty())
            chosen = candidate;
        else if (candidate != chosen)
            return "www"; // the flags disagree
    }
    return chosen.empty() ? "www" : chosen;
}

std::string makeWebsiteBaseUrl (std::string_view subdomain, std::string_view domain)
{
    if (domain.empty())
        return {};
    return "https://" + std::string (subdomain) + "." + std::string (domain) + "/";
}

std::string getWebsiteBaseUrl()
{
    // The static is initialised once, even with several threads calling, so flag files changed
    // later have no effect until the process restarts. Without a domain the folder is not read.
    static const std::string base = [] {
        const auto domain = getWebsiteDomain();
        return domain.empty() ? std::string() : makeWebsiteBaseUrl (readWebsiteSubdomain(), domain);
    }();
    return base;
}
} // namespace core
