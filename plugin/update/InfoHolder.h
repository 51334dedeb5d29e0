#pragma once

#include "plugin/update/DownloadTask.h"
#include "runtime/events/Broadcaster.h"
#include "runtime/events/Listener.h"
#include "runtime/http/Address.h"
#include "runtime/http/RequestTask.h"

#include <juce_events/juce_events.h>

#include <cstdint>
#include <functional>
#include <string>

namespace serializing
{
class Reflector;
}

namespace core
{
template <typename>
class SingletonHolder;
}

namespace product
{
/** The newest versions of the product and their installers, as the maker's web service
    describes them. The service names installers for Windows and macOS only. */
struct Info
{
    std::string version;
    std::string beta_version;
    std::string download_win;
    std::string download_mac;
    std::string download_win_beta;
    std::string download_mac_beta;

    /** Each member under its own name. */
    void serialize (serializing::Reflector& reflector);
};

/** The process-wide holder of the update information, created by the first plug-in of the
    process and shared by every later one; JUCE deletes it when the library shuts down.

    Its construction asks the maker's web service once for the newest version (nothing is sent
    when the build names no web service); the answer arrives on the message thread, and
    `changed` tells the editor. On request it downloads the installer to the desktop and, when
    the download is complete, shows the file in the file manager; it never opens or runs it.

    Message thread: the fields, `downloadUpdate` and the listeners. */
class InfoHolder : public juce::DeletedAtShutdown
{
public:
    enum Status : int
    {
        noInformation = 0,
        requestSent = 1,
        upToDate = 2,
        updateAvailable = 3
    };

    /** The version this build compares the answer with. */
    static constexpr const char* runningVersion = "0.9.12";

    /** What `downloadProblem` says when the answer names no installer for this system. */
    static constexpr const char* noInstallerMessage = "No installer is available for this platform.";

    /** The holder, created on first use; null only for a call made while it is being created. */
    [[nodiscard]] static InfoHolder* getInstance();

    /** A holder of its own, not the process-wide one, that asks the web service at that base
        address (nothing when it is empty). */
    explicit InfoHolder (std::string websiteBaseUrl);
    ~InfoHolder() override;

    InfoHolder (const InfoHolder&) = delete;
    InfoHolder& operator= (const InfoHolder&) = delete;

    /** The version request to a web service at that base address. */
    [[nodiscard]] static http::Address makeVersionRequest (const std::string& websiteBaseUrl);

    /** The installer address in the answer that fits the system this build runs on; empty when
        the answer names none (always on Linux: the service offers no installer for it). */
    [[nodiscard]] static std::string installerAddressForThisPlatform (const Info& info);

    /** Sends the version request; run once by the constructor. */
    void checkForUpdates();

    /** Starts downloading this system's installer to the desktop, cancelling a running download
        first. When the answer names no installer for this system, nothing starts:
        `downloadProblem` says so and `changed` is notified. */
    void downloadUpdate();

    int status = noInformation;
    Info info;
    core::events::Broadcaster changed;
    http::RequestTask requests;
    http::download::Task download;

    /** Why the last `downloadUpdate` started nothing; empty when it started a download. */
    std::string downloadProblem;

    /** Shows a completed download to the user; by default reveals it in the file manager. */
    std::function<void (const juce::File&)> showDownloadedFile;

private:
    template <typename>
    friend class core::SingletonHolder;

    InfoHolder();

    void handleAnswer (const Info& answer);
    void downloadChanged();

    std::string websiteBaseUrl;
    std::uint64_t shownGeneration = 0;
    core::events::Listener downloadListener;
};
} // namespace product
