/*
 * Asks the web service for the newest version, compares the answer with the running one and, on
 * request, fetches the installer. The constructor sends the request, handleAnswer stores the
 * result in info and status, and downloadUpdate takes the installer address from that info. The
 * download's notifications come back through downloadListener to downloadChanged, which passes
 * them on through `changed`, so a listener needs only that one broadcaster. Both the comparison
 * and the choice of installer use the beta fields of the answer.
 */
#include "plugin/update/InfoHolder.h"

#include "plugin/update/InstallerFileName.h"
#include "plugin/update/WebsiteAddress.h"
#include "runtime/core/SingletonHolder.h"
#include "runtime/files/DefaultApplication.h"
#include "runtime/files/FileUtilities.h"
#include "runtime/files/SpecialLocation.h"
#include "runtime/reflect/SerializingReflector.h"

namespace product
{
namespace
{
core::SingletonHolder<InfoHolder>& holder()
{
    // Built on the first call, so it does not depend on the order in which static objects of other
    // files are initialised.
    static core::SingletonHolder<InfoHolder> instance;
    return instance;
}

void revealInFileManager (const juce::File& file)
{
    okvp::revealInFileManager (file.getFullPathName().toStdString());
}
} // namespace

void Info::serialize (serializing::Reflector& reflector)
{
    reflector.reflect ("version", version);
    reflector.reflect ("beta_version", beta_version);
    reflector.reflect ("download_win", download_win);
    reflector.reflect ("download_mac", download_mac);
    reflector.reflect ("download_win_beta", download_win_beta);
    reflector.reflect ("download_mac_beta", download_mac_beta);
}

InfoHolder* InfoHolder::getInstance() { return holder().get(); }

InfoHolder::InfoHolder() : InfoHolder (core::getWebsiteBaseUrl()) {}

InfoHolder::InfoHolder (std::string baseUrl)
    : showDownloadedFile (revealInFileManager),
      websiteBaseUrl (std::move (baseUrl)),
      downloadListener (download.changed, [this] { downloadChanged(); })
{
    checkForUpdates();
}

InfoHolder::~InfoHolder() { holder().clear (this); }

http::Address InfoHolder::makeVersionRequest (const std::string& baseUrl)
{
    http::Address address;
    // No separator is inserted, so the base address must end in a slash.
    address.url = baseUrl + "api/v1/" + "version/";
    address.parameters["product_code"] = "1000000016";
    address.extraHeaders = "Content-Type: application/json; charset=utf-8";
    address.timeoutMs = 1000;
    address.maxRedirects = 5;
    return address;
}

std::string InfoHolder::installerAddressForThisPlatform ([[maybe_unused]] const Info& answer)
{
#if JUCE_MAC
    return answer.download_mac_beta;
#elif JUCE_WINDOWS
    return answer.download_win_beta;
#else
    return {};
#endif
}

void InfoHolder::checkForUpdates()
{
    // A build that names no web service sends nothing, and the status says so.
    if (websiteBaseUrl.empty())
        return;

    // Set before the request goes out, so that it cannot overwrite the status an answer sets.
    status = requestSent;
    requests.requestTyped<Info> (makeVersionRequest (websiteBaseUrl), [this] (const Info& answer) { handleAnswer (answer); });
}

void InfoHolder::handleAnswer (const Info& answer)
{
    // The whole answer is kept, since downloadUpdate reads the installer address from it later.
    // With 0.9.12 running, an answer of 0.9.13 or 0.9.11 gives updateAvailable; 0.9.12 or an empty
    // beta version gives upToDate.
    info = answer;
    // Plain equality, not an ordering: any other beta than this one is offered.
    status = info.beta_version.empty() || info.beta_version == runningVersion ? upToDate : updateAvailable;
    changed.notify();
}

void InfoHolder::downloadUpdate()
{
    // Before an answer has arrived info is empty, so this also ends in the no-installer message.
    const auto address = installerAddressForThisPlatform (info);
    if (address.empty())
    {
        downloadProblem = noInstallerMessage;
        changed.notify();
        return;
    }

    downloadProblem.clear();
    const auto desktop = okvp::specialLocation (okvp::SpecialLocation::Desktop);
    // The path is a UTF-8 std::string, so it is converted explicitly to keep non-ASCII user or
    // folder names intact.
    const juce::File destination (juce::String::fromUTF8 (okvp::joinPath (desktop, installerFileName (address)).c_str()));
    http::Address request;
    request.url = address;
    download.start (request, destination);
}

void InfoHolder::downloadChanged()
{
    // Notifications coalesce and may repeat the finished state: each download is shown once.
    const auto generation = download.getGeneration();
    // Generations start at 1 with the first download and shownGeneration at 0, so the first
    // finished download is shown; a repeated notification for generation 1 then finds both equal.
    if (download.state.load() == http::download::Task::finished && generation != shownGeneration)
    {
        // Recorded before the file is checked, so a file that has already been moved away is not
        // looked for again on the next notification.
        shownGeneration = generation;
        const auto file = download.destination;
        if (file != juce::File() && file.existsAsFile() && showDownloadedFile)
            showDownloadedFile (file);
    }
    // Reached for progress and failures as well, not only for a finished download.
    changed.notify();
}
} // namespace product
