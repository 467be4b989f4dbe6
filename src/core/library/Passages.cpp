#include "core/library/Passages.h"

#include <QRegularExpression>
#include <QStringList>

namespace lectaro::library {

namespace {

// Cuts a piece longer than kPassageMax at the last white space before the bound, else at the bound
// itself (keeping a surrogate pair whole).
void cutLong(QStringView text, QStringList& out) {
    while (text.size() > kPassageMax) {
        qsizetype cut = -1;
        for (qsizetype i = kPassageTarget; i > kPassageTarget / 2; --i)
            if (text[i].isSpace()) {
                cut = i;
                break;
            }
        if (cut < 0) {
            cut = kPassageTarget;
            if (text[cut].isLowSurrogate())
                --cut;
        }
        out << text.left(cut).trimmed().toString();
        text = text.mid(cut).trimmed();
    }
    if (!text.isEmpty())
        out << text.toString();
}

// The sentences of a paragraph: each ends after ".", "!", "?", "…" (or their CJK forms) followed by
// white space; each keeps its own ending.
QStringList sentences(const QString& paragraph) {
    static const QRegularExpression end(QStringLiteral("(?<=[.!?\\x{2026}\\x{3002}\\x{FF01}\\x{FF1F}])\\s+"));
    QStringList out;
    qsizetype from = 0;
    QRegularExpressionMatchIterator it = end.globalMatch(paragraph);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        out << paragraph.mid(from, match.capturedStart() - from);
        from = match.capturedEnd();
    }
    if (from < paragraph.size())
        out << paragraph.mid(from);
    return out;
}

// Gathers pieces into passages of about kPassageTarget characters, `glue` between neighbours.
void gather(const QStringList& pieces, const QString& glue, const QString& place, std::vector<Passage>& out) {
    QString current;
    for (const QString& piece : pieces) {
        if (piece.isEmpty())
            continue;
        if (!current.isEmpty() && current.size() + glue.size() + piece.size() > kPassageTarget) {
            out.push_back({place, current});
            current.clear();
        }
        if (!current.isEmpty())
            current += glue;
        current += piece;
    }
    if (!current.isEmpty())
        out.push_back({place, current});
}

} // namespace

std::vector<Passage> splitPassages(const std::vector<Section>& sections) {
    static const QRegularExpression blankLine(QStringLiteral("\\n[ \\t\\f\\v\\r]*\\n\\s*"));
    std::vector<Passage> out;
    for (const Section& section : sections) {
        // Paragraphs first; a paragraph too long for one passage becomes sentences, and a sentence
        // too long becomes word-bounded cuts.
        QStringList units;
        for (const QString& raw : section.text.split(blankLine)) {
            const QString paragraph = raw.trimmed();
            if (paragraph.isEmpty())
                continue;
            if (paragraph.size() <= kPassageMax) {
                units << paragraph;
                continue;
            }
            QStringList parts;
            for (const QString& sentence : sentences(paragraph))
                cutLong(sentence, parts);
            // The sentences of one long paragraph are joined by a space, paragraphs by a blank line.
            std::vector<Passage> gathered;
            gather(parts, QStringLiteral(" "), section.place, gathered);
            for (Passage& passage : gathered)
                units << passage.text;
        }
        gather(units, QStringLiteral("\n\n"), section.place, out);
    }
    return out;
}

} // namespace lectaro::library
