#include "upstream/UpstreamHttp.h"

#include "core/net/Curl.h"

#include <algorithm>
#include <memory>

namespace lectaro::svc {

namespace {

using net::curl::EasyHandle;
using net::curl::HeaderList;
using net::curl::Mime;

size_t collect(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<std::string*>(user);
    const size_t n = size * count;
    if (body->size() + n > kMaxUpstreamReplyBytes)
        return 0; // aborts the transfer
    body->append(data, n);
    return n;
}

// A reply that streams: after its head is in, a success of type text/event-stream goes to the
// callback; any other reply is collected as usual.
struct StreamTarget {
    CURL* curl = nullptr;
    std::string* body = nullptr;
    const std::function<bool(const char*, std::size_t)>* onStream = nullptr;
    bool decided = false;
    bool streaming = false;
};

// Whether the reply whose head is in is a successful event stream.
bool isEventStream(CURL* curl) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    const char* type = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
    return status >= 200 && status < 300 && type &&
           QByteArray(type).trimmed().toLower().startsWith("text/event-stream");
}

size_t stream(char* data, size_t size, size_t count, void* user) {
    auto* target = static_cast<StreamTarget*>(user);
    const size_t n = size * count;
    if (!target->decided) {
        target->decided = true;
        target->streaming = isEventStream(target->curl);
    }
    if (!target->streaming)
        return collect(data, size, count, target->body);
    return (*target->onStream)(data, n) ? n : 0;
}

struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

// Runs the transfer on a multi handle of its own, so that cancelAll() can wake it from another
// thread and it ends at once, in whatever phase it is.
CURLcode transfer(UpstreamCalls& calls, CURL* curl, bool* cancelled) {
    MultiHandle multi(curl_multi_init());
    if (!multi)
        return CURLE_OUT_OF_MEMORY;
    if (curl_multi_add_handle(multi.get(), curl) != CURLM_OK)
        return CURLE_OUT_OF_MEMORY;
    if (!calls.enter(multi.get())) {
        curl_multi_remove_handle(multi.get(), curl);
        *cancelled = true;
        return CURLE_ABORTED_BY_CALLBACK;
    }
    CURLcode result = CURLE_OK;
    int running = 1;
    for (;;) {
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        if (running == 0) {
            int queued = 0;
            const CURLMsg* message = curl_multi_info_read(multi.get(), &queued);
            result = message && message->msg == CURLMSG_DONE ? message->data.result : CURLE_FAILED_INIT;
            break;
        }
        // A wake-up that came before the poll is not lost: it leaves the poll readable.
        if (calls.cancelled()) {
            *cancelled = true;
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        if (curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
    }
    calls.leave(multi.get());
    curl_multi_remove_handle(multi.get(), curl);
    return result;
}

HttpReply perform(UpstreamCalls& calls, CURL* curl, const std::string& url, const std::string& apiKey,
                  HeaderList& headers, double timeoutSeconds, StreamTarget* target = nullptr) {
    HttpReply reply;
    char errorBuffer[CURL_ERROR_SIZE] = {0};
    if (!apiKey.empty())
        headers.append(QByteArray::fromStdString("Authorization: Bearer " + apiKey));
    headers.append(target ? "Accept: text/event-stream, application/json" : "Accept: application/json");
    headers.append("Expect:");

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "lectaro-service");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(timeoutSeconds, 30.0) * 1000));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutSeconds * 1000));
    if (target) {
        target->curl = curl;
        target->body = &reply.body;
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, stream);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, target);
    } else {
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    }
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);

    const CURLcode rc = transfer(calls, curl, &reply.cancelled);
    if (reply.cancelled) {
        reply.error = "the service is stopping";
        reply.body.clear();
        return reply;
    }
    if (rc != CURLE_OK) {
        reply.error = errorBuffer[0] ? errorBuffer : curl_easy_strerror(rc);
        reply.body.clear();
        return reply;
    }
    reply.reached = true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
}

} // namespace

void UpstreamCalls::cancelAll() {
    std::lock_guard lock(m_mutex);
    m_cancelled = true;
    for (void* multi : m_running)
        curl_multi_wakeup(static_cast<CURLM*>(multi));
}

bool UpstreamCalls::cancelled() const {
    std::lock_guard lock(m_mutex);
    return m_cancelled;
}

bool UpstreamCalls::enter(void* multi) {
    std::lock_guard lock(m_mutex);
    if (m_cancelled)
        return false;
    m_running.insert(multi);
    return true;
}

void UpstreamCalls::leave(void* multi) {
    std::lock_guard lock(m_mutex);
    m_running.erase(multi);
}

HttpReply postJson(UpstreamCalls& calls, const std::string& url, const std::string& apiKey, const std::string& body,
                   double timeoutSeconds) {
    EasyHandle curl(net::curl::initOnce() ? curl_easy_init() : nullptr);
    if (!curl)
        return HttpReply{false, "cannot start an HTTP client", 0, {}};
    HeaderList headers;
    headers.append("Content-Type: application/json");
    curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    return perform(calls, curl.get(), url, apiKey, headers, timeoutSeconds);
}

HttpReply postJsonStreaming(UpstreamCalls& calls, const std::string& url, const std::string& apiKey,
                            const std::string& body, double timeoutSeconds,
                            const std::function<bool(const char*, std::size_t)>& onStream, bool* streamed) {
    EasyHandle curl(net::curl::initOnce() ? curl_easy_init() : nullptr);
    if (!curl)
        return HttpReply{false, "cannot start an HTTP client", 0, {}};
    HeaderList headers;
    headers.append("Content-Type: application/json");
    curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    StreamTarget target;
    target.onStream = &onStream;
    HttpReply reply = perform(calls, curl.get(), url, apiKey, headers, timeoutSeconds, &target);
    // A stream that ended (or broke) right after its head never reached the write callback.
    if (!target.decided)
        target.streaming = isEventStream(curl.get());
    if (streamed)
        *streamed = target.streaming;
    return reply;
}

HttpReply postMultipart(UpstreamCalls& calls, const std::string& url, const std::string& apiKey,
                        const std::vector<std::pair<std::string, std::string>>& fields, const UploadFile& file,
                        double timeoutSeconds) {
    EasyHandle curl(net::curl::initOnce() ? curl_easy_init() : nullptr);
    if (!curl)
        return HttpReply{false, "cannot start an HTTP client", 0, {}};
    Mime mime(curl_mime_init(curl.get()));
    for (const auto& [name, value] : fields) {
        curl_mimepart* part = curl_mime_addpart(mime.get());
        curl_mime_name(part, name.c_str());
        curl_mime_data(part, value.data(), value.size());
    }
    if (file.content) {
        curl_mimepart* part = curl_mime_addpart(mime.get());
        curl_mime_name(part, file.field.c_str());
        curl_mime_filename(part, file.fileName.c_str());
        curl_mime_type(part, file.contentType.c_str());
        curl_mime_data(part, file.content->data(), file.content->size());
    }
    curl_easy_setopt(curl.get(), CURLOPT_MIMEPOST, mime.get());
    HeaderList headers;
    return perform(calls, curl.get(), url, apiKey, headers, timeoutSeconds);
}

} // namespace lectaro::svc
