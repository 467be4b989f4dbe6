#pragma once

#include "core/util/Json.h"

#include <QString>

#include <chrono>
#include <optional>

namespace lectaro::answering {

using LatencyClock = std::chrono::steady_clock;

// The moments one question passes on its way from the speaker's last word to the answer on
// screen, on the monotonic clock. A moment that did not happen (a regeneration has no speech, a
// whole answer no separate first text) stays absent.
struct LatencyMarks {
    std::optional<LatencyClock::time_point> speechEnd;          // the last loud block arrived
    std::optional<LatencyClock::time_point> chunkCut;           // the block that ended the pause arrived
    std::optional<LatencyClock::time_point> chunkHandedOn;      // conditioned and queued for transcription
    std::optional<LatencyClock::time_point> transcribeSent;     // the transcription request starts
    std::optional<LatencyClock::time_point> transcribeReturned; // its text is back
    std::optional<LatencyClock::time_point> questionSent;       // the question request starts
    std::optional<LatencyClock::time_point> firstText;          // the first answer text arrived
    std::optional<LatencyClock::time_point> lastText;           // the whole answer arrived
    std::optional<LatencyClock::time_point> shown;              // the answer is rendered
};

// One answer's figures as kept with the chat: milliseconds from the first moment known (the end
// of speech, or the question for a regeneration), -1 for a moment that did not happen.
struct AnswerLatency {
    double speechEndMs = -1;
    double chunkCutMs = -1;
    double chunkHandedOnMs = -1;
    double transcribeSentMs = -1;
    double transcribeReturnedMs = -1;
    double questionSentMs = -1;
    double firstTextMs = -1;
    double lastTextMs = -1;
    double shownMs = -1;

    static AnswerLatency fromMarks(const LatencyMarks& marks);

    // From the first moment known to the answer on screen.
    double totalMs() const { return shownMs; }
    // What the program itself spent: everything but the pause before the cut and the service's
    // time on the transcription and the answer.
    double ownMs() const;

    // The dim note after the answer: "2.4 s" (or "850 ms" below a second).
    QString note() const;
    // The stages, one per line, for the note's tooltip.
    QString stagesText() const;

    util::Json toJson() const;
    // Absent when the value is not an object of figures.
    static std::optional<AnswerLatency> fromJson(const util::Json& value);

    bool operator==(const AnswerLatency&) const = default;
};

} // namespace lectaro::answering
