// PDFs from any bytes through MuPDF's structured text.
#include "core/chats/ContextFile.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const lectaro::chats::Extracted result = lectaro::chats::extractPdfTextFromMemory(bytes);
    if (!result.ok && result.error.isEmpty())
        std::abort();
    return 0;
}
