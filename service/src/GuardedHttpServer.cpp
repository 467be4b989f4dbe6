#include "GuardedHttpServer.h"

#include "RequestFraming.h"
#include "RequestLog.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <malloc.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace lectaro::svc {

namespace {

using Clock = std::chrono::steady_clock;

// The connection whose request this worker thread is handling (-1: none).
thread_local int t_connection = -1;

// How often a blocked read or write looks at the stop flag.
constexpr std::chrono::milliseconds kStopCheck{200};
// After an answer given before the whole request was read: how long the rest is read and
// dropped at most, and how long a pause in it may be.
constexpr std::chrono::milliseconds kLingerTotal{5'000};
constexpr std::chrono::milliseconds kLingerGap{2'000};

std::string socketAddress(const sockaddr_storage& addr, int* port) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (addr.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        if (port)
            *port = ntohs(in->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr))
            inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text);
        else
            inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        if (port)
            *port = ntohs(in6->sin6_port);
    }
    return text;
}

// Waits until the socket is readable (or writable), the deadline passes or the server stops.
bool waitFor(int sock, short events, Clock::time_point deadline, const GuardedHttpServer& server) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || server.stopping())
            return false;
        pollfd pfd{sock, events, 0};
        const int rc = ::poll(&pfd, 1, static_cast<int>(std::min(left, kStopCheck).count()));
        if (rc > 0)
            return true;
        if (rc < 0 && errno != EINTR)
            return false;
    }
}

bool sendAll(int sock, const char* data, std::size_t size, std::chrono::milliseconds timeout,
             const GuardedHttpServer& server) {
    while (size > 0) {
        if (!waitFor(sock, POLLOUT, Clock::now() + timeout, server))
            return false;
        const ssize_t n = ::send(sock, data, size, MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// One request already read whole, handed to the library's parser; the answer goes to the socket.
class BufferedRequestStream : public httplib::Stream {
public:
    BufferedRequestStream(int sock, std::string_view request, std::string address, int port,
                          std::chrono::milliseconds writeTimeout, const GuardedHttpServer& server)
        : m_sock(sock), m_request(request), m_address(std::move(address)), m_port(port), m_writeTimeout(writeTimeout),
          m_server(server) {}

    bool is_readable() const override { return m_at < m_request.size(); }
    bool is_writable() const override { return true; }
    ssize_t read(char* ptr, size_t size) override {
        const std::size_t n = std::min(size, m_request.size() - m_at);
        std::memcpy(ptr, m_request.data() + m_at, n);
        m_at += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, size_t size) override {
        if (m_sink) {
            m_sink->append(ptr, size);
            return static_cast<ssize_t>(size);
        }
        return sendAll(m_sock, ptr, size, m_writeTimeout, m_server) ? static_cast<ssize_t>(size) : -1;
    }
    // Collects the response instead of sending it.
    void collectInto(std::string* sink) { m_sink = sink; }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = m_address;
        port = m_port;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (::getsockname(m_sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            ip = socketAddress(addr, &port);
    }
    socket_t socket() const override { return m_sock; }

private:
    int m_sock;
    std::string_view m_request;
    std::size_t m_at = 0;
    std::string m_address;
    int m_port;
    std::chrono::milliseconds m_writeTimeout;
    const GuardedHttpServer& m_server;
    std::string* m_sink = nullptr;
};

const char* reasonPhrase(int status) {
    switch (status) {
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 408:
        return "Request Timeout";
    case 411:
        return "Length Required";
    case 413:
        return "Payload Too Large";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 503:
        return "Service Unavailable";
    default:
        return "Error";
    }
}

// The answer to a request refused before it reached the routes; the connection closes after it.
void refuse(int sock, int status, const std::string& detail, std::chrono::milliseconds timeout,
            const GuardedHttpServer& server, const char* extraHeader = "") {
    std::string body = "{\"detail\": \"" + detail + "\"}";
    std::string response = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) +
                           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n" + extraHeader + "\r\n" + body;
    sendAll(sock, response.data(), response.size(), timeout, server);
}

// Closes a connection whose request may not have been read to its end (an answer given before
// its body arrived). Closing with unread bytes resets the connection, and a client still sending
// would see a broken pipe instead of the answer already written to it; so the rest of what the
// client sends is read and dropped first, for at most `linger` and until a pause of kLingerGap.
// With no linger only what has already arrived is dropped (up to a megabyte), without waiting.
void closeAfterReading(int sock, std::chrono::milliseconds linger, const GuardedHttpServer& server) {
    ::shutdown(sock, SHUT_WR);
    const bool wait = linger.count() > 0;
    const auto end = Clock::now() + linger;
    char scratch[16384];
    for (int reads = 0; wait || reads < 64; ++reads) {
        if (wait && !waitFor(sock, POLLIN, std::min(end, Clock::now() + kLingerGap), server))
            break;
        const ssize_t n = ::recv(sock, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EINTR && (!wait || errno != EAGAIN)))
            break;
    }
    ::close(sock);
}

// The library parses form bodies itself only up to 8 KB and refuses larger ones; the service reads
// them as plain bodies under its own limits instead (see formValue()), so their Content-Type
// header is renamed to X-Form-Type before the library sees it.
void hideFormType(std::string& request, const RequestHead& head) {
    if (!head.formBody)
        return;
    const std::string_view text(request.data(), head.headBytes);
    for (std::size_t at = 0; (at = text.find('\n', at)) != std::string_view::npos;) {
        ++at;
        if (text.size() - at >= 13 && strncasecmp(text.data() + at, "Content-Type:", 13) == 0)
            std::memcpy(request.data() + at, "X-Form-Type: ", 13);
    }
}

} // namespace

std::string peerAddress(int sock, int* port) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return {};
    return socketAddress(addr, port);
}

GuardedHttpServer::GuardedHttpServer(ConnectionLimits limits) : m_limits(std::move(limits)) {
    const int workers = m_limits.workers;
    new_task_queue = [workers] { return new httplib::ThreadPool(static_cast<size_t>(workers)); };
}

bool GuardedHttpServer::widenBacklog() {
    return ::listen(svr_sock_, m_limits.backlog) == 0;
}

std::function<bool()> GuardedHttpServer::clientGoneCheck() {
    const int sock = t_connection;
    return [sock] {
        pollfd pfd{sock, POLLRDHUP, 0};
        return sock >= 0 && ::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    };
}

bool GuardedHttpServer::reserveBody(std::size_t bytes) {
    std::size_t held = m_bodyBytes.load();
    do {
        if (held + bytes > m_limits.bodyBytesInFlight)
            return false;
    } while (!m_bodyBytes.compare_exchange_weak(held, held + bytes));
    return true;
}

void GuardedHttpServer::releaseBody(std::size_t bytes) {
    m_bodyBytes -= bytes;
    // What large bodies took goes back to the system rather than staying in the allocator's
    // pools (each worker thread's arena would otherwise keep its own high-water mark).
    if (bytes >= 1024u * 1024u)
        ::malloc_trim(0);
}

bool GuardedHttpServer::admit(const std::string& address) {
    const auto& unlimited = m_limits.unlimitedAddresses;
    const bool exempt = std::find(unlimited.begin(), unlimited.end(), address) != unlimited.end();
    std::lock_guard lock(m_mutex);
    int& open = m_open[address];
    if (!exempt && open >= m_limits.connectionsPerAddress) {
        if (open == 0)
            m_open.erase(address);
        return false;
    }
    ++open;
    return true;
}

void GuardedHttpServer::release(const std::string& address) {
    std::lock_guard lock(m_mutex);
    auto it = m_open.find(address);
    if (it != m_open.end() && --it->second <= 0)
        m_open.erase(it);
}

bool GuardedHttpServer::process_and_close_socket(socket_t sock) {
    int port = 0;
    const std::string address = peerAddress(sock, &port);
    if (!admit(address)) {
        // Whatever the refused client has sent already is dropped, without waiting for more:
        // connections past the cap must not hold a worker.
        refuse(sock, 429, "Too many connections from this address", m_limits.writeTimeout, *this, "Retry-After: 1\r\n");
        closeAfterReading(sock, std::chrono::milliseconds(0), *this);
        return true;
    }
    const Ending ending = serveConnection(sock, address);
    release(address);
    if (ending == Ending::Answered) {
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
    } else {
        closeAfterReading(sock, ending == Ending::RefusedWhileSending ? kLingerTotal : std::chrono::milliseconds(0),
                          *this);
    }
    return true;
}

std::string GuardedHttpServer::serveBuffered(std::string_view bytes) {
    std::string responses;
    while (!bytes.empty()) {
        const HeadParse parse = parseRequestHead(bytes, m_limits.maxBodyBytes);
        if (parse.state != HeadParse::State::Ready) {
            responses += "refused " + std::to_string(parse.status);
            break;
        }
        const std::size_t total = parse.head.headBytes + parse.head.contentLength;
        if (bytes.size() < total)
            break;
        std::string request(bytes.substr(0, total));
        bytes.remove_prefix(total);
        hideFormType(request, parse.head);
        BufferedRequestStream stream(-1, request, "127.0.0.1", 1, m_limits.writeTimeout, *this);
        stream.collectInto(&responses);
        bool closed = false;
        if (!process_request(stream, bytes.empty(), closed, nullptr) || closed)
            break;
    }
    return responses;
}

GuardedHttpServer::Ending GuardedHttpServer::serveConnection(socket_t sock, const std::string& address) {
    int port = 0;
    peerAddress(sock, &port);
    std::string buffer; // bytes received and not yet answered: the next requests, pipelined
    char chunk[16384];
    auto receive = [&](Clock::time_point deadline) {
        if (!waitFor(sock, POLLIN, deadline, *this))
            return false;
        const ssize_t n = ::recv(sock, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    };

    for (int served = 0; served < m_limits.requestsPerConnection && !stopping(); ++served) {
        // Wait for the first byte of the next request, unless it is already here.
        if (buffer.empty() && !receive(Clock::now() + m_limits.keepAlive))
            return Ending::Answered;
        const auto start = Clock::now();
        HeadParse parse = parseRequestHead(buffer, m_limits.maxBodyBytes);
        while (parse.state == HeadParse::State::NeedMore) {
            if (!receive(start + m_limits.headDeadline)) {
                if (Clock::now() < start + m_limits.headDeadline)
                    return Ending::Answered;
                refuse(sock, 408, "The request was not sent in time", m_limits.writeTimeout, *this);
                return Ending::Refused;
            }
            parse = parseRequestHead(buffer, m_limits.maxBodyBytes);
        }
        auto logRefusal = [&parse](int status) {
            const RequestHead& head = parse.head;
            logLine(
                (head.method.empty() ? std::string("-") : loggablePath(head.method)) + " " +
                (head.target.empty() ? std::string("-") : loggablePath(head.target.substr(0, head.target.find('?')))) +
                " " + std::to_string(status) + " 0 ms");
        };
        if (parse.state == HeadParse::State::Reject) {
            logRefusal(parse.status);
            refuse(sock, parse.status, parse.detail, m_limits.writeTimeout, *this);
            return Ending::RefusedWhileSending;
        }
        const std::size_t total = parse.head.headBytes + parse.head.contentLength;
        if (buffer.size() < total && m_headCheck) {
            // The body is still to come: a request that will be refused anyway is refused now.
            const HeadVerdict verdict = m_headCheck(parse.head);
            if (verdict.status != 0) {
                logRefusal(verdict.status);
                refuse(sock, verdict.status, verdict.detail, m_limits.writeTimeout, *this,
                       verdict.extraHeaders.c_str());
                return Ending::RefusedWhileSending;
            }
        }
        // Large bodies are held only while the sum of them stays within bounds.
        const std::size_t counted = parse.head.contentLength > m_limits.smallBodyBytes ? parse.head.contentLength : 0;
        if (counted > 0 && !reserveBody(counted)) {
            logRefusal(503);
            refuse(sock, 503, "The service is busy; try again shortly", m_limits.writeTimeout, *this,
                   "Retry-After: 2\r\n");
            return Ending::RefusedWhileSending;
        }
        struct Reservation {
            GuardedHttpServer* server;
            std::size_t bytes;
            ~Reservation() {
                if (bytes > 0)
                    server->releaseBody(bytes);
            }
        } reservation{this, counted};
        if (buffer.capacity() < total)
            buffer.reserve(total);
        while (buffer.size() < total) {
            if (!receive(start + m_limits.requestDeadline)) {
                if (Clock::now() < start + m_limits.requestDeadline)
                    return Ending::Answered;
                refuse(sock, 408, "The request was not sent in time", m_limits.writeTimeout, *this);
                return Ending::Refused;
            }
        }

        std::string request;
        if (buffer.size() == total) {
            request.swap(buffer);
        } else {
            request = buffer.substr(0, total);
            buffer.erase(0, total);
        }
        hideFormType(request, parse.head);
        BufferedRequestStream stream(sock, request, address, port, m_limits.writeTimeout, *this);
        const bool lastOne = served + 1 >= m_limits.requestsPerConnection || stopping();
        bool closed = false;
        t_connection = sock;
        const bool answered = process_request(stream, lastOne, closed, nullptr);
        t_connection = -1;
        if (!answered || closed)
            return Ending::Answered;
    }
    return Ending::Answered;
}

} // namespace lectaro::svc
