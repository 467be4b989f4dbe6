#pragma once

#include <QByteArray>
#include <QString>

#include <utility>
#include <vector>

namespace lectaro::test {

// Writes a ZIP archive with the given members (name, content) through libzip; false on failure.
bool writeZip(const QString& path, const std::vector<std::pair<QString, QByteArray>>& members);

// A minimal Word document around a body (the WordprocessingML of the paragraphs), as document.xml.
QByteArray documentXml(const QByteArray& body);

// A .docx whose word/document.xml holds the body.
bool writeDocx(const QString& path, const QByteArray& body);

// A ZIP whose word/document.xml inflates to `bytes` bytes (the document's opening tags, then the
// filler over and over), deflated as it is produced: a decompression bomb that never sits in memory here.
bool writeInflatingDocx(const QString& path, qint64 bytes, const QByteArray& filler = " ");

} // namespace lectaro::test
