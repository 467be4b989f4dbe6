#include "core/net/Curl.h"

#include <mutex>

namespace lectaro::net::curl {

bool initOnce() {
    // curl_global_init is not thread-safe on every build; the first call of any thread does it once.
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return ready;
}

} // namespace lectaro::net::curl
