#pragma once

#include <QString>
#include <QStringList>

namespace lectaro::test {

// Writes a PDF with one page per entry, each page's lines set in Helvetica (Latin-1 text only);
// written directly, so thousands of pages take a moment. False when the file cannot be written.
bool writeTextPdf(const QString& path, const QList<QStringList>& pages);

} // namespace lectaro::test
