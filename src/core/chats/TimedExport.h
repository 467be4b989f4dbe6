#pragma once

#include "core/storage/HistoryDb.h"
#include "core/util/Json.h"

#include <QString>

#include <vector>

namespace lectaro::chats {

// The file types "Export" offers, in the order of its dialog.
enum class ExportFormat { Markdown, Text, Srt, Vtt, Json };

// The dialog's filters, "Markdown (*.md)" first.
QStringList exportFilters();
// The format a chosen file name asks for, by its ending (any letter case); Markdown for any other.
ExportFormat exportFormatForPath(const QString& path);
// The ending (without the dot) of the filter the user picked, "" when the filter is not one of ours.
QString suffixForFilter(const QString& filter);

// One timed cue: seconds from the first piece of the chat, and the text on one line.
struct TimedCue {
    double from = 0;
    double to = 0;
    QString text;
};

// The pieces as cues on one time line that starts at the first piece. A cue lasts its chunk's
// length but never into the next piece; pieces of unknown length last until the next one (at most
// 10 s). Pieces without text or with an unreadable time are left out.
std::vector<TimedCue> timedCues(const std::vector<storage::TranscriptPiece>& pieces);

// SubRip: numbered cues with "HH:MM:SS,mmm --> HH:MM:SS,mmm" and "\n" line ends. SubRip has no
// escapes, so a "<" in the text is written as "‹" (U+2039) lest a player read it as a tag.
QString srtDocument(const std::vector<storage::TranscriptPiece>& pieces);
// WebVTT: the "WEBVTT" header, then cues with "HH:MM:SS.mmm --> HH:MM:SS.mmm"; "&", "<" and ">"
// in the text are written as character references so that no text reads as markup or a timing.
QString vttDocument(const std::vector<storage::TranscriptPiece>& pieces);

// One question with its answer; `latency` holds the answer's timing figures when they are known
// (left out of the file when empty).
struct ExportedQa {
    QString question;
    QString answer;
    util::JsonObject latency;
};

// The chat as JSON: its name, the timed transcript (each piece with its wall-clock start, its
// offset from the first piece, its length and its text) and the questions with their answers.
QString jsonDocument(const QString& chatName, const std::vector<storage::TranscriptPiece>& pieces,
                     const std::vector<ExportedQa>& questions);

} // namespace lectaro::chats
