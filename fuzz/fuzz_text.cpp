// Text decoding of context files: any bytes give valid text of at most 50000 characters, with no
// CR left in it.
#include "core/chats/ContextFile.h"
#include "core/util/Text.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QString text = lectaro::chats::decodeText(bytes);
    if (lectaro::util::codePointCount(text) > lectaro::chats::kContextFileMaxChars || text.contains(QLatin1Char('\r')))
        std::abort();
    return 0;
}
