#include "UpstreamHttp.h"

#include "core/service/Curl.h"

#include <algorithm>
#include <memory>

namespace lectaro::svc {

namespace {

using service::curl::EasyHandle;
using service::curl::HeaderList;
using service::curl::Mime;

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

HttpReply perform(CURL* curl, const std::string& url, const std::string& apiKey, HeaderList& headers,
                  double timeoutSeconds, StreamTarget* target = nullptr) {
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

    const CURLcode rc = curl_easy_perform(curl);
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

HttpReply postJson(const std::string& url, const std::string& apiKey, const std::string& body, double timeoutSeconds) {
    EasyHandle curl(service::curl::initOnce() ? curl_easy_init() : nullptr);
    if (!curl)
        return HttpReply{false, "cannot start an HTTP client", 0, {}};
    HeaderList headers;
    headers.append("Content-Type: application/json");
    curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    return perform(curl.get(), url, apiKey, headers, timeoutSeconds);
}

HttpReply postJsonStreaming(const std::string& url, const std::string& apiKey, const std::string& body,
                            double timeoutSeconds, const std::function<bool(const char*, std::size_t)>& onStream,
                            bool* streamed) {
    EasyHandle curl(service::curl::initOnce() ? curl_easy_init() : nullptr);
    if (!curl)
        return HttpReply{false, "cannot start an HTTP client", 0, {}};
    HeaderList headers;
    headers.append("Content-Type: application/json");
    curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    StreamTarget target;
    target.onStream = &onStream;
    HttpReply reply = perform(curl.get(), url, apiKey, headers, timeoutSeconds, &target);
    // A stream that ended (or broke) right after its head never reached the write callback.
    if (!target.decided)
        target.streaming = isEventStream(curl.get());
    if (streamed)
        *streamed = target.streaming;
    return reply;
}

HttpReply postMultipart(const std::string& url, const std::string& apiKey,
                        const std::vector<std::pair<std::string, std::string>>& fields, const UploadFile& file,
                        double timeoutSeconds) {
    EasyHandle curl(service::curl::initOnce() ? curl_easy_init() : nullptr);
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
    return perform(curl.get(), url, apiKey, headers, timeoutSeconds);
}

} // namespace lectaro::svc
