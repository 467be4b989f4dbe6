/*
 * Turns transcript pieces into SubRip, WebVTT or JSON text and maps file names and dialog filters
 * to export formats. datedPieces() first parses the stored start times and drops pieces without a
 * valid time or without text. The two subtitle writers then take their times from timedCues(),
 * which makes cues that never overlap, while the JSON writer reports the dated pieces' own times.
 * Offsets are counted from the first piece kept.
 */
#include "core/chats/TimedExport.h"

#include <QDateTime>
#include <QRegularExpression>

#include <cmath>

namespace lectaro::chats {

namespace {

// A piece of unknown length lasts until the next one, but not longer than this.
constexpr double UNKNOWN_LENGTH_LIMIT = 10.0;
// Every cue shows for at least this long, so none has an end at or before its start.
constexpr double SHORTEST_CUE = 0.001;

QDateTime parseStart(const QString& text) {
    QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!time.isValid())
        return {};
    // Text parsed without a zone counts as local time. This relabels 10:00 local as 10:00 UTC
    // without shifting it, so differences between pieces are not bent by a local clock change.
    time.setTimeSpec(Qt::UTC); // stored without a zone, always UTC
    return time;
}

// Cue text stays on one line: a blank line would end the cue early in both formats.
QString oneLine(const QString& text) {
    // The spaces around a break go with it: "a \n\n b" becomes "a b".
    static const QRegularExpression breaks(QStringLiteral("\\s*[\\r\\n]+\\s*"));
    return QString(text).replace(breaks, QStringLiteral(" ")).trimmed();
}

// "HH:MM:SS" and the milliseconds after `separator`; hours go past 99 when they must.
QString cueTime(double seconds, QChar separator) {
    // Rounded once to whole milliseconds and only then split, so carries work out: 59.9996 s is
    // 60000 ms and prints as one minute and no seconds, never as 60 seconds.
    const auto ms = static_cast<qint64>(std::llround(seconds * 1000.0));
    return QStringLiteral("%1:%2:%3%4%5")
        .arg(ms / 3600000, 2, 10, QLatin1Char('0'))
        .arg(ms / 60000 % 60, 2, 10, QLatin1Char('0'))
        .arg(ms / 1000 % 60, 2, 10, QLatin1Char('0'))
        .arg(separator)
        .arg(ms % 1000, 3, 10, QLatin1Char('0'));
}

// The ampersand goes first; otherwise the "&" of a fresh "&lt;" would be escaped again to
// "&amp;lt;".
QString vttEscape(QString text) {
    return text.replace(QLatin1Char('&'), QLatin1String("&amp;"))
        .replace(QLatin1Char('<'), QLatin1String("&lt;"))
        .replace(QLatin1Char('>'), QLatin1String("&gt;"));
}

// In timedCues(), `seconds` at or below 0 stands for an unknown length.
struct DatedPiece {
    QDateTime start;
    double seconds;
    QString text;
};

std::vector<DatedPiece> datedPieces(const std::vector<storage::TranscriptPiece>& pieces) {
    std::vector<DatedPiece> dated;
    for (const storage::TranscriptPiece& piece : pieces) {
        const QDateTime start = parseStart(piece.start);
        const QString text = oneLine(piece.text);
        if (start.isValid() && !text.isEmpty())
            dated.push_back({start, piece.seconds, text});
    }
    return dated;
}

} // namespace

QStringList exportFilters() {
    return {QStringLiteral("Markdown (*.md)"), QStringLiteral("Text (*.txt)"), QStringLiteral("Subtitles (*.srt)"),
            QStringLiteral("WebVTT (*.vtt)"), QStringLiteral("JSON (*.json)")};
}

ExportFormat exportFormatForPath(const QString& path) {
    const QString lower = path.toLower();
    if (lower.endsWith(QLatin1String(".srt")))
        return ExportFormat::Srt;
    if (lower.endsWith(QLatin1String(".vtt")))
        return ExportFormat::Vtt;
    if (lower.endsWith(QLatin1String(".json")))
        return ExportFormat::Json;
    if (lower.endsWith(QLatin1String(".txt")))
        return ExportFormat::Text;
    // Other endings, .md among them, are written as Markdown.
    return ExportFormat::Markdown;
}

QString suffixForFilter(const QString& filter) {
    // Takes "srt" from "Subtitles (*.srt)". The filter must also be one of exportFilters(), so an
    // unknown text gives an empty suffix.
    static const QRegularExpression pattern(QStringLiteral("\\(\\*\\.(\\w+)\\)$"));
    const QRegularExpressionMatch match = pattern.match(filter);
    if (!match.hasMatch() || !exportFilters().contains(filter))
        return {};
    return match.captured(1);
}

// Example: pieces at 0 s lasting 5 s, at 3 s of unknown length and at 20 s lasting 2 s. The first
// is cut to 0-3 by its successor, the second gets the 10 s limit and shows 3-13, the third shows
// 20-22.
std::vector<TimedCue> timedCues(const std::vector<storage::TranscriptPiece>& pieces) {
    const std::vector<DatedPiece> dated = datedPieces(pieces);
    std::vector<TimedCue> cues;
    if (dated.empty())
        return cues;
    const QDateTime origin = dated.front().start;
    double lastEnd = 0;
    for (std::size_t i = 0; i < dated.size(); ++i) {
        // Pieces come in the order they were heard; a clock set back never makes a cue go backwards.
        const double from = std::max(lastEnd, static_cast<double>(origin.msecsTo(dated[i].start)) / 1000.0);
        const std::optional<double> next =
            i + 1 < dated.size() ? std::optional(static_cast<double>(origin.msecsTo(dated[i + 1].start)) / 1000.0)
                                 : std::nullopt;
        double to = dated[i].seconds > 0
                        ? from + dated[i].seconds
                        : std::min(next.value_or(from + UNKNOWN_LENGTH_LIMIT), from + UNKNOWN_LENGTH_LIMIT);
        // A next start at or before `from` (equal times or a clock set back) gives no usable end,
        // so it does not shorten a known length; for an unknown length the minimum below takes
        // over.
        if (next && *next > from)
            to = std::min(to, *next);
        to = std::max(to, from + SHORTEST_CUE);
        cues.push_back({from, to, dated[i].text});
        lastEnd = to;
    }
    return cues;
}

QString srtDocument(const std::vector<storage::TranscriptPiece>& pieces) {
    QString doc;
    int number = 1;
    for (const TimedCue& cue : timedCues(pieces)) {
        // SubRip has no escapes and players take "<word>" for a formatting tag and hide it; the
        // angle quotation mark shows the same and opens no tag.
        const QString text = QString(cue.text).replace(QLatin1Char('<'), QChar(0x2039));
        doc += QString::number(number++) + QLatin1Char('\n') + cueTime(cue.from, QLatin1Char(',')) +
               QLatin1String(" --> ") + cueTime(cue.to, QLatin1Char(',')) + QLatin1Char('\n') + text +
               QLatin1String("\n\n");
    }
    return doc;
}

QString vttDocument(const std::vector<storage::TranscriptPiece>& pieces) {
    // The format requires the signature line and the blank line after it.
    QString doc = QStringLiteral("WEBVTT\n\n");
    for (const TimedCue& cue : timedCues(pieces)) {
        doc += cueTime(cue.from, QLatin1Char('.')) + QLatin1String(" --> ") + cueTime(cue.to, QLatin1Char('.')) +
               QLatin1Char('\n') + vttEscape(cue.text) + QLatin1String("\n\n");
    }
    return doc;
}

QString jsonDocument(const QString& chatName, const std::vector<storage::TranscriptPiece>& pieces,
                     const std::vector<ExportedQa>& questions) {
    util::JsonArray transcript;
    const std::vector<DatedPiece> dated = datedPieces(pieces);
    for (const DatedPiece& piece : dated) {
        // Taken from the stored start, not from the cue times, so it can be negative after a clock
        // was set back; `seconds` is passed on unadjusted too.
        const double offset = static_cast<double>(dated.front().start.msecsTo(piece.start)) / 1000.0;
        transcript.emplace_back(util::JsonObject{
            {QStringLiteral("start"), piece.start.toString(Qt::ISODateWithMs)},
            {QStringLiteral("offset"), offset},
            {QStringLiteral("seconds"), piece.seconds},
            {QStringLiteral("text"), piece.text},
        });
    }
    util::JsonArray qa;
    for (const ExportedQa& item : questions) {
        util::JsonObject entry{{QStringLiteral("question"), item.question}, {QStringLiteral("answer"), item.answer}};
        // The key is left out rather than written empty.
        if (!item.latency.isEmpty())
            entry.insert(QStringLiteral("latency"), item.latency);
        qa.emplace_back(std::move(entry));
    }
    const util::Json doc(util::JsonObject{
        {QStringLiteral("chat"), chatName},
        {QStringLiteral("transcript"), std::move(transcript)},
        {QStringLiteral("questions"), std::move(qa)},
    });
    return doc.dumpString() + QLatin1Char('\n');
}

} // namespace lectaro::chats
