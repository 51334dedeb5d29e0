#pragma once

#include <string>
#include <string_view>

namespace core
{
/** The maker's web domain, a build setting (T2_WEBSITE_DOMAIN); empty when the build names no
    web service, and then nothing is ever asked of one. */
[[nodiscard]] std::string getWebsiteDomain();

/** The subdomain that the developer flags select: a file "subdomain_<name>.txt" directly in the
    developer flags folder names it (ASCII capitals read as lower case; at most 63 letters a-z,
    digits and "-", neither first nor last a "-"). Invalid names are ignored; two files naming
    different subdomains, or none, give "www". Reads the folder on every call; any thread. */
[[nodiscard]] std::string readWebsiteSubdomain();

/** "https://" + subdomain + "." + domain + "/", or empty without a domain. */
[[nodiscard]] std::string makeWebsiteBaseUrl (std::string_view subdomain, std::string_view domain);

/** The website base address of this build, worked out when first asked and kept for the life
    of the process; empty when the build names no web service. Any thread. */
[[nodiscard]] std::string getWebsiteBaseUrl();
} // namespace core
