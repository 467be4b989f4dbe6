#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace lectaro::svc {

// What came back from an upstream HTTP call.
struct HttpReply {
    bool reached = false; // false: no HTTP answer (error says why)
    std::string error;
    long status = 0;
    std::string body;
    bool cancelled = false; // ended (or never started) because the service is stopping
};

// The upstream calls under way, so that a stopping service ends them at once instead of waiting
// for a model that may never answer. After cancelAll() every call under way returns cancelled
// within moments, and later ones return cancelled without starting. Thread-safe.
class UpstreamCalls {
public:
    void cancelAll();
    bool cancelled() const;

    // For the transfers themselves: false (nothing registered) when already cancelled.
    bool enter(void* multi);
    void leave(void* multi);

private:
    mutable std::mutex m_mutex;
    bool m_cancelled = false;
    std::set<void*> m_running; // curl multi handles, woken on cancelAll()
};

// One file of a multipart upload.
struct UploadFile {
    std::string field;
    std::string fileName;
    std::string contentType;
    const std::string* content = nullptr; // not copied; must outlive the call
};

// Upstream answers larger than this are cut off as failures, streamed ones too.
inline constexpr std::size_t kMaxUpstreamReplyBytes = 16u * 1024u * 1024u;

// Blocking HTTP(S) POSTs to an upstream model server, with the key as a bearer token when not
// empty. Redirects are not followed (they would carry the key elsewhere). Built on the core's
// curl handle (core/net/Curl.h), which initialises libcurl once.
// Each call belongs to `calls`, which can end it early.
HttpReply postJson(UpstreamCalls& calls, const std::string& url, const std::string& apiKey, const std::string& body,
                   double timeoutSeconds);
// postJson for a reply that may stream: a success of type text/event-stream goes to `onStream`
// piece by piece as it arrives (return false to stop); anything else is collected into the body.
// `streamed` tells which happened.
HttpReply postJsonStreaming(UpstreamCalls& calls, const std::string& url, const std::string& apiKey,
                            const std::string& body, double timeoutSeconds,
                            const std::function<bool(const char* data, std::size_t size)>& onStream, bool* streamed);
HttpReply postMultipart(UpstreamCalls& calls, const std::string& url, const std::string& apiKey,
                        const std::vector<std::pair<std::string, std::string>>& fields, const UploadFile& file,
                        double timeoutSeconds);

} // namespace lectaro::svc
