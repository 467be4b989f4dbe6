#pragma once

#include <QString>
#include <QStringList>

namespace lectaro::answering {

// Longest lecture text sent with a transcription, in characters.
inline constexpr qsizetype LECTURE_TEXT_LIMIT = 20000;

// The lecture's own text that goes with each transcription when the service takes it: the context
// area's text, then the chat's transcript pieces (most recent last), one per line, at most
// LECTURE_TEXT_LIMIT characters, cut at the oldest end (whole characters). Empty parts are left out.
QString lectureText(const QString& contextArea, const QStringList& transcriptPieces);

} // namespace lectaro::answering
