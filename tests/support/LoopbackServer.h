#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace t2test
{
/** Runs a program (looked up on PATH) with its arguments and waits for it. Returns its exit
    status, or -1 when it could not be started or did not end normally. */
int runProgram (const std::vector<std::string>& arguments);

/** The bytes that the test server's /bytes, /declared and /slowbytes routes send: byte i is
    (7 i + 3) mod 251. */
[[nodiscard]] std::string serverPattern (std::size_t length);

/** A certificate authority made for one test with openssl, and a server certificate it signed
    for 127.0.0.1 and localhost. The files live in a temporary folder of their own. */
class TestCertificateAuthority
{
public:
    TestCertificateAuthority();
    ~TestCertificateAuthority();
    TestCertificateAuthority (const TestCertificateAuthority&) = delete;
    TestCertificateAuthority& operator= (const TestCertificateAuthority&) = delete;

    /** Empty when every file was made; else what went wrong. */
    [[nodiscard]] const std::string& error() const noexcept { return problem; }

    /** The authority's own certificate: what a client trusts. */
    [[nodiscard]] std::filesystem::path authorityCertificate() const { return folder / "authority.pem"; }
    [[nodiscard]] std::filesystem::path serverCertificate() const { return folder / "server.pem"; }
    [[nodiscard]] std::filesystem::path serverKey() const { return folder / "server.key"; }

private:
    std::filesystem::path folder;
    std::string problem;
};

/** The test HTTP server (Python's http.server, tests/support/loopback_http_server.py, run by
    /usr/bin/python3) on 127.0.0.1 at an ephemeral port, with TLS when certificate files are
    given. Started by the constructor, stopped by the destructor; it also ends by itself after
    its lifetime (two minutes unless the options say otherwise). Its routes are listed in the script. */
class LoopbackServer
{
public:
    struct Options
    {
        std::filesystem::path certificate;
        std::filesystem::path key;
        /** The folder of the files that /answers/<name> and /<name>/api/v1/version/ serve. */
        std::filesystem::path answers;
        /** How long the server runs at most before it ends by itself. */
        std::chrono::seconds lifetime { 120 };
    };

    LoopbackServer();
    explicit LoopbackServer (const Options& options);
    ~LoopbackServer();
    LoopbackServer (const LoopbackServer&) = delete;
    LoopbackServer& operator= (const LoopbackServer&) = delete;

    /** Empty when the server runs; else why it does not. */
    [[nodiscard]] const std::string& error() const noexcept { return problem; }
    [[nodiscard]] int port() const noexcept { return listeningPort; }

    /** "http://127.0.0.1:<port>" (or https) followed by the path. */
    [[nodiscard]] std::string url (std::string_view path) const;

private:
    pid_t child = -1;
    int listeningPort = 0;
    bool secure = false;
    std::string problem;
};
} // namespace t2test
