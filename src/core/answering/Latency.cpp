/*
 * Turns the clock moments of one answer into millisecond offsets from the earliest of them, then
 * derives the display texts, the program's own share and the stored JSON from those offsets. Two
 * tables drive the work: kFields fixes the order and stored names of the figures, and kStages
 * pairs neighbouring figures into spans. A figure below zero means the moment is absent, so code
 * that calculates with or stores a figure tests for that first.
 */
#include "core/answering/Latency.h"

#include <array>
#include <cmath>
#include <utility>

namespace lectaro::answering {

namespace {

using Field = double AnswerLatency::*;

// The figures in the order a question passes them, with their stored names.
constexpr std::array<std::pair<const char*, Field>, 9> kFields{{
    {"speech_end_ms", &AnswerLatency::speechEndMs},
    {"chunk_cut_ms", &AnswerLatency::chunkCutMs},
    {"chunk_handed_on_ms", &AnswerLatency::chunkHandedOnMs},
    {"transcribe_sent_ms", &AnswerLatency::transcribeSentMs},
    {"transcribe_returned_ms", &AnswerLatency::transcribeReturnedMs},
    {"question_sent_ms", &AnswerLatency::questionSentMs},
    {"first_text_ms", &AnswerLatency::firstTextMs},
    {"last_text_ms", &AnswerLatency::lastTextMs},
    {"shown_ms", &AnswerLatency::shownMs},
}};

struct Stage {
    const char* label;
    Field from;
    Field to;
    bool own; // the program's own time (not the pause, not the service)
};

// Each stage starts at the field where the one before it ends; stagesText() relies on this order
// when it looks back for a missing start.
constexpr std::array<Stage, 8> kStages{{
    {"Pause before the cut", &AnswerLatency::speechEndMs, &AnswerLatency::chunkCutMs, false},
    {"Preparing the audio", &AnswerLatency::chunkCutMs, &AnswerLatency::chunkHandedOnMs, true},
    {"Waiting to transcribe", &AnswerLatency::chunkHandedOnMs, &AnswerLatency::transcribeSentMs, true},
    {"Transcription (service)", &AnswerLatency::transcribeSentMs, &AnswerLatency::transcribeReturnedMs, false},
    {"Composing the question", &AnswerLatency::transcribeReturnedMs, &AnswerLatency::questionSentMs, true},
    {"First answer text (service)", &AnswerLatency::questionSentMs, &AnswerLatency::firstTextMs, false},
    {"Rest of the answer (service)", &AnswerLatency::firstTextMs, &AnswerLatency::lastTextMs, false},
    {"Showing the answer", &AnswerLatency::lastTextMs, &AnswerLatency::shownMs, true},
}};

double roundMs(double ms) {
    return std::round(ms * 10) / 10; // a tenth of a millisecond is all a user or a bench needs
}

QString formatDuration(double ms) {
    if (ms < 1000)
        return QStringLiteral("%1 ms").arg(std::llround(ms));
    return QStringLiteral("%1 s").arg(ms / 1000.0, 0, 'f', 1);
}

} // namespace

AnswerLatency AnswerLatency::fromMarks(const LatencyMarks& marks) {
    // Must list the moments in the order of kFields, because the loop below pairs the two by
    // index.
    const std::array<const std::optional<LatencyClock::time_point>*, 9> moments{
        &marks.speechEnd,    &marks.chunkCut,  &marks.chunkHandedOn, &marks.transcribeSent, &marks.transcribeReturned,
        &marks.questionSent, &marks.firstText, &marks.lastText,      &marks.shown};
    std::optional<LatencyClock::time_point> origin;
    for (const auto* moment : moments) {
        // The earliest moment wins wherever it stands in the list, so no offset can come out
        // negative and be taken for an absent one.
        if (*moment && (!origin || **moment < *origin))
            origin = **moment;
    }
    AnswerLatency latency;
    if (!origin)
        return latency;
    for (std::size_t i = 0; i < moments.size(); ++i) {
        if (*moments[i])
            latency.*kFields[i].second =
                roundMs(std::chrono::duration<double, std::milli>(**moments[i] - *origin).count());
    }
    return latency;
}

// Adds up the own stages with both ends known. With cut 700, handed on 705, sent 710, returned
// 1500, question 1510, last text 3000 and shown 3020, that is 5 + 5 + 10 + 20 = 40 ms.
double AnswerLatency::ownMs() const {
    double own = 0;
    for (const Stage& stage : kStages) {
        if (stage.own && this->*stage.from >= 0 && this->*stage.to >= 0)
            own += this->*stage.to - this->*stage.from;
    }
    return own;
}

QString AnswerLatency::note() const {
    return shownMs < 0 ? QString() : formatDuration(shownMs);
}

QString AnswerLatency::stagesText() const {
    QStringList lines;
    for (const Stage& stage : kStages) {
        // A stage whose start is missing runs from the last moment before it that is known.
        double from = this->*stage.from;
        if (from < 0) {
            // Later hits overwrite earlier ones, so the nearest known moment remains. With the cut
            // at 700, no hand-on and the request at 760, "Waiting to transcribe" shows 60 ms;
            // ownMs() leaves that span out, as one end is unknown.
            for (const Stage& earlier : kStages) {
                if (&earlier == &stage)
                    break;
                if (this->*earlier.to >= 0)
                    from = this->*earlier.to;
                else if (this->*earlier.from >= 0)
                    from = this->*earlier.from;
            }
        }
        const double to = this->*stage.to;
        // Without an end, or any known moment before it, the stage gets no line.
        if (from < 0 || to < 0)
            continue;
        lines << QStringLiteral("%1: %2").arg(QString::fromLatin1(stage.label), formatDuration(to - from));
    }
    if (shownMs >= 0)
        lines << QStringLiteral("Total: %1 (this program: %2)").arg(formatDuration(shownMs), formatDuration(ownMs()));
    return lines.join(QLatin1Char('\n'));
}

util::Json AnswerLatency::toJson() const {
    util::JsonObject object;
    for (const auto& [name, field] : kFields) {
        // Absent figures are left out rather than stored as -1; fromJson() restores them through
        // the field defaults.
        if (this->*field >= 0)
            object.insert(QString::fromLatin1(name), util::Json(this->*field));
    }
    return util::Json(std::move(object));
}

std::optional<AnswerLatency> AnswerLatency::fromJson(const util::Json& value) {
    if (!value.isObject())
        return std::nullopt;
    AnswerLatency latency;
    for (const auto& [name, field] : kFields) {
        const util::Json& figure = value[QString::fromLatin1(name)];
        // A figure that is unusable stays absent without rejecting the others, so an object with
        // no usable figure still gives a value, with all fields at -1.
        if (figure.isNumber() && figure.toDouble() >= 0 && std::isfinite(figure.toDouble()))
            latency.*field = figure.toDouble();
    }
    return latency;
}

} // namespace lectaro::answering
