#include "core/library/SearchPresentation.h"

#include "core/library/QueryText.h"

#include <QDateTime>
#include <QLocale>
#include <QRegularExpression>
#include <QTimeZone>

namespace lectaro::library {

std::vector<MarkedRun> markedRuns(const QString& marked) {
    static const QRegularExpression space(QStringLiteral("\\s+"));
    std::vector<MarkedRun> runs;
    QString current;
    bool matched = false;
    auto flush = [&] {
        if (!current.isEmpty())
            runs.push_back({QString(current).replace(space, QStringLiteral(" ")), matched});
        current.clear();
    };
    for (QChar c : marked) {
        if (c == kMarkStart || c == kMarkEnd) {
            flush();
            matched = c == kMarkStart;
            continue;
        }
        current += c;
    }
    flush();
    return runs;
}

QString sourceLine(const Hit& hit) {
    const QString dot = QStringLiteral(" \u00B7 ");
    if (hit.source == SourceKind::File)
        return hit.place.isEmpty() ? hit.title : hit.title + dot + hit.place;
    if (hit.kind == PieceKind::Answer)
        return hit.title + dot + QStringLiteral("question and answer");
    QDateTime heard = QDateTime::fromString(hit.place, Qt::ISODateWithMs);
    if (!heard.isValid())
        return hit.title + dot + hit.place;
    heard = QDateTime(heard.date(), heard.time(), QTimeZone::utc());
    return hit.title + dot + QLocale::c().toString(heard.toLocalTime(), QStringLiteral("HH:mm:ss, d MMM yyyy"));
}

QString textToFind(const Hit& hit) {
    if (hit.source == SourceKind::File)
        return {};
    QString text = hit.text;
    if (hit.kind == PieceKind::Answer) {
        text = text.mid(3); // after "Q: "
        text = text.left(text.indexOf(QStringLiteral("\nA: ")));
    }
    // The first line is enough to find the place, and survives how the chat's text was wrapped.
    text = text.section(QLatin1Char('\n'), 0, 0).trimmed();
    return text.left(120);
}

ResultAction actionFor(const Hit& hit) {
    return hit.source == SourceKind::Chat ? ResultAction::OpenChat : ResultAction::CopyPassage;
}

QString searchSummary(const QString& query, const SearchOutcome& outcome) {
    if (query.trimmed().isEmpty())
        return QStringLiteral("Type to search your files and chats");
    if (outcome.damaged)
        return QStringLiteral("The library is being rebuilt; search again in a moment");
    if (queryWords(query).isEmpty())
        return QStringLiteral("Type a word to search for");
    if (outcome.hits.empty())
        return QStringLiteral("No results");
    if (!outcome.ranked)
        return QStringLiteral("The %1 newest of many results; more words narrow the search").arg(outcome.hits.size());
    if (outcome.hits.size() == 1)
        return QStringLiteral("1 result");
    return QStringLiteral("%1 results").arg(outcome.hits.size());
}

} // namespace lectaro::library
