#pragma once

#include <QByteArray>

#include <curl/curl.h>

#include <memory>

namespace lectaro::net::curl {

// The one way the program drives libcurl: an owning easy handle, an owning header list and a
// once-only global initialisation, shared by the app's service client and lectaro-service.

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

// Owns a curl header list; append() keeps the list intact when curl runs out of memory.
class HeaderList {
public:
    HeaderList() = default;
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    ~HeaderList() { curl_slist_free_all(m_list); }

    bool append(const QByteArray& line) {
        curl_slist* grown = curl_slist_append(m_list, line.constData());
        if (!grown)
            return false;
        m_list = grown;
        return true;
    }
    curl_slist* get() const { return m_list; }

private:
    curl_slist* m_list = nullptr;
};

// Owns a MIME body built on an easy handle.
struct MimeDeleter {
    void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
using Mime = std::unique_ptr<curl_mime, MimeDeleter>;

// curl_global_init, done once by whichever thread comes first; false when it failed.
bool initOnce();

} // namespace lectaro::net::curl
