/*
 * Builds the Markdown text of a chat export, turns it into the bytes of a file and writes them so
 * that the target is replaced in one step. The three functions share no state and each takes what
 * the one before it returns; the line ends of the file are decided in exportBytes() alone.
 */
#include "core/chats/ExportDocument.h"

#include <QFileInfo>
#include <QSaveFile>

namespace lectaro::chats {

QString exportDocument(const QString& transcript, const QString& answersText,
                       const std::vector<storage::QaPair>& pairs) {
    const QString live = transcript.trimmed();
    const QString answers = answersText.trimmed();
    QString doc = QStringLiteral("# Q&A Session Export\n\n");
    if (!live.isEmpty())
        doc += QStringLiteral("## Live Transcript\n\n") + live + QStringLiteral("\n\n");
    if (!pairs.empty()) {
        doc += QStringLiteral("## Questions & Answers\n\n");
        int number = 1;
        for (const storage::QaPair& pair : pairs) {
            doc += QStringLiteral("### Q%1: ").arg(number++) + pair.question + QStringLiteral("\n\n**A:** ") +
                   pair.answer + QStringLiteral("\n\n---\n\n");
        }
    } else if (!answers.isEmpty()) {
        doc += QStringLiteral("## Answers\n\n") + answers + QStringLiteral("\n");
    }
    return doc;
}

QByteArray exportBytes(const QString& document, bool crlf) {
    QByteArray bytes = document.toUtf8();
    // Expects bare LF in the document: an existing CR LF would come out as CR CR LF.
    if (crlf)
        bytes.replace("\n", "\r\n");
    return bytes;
}

std::optional<QString> writeFileAtomically(const QString& path, const QByteArray& bytes) {
    if (QFileInfo(path).isDir())
        return QStringLiteral("%1 is a folder").arg(path);
    QSaveFile file(path);
    file.setDirectWriteFallback(false); // never write in place of the existing file
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    // A failed buffered write only shows at flush: check both before the temporary file replaces the target.
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        // The message is taken before cancelWriting() ends the write.
        const QString error = file.errorString();
        file.cancelWriting();
        return error;
    }
    // Until commit() renames the temporary file, the target is untouched; returning without it
    // discards the new data.
    if (!file.commit())
        return file.errorString();
    return std::nullopt;
}

} // namespace lectaro::chats
