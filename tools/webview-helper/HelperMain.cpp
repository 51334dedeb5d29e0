// The web view helper: a process of its own that shows the plug-in's page, so that neither GTK
// nor WebKit ever runs inside the host. The plug-in starts it with exec, hands it one end of a
// socket pair, and embeds its window. It ends when that socket closes or its parent dies.

#include "editor/webview/WebViewProtocol.h"
#include "tools/webview-helper/WebViewHelper.h"

#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
namespace protocol = semacro::webview_protocol;

bool readNumber (const char* text, long& value)
{
    char* end = nullptr;
    value = std::strtol (text, &end, 10);
    return end != text && *end == '\0';
}
} // namespace

int main (int argc, char** argv)
{
    long channelFd = -1, parentPid = -1;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string_view option (argv[i]);
        if (option == protocol::channelFdArgument)
            readNumber (argv[i + 1], channelFd);
        else if (option == protocol::parentPidArgument)
            readNumber (argv[i + 1], parentPid);
    }

    if (channelFd < 0 || parentPid <= 0)
    {
        std::fprintf (stderr, "%s: this program is started by the plug-in, not by hand.\n", argv[0]);
        return 2;
    }

    // End with the plug-in's process. The parent may already have gone before the request took
    // effect, so check it afterwards.
    prctl (PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != static_cast<pid_t> (parentPid))
        return 1;

    int type = 0;
    socklen_t length = sizeof (type);
    if (getsockopt (static_cast<int> (channelFd), SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM)
    {
        std::fprintf (stderr, "%s: the channel descriptor is not a stream socket.\n", argv[0]);
        return 2;
    }

    std::signal (SIGPIPE, SIG_IGN);

    if (! gtk_init_check (&argc, &argv))
    {
        std::fprintf (stderr, "%s: cannot open the X display.\n", argv[0]);
        return 1;
    }

    {
        t2helper::WebViewHelper helper (static_cast<int> (channelFd));
        helper.run();
    }

    // WebKit's own processes notice the closed connection and end; nothing else needs tearing down.
    std::fflush (nullptr);
    _exit (0);
}
