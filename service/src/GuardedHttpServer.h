#pragma once

#include "RequestFraming.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace lectaro::svc {

// How long and how much a connection may take before the service gives up on it.
struct ConnectionLimits {
    std::chrono::milliseconds headDeadline{10'000};    // first byte to the end of the headers
    std::chrono::milliseconds requestDeadline{30'000}; // first byte to the end of the body
    std::chrono::milliseconds keepAlive{5'000};        // idle wait for the next request
    std::chrono::milliseconds writeTimeout{30'000};    // per write of the response
    int requestsPerConnection = 100;
    std::size_t maxBodyBytes = 0;
    int connectionsPerAddress = 16;              // open connections one client address may hold
    std::vector<std::string> unlimitedAddresses; // trusted proxies: they carry many clients
    int workers = 64;
    int backlog = 512;
    // Bytes of request bodies the service holds at once, summed over every request from the
    // moment its head arrives until it is answered; a body that would go past it is refused with
    // 503. Bodies up to smallBodyBytes do not count, so small requests always get through.
    std::size_t bodyBytesInFlight = 64u * 1024u * 1024u;
    std::size_t smallBodyBytes = 64u * 1024u;
};

// What the service decides about a request from its head, before its body is read: go on
// (status 0), or refuse it with this status, detail and further header lines ("Name: value\r\n").
struct HeadVerdict {
    int status = 0;
    std::string detail;
    std::string extraHeaders;
};

// The HTTP server with the connection handling of the service: each request is read whole
// (with deadlines for its head and body, and its framing checked before the body is read) into
// memory before the library's request processing and routing see it, so a slow or malformed
// client never holds a worker beyond its deadline. Pipelined requests are kept and answered in
// order; connections beyond the per-address cap are refused at once with 429.
class GuardedHttpServer : public httplib::Server {
public:
    explicit GuardedHttpServer(ConnectionLimits limits);

    // Widens the listen backlog of the bound socket (the library's own is 5).
    bool widenBacklog();
    // Makes every connection end after its current request; call before stop().
    void beginStop() { m_stopping = true; }
    bool stopping() const { return m_stopping; }

    // Looks at the head of every request whose body is still to come: a refused request is
    // answered at once and its body never read.
    void setHeadCheck(std::function<HeadVerdict(const RequestHead&)> check) { m_headCheck = std::move(check); }

    // For the request this thread is handling: whether its client has closed the connection (it
    // no longer waits for the answer). The check may be called from any thread.
    static std::function<bool()> clientGoneCheck();

    // Runs the requests in `bytes` through the same framing, parsing and routing as a connection
    // would, without a socket; the responses. For fuzzing the request handling.
    std::string serveBuffered(std::string_view bytes);

private:
    // How a connection ended: every request read and answered; refused before its request was
    // read whole (408); refused from its head while the client may still be sending the body.
    enum class Ending { Answered, Refused, RefusedWhileSending };

    bool process_and_close_socket(socket_t sock) override;
    Ending serveConnection(socket_t sock, const std::string& address);
    bool admit(const std::string& address);
    void release(const std::string& address);

    // Counts a body against bodyBytesInFlight; false when it does not fit.
    bool reserveBody(std::size_t bytes);
    void releaseBody(std::size_t bytes);

    ConnectionLimits m_limits;
    std::function<HeadVerdict(const RequestHead&)> m_headCheck;
    std::atomic<std::size_t> m_bodyBytes{0};
    std::atomic<bool> m_stopping{false};
    std::mutex m_mutex;
    std::map<std::string, int> m_open; // address -> open connections
};

// The numeric peer address of a connected socket ("" when unknown); IPv4-mapped IPv6 addresses
// are given in their IPv4 form.
std::string peerAddress(int sock, int* port = nullptr);

} // namespace lectaro::svc
