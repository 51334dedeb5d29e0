#pragma once

#include "runtime/events/Broadcaster.h"

#include <juce_events/juce_events.h>

#include <string>

namespace core
{
template <typename>
class SingletonHolder;
}

namespace product
{
/** The newest versions of the product and their installers, as the maker's web service
    describes them. */
struct Info
{
    std::string version;
    std::string beta_version;
    std::string download_win;
    std::string download_mac;
    std::string download_win_beta;
    std::string download_mac_beta;
};

/** The process-wide holder of the update information, created by the first plug-in of the
    process and shared by every later one; JUCE deletes it when the library shuts down.

    This build asks no web service: `checkForUpdates` and `downloadUpdate` send nothing, so the
    status stays "no information yet" and listeners of `changed` are never told of an answer.
    Message thread. */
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

    /** The holder, created on first use; null only for a call made while it is being created. */
    [[nodiscard]] static InfoHolder* getInstance();

    ~InfoHolder() override;

    /** Run once by the constructor. */
    void checkForUpdates();
    void downloadUpdate();

    int status = noInformation;
    Info info;
    core::events::Broadcaster changed;

private:
    template <typename>
    friend class core::SingletonHolder;

    InfoHolder();
};
} // namespace product
