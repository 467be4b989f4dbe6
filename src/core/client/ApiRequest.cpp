#include "core/client/ApiRequest.h"

#include "core/config/Constants.h"
#include "core/net/Curl.h"
#include "core/util/Uuid.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

namespace lectaro::client {

namespace {

using Clock = std::chrono::steady_clock;

using net::curl::EasyHandle;
using net::curl::HeaderList;

// The flag of this thread's innermost AbortScope, if any.
thread_local const std::atomic<bool>* t_abortFlag = nullptr;

// What one transfer collects; every callback runs on the calling thread inside curl_easy_perform.
struct Transfer {
    QByteArray body;
    QByteArray statusLine; // the last one: an interim "100 Continue" is replaced by the final status
    std::chrono::milliseconds idleLimit{30000};
    bool connected = false;
    Clock::time_point lastActivity = Clock::now();
    curl_off_t lastUploaded = 0;
    bool idleExpired = false;
    qsizetype maxBodyBytes = MAX_REPLY_BYTES;
    bool bodyTooLarge = false;
    const std::atomic<bool>* abortFlag = nullptr;
    bool aborted = false;
    // A reply of server-sent events goes to the sink once its status and type are known.
    CURL* handle = nullptr;
    const StreamSink* sink = nullptr;
    bool decided = false;
    bool streaming = false;
    qsizetype streamedBytes = 0;
    bool sinkStopped = false;
    // A body sent as it is produced; the read callback pauses the upload while it has nothing.
    StreamBody* upload = nullptr;
    bool uploadPaused = false;
};

size_t onUpload(char* out, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    bool more = false;
    const qsizetype bytes = transfer->upload->take(out, static_cast<qsizetype>(size * count), &more);
    if (bytes == 0 && more) {
        transfer->uploadPaused = true;
        return CURL_READFUNC_PAUSE;
    }
    return static_cast<size_t>(bytes); // 0: the body has ended
}

// Drives one transfer whose body is still being produced: the reply is read while the upload waits
// for more, and an append wakes the wait at once.
CURLcode performWithUpload(CURL* curl, Transfer& transfer) {
    CURLM* multi = curl_multi_init();
    if (!multi)
        return CURLE_OUT_OF_MEMORY;
    curl_multi_add_handle(multi, curl);
    transfer.upload->setWaker([multi] { curl_multi_wakeup(multi); });
    CURLcode result = CURLE_OK;
    int running = 1;
    while (running) {
        if (transfer.uploadPaused && (transfer.upload->hasData() || transfer.upload->finished())) {
            transfer.uploadPaused = false;
            curl_easy_pause(curl, CURLPAUSE_CONT);
        }
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        if (!running)
            break;
        // The progress callback (time limits, cancellation) runs within perform; waking up at least
        // this often keeps it running while both directions are quiet.
        curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == curl)
            result = message->data.result;
    }
    transfer.upload->setWaker({});
    curl_multi_remove_handle(multi, curl);
    curl_multi_cleanup(multi);
    return result;
}

// Whether the reply now arriving is a success of type text/event-stream (asked once, at its first byte).
bool isEventStream(CURL* handle) {
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    const char* type = nullptr;
    curl_easy_getinfo(handle, CURLINFO_CONTENT_TYPE, &type);
    return status >= 200 && status < 300 && type &&
           QByteArray(type).trimmed().toLower().startsWith("text/event-stream");
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    if (transfer->sink && !transfer->decided) {
        transfer->decided = true;
        transfer->streaming = isEventStream(transfer->handle);
    }
    if (transfer->streaming) {
        // The stream counts against the same size limit as a whole reply, but is not kept.
        if (bytes > static_cast<size_t>(transfer->maxBodyBytes - transfer->streamedBytes)) {
            transfer->bodyTooLarge = true;
            return CURL_WRITEFUNC_ERROR;
        }
        transfer->streamedBytes += static_cast<qsizetype>(bytes);
        transfer->lastActivity = Clock::now();
        if (!(*transfer->sink)(QByteArrayView(data, static_cast<qsizetype>(bytes)))) {
            transfer->sinkStopped = true;
            return CURL_WRITEFUNC_ERROR;
        }
        return bytes;
    }
    // An endless or oversized reply ends the transfer here instead of growing without bound.
    if (bytes > static_cast<size_t>(transfer->maxBodyBytes - transfer->body.size())) {
        transfer->bodyTooLarge = true;
        return CURL_WRITEFUNC_ERROR;
    }
    transfer->body.append(data, static_cast<qsizetype>(bytes));
    transfer->lastActivity = Clock::now();
    return bytes;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    const QByteArray line = QByteArray(data, static_cast<qsizetype>(bytes)).trimmed();
    if (line.startsWith("HTTP/"))
        transfer->statusLine = line;
    transfer->lastActivity = Clock::now();
    return bytes;
}

// Called once the connection (TLS included) stands, before the request goes out: from here on the
// read time limit applies instead of the connect time limit.
int onConnected(void* user, char*, char*, int, int) {
    auto* transfer = static_cast<Transfer*>(user);
    transfer->connected = true;
    transfer->lastActivity = Clock::now();
    return CURL_PREREQFUNC_OK;
}

// Ends a transfer that has neither sent nor received a byte for the time limit, so a server that
// accepts the request and never answers cannot hold the caller forever.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
    auto* transfer = static_cast<Transfer*>(user);
    if (transfer->abortFlag && transfer->abortFlag->load()) {
        transfer->aborted = true;
        return 1;
    }
    if (!transfer->connected)
        return 0;
    const auto now = Clock::now();
    if (uploaded != transfer->lastUploaded) {
        transfer->lastUploaded = uploaded;
        transfer->lastActivity = now;
        return 0;
    }
    if (now - transfer->lastActivity >= transfer->idleLimit) {
        transfer->idleExpired = true;
        return 1;
    }
    return 0;
}

bool isUnreachable(CURLcode code) {
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT: // before the connection stands: the connect time limit
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
        return true;
    default:
        return false;
    }
}

QString formatSeconds(double seconds) {
    return QString::number(seconds, 'g', 6);
}

// "4 MB" for whole mebibytes, else the byte count.
QString formatSize(qsizetype bytes) {
    constexpr qsizetype mib = 1024 * 1024;
    if (bytes >= mib && bytes % mib == 0)
        return QStringLiteral("%1 MB").arg(bytes / mib);
    return QStringLiteral("%1 bytes").arg(bytes);
}

std::chrono::milliseconds toMilliseconds(double seconds) {
    return std::chrono::milliseconds(std::max<long long>(1, std::llround(seconds * 1000)));
}

// "404 Not Found" from "HTTP/1.1 404 Not Found"; just the code when the line has no reason phrase.
QString statusText(long code, const QByteArray& statusLine) {
    QByteArray reason;
    const qsizetype firstSpace = statusLine.indexOf(' ');
    if (firstSpace >= 0) {
        const qsizetype secondSpace = statusLine.indexOf(' ', firstSpace + 1);
        if (secondSpace >= 0)
            reason = statusLine.mid(secondSpace + 1).trimmed();
    }
    const QString number = QString::number(code);
    return reason.isEmpty() ? number : number + QLatin1Char(' ') + QString::fromLatin1(reason);
}

// A data value as the form carries it: text as itself, anything else as its JSON text.
QByteArray formValue(const util::Json& value) {
    return value.isString() ? value.toString().toUtf8() : value.dump();
}

QByteArray multipartBody(const QByteArray& boundary, const std::optional<util::JsonObject>& data,
                         const std::vector<FilePart>& files) {
    static const QByteArray crlf("\r\n");
    QByteArray body;
    if (data) {
        for (const auto& [key, value] : *data) {
            body += "--" + boundary + crlf;
            body += "Content-Disposition: form-data; name=\"" + key.toUtf8() + "\"" + crlf;
            body += crlf;
            body += formValue(value) + crlf;
        }
    }
    for (const FilePart& file : files) {
        body += "--" + boundary + crlf;
        body += "Content-Disposition: form-data; name=\"" + file.field.toUtf8() + "\"; filename=\"" +
                file.fileName.toUtf8() + "\"" + crlf;
        body += "Content-Type: " + file.contentType.toUtf8() + crlf;
        body += crlf;
        body += file.content + crlf;
    }
    body += "--" + boundary + "--" + crlf;
    return body;
}

// The message for an error status, from the body decoded as UTF-8.
QString errorStatusMessage(long code, const QByteArray& statusLine, const QByteArray& rawBody) {
    const QString text = QString::fromUtf8(rawBody);
    const std::optional<util::Json> parsed = util::Json::parse(text.toUtf8());
    if (parsed && parsed->isObject()) {
        const util::Json& object = *parsed;
        if (object.contains(u"detail")) {
            const util::Json& detail = object[u"detail"];
            return detail.isString() ? detail.toString() : QString::fromLatin1(detail.dump());
        }
        return statusText(code, statusLine);
    }
    return text.isEmpty() ? statusText(code, statusLine) : text;
}

bool hasControlCharacters(const QString& text) {
    return std::any_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; });
}

ApiResult failure(QString message, const QString& token) {
    // A server may echo the request back in its error page; the token never reaches the user.
    if (!token.isEmpty())
        message.replace(token, QStringLiteral("[token]"));
    return ServiceError{std::move(message)};
}

ApiResult performRequest(const ApiRequest& request, const StreamSink* sink, bool* streamed) {
    if (streamed)
        *streamed = false;
    if (hasControlCharacters(request.token))
        return ServiceError{QStringLiteral("The session token holds characters that cannot be sent")};
    if (!net::curl::initOnce())
        return ServiceError{QStringLiteral("The network layer could not be started")};
    EasyHandle handle(curl_easy_init());
    if (!handle)
        return ServiceError{QStringLiteral("The network layer could not be started")};
    CURL* curl = handle.get();

    const QString base = request.baseUrl.isEmpty() ? config::authServer() : request.baseUrl;
    const QByteArray url = (base + request.endpoint).toUtf8();

    QByteArray body;
    HeaderList headers;
    bool headersOk = true;
    if (request.streamBody) {
        headersOk &= headers.append("Transfer-Encoding: chunked");
    } else if (!request.files.empty()) {
        const QByteArray boundary = "----FormBoundary" + util::uuid4Hex().toLatin1();
        body = multipartBody(boundary, request.data, request.files);
        headersOk &= headers.append("Content-Type: multipart/form-data; boundary=" + boundary);
    } else if (request.data) {
        body = util::Json(*request.data).dump();
        headersOk &= headers.append("Content-Type: application/json");
    }
    for (const QByteArray& line : request.headers)
        headersOk &= headers.append(line);
    if (!request.token.isEmpty())
        headersOk &= headers.append("Authorization: Bearer " + request.token.toUtf8());
    // Without this curl holds back bodies over 1 KiB until the server answers "100 Continue".
    headersOk &= headers.append("Expect:");
    if (!headersOk)
        return ServiceError{QStringLiteral("Out of memory while building the request")};

    const bool post = request.data.has_value() || !request.files.empty() || request.streamBody;
    const auto limit = toMilliseconds(request.timeoutSeconds);
    const auto deadline = toMilliseconds(request.deadlineSeconds);

    Transfer transfer;
    transfer.idleLimit = limit;
    transfer.maxBodyBytes = std::max<qsizetype>(0, request.maxReplyBytes);
    transfer.abortFlag = t_abortFlag;
    transfer.handle = curl;
    transfer.sink = sink;
    transfer.upload = request.streamBody.get();
    if (transfer.abortFlag && transfer.abortFlag->load())
        return ServiceError{QStringLiteral("Request cancelled")};
    char errorBuffer[CURL_ERROR_SIZE] = {};
    const QByteArray userAgent = QByteArray(config::APP_NAME) + '/' + config::APP_VERSION;

    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(curl, CURLOPT_URL, url.constData());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1); // keeps the reason phrase
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(deadline.count()));
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L); // a redirect is reported, never followed
    curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent.constData());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    if (request.streamBody) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, onUpload);
        curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);
    } else if (post) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.constData());
    } else {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, onConnected);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

    const CURLcode code = request.streamBody ? performWithUpload(curl, transfer) : curl_easy_perform(curl);
    if (streamed)
        *streamed = transfer.streaming;
    if (code != CURLE_OK) {
        if (transfer.aborted || transfer.sinkStopped)
            return ServiceError{QStringLiteral("Request cancelled")};
        if (transfer.idleExpired)
            return failure(QStringLiteral("Read timed out: no data from the server for %1 s")
                               .arg(formatSeconds(request.timeoutSeconds)),
                           request.token);
        if (transfer.bodyTooLarge)
            return failure(QStringLiteral("The server's reply is larger than %1; it was not read")
                               .arg(formatSize(transfer.maxBodyBytes)),
                           request.token);
        // The whole-request deadline: the connection stood, so this is not a connect time-out.
        if (code == CURLE_OPERATION_TIMEDOUT && transfer.connected)
            return failure(QStringLiteral("The server did not finish its reply within %1 s")
                               .arg(formatSeconds(request.deadlineSeconds)),
                           request.token);
        const QString reason =
            errorBuffer[0] ? QString::fromUtf8(errorBuffer) : QString::fromUtf8(curl_easy_strerror(code));
        if (isUnreachable(code))
            return failure(QStringLiteral("Cannot connect to server: ") + reason, request.token);
        return failure(reason, request.token);
    }

    if (transfer.streaming)
        return util::Json(); // the sink has had every byte
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400)
        return failure(errorStatusMessage(status, transfer.statusLine, transfer.body), request.token);
    // A redirect's body is not the answer asked for, whatever it holds; redirects are not followed.
    if (status >= 300)
        return failure(QStringLiteral("The server answered with a redirect (%1), which is not followed; check the "
                                      "server address")
                           .arg(statusText(status, transfer.statusLine)),
                       request.token);

    QString parseError;
    std::optional<util::Json> value = util::Json::parse(QString::fromUtf8(transfer.body).toUtf8(), &parseError);
    if (!value)
        return failure(QStringLiteral("Invalid JSON in the response: ") + parseError, request.token);
    return std::move(*value);
}

} // namespace

ApiResult apiCall(const ApiRequest& request) {
    return performRequest(request, nullptr, nullptr);
}

ApiResult apiCallStreaming(const ApiRequest& request, const StreamSink& sink, bool* streamed) {
    return performRequest(request, &sink, streamed);
}

// The waker runs under the lock, so once setWaker({}) has returned it can no longer reach a
// transfer that has ended.
void StreamBody::append(QByteArrayView bytes) {
    std::lock_guard lock(m_mutex);
    if (m_finished || bytes.isEmpty())
        return;
    m_pending.append(bytes);
    if (m_wake)
        m_wake();
}

void StreamBody::finish() {
    std::lock_guard lock(m_mutex);
    m_finished = true;
    if (m_wake)
        m_wake();
}

void StreamBody::prepend(QByteArrayView bytes) {
    std::lock_guard lock(m_mutex);
    m_pending.prepend(bytes);
}

bool StreamBody::finished() const {
    std::lock_guard lock(m_mutex);
    return m_finished;
}

bool StreamBody::hasData() const {
    std::lock_guard lock(m_mutex);
    return !m_pending.isEmpty();
}

qsizetype StreamBody::take(char* out, qsizetype max, bool* more) {
    std::lock_guard lock(m_mutex);
    const qsizetype bytes = std::min(max, m_pending.size());
    std::memcpy(out, m_pending.constData(), static_cast<size_t>(bytes));
    m_pending.remove(0, bytes);
    *more = !m_finished || !m_pending.isEmpty();
    return bytes;
}

void StreamBody::setWaker(std::function<void()> wake) {
    std::lock_guard lock(m_mutex);
    m_wake = std::move(wake);
}

AbortScope::AbortScope(const std::atomic<bool>& flag) : m_previous(t_abortFlag) {
    t_abortFlag = &flag;
}

AbortScope::~AbortScope() {
    t_abortFlag = m_previous;
}

} // namespace lectaro::client
