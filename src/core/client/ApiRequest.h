#pragma once

#include "core/util/Json.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace lectaro::client {

// One file part of a multipart request.
struct FilePart {
    QString field;       // form-field name, e.g. "audio"
    QString fileName;    // e.g. "audio.wav"
    QByteArray content;  // sent unchanged
    QString contentType; // e.g. "audio/wav"
};

// Every failed service call comes back as one message text that the caller shows.
struct ServiceError {
    QString message;
};

// Either the parsed response body or the failure.
class ApiResult {
public:
    ApiResult(util::Json value) : m_value(std::move(value)) {}
    ApiResult(ServiceError error) : m_value(std::move(error)) {}

    bool ok() const { return std::holds_alternative<util::Json>(m_value); }
    explicit operator bool() const { return ok(); }
    const util::Json& value() const { return std::get<util::Json>(m_value); }
    const QString& error() const { return std::get<ServiceError>(m_value).message; }

private:
    std::variant<util::Json, ServiceError> m_value;
};

// Largest reply body read (4 MiB, far above any real reply); a longer one fails the call.
inline constexpr qsizetype MAX_REPLY_BYTES = 4 * 1024 * 1024;
// Longest a whole request may take, from connecting to the last byte of the reply (seconds).
inline constexpr double REQUEST_DEADLINE_SECONDS = 120;

// The body of a request sent while it is still being produced, with chunked transfer encoding:
// one thread appends to it, the request's own thread sends what is there, waits for more without
// holding up the reply, and ends the body once finish() was called and everything went out.
class StreamBody {
public:
    StreamBody() = default;
    StreamBody(const StreamBody&) = delete;
    StreamBody& operator=(const StreamBody&) = delete;

    // Any thread. Bytes appended after finish() are ignored.
    void append(QByteArrayView bytes);
    void finish();
    bool finished() const;
    // Puts bytes ahead of everything appended so far (a header written before the transfer starts).
    void prepend(QByteArrayView bytes);

    // The request's thread: copies up to `max` bytes; 0 with *more set means "nothing yet".
    qsizetype take(char* out, qsizetype max, bool* more);
    bool hasData() const;
    // Called (any thread) whenever bytes or the end arrive: wakes the request's thread.
    void setWaker(std::function<void()> wake);

private:
    mutable std::mutex m_mutex;
    QByteArray m_pending;
    bool m_finished = false;
    std::function<void()> m_wake;
};

struct ApiRequest {
    QString endpoint;                     // path beginning with "/", may carry a query string
    std::optional<util::JsonObject> data; // absent: no JSON body (and GET unless files are given)
    QString token;                        // sent as a bearer token only when not empty
    std::vector<FilePart> files;          // non-empty: multipart form with the data fields first
    double timeoutSeconds = 30;           // for connecting and for each read
    QString baseUrl;                      // empty: config::authServer()
    // Set: a POST whose body is sent as it is produced (chunked); data and files are not used.
    std::shared_ptr<StreamBody> streamBody;
    std::vector<QByteArray> headers; // further header lines ("Accept: text/event-stream")

    // Limits against a broken or hostile server: the whole request, however slowly its bytes
    // trickle, and the size of the reply body.
    double deadlineSeconds = REQUEST_DEADLINE_SECONDS;
    qsizetype maxReplyBytes = MAX_REPLY_BYTES;
};

// The one blocking request function. Never call it on a window's event-loop thread; calls on
// different threads run independently. A failure's message is the service's `detail`, the error
// body, "<code> <reason>", "Cannot connect to server: <reason>" or the failure's own description,
// and never holds the token. A redirect (3xx) is a failure and is never followed; a reply larger
// than maxReplyBytes or a request outlasting deadlineSeconds fails with a message saying so.
ApiResult apiCall(const ApiRequest& request);

// Receives a streamed reply's body piece by piece as it arrives; returns false to end the transfer.
using StreamSink = std::function<bool(QByteArrayView bytes)>;

// apiCall for a reply that may come as server-sent events: a success reply of type
// "text/event-stream" goes to `sink` as it arrives (under the same limits: idle time, deadline,
// size, cancellation) and the result is then null, with *streamed set. Any other reply is handled
// exactly as apiCall handles it. A transfer the sink ended fails with "Request cancelled".
ApiResult apiCallStreaming(const ApiRequest& request, const StreamSink& sink, bool* streamed);

// While it lives, every request made on the constructing thread ends soon after `flag` is set (the
// transfer's progress callback checks it), failing with "Request cancelled", so a closing window
// never waits for the network. Scopes nest; the innermost one counts.
class AbortScope {
public:
    explicit AbortScope(const std::atomic<bool>& flag);
    ~AbortScope();
    AbortScope(const AbortScope&) = delete;
    AbortScope& operator=(const AbortScope&) = delete;

private:
    const std::atomic<bool>* m_previous;
};

} // namespace lectaro::client
