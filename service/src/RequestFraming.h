#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lectaro::svc {

// What the service needs to know about a request's head before it reads the body: enough to
// refuse a broken or oversized request at once, without waiting for bytes that never come.
struct RequestHead {
    std::string method;
    std::string target;                                       // as sent, query string included
    std::string version;                                      // "HTTP/1.1" or "HTTP/1.0"
    std::size_t headBytes = 0;                                // request line and headers, blank line included
    std::size_t contentLength = 0;                            // 0 when the request has no body
    bool formBody = false;                                    // Content-Type application/x-www-form-urlencoded
    std::string authorization;                                // the Authorization header's value, "" when none
    std::vector<std::pair<std::string, std::string>> headers; // every header line, in order
};

// Outcome of looking at the bytes received so far on a connection.
struct HeadParse {
    enum class State { NeedMore, Ready, Reject };
    State state = State::NeedMore;
    RequestHead head;
    int status = 0;     // for Reject: the HTTP status to answer with
    std::string detail; // for Reject: the message for the client
};

// Largest request head (request line and headers) the service reads.
inline constexpr std::size_t kMaxRequestHeadBytes = 16u * 1024u;

// Parses the head at the start of `bytes`. NeedMore while the blank line that ends the head has
// not arrived (and the head is still within kMaxRequestHeadBytes). Reject for a malformed request
// line, a Content-Length that is not one plain decimal number (negative, repeated with different
// values, not a number), a body sent with Transfer-Encoding, or a body over maxBodyBytes.
HeadParse parseRequestHead(std::string_view bytes, std::size_t maxBodyBytes);

// The value of `name` in an application/x-www-form-urlencoded text (decoded), or nothing.
std::optional<std::string> formValue(std::string_view form, std::string_view name);

} // namespace lectaro::svc
