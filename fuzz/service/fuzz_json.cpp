// The JSON reader behind every request body and reply the service reads.
#include "core/util/Json.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto json =
        lectaro::util::Json::parse(QByteArrayView(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
    if (!json)
        return 0;
    // What the writer makes of a value reads back as the same value.
    const QByteArray text = json->dump();
    const auto again = lectaro::util::Json::parse(text);
    if (!again || *again != *json)
        std::abort();
    return 0;
}
