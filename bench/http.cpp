// The HTTP client on the loopback interface: a whole GET of a body of a given size, and how long
// a transfer under way takes to end once its cancel flag is set. The server is a small one of
// the benchmark's own on 127.0.0.1: it answers "/bytes?n=N" with N declared bytes and "/slow"
// with a declared body that it trickles out one byte every 5 ms until the client goes away;
// "/silent" declares a body and then sends nothing.

#include "runtime/http/HttpClient.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace
{
// One thread accepts connections and hands each to a detached thread that serves a single request
// and closes the socket. Detached threads cannot be joined, so a counter tells the destructor when
// the last one is done.
class LoopbackServer
{
public:
    LoopbackServer()
    {
        listener = ::socket (AF_INET, SOCK_STREAM, 0);
        const int yes = 1;
        ::setsockopt (listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof (yes));
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        // Port 0 lets the system choose a free port, which getsockname reads back below for url().
        address.sin_port = 0;
        if (::bind (listener, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0 || ::listen (listener, 16) != 0)
            std::abort();
        socklen_t length = sizeof (address);
        ::getsockname (listener, reinterpret_cast<sockaddr*> (&address), &length);
        port = ntohs (address.sin_port);
        // Started last, because the loop uses the listening socket set up above.
        acceptor = std::thread ([this] { acceptLoop(); });
    }

    // The order matters. The flag stops the trickling handlers, the shutdown wakes a blocked
    // accept, and after the join no new handler can start, so the count can only fall to zero.
    ~LoopbackServer()
    {
        stopping.store (true);
        ::shutdown (listener, SHUT_RDWR);
        ::close (listener);
        acceptor.join();
        while (active.load() > 0)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }

    std::string url (const std::string& path) const { return "http://127.0.0.1:" + std::to_string (port) + path; }

private:
    void acceptLoop()
    {
        while (! stopping.load())
        {
            const int client = ::accept (listener, nullptr, nullptr);
            // Reached when the destructor shuts the listener down; any other accept error ends the
            // loop as well.
            if (client < 0)
                return;
            // Counted before the thread exists, so the destructor cannot see zero while a handler
            // is about to start.
            active.fetch_add (1);
            std::thread ([this, client] {
                serve (client);
                // The handler's last use of the object, which may be destroyed once the count is
                // zero.
                active.fetch_sub (1);
            }).detach();
        }
    }

    // Repeats send because it may take only part of the data; returns false once the connection no
    // longer accepts any.
    static bool sendAll (int socket, const char* data, std::size_t size)
    {
        while (size > 0)
        {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
            // SIGPIPE would end the process, and clients here do hang up mid-transfer.
            const auto sent = ::send (socket, data, size, MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            data += sent;
            size -= static_cast<std::size_t> (sent);
        }
        return true;
    }

    void serve (int client)
    {
        std::string request;
        char buffer[4096];
        // The request head may arrive in pieces, so it is collected up to its blank line.
        while (request.find ("\r\n\r\n") == std::string::npos)
        {
            const auto received = ::recv (client, buffer, sizeof (buffer), 0);
            if (received <= 0)
            {
                ::close (client);
                return;
            }
            request.append (buffer, static_cast<std::size_t> (received));
        }
        // The path lies between the first two spaces: in "GET /bytes?n=1024 HTTP/1.1" it starts at
        // 4 and is 13 characters long.
        const auto pathStart = request.find (' ') + 1;
        const auto path = request.substr (pathStart, request.find (' ', pathStart) - pathStart);

        if (path.rfind ("/bytes?n=", 0) == 0)
        {
            // The prefix has nine characters, so "/bytes?n=1024" leaves "1024".
            const auto n = std::stoull (path.substr (9));
            const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string (n) + "\r\nConnection: close\r\n\r\n";
            const std::string body (n, 'x');
            if (sendAll (client, head.data(), head.size()))
                sendAll (client, body.data(), body.size());
        }
        else
        {
            // At one byte per 5 ms this length would take almost six days, so in practice only a
            // hang-up or the server's shutdown ends the transfer.
            const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\nConnection: close\r\n\r\n";
            bool open = sendAll (client, head.data(), head.size());
            if (path == "/silent")
            {
                // Until the client closes its end.
                while (open && ::recv (client, buffer, sizeof (buffer), 0) > 0)
                {
                }
                // Skips the trickle loop, as the client has already gone.
                open = false;
            }
            while (open && ! stopping.load())
            {
                open = sendAll (client, "x", 1);
                std::this_thread::sleep_for (std::chrono::milliseconds (5));
            }
        }
        ::close (client);
    }

    int listener = -1;
    int port = 0;
    std::atomic<bool> stopping { false };
    std::atomic<int> active { 0 };
    std::thread acceptor;
};

// Built on first use and shared by the benchmarks, so its start-up stays outside their timed
// loops.
LoopbackServer& server()
{
    static LoopbackServer instance;
    return instance;
}

void BM_HttpGetOverLoopback (benchmark::State& state)
{
    HttpRequest request;
    request.url = server().url ("/bytes?n=" + std::to_string (state.range (0)));
    for (auto _ : state)
    {
        const auto response = performRequest (request);
        // The size is checked too, since a truncated body would falsify the throughput.
        if (response.statusCode != 200 || response.body.size() != static_cast<std::size_t> (state.range (0)))
            state.SkipWithError ("the request failed");
        benchmark::DoNotOptimize (response.body.data());
    }
    state.SetBytesProcessed (state.iterations() * state.range (0));
}
// Real time, because much of a transfer is spent waiting for the server's threads, which the
// caller's CPU time would not show.
BENCHMARK (BM_HttpGetOverLoopback)->Arg (1 << 10)->Arg (1 << 20)->Arg (16 << 20)->Unit (benchmark::kMicrosecond)->UseRealTime();

// From setting the cancel flag of a transfer under way to the call's return, while bytes
// trickle in (0) and while the server sends nothing (1).
void BM_HttpCancellationLatency (benchmark::State& state)
{
    HttpRequest request;
    request.url = server().url (state.range (0) == 0 ? "/slow" : "/silent");
    for (auto _ : state)
    {
        std::atomic<bool> cancel { false };
        request.cancelFlag = &cancel;
        std::chrono::steady_clock::time_point cancelledAt;
        std::thread canceller ([&] {
            // Gives the request time to connect and start receiving before it is cancelled.
            std::this_thread::sleep_for (std::chrono::milliseconds (30));
            // Taken before the flag is set, so the call cannot react to the cancellation earlier
            // than this time.
            cancelledAt = std::chrono::steady_clock::now();
            cancel.store (true);
        });
        const auto response = performRequest (request);
        const auto returnedAt = std::chrono::steady_clock::now();
        // Must precede the read of cancelledAt, a plain variable written by the other thread; it
        // also keeps that thread from outliving the flag.
        canceller.join();
        if (response.error != "Transfer cancelled")
            state.SkipWithError ("the transfer was not cancelled");
        state.SetIterationTime (std::chrono::duration<double> (returnedAt - cancelledAt).count());
    }
}
// Manual time leaves the 30 ms lead-in out of the result. The fixed 40 iterations still wait at
// least 1.2 s per case.
BENCHMARK (BM_HttpCancellationLatency)->Arg (0)->Arg (1)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (40);
} // namespace
