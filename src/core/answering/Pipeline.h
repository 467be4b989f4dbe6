#pragma once

#include "core/answering/Latency.h"
#include "core/answering/Message.h"
#include "core/answering/PipelinePorts.h"
#include "core/answering/Retrieval.h"
#include "core/audio/ChunkWorker.h"
#include "core/audio/UtteranceFeed.h"
#include "core/client/ServiceClient.h"
#include "core/config/ConfigStore.h"
#include "core/storage/HistoryDb.h"
#include "core/util/BackgroundTasks.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QObject;

namespace lectaro::answering {

// The status colours the pipeline asks for; the window maps them onto its palette
// (Accent -> ACCENT, Green -> SUCCESS/GREEN, Warning -> WARNING).
enum class StatusColour { Accent, Green, Warning };

// Answer-log tags the pipeline writes with.
inline constexpr const char* TAG_QUESTION = "question";
inline constexpr const char* TAG_SEPARATOR = "separator";
// A dim line of its own that is read, not a divider: "(no question detected)".
inline constexpr const char* TAG_NOTE = "note";

// What the pipeline shows and reads in the window. Every call arrives on the window's event-loop
// thread (the thread that built the pipeline).
class PipelineView {
public:
    virtual ~PipelineView() = default;

    // The status line; an absent colour leaves the current colour as it is.
    virtual void setStatus(const QString& text, std::optional<StatusColour> colour) = 0;
    // An error message: in the status line like any status (the window may also keep it where it
    // can be read whole).
    virtual void showError(const QString& message) { setStatus(message, std::nullopt); }
    // Adds text to the live transcript with the typed-in reveal (the text already ends with a blank).
    virtual void typeTranscript(const QString& text) = 0;
    // Empties the live transcript and ends any reveal still under way.
    virtual void clearTranscript() = 0;
    // Appends text at the end of the answer log with the tag, under the scroll rule.
    virtual void appendQa(const QString& text, const QString& tag) = 0;
    // The thinking indicator under the question.
    virtual void startThinking() = 0;
    virtual void stopThinking() = 0;
    // The answer's rendering: stops the indicator, keeps the last answer, writes the "A: " line,
    // the foldable example and the separator line. The bookkeeping after it is the pipeline's.
    virtual void showAnswer(const QString& answer) = 0;
    // Draws the user's attention to the window.
    virtual void flashWindow() = 0;
    // The context area's whole text (the pipeline trims it).
    virtual QString readContext() = 0;
    // What the user added to the context after a loaded file's text (typed notes, a capture note);
    // it goes with the file's passages when those take the file's place. "" when none is known.
    virtual QString readContextNotes() { return {}; }
    // The captured window that goes with each question and regeneration, as a Base64 PNG ready to
    // send; empty while no capture is held.
    virtual QString readCapturedImage() { return {}; }
    // A short message in the status line that gives way to "Listening..." again.
    virtual void showTransientStatus(const QString& text) { setStatus(text, std::nullopt); }
    // The pause: the button says "Resume" with the danger colours when paused, "Pause" with the
    // neutral ones, and the level meter shows nothing while paused.
    virtual void showPauseButton(bool paused) = 0;

    // The words heard so far of the utterance being spoken, shown as plain text after the live
    // transcript in a dimmer ink; replaced on each call.
    virtual void showPartialTranscript(const QString& text) { (void)text; }
    // The language codes the service transcribes, once it has said (nothing: it did not); the
    // language menu marks the others.
    virtual void showTranscribeLanguages(const std::optional<QStringList>& codes) { (void)codes; }
    // Removes those words, if any are shown (the utterance's final text takes their place).
    virtual void dropPartialTranscript() {}
    // A note after those words while the service's words lag the audio ("catching up"), so the
    // live area does not look frozen; empty: none.
    virtual void showLiveNote(const QString& note) { (void)note; }

    // Answers that arrive as they are written. The text of the answer so far, shown as plain text
    // in the place the answer will take (the thinking indicator gives way to it); called again as
    // it grows. The whole answer still goes through showAnswer once it is complete.
    virtual void showPartialAnswer(const QString& text) { (void)text; }
    // Removes the answer so far, if one is shown (the whole answer, a skipped question or a newer
    // question takes its place).
    virtual void dropPartialAnswer() {}
    // The answer's latency note, right after its separator line.
    virtual void showLatency(const AnswerLatency& latency) { (void)latency; }
    // What stands in for an answer the service could not give (the library's best passages when no
    // language model is configured), after the error; shown only, never kept as an answer.
    virtual void showAnswerStandIn(const QString& text) { (void)text; }
};

// The chat's records and the listener the pipeline reaches; either may be left out (nothing is
// recorded; a forced cut finds no listener).
struct PipelineLinks {
    ChatRecords* records = nullptr;
    ListenerControl* listener = nullptr;
};

// The road from an audio chunk to an answer: transcription, the transcript buffer, questions,
// regeneration, the answer workers and the bookkeeping after each answer.
//
// Lives on the window's event-loop thread, except onAudioChunk (the listener's worker thread) and
// the answer workers it starts (one thread per request, owned by the pipeline). Workers hold only
// the shared state, never the pipeline, and hand their results over as closures posted to a
// receiver the pipeline owns: once the pipeline is gone, or once closing is set, results are dropped.
class Pipeline {
public:
    struct Options {
        client::ServiceClient service; // signed in: the token goes with every request
        QString username;              // keys the Q&A history
        QString language;              // the transcription language code at start
        config::Settings settings;     // preset_id and custom_prompt are used
    };

    // `view` and the links must outlive the pipeline. Build it on the event-loop thread.
    Pipeline(PipelineView& view, Options options, PipelineLinks links = {});
    // Sets closing, which ends the workers' requests, and waits for the workers; their results are dropped.
    ~Pipeline();
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // _on_audio_chunk, on the listener's worker thread: transcribes one chunk (blocking) and posts
    // the text to handleTranscript. Chunks must come one at a time, in order.
    void onAudioChunk(const QByteArray& wav, bool submit);
    // The same with the chunk's moments, which start the answer's latency figures.
    void onAudioChunk(const QByteArray& wav, bool submit, const audio::ChunkMoments& moments);
    // The same as a callback that holds only the shared state, safe to call after the pipeline is gone.
    std::function<void(const QByteArray& wav, bool submit)> chunkCallback() const;
    // The same for a chunk with its timing and moments: the transcript piece keeps the wall-clock
    // time of the chunk's first block, a quiet chunk that only repeats the previous text is dropped,
    // and the moments start the answer's latency figures.
    void onTimedChunk(const audio::AudioChunk& chunk);
    std::function<void(const audio::AudioChunk& chunk)> timedChunkCallback() const;

    // Whether questions are asked for an answer that streams as it is written; off until the
    // service is known to offer it.
    void setStreaming(bool on);
    bool streaming() const;
    // Asks the service (/me, in the background) whether it streams answers and whether it takes the
    // lecture's text with transcriptions, and uses each from then on if it does.
    void checkServiceFeatures();
    // Whether utterances are transcribed while they are spoken (the listener sends them through
    // utteranceSink()); off until the service is known to offer it.
    void setTranscribeStream(bool on);
    bool transcribeStream() const;
    // What the listener sends utterances to while they are spoken; it sends only while
    // transcribeStream() is on.
    std::shared_ptr<audio::UtteranceSink> utteranceSink() const;
    // Whether each transcription carries the lecture's text (the context area and the chat's
    // transcript pieces); off until the service is known to take it.
    void setTranscribeContext(bool on);
    bool transcribeContext() const;
    // Takes the lecture's text anew from the view; call when the context area or the chat changed
    // (new transcript pieces are taken by the pipeline itself).
    void refreshLectureText();

    // Buffers and shows a transcribed text, then submits when asked.
    void handleTranscript(const QString& text, bool submit);
    // The buffered texts become the question.
    void submitQuestion();
    // "Cut & Answer" asks the listener for a chunk with the submit flag.
    void cutAndSubmit();
    // "Regen" asks the last question again with the forced prompt.
    void regenerate();
    // Pauses or resumes the listener.
    void togglePause();

    // Set at the start of the orderly close; from then on chunks and answers are dropped, and the
    // workers' requests end.
    void setClosing();
    bool isClosing() const;

    bool isPaused() const { return m_paused; }
    bool isProcessing() const;
    quint64 generation() const;
    // Waits, at most `deadline`, for the answer workers and the service check still running; true
    // when none is left (their results may still be on their way to the event loop).
    bool waitForWorkers(std::chrono::milliseconds deadline);
    // Answer workers and service checks still running.
    int runningWorkers() const;

    // The library questions draw passages from: a loaded file too long for one request is sent
    // as its passages that fit the question best, and without a language model the best passages
    // are shown in place of an answer. None (the default) leaves every request as it is.
    void setPassageSource(std::shared_ptr<PassageSource> source);
    // Whether long context files are sent as their best passages (on by default).
    void setRetrieval(bool on);
    bool retrieval() const;

    // Chat state. A chat is loaded or created: buffer emptied, last question forgotten, history replaced.
    void loadChatState(Conversation history);
    // "Clear": the transcript buffer is emptied (the last question and the history stay).
    void clearTranscriptBuffer();
    QStringList transcriptBuffer() const { return m_buffer; }
    std::optional<QString> lastQuestion() const { return m_lastQuestion; }
    // A copy of the conversation history (for saving the chat).
    Conversation history() const;
    void setHistory(Conversation history);

    // The current settings (preset_id and custom_prompt are read by every request) and language.
    void setSettings(const config::Settings& settings);
    void setLanguage(const QString& code);
    QString language() const;
    // The languages the service says it transcribes (nothing: it did not say, every one is sent).
    // Utterances in another language are not sent; the status line says why.
    void setTranscribeLanguages(std::optional<QStringList> codes);
    // Whether the service transcribes the language `code`, as far as it said.
    bool hears(const QString& code) const;
    QString username() const;

private:
    struct Shared;

    // The listener's worker: one chunk, blocking.
    static void transcribeChunk(const std::shared_ptr<Shared>& shared, const QByteArray& wav, bool submit,
                                LatencyMarks marks, const audio::ChunkTiming& timing = {}, quint64 utterance = 0,
                                int segments = 0);
    static QString fetchTranscript(const std::shared_ptr<Shared>& shared, const QByteArray& wav, int segments,
                                   quint64 utterance, bool* failed);
    // The question to the language model, on an answer worker; `cancelled` ends its request.
    static void askModel(const std::shared_ptr<Shared>& shared, const std::atomic<bool>& cancelled,
                         const QString& question, const QString& context, const QString& image, quint64 number,
                         bool forced, LatencyMarks marks, const QStringList& recentPieces = {},
                         const QString& notes = {});

    // Holds the streamed transcription while the chosen language is one the service does not
    // transcribe, and says so.
    void holdUnheardLanguage();
    void handleTimedTranscript(const QString& text, bool submit, const LatencyMarks& marks);
    void startAnswerWorker(const QString& question, bool forced, LatencyMarks marks = {});
    void showSkippedStep();
    void showPartialStep(quint64 number);
    void showPartialTranscriptStep(quint64 utterance);
    void dropPartialTranscriptStep();
    void showCatchingUpStep(bool on);
    void showAnswerStep(const QString& answer, LatencyMarks marks);
    void showFailureStep(const QString& error, const QString& standIn);

    PipelineView& m_view;
    PipelineLinks m_links;
    std::unique_ptr<QObject> m_receiver; // closures from other threads run on it
    std::shared_ptr<Shared> m_shared;
    QStringList m_buffer;
    std::optional<QString> m_lastQuestion;
    bool m_paused = false;
    LatencyMarks m_submitMarks;      // the moments of the chunk whose text submits the question
    QStringList m_recentPieces;      // the newest transcribed texts, for ranking passages
    bool m_partialShown = false;     // words of the utterance being spoken are on screen
    bool m_catchingUp = false;       // "catching up" is shown after them
    util::BackgroundTasks m_workers; // the answer workers and the service check
};

} // namespace lectaro::answering
