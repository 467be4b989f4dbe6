// Text decoding of context files: any bytes give valid text of at most 50000 characters, with no
// CR left in it, and the same text whether the bytes arrive whole or in two pieces.
#include "core/chats/ContextFile.h"
#include "core/documents/DocumentReader.h"
#include "core/util/Text.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QString text = lectaro::chats::decodeText(bytes);
    if (lectaro::util::codePointCount(text) > lectaro::chats::kContextFileMaxChars || text.contains(QLatin1Char('\r')))
        std::abort();
    if (size == 0)
        return 0;
    const qsizetype split = data[0] % static_cast<qsizetype>(size + 1);
    lectaro::documents::TextDecoder whole;
    const QString once = whole.decode(bytes) + whole.finish();
    lectaro::documents::TextDecoder pieces;
    QString twice = pieces.decode(QByteArrayView(bytes).first(split));
    twice += pieces.decode(QByteArrayView(bytes).sliced(split));
    twice += pieces.finish();
    if (once != twice)
        std::abort();
    return 0;
}
