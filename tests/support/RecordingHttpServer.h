#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QPair>
#include <QString>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace lectaro::test {

// A real HTTP/1.1 server on 127.0.0.1 for tests of the service client and everything built on it.
// It listens on a free port on its own threads (no event loop needed), records every request as
// received and answers each with a scripted response. Every member is thread-safe.
//
//   RecordingHttpServer server;
//   server.setResponse("/me", 200, R"({"username": "ann"})");
//   ... call the client with server.url() as its base address ...
//   QVERIFY(server.waitForRequests(1));
//   QCOMPARE(server.lastRequest().header("Authorization"), QByteArray("Bearer t"));
class RecordingHttpServer {
public:
    using HeaderList = QList<QPair<QByteArray, QByteArray>>;

    struct Request {
        QByteArray method;  // "GET", "POST", ...
        QByteArray target;  // as sent, with the query: "/rate_session?rating=4"
        QByteArray path;    // target without the query: "/rate_session"
        QByteArray query;   // after '?', "" when none
        QByteArray version; // "HTTP/1.1"
        HeaderList headers; // in the order sent, names as sent
        QByteArray head;    // the raw request line and header lines, up to and including the blank line
        QByteArray body;    // the raw body bytes (Content-Length framing)

        // The first value of a header, name compared case-insensitively; "" when absent.
        QByteArray header(QByteArrayView name) const;
        bool hasHeader(QByteArrayView name) const;
        // How many times the header occurs.
        int headerCount(QByteArrayView name) const;
    };

    struct Response {
        int status = 200;
        QByteArray reason;                           // "" sends the standard phrase of the status
        QByteArray body;                             // sent with Content-Length and "Connection: close"
        QByteArray contentType = "application/json"; // "" sends no Content-Type
        HeaderList headers;                          // further header lines
        bool neverAnswer = false;                    // read the request, then keep the connection open and silent
        QByteArray raw;                              // when not empty, sent verbatim instead of all of the above
        // A reply without end: when not empty, the head goes out without Content-Length, then `body`,
        // then this chunk again and again, streamIntervalMs apart, until the client closes or the
        // server stops (an endless reply at full speed, or one that trickles).
        QByteArray streamChunk;
        int streamIntervalMs = 0;
        // A reply written in pieces: when not empty, the head goes out without Content-Length, then
        // `body`, then each piece streamIntervalMs apart; then the connection closes (a stream that
        // ends, or one that breaks off where the pieces end). `sent` (optional) is called on the
        // connection's thread right after each piece has been written, with its index.
        QList<QByteArray> pieces;
        std::function<void(int index)> sent;

        static Response json(const QByteArray& body, int status = 200);
        static Response silent(); // neverAnswer
    };
    using Handler = std::function<Response(const Request&)>;

    RecordingHttpServer();
    // Stops listening, ends every connection (silent ones included) and joins the threads.
    // A handler that blocks must be released before the server is destroyed.
    ~RecordingHttpServer();
    RecordingHttpServer(const RecordingHttpServer&) = delete;
    RecordingHttpServer& operator=(const RecordingHttpServer&) = delete;

    bool isListening() const { return m_port != 0; }
    quint16 port() const { return m_port; }
    // "http://127.0.0.1:<port>", without a trailing slash: the base address for the client.
    QString url() const;

    // Scripted answers. A request matches its full target first ("/rate_session?rating=4"),
    // then its path without the query ("/rate_session"); otherwise the default response
    // (200, "{}", application/json) is sent.
    void setResponse(const QByteArray& pathOrTarget, int status, const QByteArray& body,
                     const QByteArray& contentType = "application/json");
    void setResponse(const QByteArray& pathOrTarget, const Response& response);
    void setDefaultResponse(const Response& response);
    // A handler decides every answer instead of the scripted ones (pass {} to remove it). It runs
    // on the connection's own thread, after the request has been recorded.
    void setHandler(Handler handler);

    // A conversation instead of one answer, for a request whose body comes with chunked transfer
    // encoding: the handler runs as soon as the head has arrived, reads the body as it comes and
    // writes the whole reply itself (then the connection closes). The request is recorded, with the
    // decoded body read so far, when the handler returns.
    struct Exchange {
        // The next piece of the decoded body; empty once the body has ended; nullopt when the
        // connection broke, the body is malformed or the server stops.
        std::function<std::optional<QByteArray>()> readBody;
        std::function<bool(const QByteArray& bytes)> write; // false once the peer is gone
    };
    using ExchangeHandler = std::function<void(const Request& head, Exchange& exchange)>;
    void setExchangeHandler(ExchangeHandler handler);

    // While held, requests are read and recorded but no answer goes out until releaseAnswers().
    void holdAnswers();
    void releaseAnswers();

    QList<Request> requests() const;
    Request lastRequest() const; // a default Request when none arrived
    int requestCount() const;
    void clearRequests();
    // Waits until at least `count` requests have been recorded in total; false at the deadline.
    bool waitForRequests(int count, int timeoutMs = 5000) const;

    // A loopback address where nothing listens (a connection is refused).
    static QString refusingUrl();

private:
    void acceptLoop();
    void serveConnection(int fd);
    // Waits until `fd` is readable or the server stops; false when stopping or on error.
    bool waitReadable(int fd) const;
    // False when the peer is gone or on error.
    bool sendAll(int fd, const QByteArray& bytes) const;
    // Sends response.streamChunk until the peer closes or the server stops.
    void stream(int fd, const Response& response) const;
    Response answerFor(const Request& request) const;

    int m_listenFd = -1;
    int m_wakeRead = -1; // becomes readable when the server stops
    int m_wakeWrite = -1;
    quint16 m_port = 0;
    std::thread m_acceptThread;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    bool m_stopping = false;
    bool m_held = false;
    std::vector<std::thread> m_connections;
    std::map<QByteArray, Response> m_responses;
    Response m_default;
    Handler m_handler;
    ExchangeHandler m_exchangeHandler;
    QList<Request> m_requests;
};

} // namespace lectaro::test
