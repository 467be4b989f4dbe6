#include "core/answering/Pipeline.h"

#include "core/answering/LectureText.h"
#include "core/answering/Presets.h"
#include "core/answering/RepeatGuard.h"
#include "core/answering/StreamingTranscriber.h"
#include "core/client/ServiceClient.h"
#include "core/config/Constants.h"
#include "core/util/Diagnostics.h"
#include "core/util/PostToUi.h"
#include "core/util/Time.h"

#include <QObject>

#include <chrono>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <utility>

namespace lectaro::answering {

using util::debugLine;

namespace {

// The conversation history never grows past this; beyond it only the newest KEEP stay.
constexpr std::size_t HISTORY_LIMIT = 20;
constexpr std::size_t HISTORY_KEEP = 10;

const QString LISTENING = QStringLiteral("Listening...");

// Whether a language is one the service transcribes: every one while it has not said, else one of
// its codes, by the code's main part ("en-US" is "en").
bool heardBy(const std::optional<QStringList>& hearable, const QString& code) {
    if (!hearable)
        return true;
    const QString main = code.section(QLatin1Char('-'), 0, 0).toLower();
    return main.isEmpty() || hearable->contains(main);
}

// The status line's words for an utterance in a language the service does not transcribe.
QString unheardLanguageMessage(const QString& code) {
    QString name = code.toUpper();
    for (const auto& option : config::LANGUAGE_OPTIONS)
        if (code == QLatin1String(option.code))
            name = QString::fromUtf8(option.label).section(QStringLiteral("  "), 0, 0);
    return name + QStringLiteral(": not available on this service");
}

QString pythonBool(bool value) {
    return value ? QStringLiteral("True") : QStringLiteral("False");
}

// The buffered texts as a bracketed list of quoted items: ['first', 'second'].
QString quotedList(const QStringList& items) {
    QStringList quoted;
    for (QString item : items) {
        item.replace(QLatin1Char('\\'), QLatin1String("\\\\"))
            .replace(QLatin1Char('\''), QLatin1String("\\'"))
            .replace(QLatin1Char('\n'), QLatin1String("\\n"));
        quoted << QLatin1Char('\'') + item + QLatin1Char('\'');
    }
    return QLatin1Char('[') + quoted.join(QLatin1String(", ")) + QLatin1Char(']');
}

LatencyClock::time_point now() {
    return LatencyClock::now();
}

const QString EXAMPLE_MARKER = QStringLiteral("[EXAMPLE]");
const QString NOT_A_QUESTION = QStringLiteral("[NOT_A_QUESTION]");

// What of an answer still being written is shown: the main part only (the example appears folded
// or open with the whole answer), nothing of a marker that is not complete yet, and nothing of a
// reply that is, or may yet turn out to be, the not-a-question marker.
QString visiblePartial(const QString& text) {
    if (text.contains(NOT_A_QUESTION) || NOT_A_QUESTION.startsWith(text.trimmed()))
        return {};
    QString shown = text;
    const qsizetype marker = shown.indexOf(EXAMPLE_MARKER);
    if (marker >= 0) {
        shown.truncate(marker);
    } else {
        for (qsizetype keep = std::min<qsizetype>(EXAMPLE_MARKER.size() - 1, shown.size()); keep > 0; --keep) {
            if (shown.endsWith(QStringView(EXAMPLE_MARKER).left(keep))) {
                shown.chop(keep);
                break;
            }
        }
    }
    return shown.trimmed();
}

// The newest text of something numbered (a request, an utterance), handed from a worker to the
// event loop: a closure that shows it is on its way at most once at a time, however fast the text
// changes.
class NewestText {
public:
    // Keeps the text; true when the caller is to post the closure that takes it.
    bool put(quint64 number, const QString& text) {
        std::lock_guard lock(m_mutex);
        m_text = text;
        m_number = number;
        return !std::exchange(m_posted, true);
    }
    // Called by that closure: the text, while it is still the newest of `number`.
    std::optional<QString> take(quint64 number) {
        std::lock_guard lock(m_mutex);
        m_posted = false;
        if (m_number != number)
            return std::nullopt;
        return m_text;
    }

private:
    std::mutex m_mutex;
    QString m_text;
    quint64 m_number = 0;
    bool m_posted = false;
};

} // namespace

// The state the answer workers and the listener's worker share with the event-loop thread. Workers
// keep it alive through their own reference, so a worker outliving the pipeline touches only this.
struct Pipeline::Shared {
    // Fixed at construction.
    client::ServiceClient service;
    QString username;

    std::atomic<bool> closing{false};
    std::atomic<bool> processing{false};
    std::atomic<bool> streaming{false};
    std::atomic<bool> transcribeContext{false};

    // The lecture's text as of the last refresh on the event-loop thread, for the listener's worker.
    std::mutex lectureMutex;
    QString lectureText;

    // The answer being written, numbered by its request.
    NewestText partial;

    // Guards the history, the generation number, the settings and the language. Held only for
    // short reads and writes, never across a request.
    mutable std::mutex mutex;
    Conversation history;
    quint64 generation = 0;
    QString presetId;
    QString customPrompt;
    QString language;
    // The languages the service transcribes, once it has said so.
    std::optional<QStringList> hearable;
    std::shared_ptr<PassageSource> passages;
    std::atomic<bool> retrieval{true};

    // Utterances sent while they are spoken, and the newest words heard of the one in progress.
    std::shared_ptr<StreamingTranscriber> streamer;
    NewestText heard;

    // Transcripts repeated over quiet audio; touched only by the thread that delivers chunks.
    std::mutex guardMutex;
    RepeatGuard repeatGuard;

    // Where results go: the pipeline's receiver while the pipeline lives, nothing afterwards.
    std::mutex receiverMutex;
    QObject* receiver = nullptr;
    Pipeline* pipeline = nullptr;

    // Runs `step` on the event-loop thread, unless closing has begun (now or by the time it runs)
    // or the pipeline is gone.
    template <typename Step> void post(Step step) {
        std::lock_guard lock(receiverMutex);
        if (closing || !receiver)
            return;
        Pipeline* target = pipeline;
        // The closure belongs to the receiver: destroying the pipeline discards it unrun.
        util::postTo(receiver, [target, step = std::move(step)] {
            if (!target->isClosing())
                step(*target);
        });
    }
};

Pipeline::Pipeline(PipelineView& view, Options options, PipelineLinks links)
    : m_view(view), m_links(links), m_receiver(std::make_unique<QObject>()), m_shared(std::make_shared<Shared>()) {
    m_shared->service = std::move(options.service);
    m_shared->username = std::move(options.username);
    m_shared->presetId = options.settings.presetId;
    m_shared->customPrompt = options.settings.customPrompt;
    m_shared->language = std::move(options.language);
    m_shared->receiver = m_receiver.get();
    m_shared->pipeline = this;
    // The streamer's callbacks hold the shared state weakly: it owns them.
    std::weak_ptr<Shared> weak = m_shared;
    m_shared->streamer = std::make_shared<StreamingTranscriber>(
        m_shared->service,
        [weak] {
            StreamingTranscriber::RequestInfo info;
            const std::shared_ptr<Shared> shared = weak.lock();
            if (!shared)
                return info;
            {
                std::lock_guard lock(shared->mutex);
                info.language = shared->language;
            }
            if (shared->transcribeContext) {
                std::lock_guard lock(shared->lectureMutex);
                info.context = shared->lectureText;
            }
            return info;
        },
        [weak](quint64 utterance, const QString& text) {
            const std::shared_ptr<Shared> shared = weak.lock();
            if (!shared)
                return;
            if (shared->heard.put(utterance, text))
                shared->post([utterance](Pipeline& p) { p.showPartialTranscriptStep(utterance); });
        },
        [weak](quint64, bool behind) {
            if (const std::shared_ptr<Shared> shared = weak.lock())
                shared->post([behind](Pipeline& p) { p.showCatchingUpStep(behind); });
        });
}

Pipeline::~Pipeline() {
    m_shared->closing = true;
    m_shared->streamer->stop();
    m_workers.cancel(); // their requests end soon, so waiting for them is short
    m_workers.wait();
    // The sender's request was cancelled with the rest. Joined here, while the pipeline still holds
    // the shared state: a callback of the sender never holds its last reference, so the transcriber
    // is never destroyed on its own thread.
    m_shared->streamer->stopAndJoin();
    {
        std::lock_guard lock(m_shared->receiverMutex);
        m_shared->receiver = nullptr;
        m_shared->pipeline = nullptr;
    }
    m_receiver.reset(); // drops closures already posted
}

namespace {

LatencyMarks marksOf(const audio::ChunkMoments& moments) {
    LatencyMarks marks;
    marks.speechEnd = moments.speechEnd;
    marks.chunkCut = moments.cutAt;
    marks.chunkHandedOn = moments.handedOn;
    return marks;
}

} // namespace

void Pipeline::onAudioChunk(const QByteArray& wav, bool submit) {
    transcribeChunk(m_shared, wav, submit, {});
}

void Pipeline::onAudioChunk(const QByteArray& wav, bool submit, const audio::ChunkMoments& moments) {
    transcribeChunk(m_shared, wav, submit, marksOf(moments));
}

std::function<void(const QByteArray&, bool)> Pipeline::chunkCallback() const {
    return [shared = m_shared](const QByteArray& wav, bool submit) { transcribeChunk(shared, wav, submit, {}); };
}

void Pipeline::onTimedChunk(const audio::AudioChunk& chunk) {
    transcribeChunk(m_shared, chunk.wav, chunk.submit, marksOf(chunk.moments), chunk.timing, chunk.utterance,
                    chunk.segments);
}

std::function<void(const audio::AudioChunk&)> Pipeline::timedChunkCallback() const {
    return [shared = m_shared](const audio::AudioChunk& chunk) {
        transcribeChunk(shared, chunk.wav, chunk.submit, marksOf(chunk.moments), chunk.timing, chunk.utterance,
                        chunk.segments);
    };
}

QString Pipeline::fetchTranscript(const std::shared_ptr<Shared>& shared, const QByteArray& wav, int segments,
                                  quint64 utterance, bool* failed) {
    *failed = false;
    // Sent while it was spoken: its final text is there already or follows shortly. Any fault of
    // the stream sends the chunk whole instead, so nothing of it is lost.
    if (segments > 0) {
        if (std::optional<QString> text = shared->streamer->awaitText(utterance, segments)) {
            debugLine(QStringLiteral("[DEBUG] final text of chunk %1: %2").arg(utterance).arg(*text));
            return *text;
        }
        debugLine(QStringLiteral("[DEBUG] chunk %1 goes whole").arg(utterance));
    }
    QString language;
    {
        std::lock_guard lock(shared->mutex);
        language = shared->language;
    }
    std::optional<QString> lectureText;
    if (shared->transcribeContext) {
        std::lock_guard lock(shared->lectureMutex);
        lectureText = shared->lectureText;
    }
    const client::Result<client::TranscribeReply> reply = shared->service.transcribe(wav, language, lectureText);
    if (!reply) {
        *failed = true;
        return reply.error();
    }
    return reply.value().text.trimmed();
}

void Pipeline::transcribeChunk(const std::shared_ptr<Shared>& shared, const QByteArray& wav, bool submit,
                               LatencyMarks marks, const audio::ChunkTiming& timing, quint64 utterance, int segments) {
    // Whatever becomes of this chunk, the next utterance may then be sent, and words still shown of
    // it give way (after its text, posted before this runs).
    struct Resolve {
        const std::shared_ptr<Shared>& shared;
        quint64 utterance;
        int segments;
        ~Resolve() {
            if (segments > 0)
                shared->post([](Pipeline& p) { p.dropPartialTranscriptStep(); });
            if (utterance > 0)
                shared->streamer->resolved(utterance);
        }
    } resolve{shared, utterance, segments};
    if (shared->closing)
        return;
    QString unheard;
    {
        std::lock_guard lock(shared->mutex);
        if (!heardBy(shared->hearable, shared->language))
            unheard = shared->language;
    }
    if (!unheard.isEmpty()) {
        // The service would refuse it after every utterance: say why once more instead.
        shared->post([unheard](Pipeline& p) { p.m_view.showError(unheardLanguageMessage(unheard)); });
        return;
    }
    if (segments > 0)
        debugLine(QStringLiteral("[DEBUG] chunk %1 cut (submit=%2), sent while spoken in %3 segment(s)")
                      .arg(utterance)
                      .arg(pythonBool(submit))
                      .arg(segments));
    marks.transcribeSent = now();
    // A chunk without a clock is dated by its arrival here.
    const QDateTime arrived = QDateTime::currentDateTimeUtc();
    const client::AbortScope abortOnClose(shared->closing); // closing never waits for the service
    shared->post([](Pipeline& p) { p.m_view.setStatus(QStringLiteral("Transcribing..."), std::nullopt); });

    bool failed = false;
    const QString text = fetchTranscript(shared, wav, segments, utterance, &failed);
    marks.transcribeReturned = now();
    if (failed) {
        const QString message = QStringLiteral("Transcribe error: ") + text;
        shared->post([message](Pipeline& p) { p.m_view.showError(message); });
        return;
    }
    if (shared->closing)
        return;
    if (text.isEmpty()) {
        // Nothing heard: a submit flag on this chunk is lost, the buffer waits for the next one.
        shared->post([](Pipeline& p) { p.m_view.setStatus(LISTENING, std::nullopt); });
        return;
    }
    bool repeated = false;
    {
        std::lock_guard lock(shared->guardMutex);
        repeated = shared->repeatGuard.shouldDrop(text, timing, arrived);
    }
    if (repeated) {
        // The same words again over quiet audio: what the model invents, not what was said.
        shared->post([](Pipeline& p) { p.m_view.setStatus(LISTENING, std::nullopt); });
        return;
    }
    const QDateTime start = (timing.start.isValid() ? timing.start : arrived).toUTC();
    storage::TranscriptPiece piece{util::isoTimestamp(start, start.time().msec() * 1000), timing.seconds, text};
    shared->post([piece = std::move(piece), text, submit, marks](Pipeline& p) {
        if (p.m_links.records)
            p.m_links.records->addTranscriptPiece(piece);
        p.handleTimedTranscript(text, submit, marks);
        p.refreshLectureText();
    });
}

void Pipeline::showPartialTranscriptStep(quint64 utterance) {
    const std::optional<QString> heard = m_shared->heard.take(utterance);
    if (!heard)
        return;
    const QString& text = *heard;
    if (text.isEmpty() && !m_partialShown)
        return;
    debugLine(QStringLiteral("[DEBUG] heard so far: ") + text);
    m_partialShown = true;
    m_view.showPartialTranscript(text);
}

void Pipeline::dropPartialTranscriptStep() {
    if (!std::exchange(m_partialShown, false))
        return;
    m_view.dropPartialTranscript();
}

void Pipeline::showCatchingUpStep(bool on) {
    if (std::exchange(m_catchingUp, on) == on)
        return;
    m_view.showLiveNote(on ? QStringLiteral("catching up") : QString());
}

void Pipeline::handleTimedTranscript(const QString& text, bool submit, const LatencyMarks& marks) {
    if (submit)
        m_submitMarks = marks;
    handleTranscript(text, submit);
}

void Pipeline::handleTranscript(const QString& text, bool submit) {
    dropPartialTranscriptStep(); // the final text takes the place of the words heard so far
    m_buffer << text;
    m_recentPieces << text;
    if (m_recentPieces.size() > 6)
        m_recentPieces.removeFirst();
    m_view.typeTranscript(text + QLatin1Char(' '));
    m_view.setStatus(LISTENING, std::nullopt);
    if (submit)
        submitQuestion();
}

void Pipeline::submitQuestion() {
    // The debug lines keep the wording that readers of the log match on.
    debugLine(QStringLiteral("[DEBUG] _submit_to_gpt called. buffer=%1, items=%2")
                  .arg(m_buffer.size())
                  .arg(quotedList(m_buffer)));
    if (m_buffer.isEmpty()) {
        debugLine(QStringLiteral("[DEBUG] transcript_buffer is EMPTY, skipping"));
        return;
    }
    const QString question = m_buffer.join(QLatin1Char(' '));
    m_buffer.clear();
    m_lastQuestion = question;
    const LatencyMarks marks = std::exchange(m_submitMarks, {});

    m_view.dropPartialAnswer(); // an older answer still being written is dropped with its stream
    m_view.appendQa(QStringLiteral("\nQ: ") + question + QLatin1Char('\n'), QString::fromLatin1(TAG_QUESTION));
    m_view.clearTranscript();
    m_view.startThinking();
    m_view.setStatus(QStringLiteral("Thinking..."), StatusColour::Accent);
    startAnswerWorker(question, false, marks);
}

void Pipeline::regenerate() {
    if (!m_lastQuestion) {
        m_view.showTransientStatus(QStringLiteral("No question to ask again yet"));
        return;
    }
    const QString question = *m_lastQuestion;
    m_view.dropPartialAnswer();
    m_view.appendQa(QStringLiteral("\n[Regen]: ") + question + QLatin1Char('\n'), QString::fromLatin1(TAG_QUESTION));
    m_view.startThinking();
    m_view.setStatus(QStringLiteral("Regenerating..."), StatusColour::Accent);
    startAnswerWorker(question, true);
}

void Pipeline::startAnswerWorker(const QString& question, bool forced, LatencyMarks marks) {
    m_shared->processing = true;
    quint64 number = 0;
    {
        std::lock_guard lock(m_shared->mutex);
        number = ++m_shared->generation;
    }
    const QString context = m_view.readContext().trimmed();
    const QString notes = m_view.readContextNotes().trimmed();
    const QString image = m_view.readCapturedImage();

    // A worker per request; it holds only the shared state.
    m_workers.start([shared = m_shared, question, context, notes, image, number, forced, marks,
                     recent = m_recentPieces](const util::BackgroundTasks::Control& control) {
        askModel(shared, control.cancelFlag(), question, context, image, number, forced, marks, recent, notes);
    });
}

void Pipeline::askModel(const std::shared_ptr<Shared>& shared, const std::atomic<bool>& cancelled,
                        const QString& question, const QString& context, const QString& image, quint64 number,
                        bool forced, LatencyMarks marks, const QStringList& recentPieces, const QString& notes) {
    const client::AbortScope abortOnClose(cancelled); // closing never waits for the service
    std::shared_ptr<PassageSource> passages;
    AskInput input;
    input.question = question;
    input.context = context;
    input.image = image;
    input.forced = forced;
    {
        std::lock_guard lock(shared->mutex);
        input.presetId = shared->presetId;
        input.customPrompt = shared->customPrompt;
        input.language = shared->language;
        input.history = shared->history;
        passages = shared->passages;
    }
    // A file too long for one request goes as its passages that fit this question best.
    if (passages && shared->retrieval)
        if (std::optional<QString> retrieved = retrieveContext(*passages, context, question, recentPieces, notes))
            input.context = *retrieved;
    const AskRequest request = composeRequest(input);

    QString answer;
    const util::JsonArray messages = requestMessagesJson(request).array();
    marks.questionSent = now();
    std::optional<client::Result<client::AskReply>> streamed;
    if (shared->streaming) {
        // The answer is shown as it is written, for as long as it is still the one wanted: a newer
        // question or the close ends its stream.
        auto progress = [&shared, &marks, number](const QString& textSoFar) {
            if (!marks.firstText)
                marks.firstText = now();
            if (shared->closing)
                return false;
            {
                std::lock_guard lock(shared->mutex);
                if (number != shared->generation)
                    return false;
            }
            if (shared->partial.put(number, textSoFar))
                shared->post([number](Pipeline& p) { p.showPartialStep(number); });
            return true;
        };
        streamed = shared->service.askStreaming(messages, progress);
    }
    const client::Result<client::AskReply> reply = streamed ? std::move(*streamed) : shared->service.ask(messages);
    marks.lastText = now();
    if (!marks.firstText)
        marks.firstText = marks.lastText; // a whole answer: its first and last text came together
    if (!reply) {
        debugLine(QStringLiteral("[DEBUG] _ask_gpt ERROR: ") + reply.error());
        // Without a language model the loaded materials may still hold what was asked.
        QString standIn;
        if (passages && isNoModelError(reply.error()))
            standIn = modelLessAnswer(passages->bestMatches(request.cleanedQuestion, 3));
        if (shared->closing)
            return;
        {
            std::lock_guard lock(shared->mutex);
            if (number != shared->generation)
                return;
            shared->processing = false;
        }
        // An error is no answer: it is shown, but never joins the conversation, the history or the chat.
        shared->post([error = reply.error(), standIn](Pipeline& p) { p.showFailureStep(error, standIn); });
        return;
    }
    answer = reply.value().content.trimmed();

    if (shared->closing)
        return;
    bool skipped = false;
    {
        std::lock_guard lock(shared->mutex);
        // A newer question or regeneration was sent meanwhile: this answer is stale.
        if (number != shared->generation)
            return;
        shared->processing = false;
        skipped = !forced && answer.contains(QLatin1String("[NOT_A_QUESTION]"));
        if (!skipped) {
            shared->history.push_back({QStringLiteral("user"), request.cleanedQuestion});
            shared->history.push_back({QStringLiteral("assistant"), answer});
            if (shared->history.size() > HISTORY_LIMIT)
                shared->history.erase(shared->history.begin(), shared->history.end() - HISTORY_KEEP);
        }
    }
    if (skipped)
        shared->post([](Pipeline& p) { p.showSkippedStep(); });
    else
        shared->post([answer, marks](Pipeline& p) { p.showAnswerStep(answer, marks); });
}

void Pipeline::showPartialStep(quint64 number) {
    const std::optional<QString> partial = m_shared->partial.take(number);
    if (!partial)
        return;
    const QString& text = *partial;
    if (number != generation())
        return; // a newer question was sent meanwhile
    const QString shown = visiblePartial(text);
    if (!shown.isEmpty())
        m_view.showPartialAnswer(shown);
}

void Pipeline::showSkippedStep() {
    m_view.dropPartialAnswer();
    m_view.stopThinking();
    m_view.appendQa(QStringLiteral("  (no question detected)\n"), QString::fromLatin1(TAG_NOTE));
    m_view.setStatus(LISTENING, StatusColour::Green);
}

void Pipeline::showFailureStep(const QString& error, const QString& standIn) {
    m_view.dropPartialAnswer();
    m_view.stopThinking();
    m_view.showError(QStringLiteral("Answer error: ") + error);
    if (!standIn.isEmpty())
        m_view.showAnswerStandIn(standIn);
}

void Pipeline::showAnswerStep(const QString& answer, LatencyMarks marks) {
    m_view.dropPartialAnswer();
    m_view.showAnswer(answer);
    marks.shown = now();
    const AnswerLatency latency = AnswerLatency::fromMarks(marks);
    m_view.showLatency(latency);
    m_view.setStatus(LISTENING, StatusColour::Green);
    const QString question = m_lastQuestion.value_or(QString());
    if (ChatRecords* records = m_links.records) {
        records->saveQaHistory(question, answer, language(), m_shared->username);
        records->addPair(question, answer, latency);
        records->scheduleAutosave();
    }
    m_view.flashWindow();
}

void Pipeline::cutAndSubmit() {
    debugLine(QStringLiteral("[DEBUG] Cut&Answer pressed. buffer=%1 items, processing=%2")
                  .arg(m_buffer.size())
                  .arg(pythonBool(m_shared->processing)));
    // The submit happens when the listener's cut chunk comes back transcribed. With no speech held
    // there is no chunk: what was transcribed is asked now, and with nothing at all the user is told.
    if (m_links.listener && m_links.listener->holdsSpeech())
        m_links.listener->forceSubmit();
    else if (!m_buffer.isEmpty())
        submitQuestion();
    else
        m_view.showTransientStatus(QStringLiteral("Nothing heard to answer yet"));
}

void Pipeline::togglePause() {
    m_paused = !m_paused;
    if (m_links.listener)
        m_links.listener->setPaused(m_paused);
    m_view.showPauseButton(m_paused);
    if (m_paused)
        m_view.setStatus(QStringLiteral("Paused"), StatusColour::Warning);
    else
        m_view.setStatus(LISTENING, StatusColour::Green);
}

void Pipeline::setTranscribeStream(bool on) {
    m_shared->streamer->setEnabled(on);
}

bool Pipeline::transcribeStream() const {
    return m_shared->streamer->enabled();
}

std::shared_ptr<audio::UtteranceSink> Pipeline::utteranceSink() const {
    return m_shared->streamer;
}

void Pipeline::setStreaming(bool on) {
    m_shared->streaming = on;
}

bool Pipeline::streaming() const {
    return m_shared->streaming;
}

void Pipeline::checkServiceFeatures() {
    m_workers.start([shared = m_shared](const util::BackgroundTasks::Control& control) {
        const client::AbortScope abortOnClose(control.cancelFlag());
        const client::Result<client::AccountReply> me = shared->service.account();
        if (me) {
            shared->streaming = me.value().askStream;
            shared->streamer->setEnabled(me.value().transcribeStream);
            shared->streamer->setSaysBehind(me.value().streamBehind);
            shared->post([codes = me.value().transcribeLanguages](Pipeline& p) { p.setTranscribeLanguages(codes); });
            if (me.value().transcribeContext) {
                // The lecture's text is read on the event-loop thread before it is first needed.
                shared->post([](Pipeline& p) {
                    p.refreshLectureText();
                    p.setTranscribeContext(true);
                });
            } else {
                shared->transcribeContext = false;
            }
        }
    });
}

void Pipeline::setTranscribeContext(bool on) {
    if (on)
        refreshLectureText();
    m_shared->transcribeContext = on;
}

bool Pipeline::transcribeContext() const {
    return m_shared->transcribeContext;
}

void Pipeline::refreshLectureText() {
    QString text = answering::lectureText(m_view.readContext(),
                                          m_links.records ? m_links.records->transcriptPieces() : QStringList());
    std::lock_guard lock(m_shared->lectureMutex);
    m_shared->lectureText = std::move(text);
}

void Pipeline::setClosing() {
    m_shared->closing = true;
    m_shared->streamer->stop();
    m_workers.cancel();
}

bool Pipeline::isClosing() const {
    return m_shared->closing;
}

bool Pipeline::isProcessing() const {
    return m_shared->processing;
}

quint64 Pipeline::generation() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->generation;
}

bool Pipeline::waitForWorkers(std::chrono::milliseconds deadline) {
    return m_workers.wait(deadline);
}

int Pipeline::runningWorkers() const {
    return m_workers.running();
}

void Pipeline::setPassageSource(std::shared_ptr<PassageSource> source) {
    std::lock_guard lock(m_shared->mutex);
    m_shared->passages = std::move(source);
}

void Pipeline::setRetrieval(bool on) {
    m_shared->retrieval = on;
}

bool Pipeline::retrieval() const {
    return m_shared->retrieval;
}

void Pipeline::loadChatState(Conversation history) {
    m_buffer.clear();
    m_lastQuestion.reset();
    setHistory(std::move(history));
    refreshLectureText();
}

void Pipeline::clearTranscriptBuffer() {
    m_buffer.clear();
}

Conversation Pipeline::history() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->history;
}

void Pipeline::setHistory(Conversation history) {
    std::lock_guard lock(m_shared->mutex);
    m_shared->history = std::move(history);
}

void Pipeline::setSettings(const config::Settings& settings) {
    std::lock_guard lock(m_shared->mutex);
    m_shared->presetId = settings.presetId;
    m_shared->customPrompt = settings.customPrompt;
}

void Pipeline::setLanguage(const QString& code) {
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->language = code;
    }
    holdUnheardLanguage();
}

void Pipeline::setTranscribeLanguages(std::optional<QStringList> codes) {
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->hearable = codes;
    }
    m_view.showTranscribeLanguages(codes);
    holdUnheardLanguage();
}

bool Pipeline::hears(const QString& code) const {
    std::lock_guard lock(m_shared->mutex);
    return heardBy(m_shared->hearable, code);
}

void Pipeline::holdUnheardLanguage() {
    const QString code = language();
    const bool heard = hears(code);
    m_shared->streamer->setHeld(!heard);
    if (!heard)
        m_view.showError(unheardLanguageMessage(code));
}

QString Pipeline::language() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->language;
}

QString Pipeline::username() const {
    return m_shared->username;
}

} // namespace lectaro::answering
