#pragma once

#include "core/documents/DocumentReader.h"

#include <QByteArray>
#include <QString>

#include <atomic>

namespace lectaro::chats {

// A file load puts at most this many characters (code points) into the context.
inline constexpr qsizetype kContextFileMaxChars = 50000;
// word/document.xml is refused beyond this size when unpacked, so a ZIP bomb costs bounded time.
// Reading stops earlier once the first 50000 characters are known.
inline constexpr qint64 kMaxDocumentXmlBytes = 64LL * 1024 * 1024;

// The text of a context file, or why there is none. `error` is one line for "Load error: ".
struct Extracted {
    bool ok = false;
    QString text;
    QString error;
    bool truncated = false; // the file holds more than the text kept

    static Extracted success(QString text) { return {true, std::move(text), {}}; }
    static Extracted failure(QString error) { return {false, {}, std::move(error)}; }
};

// Bytes read as UTF-8 (documents::TextDecoder): every invalid sequence becomes U+FFFD, CR LF and
// lone CR become LF, a leading byte-order mark is dropped, and the text is cut to its first 50000
// characters.
QString decodeText(const QByteArray& bytes);

// How "Load" reads a file of `format`: the text as written (Word paragraphs and PDF lines on lines
// of their own), read until far more than 50000 characters are known.
documents::ReadOptions contextReadOptions();

// What "Load" puts into the context: chosen by the path's ending without regard to case (.docx,
// .pdf, anything else as text) and cut to 50000 characters. A folder, a missing, unreadable or
// empty file is refused with a message.
Extracted loadContextFile(const QString& path, const std::atomic<bool>* cancel = nullptr);

} // namespace lectaro::chats
