#pragma once

#include "core/storage/HistoryDb.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

namespace lectaro::chats {

// The Markdown document of one chat, with "\n" line ends: the title, the live transcript when there
// is one, then the question/answer pairs or, without pairs, the answer log's text. The transcript
// and the answers are trimmed here.
QString exportDocument(const QString& transcript, const QString& answersText,
                       const std::vector<storage::QaPair>& pairs);

// The document as the file holds it: UTF-8, with CR LF line ends when `crlf` (Windows).
QByteArray exportBytes(const QString& document, bool crlf);

// Writes the bytes to `path` through a temporary file beside it that replaces the target only once
// everything was written and flushed, so a failure never leaves a half-written file in place of an
// existing one. Returns the failure's message, or nothing on success.
std::optional<QString> writeFileAtomically(const QString& path, const QByteArray& bytes);

} // namespace lectaro::chats
