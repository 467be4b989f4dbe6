#include "core/answering/LectureText.h"

#include "core/util/Text.h"

namespace lectaro::answering {

// Joins the context and the pieces, walking the pieces backwards so that old ones drop out first.
QString lectureText(const QString& contextArea, const QStringList& transcriptPieces) {
    QStringList parts;
    const QString context = contextArea.trimmed();
    if (!context.isEmpty())
        parts << context;
    // The newest pieces are kept first; older ones only while there is room.
    QStringList pieces;
    qsizetype length = context.size();
    // The piece that crosses the limit is still added whole; the final cut trims the excess from
    // the front, where the context stands.
    for (auto it = transcriptPieces.crbegin(); it != transcriptPieces.crend() && length <= LECTURE_TEXT_LIMIT; ++it) {
        const QString piece = it->trimmed();
        if (piece.isEmpty())
            continue;
        pieces.prepend(piece);
        // The extra one counts the joining newline.
        length += piece.size() + 1;
    }
    parts << pieces;
    const QString text = parts.join(QLatin1Char('\n'));
    if (util::codePointCount(text) <= LECTURE_TEXT_LIMIT)
        return text;
    return util::rightCodePoints(text, LECTURE_TEXT_LIMIT);
}

} // namespace lectaro::answering
