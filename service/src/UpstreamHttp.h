#pragma once

#include <cstddef>
#include <functional>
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
// curl handle (core/service/Curl.h), which initialises libcurl once.
HttpReply postJson(const std::string& url, const std::string& apiKey, const std::string& body, double timeoutSeconds);
// postJson for a reply that may stream: a success of type text/event-stream goes to `onStream`
// piece by piece as it arrives (return false to stop); anything else is collected into the body.
// `streamed` tells which happened.
HttpReply postJsonStreaming(const std::string& url, const std::string& apiKey, const std::string& body,
                            double timeoutSeconds,
                            const std::function<bool(const char* data, std::size_t size)>& onStream, bool* streamed);
HttpReply postMultipart(const std::string& url, const std::string& apiKey,
                        const std::vector<std::pair<std::string, std::string>>& fields, const UploadFile& file,
                        double timeoutSeconds);

} // namespace lectaro::svc
