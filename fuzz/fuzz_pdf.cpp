// PDFs from any bytes through MuPDF's structured text, in both layouts.
#include "core/chats/ContextFile.h"
#include "core/documents/DocumentReader.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace lectaro::documents;
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    ReadOptions options = lectaro::chats::contextReadOptions();
    for (const Layout layout : {Layout::Lines, Layout::Paragraphs}) {
        options.layout = layout;
        const ReadOutcome result = readBytes(bytes, Format::Pdf, options, [](std::vector<Section>) { return true; });
        if (!result.ok && result.error.isEmpty())
            std::abort();
    }
    return 0;
}
