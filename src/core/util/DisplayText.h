#pragma once

#include <QString>
#include <QStringView>

// Text from outside (server messages, transcripts, answers) made safe and cheap to show. Widgets
// still take it as plain text; these helpers remove what plain text would still act on and keep
// the amount of text one paragraph lays out bounded.
namespace lectaro::util {

// Removes control characters (C0 and C1, DEL) other than line feed and tab, and the bidirectional
// formatting characters (LRM, RLM, ALM, the embeddings and overrides U+202A-U+202E, the isolates
// U+2066-U+2069), which could make "evil" read as "live". CR LF, a lone CR and the Unicode line
// and paragraph separators become one line feed.
QString cleanForDisplay(QStringView text);

// One line for a status line or a short message: cleaned, every run of white space (line breaks
// included) as one blank, trimmed, and cut to at most `maxChars` characters, the cut marked by an
// ellipsis.
QString oneLineForDisplay(QStringView text, qsizetype maxChars);

// A zero-width space after every `maxRun` characters of a run that has no break opportunity
// (no white space), so that text layout can wrap a very long "word" at a cheap point instead of
// shaping it as one piece. Text without such runs comes back unchanged.
QString breakLongRuns(QStringView text, qsizetype maxRun);

// Cleaned (as cleanForDisplay), cut after `maxChars` characters with a note of how many were left
// out ("... [1000000 more characters not shown]"), and with long runs broken as breakLongRuns
// does: what a text area can lay out quickly, whatever the source sent.
QString boundedForDisplay(QStringView text, qsizetype maxChars, qsizetype maxRun);

} // namespace lectaro::util
