// The JSON reader behind request bodies, service.json and upstream replies: any bytes either fail
// cleanly or give a value that is written out and read back unchanged.
#include "core/util/Json.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using lectaro::util::Json;
    QString error;
    const auto value =
        Json::parse(QByteArrayView(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)), &error);
    if (!value) {
        if (error.isEmpty())
            std::abort();
        return 0;
    }
    const QByteArray text = value->dump();
    const auto again = Json::parse(text);
    if (!again || !(*again == *value) || again->dump() != text)
        std::abort();
    return 0;
}
