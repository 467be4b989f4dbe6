#pragma once

#include "core/answering/Latency.h"
#include "core/storage/HistoryDb.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace lectaro::answering {

// Where the pipeline keeps what was heard and answered: the current chat's records and the Q&A
// history. Every call arrives on the event-loop thread that built the pipeline.
class ChatRecords {
public:
    virtual ~ChatRecords() = default;

    // Stores one row of the Q&A history.
    virtual void saveQaHistory(const QString& question, const QString& answer, const QString& language,
                               const QString& username) = 0;
    // Appends the pair to the current chat's question/answer pairs, with the figures of how long
    // its answer took when they were measured (one record, so the two never part).
    virtual void addPair(const QString& question, const QString& answer,
                         const std::optional<AnswerLatency>& latency) = 0;
    // Keeps a transcribed piece with the time it was heard in the current chat's timed transcript;
    // called just before the piece goes into the live transcript.
    virtual void addTranscriptPiece(const storage::TranscriptPiece& piece) = 0;
    // Starts (or restarts) the chat autosave.
    virtual void scheduleAutosave() = 0;
    // The current chat's transcript pieces, oldest first (they go with each transcription as part of
    // the lecture's text when the service takes it).
    virtual QStringList transcriptPieces() const = 0;
};

// The listener as the pipeline steers it: the forced cut and the pause.
class ListenerControl {
public:
    virtual ~ListenerControl() = default;

    // Ends the utterance being heard at once, with the submit flag.
    virtual void forceSubmit() = 0;
    // Whether the listener holds speech that a forced cut would send.
    virtual bool holdsSpeech() const { return true; }
    virtual void setPaused(bool paused) = 0;
};

} // namespace lectaro::answering
