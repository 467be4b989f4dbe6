// Word documents from any bytes: the ZIP reader, the streamed inflate with its limit and the XML reader.
#include "core/chats/ContextFile.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const lectaro::chats::Extracted result = lectaro::chats::extractDocxTextFromMemory(bytes);
    if (!result.ok && result.error.isEmpty())
        std::abort(); // every failure explains itself
    return 0;
}
