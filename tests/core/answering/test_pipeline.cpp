/*
 * Drives a Pipeline end to end against a local fake HTTP service and checks both what the view is
 * told and what goes over the wire. RecordingView stands in for the window, the chat's records and
 * the listener at once, so their calls land in one ordered list of event strings. Before each
 * case, init builds a server, a view and a pipeline; the server's handlers derive replies from the
 * request itself, since the fake audio carries its own words and an answer is A(question) unless a
 * case scripts another. Results come back from workers, so cases wait with the QTRY macros, often
 * for the closing "flash" event, before they compare. The pipeline is given the view and talks to
 * the server, so cleanup lets workers finish and destroys the pipeline first.
 */
#include "support/RecordingHttpServer.h"

#include "core/answering/LectureText.h"
#include "core/answering/Pipeline.h"
#include "core/answering/Presets.h"
#include "core/answering/StreamingTranscriber.h"
#include "core/audio/ChunkWorker.h"
#include "core/config/Constants.h"
#include "core/util/Diagnostics.h"
#include "core/util/Json.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryFile>
#include <QTest>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>

using namespace lectaro::answering;
using lectaro::test::RecordingHttpServer;
using lectaro::util::Json;

namespace {

// Records every call of the pipeline (to the view, the chat's records and the listener) as one
// line, in order.
class RecordingView : public PipelineView, public ChatRecords, public ListenerControl {
public:
    // Written without a lock, so calls have to arrive on the thread that runs the test. Work done
    // elsewhere shows up here once that thread's event loop has run, which is why cases wait or
    // call processEvents before they compare.
    QStringList events;
    // Handed to the pipeline as it stands. Any trimming seen in a request is therefore the
    // pipeline's doing: "  Notes on torts \n" goes out as "Notes on torts".
    QString context;
    // The arguments of one saveQaHistory call. The event list holds just "save" for it, so the
    // language and the user name are checked here.
    struct Row {
        QString question, answer, language, username;
    };
    QList<Row> rows;

    // A colour adds its name after the text, so "status Listening..." and "status Listening...
    // green" are two different events and a lost colour fails a comparison.
    void setStatus(const QString& text, std::optional<StatusColour> colour) override {
        // Indexed by the integer value of the colour: the names must follow the order of
        // StatusColour's values, and a value added there needs a name here.
        static const char* names[] = {"accent", "green", "warning"};
        events << "status " + text + (colour ? " " + QString::fromLatin1(names[int(*colour)]) : QString());
    }
    void typeTranscript(const QString& text) override { events << "type " + text; }
    void showTranscribeLanguages(const std::optional<QStringList>& codes) override {
        // No list at all is logged as "any", which stays distinct from an empty list, logged with
        // nothing after "languages ".
        events << "languages " + (codes ? codes->join(',') : QString("any"));
    }
    void clearTranscript() override { events << "clear"; }
    void appendQa(const QString& text, const QString& tag) override { events << "qa " + tag + " " + text; }
    void startThinking() override { events << "think"; }
    void stopThinking() override { events << "stop thinking"; }
    void showAnswer(const QString& answer) override { events << "answer " + answer; }
    void saveQaHistory(const QString& question, const QString& answer, const QString& language,
                       const QString& username) override {
        rows.append({question, answer, language, username});
        events << "save";
    }
    // The figures vary from run to run, so they stay out of the event line, which is compared word
    // for word, and are collected in pairLatencies when there are some.
    void addPair(const QString& question, const QString& answer, const std::optional<AnswerLatency>& latency) override {
        events << "pair " + question + " | " + answer;
        if (latency)
            pairLatencies << *latency;
    }
    void scheduleAutosave() override { events << "autosave"; }
    QList<lectaro::storage::TranscriptPiece> pieces; // kept apart from the events
    void addTranscriptPiece(const lectaro::storage::TranscriptPiece& piece) override { pieces << piece; }
    void flashWindow() override { events << "flash"; }
    QString readContext() override { return context; }
    // Gives back the texts added so far, oldest first, and so plays the chat's memory: a piece
    // recorded for one chunk can turn up in the context sent with the next.
    QStringList transcriptPieces() const override {
        QStringList texts;
        for (const auto& piece : pieces)
            texts << piece.text;
        return texts;
    }
    // Base64 text of the captured window, empty when there is none. The pipeline is expected to
    // put "data:image/png;base64," in front of it.
    QString image;
    QString readCapturedImage() override { return image; }
    void forceSubmit() override { events << "force submit"; }
    // True by default, so cutAndSubmit turns to forceSubmit. A case that wants the pipeline to
    // submit its own buffer at once sets this to false.
    bool speechHeld = true;
    bool holdsSpeech() const override { return speechHeld; }
    void setPaused(bool paused) override { events << QString("listener paused=%1").arg(paused); }
    void showPauseButton(bool paused) override { events << QString("button paused=%1").arg(paused); }
    bool partialShown = false;
    void showPartialAnswer(const QString& text) override {
        partialShown = true;
        events << "partial " + text;
    }
    void dropPartialAnswer() override {
        // std::exchange clears the flag and returns its old value, so a drop with nothing shown,
        // or a second drop in a row, leaves no event.
        if (std::exchange(partialShown, false))
            events << "drop partial";
    }
    bool heardShown = false;
    void showPartialTranscript(const QString& text) override {
        heardShown = true;
        events << "heard " + text;
    }
    void dropPartialTranscript() override {
        // Stricter than dropPartialAnswer: a drop with no words shown fails the test. QVERIFY also
        // returns from this method then, so "unheard" is not logged for it.
        QVERIFY(std::exchange(heardShown, false));
        events << "unheard";
    }
    void showLiveNote(const QString& note) override { events << "note " + note; }
    // What showLatency and addPair received, in that order of names. One answer has to give the
    // same figures to both.
    QList<AnswerLatency> latencies, pairLatencies;
    void showLatency(const AnswerLatency& latency) override { latencies << latency; }

    // Compares whole lines, so count("think") does not take in "stop thinking".
    int count(const QString& event) const { return int(events.count(event)); }
    // A plain prefix match in recorded order. The space matters: "status Answer error: " finds one
    // kind of line, while "note" finds "note catching up" as well as the bare "note " that ends
    // it.
    QStringList startingWith(const QString& prefix) const {
        QStringList found;
        for (const QString& e : events)
            if (e.startsWith(prefix))
                found << e;
        return found;
    }
};

// Fake audio: the stand-in service "hears" whatever follows SAY: up to the bar.
QByteArray chunk(const QString& words) {
    // The length is passed because the size field holds zero bytes, at which a plain C string
    // would end: 4 bytes of "RIFF", 4 of size and 4 of "WAVE" make 12. The words must hold no bar,
    // since the server reads up to the first one.
    return QByteArray("RIFF\x24\0\0\0WAVE", 12) + "data SAY:" + words.toUtf8() + "|";
}

// Captures what the process writes to standard output while it lives.
class StdoutCapture {
public:
    StdoutCapture() {
        m_file.open();
        // Text buffered before the capture has to leave first, or a later flush would put it into
        // the file as if it had been captured.
        std::fflush(stdout);
        // Keeps the real standard output open under a spare descriptor, from which restore puts it
        // back.
        m_saved = ::dup(STDOUT_FILENO);
        ::dup2(m_file.handle(), STDOUT_FILENO);
    }
    ~StdoutCapture() { restore(); }
    // Ends the capture before reading, so whatever is printed after the first call goes to the
    // real standard output. A second stretch of output needs a second object.
    QString text() {
        restore();
        // The redirected descriptor shares its file offset with the file's handle, and the writes
        // have left it at the end, so reading starts with a rewind.
        m_file.seek(0);
        return QString::fromUtf8(m_file.readAll());
    }

private:
    void restore() {
        // Both text() and the destructor come through here; -1 marks a capture that has ended, so
        // the second call changes nothing and the saved descriptor is closed once.
        if (m_saved < 0)
            return;
        // Must come while descriptor 1 still points at the file. After the dup2 the buffered rest
        // would go to the real output and be missing from text().
        std::fflush(stdout);
        ::dup2(m_saved, STDOUT_FILENO);
        ::close(m_saved);
        m_saved = -1;
    }
    QTemporaryFile m_file;
    int m_saved = -1;
};

} // namespace

class TestPipeline : public QObject {
    Q_OBJECT

private:
    // The pipeline below is given the view and sends to this server, so the three are torn down in
    // reverse: pipeline, view, server.
    std::unique_ptr<RecordingHttpServer> server;
    std::unique_ptr<RecordingView> view;
    std::unique_ptr<Pipeline> pipeline;
    // The request handler reads the scripted replies and meReply under this lock; script() takes
    // it as well, and so do the cases that replace meReply after init.
    std::mutex scriptMutex;
    QMap<QString, QString> scriptedAnswers; // transcript -> reply content
    QMap<QString, int> streamIntervals;     // transcript -> ms between streamed words (30 when not set)
    QMap<QString, int> failing;             // transcript -> the error status its question gets
    QByteArray meReply;                     // what /me answers
    // Atomic because the exchange handler reads it without taking scriptMutex.
    std::atomic<bool> streamDies{false};    // the streamed transcription breaks off mid-utterance
    // The streamed transcription never answers its body's end until the test lets it go.
    std::mutex hangMutex;
    std::condition_variable hangChanged;
    bool streamHangs = false;
    // Lets a held streamed transcription go on to its final event. With nothing held it has no
    // effect, so cleanup can call it after any case.
    void releaseHungStream() {
        {
            // The flag changes under the lock, so a handler that has just tested it and is about
            // to sleep cannot miss the notification that follows.
            std::lock_guard lock(hangMutex);
            streamHangs = false;
        }
        hangChanged.notify_all();
    }
    // A chunk as the listener hands it on, numbered, with the count of its segments sent while spoken.
    static lectaro::audio::AudioChunk numberedChunk(const QString& words, quint64 utterance, int segments,
                                                    bool submit = true) {
        lectaro::audio::AudioChunk c;
        c.wav = chunk(words);
        c.submit = submit;
        // Has to equal the number given to the sink's open, audio and close: it ties the chunk to
        // the words already streamed for it.
        c.utterance = utterance;
        c.segments = segments;
        return c;
    }
    QStringList requestPaths() const {
        QStringList paths;
        for (const auto& r : server->requests())
            paths << QString::fromLatin1(r.path);
        return paths;
    }

    // An empty address means the test's own server, which must therefore exist already. The user
    // name and the token are fixed values that cases look for again in saved rows and in the
    // Authorization header.
    Pipeline::Options options(const QString& baseUrl = {}) {
        Pipeline::Options o;
        o.username = "ann";
        o.language = "en";
        o.service = lectaro::client::ServiceClient(baseUrl.isEmpty() ? server->url() : baseUrl).withToken("tok-123");
        return o;
    }
    // The key is the transcript as the pipeline sends it, trimmed and with buffered pieces joined.
    // With a key that does not match, the handler falls back to A(transcript) without a word.
    void script(const QString& transcript, const QString& reply) {
        std::lock_guard lock(scriptMutex);
        scriptedAnswers.insert(transcript, reply);
    }
    static QString transcriptOf(const Json& askBody) {
        // The question is the last message; the system prompt and the earlier exchanges stand
        // before it.
        const Json& content = askBody[u"messages"].array().back()[u"content"];
        // A question with a captured window carries its text as the first content part.
        const QString user = content.isArray() ? content.array().front()[u"text"].toString() : content.toString();
        // The begin marker has 22 characters and its newline makes 23, so this is the index of the
        // transcript's first character.
        const qsizetype from = user.indexOf("---BEGIN TRANSCRIPT---\n") + 23;
        return user.mid(from, user.indexOf("\n---END TRANSCRIPT---") - from);
    }
    // Reads the requests recorded up to the moment of the call, so a case calls it after the
    // answers it wants to examine have arrived.
    QList<Json> askBodies() const {
        QList<Json> bodies;
        for (const auto& r : server->requests())
            if (r.path == "/api/ask")
                bodies << *Json::parse(r.body);
        return bodies;
    }
    // Submits a text as if its chunk had just been transcribed with the submit flag.
    void ask(const QString& text) { pipeline->handleTranscript(text, true); }
    // A pipeline already gone waited for its workers as it went.
    void waitForWorkers() { QVERIFY(!pipeline || pipeline->waitForWorkers(std::chrono::seconds(10))); }

private Q_SLOTS:
    void init();
    void cleanup();

    void chunkBecomesAnsweredQuestion();
    void lengthCutChunkIsOnlyBuffered();
    void emptyTranscriptionLosesTheSubmit();
    void secondSubmitDropsTheFirstAnswer();
    void regenBeforeAnyQuestionDoesNothing();
    void skippedQuestionThenForcedRegen();
    void historyKeepsTheNewestTen();
    void unreachableService();
    void failedAnswerStaysOutOfTheConversation();
    void resultsDroppedOnceClosing();
    void workersEndWithThePipeline();
    void queuedChunkShownWhilePaused();
    void cutAndAnswerOnlyAsksTheListener();
    void cutAndAnswerWithoutHeldSpeech();
    void chatStateReset();
    void capturedImageGoesWithTheQuestion();
    void streamedAnswerShownAsWritten();
    void newerQuestionDropsTheStreamMidway();
    void notAQuestionNeverShownWhileWritten();
    void wholeAnswerRequestUnchanged();
    void piecesKeepTheTimeTheyWereHeard();
    void lectureTextGoesOnlyToAServiceThatTakesIt();
    void languagesTheServiceLacksAreNotSent();
    void lectureTextKeepsTheNewest_data();
    void lectureTextKeepsTheNewest();
    void repeatOverQuietAudioIsDropped_data();
    void repeatOverQuietAudioIsDropped();
    void streamedUtteranceShowsWordsThenFinal();
    void brokenStreamSendsTheChunkWhole();
    void catchingUpWhileTheServiceLags_data();
    void catchingUpWhileTheServiceLags();
    void destroyingThePipelineEndsItsStreamFirst();
    void withoutTheFlagRequestsUnchanged();
    void debugLinesOnlyWhenAsked();
    void diagnosticsSwitch_data();
    void diagnosticsSwitch();
};

// The handlers set here capture the test object and look up its members when a request comes in,
// so a case can still change the replies after this has run.
void TestPipeline::init() {
    lectaro::util::setDiagnostics(true); // the cases below read the diagnostic lines
    server = std::make_unique<RecordingHttpServer>();
    QVERIFY(server->isListening());
    scriptedAnswers.clear();
    failing.clear();
    // By default the service offers nothing beyond the basic requests. A case that needs a feature
    // replaces this reply and calls checkServiceFeatures, or switches the feature on in the
    // pipeline directly.
    meReply = R"({"username": "ann", "ask_stream": false})";
    // Sorts requests by path: /me, then /api/transcribe, and whatever is left is taken as a
    // question whose body must be JSON.
    server->setHandler([this](const RecordingHttpServer::Request& request) {
        if (request.path == "/me") {
            std::lock_guard lock(scriptMutex);
            return RecordingHttpServer::Response::json(meReply);
        }
        if (request.path == "/api/transcribe") {
            // The 4 skips "SAY:". The words are returned with their outer spaces, "  Was ist ein
            // Delikt? " for instance, so trimming is left to the pipeline.
            const qsizetype from = request.body.indexOf("SAY:") + 4;
            const QByteArray words = request.body.mid(from, request.body.indexOf('|', from) - from);
            return RecordingHttpServer::Response::json(
                Json(lectaro::util::JsonObject{{"text", QString::fromUtf8(words)}}).dump());
        }
        const Json ask = *Json::parse(request.body);
        const QString transcript = transcriptOf(ask);
        // The default reply names its question, so a test can tell which question an answer
        // belongs to.
        QString reply = "A(" + transcript + ")";
        int streamMs = 30;
        {
            std::lock_guard lock(scriptMutex);
            // Looked at before the scripted answers, so a failing question gets its error status
            // even when it also has a script. The detail text is what the pipeline's error line
            // must carry.
            if (failing.contains(transcript))
                return RecordingHttpServer::Response::json(R"({"detail": "The model's upstream is down"})",
                                                           failing.value(transcript));
            reply = scriptedAnswers.value(transcript, reply);
            streamMs = streamIntervals.value(transcript, streamMs);
        }
        if (ask[u"stream"].toBool()) {
            // Written a word at a time, as a chat server streams.
            RecordingHttpServer::Response response;
            response.contentType = "text/event-stream";
            response.streamIntervalMs = streamMs;
            const QStringList words = reply.split(' ');
            for (qsizetype i = 0; i < words.size(); ++i) {
                // The space goes in front of each later word, so the pieces join back into the
                // exact reply: "one two three" is sent as "one", " two" and " three".
                const QString piece = (i ? QString(" ") : QString()) + words[i];
                const Json delta(lectaro::util::JsonObject{
                    {"choices", lectaro::util::JsonArray{lectaro::util::JsonObject{
                                    {"delta", lectaro::util::JsonObject{{"content", piece}}}}}}});
                response.pieces << "data: " + delta.dump() + "\n\n";
            }
            // The end marker is a data line that is not JSON, so a reader has to recognise it
            // before it parses.
            response.pieces << "data: [DONE]\n\n";
            return response;
        }
        // The whole reply stands under "message", where a streamed piece stands under "delta".
        const Json body(lectaro::util::JsonObject{
            {"choices", lectaro::util::JsonArray{lectaro::util::JsonObject{
                            {"message", lectaro::util::JsonObject{{"role", "assistant"}, {"content", reply}}}}}}});
        return RecordingHttpServer::Response::json(body.dump());
    });
    // The streamed transcription: the fake audio pieces are words; each piece is answered with the
    // words so far, the end of the body with all of them; `streamDies` breaks off after the first.
    streamDies = false;
    server->setExchangeHandler([this](const RecordingHttpServer::Request&, RecordingHttpServer::Exchange& x) {
        // The headers leave before any of the body is read, so partial texts can travel back while
        // the utterance is still being sent. No length is given: the response ends when the
        // connection closes.
        x.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
        QByteArray body;
        QStringList words;
        auto textEvent = [](const char* name, const QString& text) {
            return QByteArray("event: ") + name + "\ndata: " + Json(lectaro::util::JsonObject{{"text", text}}).dump() +
                   "\n\n";
        };
        for (;;) {
            // No value ends the exchange without a final event, while an empty piece counts as the
            // end of the body and leads on to the final one.
            const std::optional<QByteArray> piece = x.readBody();
            if (!piece)
                return;
            if (piece->isEmpty())
                break;
            body += *piece;
            // Whatever stands before the first newline is not counted as words. Until that line is
            // complete there is nothing to answer.
            const qsizetype head = body.indexOf('\n');
            if (head < 0)
                continue;
            // Pieces come with their own spaces, and simplified() trims the ends and folds the
            // runs: "what is" followed by " the capital" is heard as "what is the capital".
            const QString heard = QString::fromUtf8(body.mid(head + 1)).simplified();
            // A piece that adds no words gets no reply, so two partial events in a row do not
            // carry the same text.
            if (heard.isEmpty() || heard == words.join(' '))
                continue;
            words = heard.split(' ');
            x.write(textEvent("partial", words.join(' ')));
            // Leaves after a partial event and before the final one: the client has shown words
            // that nothing confirms and must get the text in another way.
            if (streamDies)
                return;
            // "LAG" is the service falling behind the audio, "CAUGHT" its catching up.
            if (words.last() == "LAG" || words.last() == "CAUGHT")
                x.write(QByteArray("event: behind\ndata: ") +
                        Json(lectaro::util::JsonObject{{"behind", words.last() == "LAG"}}).dump() + "\n\n");
        }
        // Reached once the body has ended. The predicate is tested before sleeping, so with
        // streamHangs false the final event goes out at once.
        std::unique_lock lock(hangMutex);
        hangChanged.wait(lock, [this] { return !streamHangs; });
        x.write(textEvent("final", words.join(' ')));
    });
    view = std::make_unique<RecordingView>();
    // One object serves as the view and, through both links, as the chat's records and the
    // listener, so the order of calls across the three can be compared.
    pipeline = std::make_unique<Pipeline>(*view, options(), PipelineLinks{view.get(), view.get()});
}

// Runs after a failed case too, whatever state that left. The hung stream and the held answers are
// let go before the wait, because a worker blocked on either could use up the ten seconds of
// waitForWorkers.
void TestPipeline::cleanup() {
    releaseHungStream();
    if (server)
        server->releaseAnswers();
    waitForWorkers();
    // Goes before the view and the server, which its work still uses.
    pipeline.reset();
    view.reset();
    server.reset();
}

// Follows one chunk the whole way: transcribed, typed, asked, answered and saved. The language and
// the preset differ from the defaults of options(), so they can be recognised in the requests and
// in the saved row.
void TestPipeline::chunkBecomesAnsweredQuestion() {
    Pipeline::Options o = options();
    o.language = "de";
    o.settings.presetId = "law";
    // Takes the place of the pipeline built by init, because the language and the preset are to be
    // given at construction here; skippedQuestionThenForcedRegen sets them on a live one.
    pipeline = std::make_unique<Pipeline>(*view, o, PipelineLinks{view.get(), view.get()});
    view->context = "  Notes on torts \n";
    // The white space around the reply is there to be trimmed, while the line breaks inside it and
    // the [EXAMPLE] marker must come through untouched.
    script("Was ist ein Delikt?", "  Ein Delikt ist ...\n[EXAMPLE]\nBeispiel\n  ");

    // The listener's worker thread hands the chunk over.
    std::thread worker([callback = pipeline->chunkCallback()] { callback(chunk("  Was ist ein Delikt? "), true); });
    worker.join();
    // "flash" is the last event of an answered question, so once it is there the list is complete
    // and can be compared as a whole.
    QTRY_COMPARE(view->count("flash"), 1);

    const QString answer = "Ein Delikt ist ...\n[EXAMPLE]\nBeispiel";
    // The typed text ends in a space, which keeps it apart from the piece that may follow. The
    // transcript is cleared before thinking starts, and the exchange is saved after its answer has
    // been shown.
    QCOMPARE(view->events, (QStringList{
                               "status Transcribing...",
                               "type Was ist ein Delikt? ",
                               "status Listening...",
                               "qa question \nQ: Was ist ein Delikt?\n",
                               "clear",
                               "think",
                               "status Thinking... accent",
                               "answer " + answer,
                               "status Listening... green",
                               "save",
                               "pair Was ist ein Delikt? | " + answer,
                               "autosave",
                               "flash",
                           }));
    QCOMPARE(view->rows.size(), 1);
    QCOMPARE(view->rows[0].question, QString("Was ist ein Delikt?"));
    QCOMPARE(view->rows[0].answer, answer);
    QCOMPARE(view->rows[0].language, QString("de"));
    QCOMPARE(view->rows[0].username, QString("ann"));

    // Two requests and no /me among them, as checkServiceFeatures has not been called.
    const auto requests = server->requests();
    QCOMPARE(requests.size(), 2);
    const auto& transcribe = requests[0];
    QCOMPARE(transcribe.path, QByteArray("/api/transcribe"));
    QCOMPARE(transcribe.header("Authorization"), QByteArray("Bearer tok-123"));
    QVERIFY(transcribe.body.contains("name=\"language\"\r\n\r\nde\r\n"));
    QVERIFY(transcribe.body.contains("name=\"prompt\"\r\n\r\n" + lectaro::config::transcriptionHint("de").toUtf8()));
    QVERIFY(transcribe.body.contains("name=\"model\"\r\n\r\nwhisper-large-v3-turbo\r\n"));
    // The audio bytes go out as they came, the spaces around the words included; trimming concerns
    // the transcript that comes back.
    QVERIFY(transcribe.body.contains("filename=\"audio.wav\"\r\nContent-Type: audio/wav\r\n\r\n" +
                                     chunk("  Was ist ein Delikt? ") + "\r\n"));

    QCOMPARE(requests[1].header("Authorization"), QByteArray("Bearer tok-123"));
    const Json ask = *Json::parse(requests[1].body);
    QCOMPARE(ask[u"model"].toString(), QString("llama-3.3-70b-versatile"));
    // The trimmed context and the transcript each have their own markers inside one user message.
    // With no history yet, the system prompt is the one other message.
    QCOMPARE(messagesFromJson(ask[u"messages"]),
             (Conversation{{"system", systemPrompt("law", "", "de", false)},
                           {"user", "---BEGIN CONTEXT---\nNotes on torts\n---END CONTEXT---\n\n"
                                    "---BEGIN TRANSCRIPT---\nWas ist ein Delikt?\n---END TRANSCRIPT---"}}));

    // The history keeps the bare question, without the context and the markers it was sent with,
    // so later requests do not repeat them.
    QCOMPARE(pipeline->history(), (Conversation{{"user", "Was ist ein Delikt?"}, {"assistant", answer}}));
    QVERIFY(!pipeline->isProcessing());
    // Submitting raised it from 0 to 1; the arrival of the answer does not count.
    QCOMPARE(pipeline->generation(), quint64(1));
}

// A chunk without the submit flag was cut in the middle of speech, so its text waits in the
// buffer. The next chunk that has the flag takes it along: the pieces are joined by a space and
// asked as one question.
void TestPipeline::lengthCutChunkIsOnlyBuffered() {
    pipeline->onAudioChunk(chunk("The first law states that"), false);
    QTRY_COMPARE(view->startingWith("type").size(), 1);
    QCOMPARE(pipeline->transcriptBuffer(), QStringList{"The first law states that"});
    QVERIFY(view->startingWith("qa").isEmpty());

    pipeline->onAudioChunk(chunk("energy is conserved. Why?"), true);
    QTRY_COMPARE(view->count("flash"), 1);
    QCOMPARE(view->startingWith("type"),
             (QStringList{"type The first law states that ", "type energy is conserved. Why? "}));
    QCOMPARE(view->startingWith("qa"),
             QStringList{"qa question \nQ: The first law states that energy is conserved. Why?\n"});
    QVERIFY(pipeline->transcriptBuffer().isEmpty());
    QCOMPARE(pipeline->lastQuestion(), std::optional<QString>("The first law states that energy is conserved. Why?"));
    // Two transcriptions and one question.
    QCOMPARE(server->requestCount(), 3);
}

// A chunk in which nothing was heard, here white space alone, loses its submit flag: it asks
// nothing and leaves the buffer to a later chunk.
void TestPipeline::emptyTranscriptionLosesTheSubmit() {
    pipeline->handleTranscript("held text", false);
    // Clears away what the held text produced, so the exact comparison below covers the empty
    // chunk alone.
    view->events.clear();
    pipeline->onAudioChunk(chunk("  \n "), true);
    QTRY_COMPARE(view->events, (QStringList{"status Transcribing...", "status Listening..."}));
    QCOMPARE(pipeline->transcriptBuffer(), QStringList{"held text"});
    QCOMPARE(server->requestCount(), 1); // no question was sent
}

// A newer question outdates the one still running. Both were sent and both question lines stay,
// but just the newest answer is shown, saved and put into the history.
void TestPipeline::secondSubmitDropsTheFirstAnswer() {
    // Holding the replies makes sure that both questions are under way before either is answered;
    // otherwise the first could finish in time and rightly be shown.
    server->holdAnswers();
    ask("First question?");
    ask("Second question?");
    QVERIFY(server->waitForRequests(2));
    QCOMPARE(pipeline->generation(), quint64(2));
    QVERIFY(pipeline->isProcessing());
    server->releaseAnswers();
    waitForWorkers();
    QTRY_COMPARE(view->count("flash"), 1);
    QCoreApplication::processEvents(); // anything else already posted would show now

    QCOMPARE(view->startingWith("qa"),
             (QStringList{"qa question \nQ: First question?\n", "qa question \nQ: Second question?\n"}));
    QCOMPARE(view->startingWith("answer"), QStringList{"answer A(Second question?)"});
    QCOMPARE(view->count("think"), 2); // the view replaces the first indicator by the second
    QCOMPARE(view->rows.size(), 1);
    QCOMPARE(view->rows[0].question, QString("Second question?"));
    QCOMPARE(pipeline->history(), (Conversation{{"user", "Second question?"}, {"assistant", "A(Second question?)"}}));
    QVERIFY(!pipeline->isProcessing());
}

void TestPipeline::regenBeforeAnyQuestionDoesNothing() {
    // Nothing is sent, and the status line says why.
    pipeline->regenerate();
    QCoreApplication::processEvents();
    QCOMPARE(view->events, QStringList{"status No question to ask again yet"});
    // A refused Regen must not move the generation on, since that would outdate an answer, and
    // must start no worker.
    QCOMPARE(pipeline->generation(), quint64(0));
    QCOMPARE(pipeline->runningWorkers(), 0);
    QCOMPARE(server->requestCount(), 0);
}

// The marker counts wherever it stands in the reply: "Sorry: [NOT_A_QUESTION]" is not shown as an
// answer, not saved and not added to the history. The text is still remembered as the last
// question, so Regen can insist on an answer.
void TestPipeline::skippedQuestionThenForcedRegen() {
    lectaro::config::Settings settings;
    settings.presetId = "custom";
    settings.customPrompt = "Answer like a pirate.";
    pipeline->setSettings(settings);
    pipeline->setLanguage("pl");
    const Conversation earlier{{"user", "q0"}, {"assistant", "a0"}};
    pipeline->setHistory(earlier);
    script("So, that was the lecture", "Sorry: [NOT_A_QUESTION]");

    ask("So, that was the lecture");
    QTRY_VERIFY(view->events.contains("qa note   (no question detected)\n"));
    QCOMPARE(view->events.mid(view->events.size() - 3),
             (QStringList{"stop thinking", "qa note   (no question detected)\n", "status Listening... green"}));
    QCOMPARE(pipeline->history(), earlier);
    QVERIFY(view->rows.isEmpty());
    QVERIFY(!pipeline->isProcessing());
    QCOMPARE(pipeline->lastQuestion(), std::optional<QString>("So, that was the lecture"));

    view->events.clear();
    pipeline->regenerate();
    QTRY_COMPARE(view->count("flash"), 1);
    // In a forced run the marker has lost its effect, and the very reply that was skipped before
    // is now shown word for word.
    QCOMPARE(view->events.mid(0, 4), (QStringList{"qa question \n[Regen]: So, that was the lecture\n", "think",
                                                  "status Regenerating... accent", "answer Sorry: [NOT_A_QUESTION]"}));
    const Json forced = askBodies().back();
    // The forced prompt takes the place of the custom one from the settings, in the language set
    // on the pipeline.
    QCOMPARE(forced[u"messages"].array().front()[u"content"].toString(), forcedPrompt("pl"));
    QCOMPARE(forced[u"messages"].array().size(), std::size_t(4)); // the earlier exchange goes along
    // The two messages set at the start plus the question and its forced answer; the skipped
    // attempt left nothing behind.
    QCOMPARE(pipeline->history().size(), std::size_t(4));
    QCOMPARE(pipeline->history().back(), (Message{"assistant", "Sorry: [NOT_A_QUESTION]"}));
    QCOMPARE(view->rows.size(), 1);
    QCOMPARE(view->rows[0].language, QString("pl"));
}

// The history is capped at ten messages, which is five exchanges, and loses its oldest first.
void TestPipeline::historyKeepsTheNewestTen() {
    for (int i = 1; i <= 11; ++i) {
        // Each answer is awaited before the next question, because a question asked too early
        // would drop the answer before it and the history would not fill.
        ask(QString("Question %1?").arg(i));
        QTRY_COMPARE(view->count("flash"), i);
    }
    Conversation expected;
    // Eleven exchanges make 22 messages. Dropping the oldest 12 removes questions 1 to 6, so 7 to
    // 11 are left.
    for (int i = 7; i <= 11; ++i)
        expected.push_back({"user", QString("Question %1?").arg(i)}),
            expected.push_back({"assistant", QString("A(Question %1?)").arg(i)});
    QCOMPARE(pipeline->history(), expected);

    // Each question was sent with the exchanges before it (at most the last ten messages).
    const QList<Json> bodies = askBodies();
    // The system prompt and the question make 2, one earlier exchange makes 4, and the eleventh
    // question goes with the full ten: 1 + 10 + 1 = 12.
    QCOMPARE(bodies[0][u"messages"].array().size(), std::size_t(2));
    QCOMPARE(bodies[1][u"messages"].array().size(), std::size_t(4));
    QCOMPARE(bodies[10][u"messages"].array().size(), std::size_t(12));
}

// Nothing listens at this address, so the transcription and the question both fail at connecting.
// Neither failure may harm what was there: the buffer keeps its text and the history stays empty.
void TestPipeline::unreachableService() {
    pipeline = std::make_unique<Pipeline>(*view, options(RecordingHttpServer::refusingUrl()),
                                          PipelineLinks{view.get(), view.get()});
    pipeline->handleTranscript("kept", false);
    view->events.clear();

    pipeline->onAudioChunk(chunk("lost"), true);
    QTRY_COMPARE(view->events.size(), 2);
    QCOMPARE(view->events[0], QString("status Transcribing..."));
    QVERIFY2(view->events[1].startsWith("status Transcribe error: Cannot connect to server: "),
             qPrintable(view->events[1]));
    QCOMPARE(pipeline->transcriptBuffer(), QStringList{"kept"});

    // A failed answer is shown as an error, never as an answer, and nothing of it is kept.
    StdoutCapture out;
    // The failed chunk took its submit flag with it, so "kept" is still in the buffer and is what
    // gets asked here.
    pipeline->submitQuestion();
    QTRY_COMPARE(view->startingWith("status Answer error: ").size(), 1);
    QVERIFY2(view->startingWith("status Answer error: ")
                 .front()
                 .startsWith("status Answer error: Cannot connect to server: "),
             qPrintable(view->events.join('\n')));
    // The thinking indicator has to be gone by the time the error is shown.
    QVERIFY(view->events.indexOf("stop thinking") < view->events.indexOf(view->startingWith("status Answer").front()));
    QVERIFY(view->startingWith("answer").isEmpty());
    QVERIFY(view->startingWith("pair").isEmpty());
    QCOMPARE(view->count("save"), 0);
    QCOMPARE(view->count("flash"), 0);
    QVERIFY(pipeline->history().empty());
    QVERIFY(!pipeline->isProcessing());
    const QString printed = out.text();
    QVERIFY2(printed.contains("[DEBUG] _ask_gpt ERROR: Cannot connect to server: "), qPrintable(printed));
}

// The model's refusal of one question is shown as an error line; the next question goes without it,
// and Regen asks the failed question again.
void TestPipeline::failedAnswerStaysOutOfTheConversation() {
    failing.insert("Broken?", 502);
    ask("Fine?");
    QTRY_COMPARE(view->count("flash"), 1);
    ask("Broken?");
    QTRY_COMPARE(view->startingWith("status Answer error: ").size(), 1);
    QVERIFY2(view->startingWith("status Answer error: ").front().contains("upstream is down"),
             qPrintable(view->startingWith("status Answer error: ").front()));
    ask("Next?");
    QTRY_COMPARE(view->count("flash"), 2);
    const QList<Json> bodies = askBodies();
    QCOMPARE(bodies.size(), 3);
    QStringList sent;
    for (const Json& message : bodies[2][u"messages"].array())
        sent << message[u"role"].toString() + ": " + message[u"content"].toString().left(40);
    QCOMPARE(sent.size(), 4); // the system prompt, one exchange, the question
    QCOMPARE(sent[2], QString("assistant: A(Fine?)"));
    QVERIFY(!sent.join('\n').contains("upstream is down"));
    QStringList pairs = view->startingWith("pair ");
    QCOMPARE(pairs, (QStringList{"pair Fine? | A(Fine?)", "pair Next? | A(Next?)"}));
    QCOMPARE(view->rows.size(), 2);

    // Regen asks the question that failed again, and its answer joins as any other.
    ask("Broken?");
    QTRY_COMPARE(view->startingWith("status Answer error: ").size(), 2);
    failing.clear();
    // A question becomes the last question when it is asked, not when it is answered, so the
    // failed one can be asked again.
    pipeline->regenerate();
    QTRY_COMPARE(view->count("flash"), 3);
    // Three answered questions at two messages each. The one asked again comes last, so its
    // question stands at index 4.
    QCOMPARE(pipeline->history().size(), std::size_t(6));
    QCOMPARE(pipeline->history()[4].content, QString("Broken?"));
}

void TestPipeline::resultsDroppedOnceClosing() {
    // A transcription and an answer under way when the close begins are not shown, and closing
    // cancels both requests instead of waiting for the service to answer.
    server->holdAnswers();
    // Set when the callback has returned. As the service is still holding its answers at that
    // point, the cancelling must have ended the request.
    std::atomic<bool> transcribed{false};
    std::thread worker([callback = pipeline->chunkCallback(), &transcribed] {
        callback(chunk("too late"), true);
        transcribed = true;
    });
    QVERIFY(server->waitForRequests(1));
    ask("Anything?");
    QVERIFY(server->waitForRequests(2));
    pipeline->setClosing();
    QTRY_VERIFY_WITH_TIMEOUT(transcribed.load(), 10000); // while the service still holds its answers
    waitForWorkers();
    worker.join();
    server->releaseAnswers();
    QCoreApplication::processEvents();

    QVERIFY(!view->startingWith("type").contains("type too late "));
    QVERIFY(view->startingWith("answer").isEmpty());
    QVERIFY(view->rows.isEmpty());
    QVERIFY(pipeline->history().empty());
    QVERIFY(!view->events.contains("status Transcribing...")); // posted before, run after: dropped too

    // New chunks are not even sent.
    pipeline->onAudioChunk(chunk("ignored"), true);
    // Still the two requests made before the close.
    QCOMPARE(server->requestCount(), 2);
}

void TestPipeline::workersEndWithThePipeline() {
    server->holdAnswers();
    ask("Still there?");
    // Taken while the pipeline lives and called after it has gone, when it must neither send a
    // request nor reach the view.
    auto callback = pipeline->chunkCallback();
    QVERIFY(server->waitForRequests(1));
    const QStringList before = view->events;

    // Going, the pipeline ends the held request and waits for its worker: quickly, however long
    // the service would take.
    QElapsedTimer going;
    going.start();
    pipeline.reset();
    // A generous bound. The answers are still held at this point, so a destructor that waited for
    // the service would run past it.
    QVERIFY2(going.elapsed() < 5000, qPrintable(QString::number(going.elapsed())));
    server->releaseAnswers();
    callback(chunk("after the window"), true); // the listener may still hold the callback
    QCoreApplication::processEvents();

    QCOMPARE(view->events, before);
    QCOMPARE(server->requestCount(), 1);
}

// Pausing stops the listener, not the work already handed over: a queued chunk is still
// transcribed and typed, and finishing it does not lift the pause.
void TestPipeline::queuedChunkShownWhilePaused() {
    pipeline->togglePause();
    QVERIFY(pipeline->isPaused());
    QCOMPARE(view->events, (QStringList{"listener paused=1", "button paused=1", "status Paused warning"}));

    view->events.clear();
    pipeline->onAudioChunk(chunk("queued before the pause"), false);
    QTRY_COMPARE(view->events,
                 (QStringList{"status Transcribing...", "type queued before the pause ", "status Listening..."}));
    QVERIFY(pipeline->isPaused());

    view->events.clear();
    pipeline->togglePause();
    QCOMPARE(view->events, (QStringList{"listener paused=0", "button paused=0", "status Listening... green"}));
}

// With speech held, Cut & Answer leaves the buffer alone and asks the listener to cut. The submit
// then comes with the chunk that cut produces, which is why no generation is used here.
void TestPipeline::cutAndAnswerOnlyAsksTheListener() {
    pipeline->handleTranscript("one", false);
    pipeline->handleTranscript("it's two", false);
    view->events.clear();

    StdoutCapture out;
    pipeline->cutAndSubmit();
    // Emptied by hand, so the submit that follows finds nothing to ask and has to end with the
    // "EMPTY" line.
    pipeline->clearTranscriptBuffer();
    pipeline->submitQuestion();
    QCOMPARE(out.text(), QString("[DEBUG] Cut&Answer pressed. buffer=2 items, processing=False\n"
                                 "[DEBUG] _submit_to_gpt called. buffer=0, items=[]\n"
                                 "[DEBUG] transcript_buffer is EMPTY, skipping\n"));
    QCOMPARE(view->events, QStringList{"force submit"});
    QCOMPARE(pipeline->generation(), quint64(0));

    StdoutCapture again;
    pipeline->handleTranscript("one", false);
    pipeline->handleTranscript("it's two", true);
    // The buffer already holds both pieces when the line is printed. Items stand in single quotes,
    // and a quote inside one is escaped with a backslash.
    QCOMPARE(again.text(), QString("[DEBUG] _submit_to_gpt called. buffer=2, items=['one', 'it\\'s two']\n"));
    QTRY_COMPARE(view->count("flash"), 1);
}

// With no speech held, Cut & Answer asks what was transcribed at once, or says there is nothing.
void TestPipeline::cutAndAnswerWithoutHeldSpeech() {
    view->speechHeld = false;
    pipeline->cutAndSubmit();
    QCOMPARE(view->events, QStringList{"status Nothing heard to answer yet"});
    QCOMPARE(pipeline->generation(), quint64(0));
    // Without the submit flag the text just waits in the buffer, where Cut & Answer finds it.
    pipeline->handleTranscript("What is entropy?", false);
    view->events.clear();
    pipeline->cutAndSubmit();
    QVERIFY(!view->events.contains("force submit"));
    // Read straight after the call, with no waiting: the question is submitted within cutAndSubmit
    // itself.
    QCOMPARE(pipeline->generation(), quint64(1));
    QCOMPARE(view->startingWith("qa question"), QStringList{"qa question \nQ: What is entropy?\n"});
    QTRY_COMPARE(view->count("flash"), 1);
}

// Loading a chat replaces what belonged to the one before: the half sentence in the buffer, the
// last question and the history. Otherwise Regen could put the old chat's question to the new one.
void TestPipeline::chatStateReset() {
    ask("Old chat question?");
    QTRY_COMPARE(view->count("flash"), 1);
    pipeline->handleTranscript("half a sentence", false);

    const Conversation loaded{{"user", "stored q"}, {"assistant", "stored a"}};
    pipeline->loadChatState(loaded);
    QVERIFY(pipeline->transcriptBuffer().isEmpty());
    QVERIFY(!pipeline->lastQuestion());
    QCOMPARE(pipeline->history(), loaded);

    view->events.clear();
    pipeline->regenerate(); // nothing to ask again in the loaded chat
    QCOMPARE(view->events, QStringList{"status No question to ask again yet"});
}

// Asks three times: with a captured image, again through Regen, and after the capture was cleared.
// An image turns the content of the last message into a list, text first and image second.
void TestPipeline::capturedImageGoesWithTheQuestion() {
    view->context = "[Screenshot captured: Slides]";
    view->image = "iVBORw0KGgoAAAANSUhEUg==";
    ask("What does the slide show?");
    QTRY_COMPARE(view->count("flash"), 1);
    // The capture is still there, so the repeated question takes the image along as well.
    pipeline->regenerate();
    QTRY_COMPARE(view->count("flash"), 2);
    view->image.clear(); // the capture was cleared
    ask("And without it?");
    QTRY_COMPARE(view->count("flash"), 3);

    const QList<Json> bodies = askBodies();
    QCOMPARE(bodies.size(), 3);
    const QString userText = "---BEGIN CONTEXT---\n[Screenshot captured: Slides]\n---END CONTEXT---\n\n"
                             "---BEGIN TRANSCRIPT---\nWhat does the slide show?\n---END TRANSCRIPT---";
    const Json withImage(lectaro::util::JsonArray{
        lectaro::util::JsonObject{{"type", "text"}, {"text", userText}},
        lectaro::util::JsonObject{
            {"type", "image_url"},
            {"image_url", lectaro::util::JsonObject{{"url", "data:image/png;base64,iVBORw0KGgoAAAANSUhEUg=="}}}}});
    for (int i : {0, 1}) { // the question and its regeneration
        const Json& last = bodies[i][u"messages"].array().back();
        QCOMPARE(last[u"role"].toString(), QString("user"));
        QCOMPARE(last[u"content"], withImage);
        // Earlier messages stay plain text.
        for (std::size_t m = 0; m + 1 < bodies[i][u"messages"].array().size(); ++m)
            QVERIFY(bodies[i][u"messages"].array()[m][u"content"].isString());
    }
    // With the capture gone the content is a plain string again, not a list with a single part.
    QVERIFY(bodies[2][u"messages"].array().back()[u"content"].isString());
    // The conversation history keeps the text only.
    for (const Message& message : pipeline->history())
        QVERIFY(!message.content.contains("base64"));
}

void TestPipeline::streamedAnswerShownAsWritten() {
    pipeline->setStreaming(true);
    script("Why is the sky blue?", "Light scatters off air [EXAMPLE] Sunsets are red");
    const auto start = LatencyClock::now();
    // The moments lie in the past by fixed amounts from one start value, so their distances are
    // exact: speech ended 2100 ms ago and the cut came 40 ms ago, which puts the cut at 2060 ms.
    lectaro::audio::ChunkMoments moments{start - std::chrono::milliseconds(2100), start - std::chrono::milliseconds(40),
                                         start - std::chrono::milliseconds(30)};
    std::thread worker([callback = pipeline->timedChunkCallback(), moments] {
        lectaro::audio::AudioChunk c;
        c.wav = chunk("Why is the sky blue?");
        c.submit = true;
        c.moments = moments;
        callback(c);
    });
    worker.join();
    QTRY_COMPARE(view->count("flash"), 1);

    // The text grows in place of the answer; the example and its marker wait for the whole answer.
    const QString answer = "Light scatters off air [EXAMPLE] Sunsets are red";
    const qsizetype thinking = view->events.indexOf("status Thinking... accent");
    const qsizetype shown = view->events.indexOf("answer " + answer);
    QVERIFY(thinking > 0 && shown > thinking);
    // Runs from just after the thinking status to just before "drop partial". The 2 taken off the
    // length accounts for the thinking line itself and for the drop at shown - 1.
    const QStringList partials = view->events.mid(thinking + 1, shown - thinking - 2);
    // Not one event for each word: the check leaves room for words that arrive close together and
    // are shown at once.
    QVERIFY2(partials.size() >= 2, qPrintable(partials.join(" / ")));
    for (const QString& partial : partials) {
        QVERIFY2(partial.startsWith("partial Light"), qPrintable(partial));
        QVERIFY(!partial.contains("EXAMPLE") && !partial.contains("Sunsets") && !partial.endsWith(' '));
    }
    QCOMPARE(partials.last(), QString("partial Light scatters off air"));
    QCOMPARE(view->events[shown - 1], QString("drop partial"));
    QCOMPARE(view->events.mid(shown + 1), (QStringList{"status Listening... green", "save",
                                                       "pair Why is the sky blue? | " + answer, "autosave", "flash"}));
    QCOMPARE(pipeline->history().back().content, answer);
    QVERIFY(askBodies().front()[u"stream"].toBool());

    // Every moment is there, in the order the question passed them, from the end of speech.
    QCOMPARE(view->latencies.size(), 1);
    QCOMPARE(view->pairLatencies, view->latencies);
    const AnswerLatency& l = view->latencies.front();
    QCOMPARE(l.speechEndMs, 0.0);
    QCOMPARE(l.chunkCutMs, 2060.0);
    const QList<double> order{l.chunkCutMs,     l.chunkHandedOnMs, l.transcribeSentMs, l.transcribeReturnedMs,
                              l.questionSentMs, l.firstTextMs,     l.lastTextMs,       l.shownMs};
    for (qsizetype i = 1; i < order.size(); ++i)
        QVERIFY2(order[i] >= order[i - 1], qPrintable(QString("moment %1").arg(i)));
    // Four gaps of 30 ms less 5 ms of tolerance for the timers, so at least 115 ms.
    QVERIFY(l.lastTextMs - l.firstTextMs >= 4 * 30 - 5); // five words, 30 ms apart
    QVERIFY(l.note().endsWith(" s"));
    // Speech end is the zero point, so the pause is the 2060 ms up to the cut, rounded to 2.1 s.
    QVERIFY(l.stagesText().contains("Pause before the cut: 2.1 s"));
}

void TestPipeline::newerQuestionDropsTheStreamMidway() {
    pipeline->setStreaming(true);
    script("First?", "one two three four five six seven eight nine ten eleven twelve");
    // Twelve words at 400 ms apart take more than four seconds, which leaves ample time for the
    // second question to come in the middle of the answer.
    streamIntervals.insert("First?", 400);
    ask("First?");
    QTRY_VERIFY(!view->startingWith("partial").isEmpty());
    ask("Second?");
    QTRY_COMPARE(view->count("flash"), 1);
    waitForWorkers(); // the first stream ends early: it is no longer wanted
    QCoreApplication::processEvents();

    const qsizetype second = view->events.indexOf("qa question \nQ: Second?\n");
    // The half-written answer goes away before the new question's line is added, so it does not
    // stay in the view above that line.
    QCOMPARE(view->events[second - 1], QString("drop partial"));
    for (const QString& partial : view->events.mid(second))
        QVERIFY2(!partial.startsWith("partial one"), qPrintable(partial));
    QCOMPARE(view->startingWith("answer"), QStringList{"answer A(Second?)"});
    QCOMPARE(view->latencies.size(), 1);
}

// The reply is the marker and nothing else, so a single partial text would already have shown it
// to the user. A skipped question has no answer to time either, hence no latency.
void TestPipeline::notAQuestionNeverShownWhileWritten() {
    pipeline->setStreaming(true);
    script("Hello everyone", "[NOT_A_QUESTION]");
    ask("Hello everyone");
    QTRY_VERIFY(view->events.contains("status Listening... green"));
    QVERIFY(view->startingWith("partial").isEmpty());
    QCOMPARE(view->startingWith("qa note"), QStringList{"qa note   (no question detected)\n"});
    QVERIFY(view->latencies.isEmpty());
}

void TestPipeline::wholeAnswerRequestUnchanged() {
    // Without streaming the request is the one the service has always had, and a whole answer
    // still gets its figures: its first and last text came together.
    ask("Plain?");
    QTRY_COMPARE(view->count("flash"), 1);
    const QByteArray body = server->requests().back().body;
    // Compared as raw bytes, so the order of the fields and the space after each colon are held
    // fixed too. A "stream" field, even one set to false, would break the match at the end.
    QVERIFY(body.startsWith("{\"messages\": ["));
    QVERIFY(body.endsWith("], \"model\": \"llama-3.3-70b-versatile\"}"));
    QVERIFY(view->startingWith("partial").isEmpty());
    QCOMPARE(view->latencies.size(), 1);
    const AnswerLatency& l = view->latencies.front();
    QCOMPARE(l.speechEndMs, -1.0); // no chunk moments: the figures start at the question
    QCOMPARE(l.questionSentMs, 0.0);
    QCOMPARE(l.firstTextMs, l.lastTextMs);
    QVERIFY(l.shownMs >= l.lastTextMs);
}

namespace {

// The form fields of a recorded multipart request, with the boundary written as "B".
QByteArray formWithoutBoundary(const RecordingHttpServer::Request& request) {
    // The boundary changes with each request. Writing "B" in its place lets two forms be compared
    // byte for byte.
    const QByteArray type = request.header("Content-Type");
    // "boundary=" has 9 characters, and the boundary runs to the end of the header's value.
    // Without one the result is empty and no expected form matches it.
    const qsizetype at = type.indexOf("boundary=");
    return at < 0 ? QByteArray() : QByteArray(request.body).replace(type.mid(at + 9), "B");
}

QByteArray formField(const QByteArray& name, const QByteArray& value) {
    return "--B\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}

} // namespace

void TestPipeline::lectureTextGoesOnlyToAServiceThatTakesIt() {
    view->context = "  Thermodynamics: entropy, enthalpy.  ";
    auto transcribeRequests = [this] {
        QList<RecordingHttpServer::Request> found;
        for (const auto& r : server->requests())
            if (r.path == "/api/transcribe")
                found << r;
        return found;
    };
    // Fields in the order they must be sent: language, prompt, model, the context if there is one,
    // then the audio. No context means that the field is missing altogether, not sent empty.
    auto expectedForm = [](const QByteArray& words, const std::optional<QByteArray>& context) {
        QByteArray form = formField("language", "en") +
                          formField("prompt", "Transcription of a conversation, lecture, or presentation.") +
                          formField("model", "whisper-large-v3-turbo");
        if (context)
            form += formField("context", *context);
        return form +
               "--B\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"audio.wav\"\r\n"
               "Content-Type: audio/wav\r\n\r\n" +
               chunk(QString::fromUtf8(words)) + "\r\n--B--\r\n";
    };

    // A service that does not say it takes the text gets the request exactly as before.
    pipeline->checkServiceFeatures();
    // A feature that stays off gives no event to wait for, so the case waits for the request to be
    // recorded and then for its worker to end.
    QTRY_COMPARE(server->requestCount(), 1);
    waitForWorkers();
    std::thread([callback = pipeline->chunkCallback()] { callback(chunk("Heat flows."), false); }).join();
    QTRY_COMPARE(view->pieces.size(), 1);
    QVERIFY(!pipeline->transcribeContext());
    QCOMPARE(formWithoutBoundary(transcribeRequests().at(0)), expectedForm("Heat flows.", std::nullopt));

    // Once it does, every transcription carries the context area and the chat's pieces, newest last.
    {
        std::lock_guard lock(scriptMutex);
        meReply = R"({"username": "ann", "ask_stream": false, "transcribe_context": true})";
    }
    pipeline->checkServiceFeatures();
    QTRY_VERIFY(pipeline->transcribeContext());
    waitForWorkers();
    std::thread([callback = pipeline->chunkCallback()] { callback(chunk("Entropy grows."), false); }).join();
    // The piece has to be in the view before the next chunk goes out, because the context of that
    // request is made from the pieces the view holds.
    QTRY_COMPARE(view->pieces.size(), 2);
    std::thread([callback = pipeline->chunkCallback()] { callback(chunk("Always."), false); }).join();
    QTRY_COMPARE(view->pieces.size(), 3);
    const auto sent = transcribeRequests();
    QCOMPARE(sent.size(), 3);
    // The trimmed context area comes first, then the pieces, one to a line. The chunk being
    // transcribed is not part of its own context.
    QCOMPARE(formWithoutBoundary(sent.at(1)),
             expectedForm("Entropy grows.", QByteArray("Thermodynamics: entropy, enthalpy.\nHeat flows.")));
    QCOMPARE(formWithoutBoundary(sent.at(2)),
             expectedForm("Always.", QByteArray("Thermodynamics: entropy, enthalpy.\nHeat flows.\nEntropy grows.")));
}

// A service that lists the languages it hears: utterances in another one are not sent (the service
// would refuse each), the status line says why, and the menu learns the list.
void TestPipeline::languagesTheServiceLacksAreNotSent() {
    const QString unheard =
        QString::fromUtf8("status \u0420\u0443\u0441\u0441\u043a\u0438\u0439: not available on this service");
    // The prefix takes in /api/transcribe/stream as well, so an utterance that should stay here is
    // caught whichever way it leaves.
    auto transcribeCount = [this] {
        int n = 0;
        for (const auto& r : server->requests())
            n += r.path.startsWith("/api/transcribe") ? 1 : 0;
        return n;
    };
    {
        std::lock_guard lock(scriptMutex);
        meReply = R"({"username": "ann", "transcribe_stream": true, "transcribe_languages": ["en"]})";
    }
    pipeline->setLanguage("ru");
    pipeline->checkServiceFeatures();
    QTRY_VERIFY2(view->events.contains("languages en"), qPrintable(view->events.join('\n')));
    waitForWorkers();
    // The language was chosen before the service's list was known, so the arrival of the list has
    // to raise the notice by itself.
    QVERIFY(view->events.contains(unheard));
    QVERIFY(!pipeline->hears("ru"));
    // A regional form goes by its base language: "en" in the list covers "en-US".
    QVERIFY(pipeline->hears("en-US"));
    // Nothing is streamed while the language is one the service lacks.
    QVERIFY(!pipeline->utteranceSink()->wanted());
    view->events.clear();
    std::thread([callback = pipeline->chunkCallback()] { callback(chunk("Privet."), true); }).join();
    QTRY_VERIFY2(view->events.contains(unheard), qPrintable(view->events.join('\n')));
    QCOMPARE(transcribeCount(), 0);

    pipeline->setLanguage("en");
    // The service's offer to stream was remembered all along, so changing to a listed language is
    // enough and /me need not be asked again.
    QVERIFY(pipeline->utteranceSink()->wanted());
    std::thread([callback = pipeline->chunkCallback()] { callback(chunk("Heat flows."), false); }).join();
    QTRY_COMPARE(view->pieces.size(), 1);
    QCOMPARE(transcribeCount(), 1);

    // A list that is not one of texts counts as the service not saying.
    {
        std::lock_guard lock(scriptMutex);
        // One entry that is not a text voids the whole list, "en" included. The list learnt
        // earlier is dropped with it, so "ru" counts as heard again.
        meReply = R"({"username": "ann", "transcribe_languages": ["en", 7]})";
    }
    pipeline->checkServiceFeatures();
    QTRY_VERIFY(view->events.contains("languages any"));
    waitForWorkers();
    QVERIFY(pipeline->hears("ru"));
}

// The lecture text holds at most 20000 characters and loses its oldest ones first. Blank parts are
// left out without leaving an empty line, as "One.", " ", "Two." shows.
void TestPipeline::lectureTextKeepsTheNewest_data() {
    QTest::addColumn<QString>("context");
    QTest::addColumn<QStringList>("pieces");
    QTest::addColumn<QString>("expected");
    QTest::newRow("nothing") << QString(" ") << QStringList{} << QString();
    QTest::newRow("pieces only") << QString() << QStringList{"One.", " ", "Two."} << QString("One.\nTwo.");
    // With a newline and the 13 characters of "Newest words." the text comes to 19990 + 14 =
    // 20004. Four characters are cut from the front, which leaves 20000 - 14 = 19986 of the
    // slides.
    const QString slides(19990, QChar(u'a'));
    QTest::newRow("oldest cut first") << slides << QStringList{"Newest words."}
                                      << QString(slides.right(20000 - 14) + "\nNewest words.");
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80"); // one character, two UTF-16 units
    // The limit counts characters, not UTF-16 units: 20001 of them are 40002 units, and one whole
    // character goes. Counting units would keep half as many, and an odd cut would split a pair.
    QTest::newRow("whole characters") << QString(emoji.repeated(20001)) << QStringList{}
                                      << QString(emoji.repeated(20000));
}

void TestPipeline::lectureTextKeepsTheNewest() {
    QFETCH(QString, context);
    QFETCH(QStringList, pieces);
    QFETCH(QString, expected);
    QCOMPARE(lectureText(context, pieces), expected);
}

namespace {

// A chunk with a known start, length and loudness. The pipeline dates pieces by the first two and
// uses all three to recognise a repeat over quiet audio.
lectaro::audio::AudioChunk timedChunk(const QString& words, const QDateTime& start, double seconds, double level) {
    lectaro::audio::AudioChunk c;
    c.wav = chunk(words);
    c.timing.start = start;
    c.timing.seconds = seconds;
    c.timing.level = level;
    return c;
}

} // namespace

void TestPipeline::piecesKeepTheTimeTheyWereHeard() {
    // Given in UTC, so the expected strings do not depend on the time zone of the machine, and
    // with 250 ms, so a lost fraction of a second would show.
    const QDateTime first = QDateTime(QDate(2026, 3, 2), QTime(9, 15, 0, 250), Qt::UTC);
    std::thread worker([callback = pipeline->timedChunkCallback(), first] {
        callback(timedChunk("Good morning.", first, 3.5, 2400));
        callback(timedChunk("", first.addSecs(4), 2.1, 900)); // nothing heard: no piece
        callback(timedChunk("Waves today.", first.addSecs(9), 9.984, 3100));
    });
    worker.join();
    QTRY_COMPARE(view->pieces.size(), 2);
    // The start is written without a zone and with six digits after the point, so 250 ms reads
    // .250000.
    QCOMPARE(view->pieces[0], (lectaro::storage::TranscriptPiece{"2026-03-02T09:15:00.250000", 3.5, "Good morning."}));
    QCOMPARE(view->pieces[1], (lectaro::storage::TranscriptPiece{"2026-03-02T09:15:09.250000", 9.984, "Waves today."}));
    QCOMPARE(view->startingWith("type "), (QStringList{"type Good morning. ", "type Waves today. "}));

    // A chunk without a clock is dated when it reaches the pipeline.
    const QDateTime before = QDateTime::currentDateTimeUtc().addMSecs(-1);
    std::thread([callback = pipeline->chunkCallback()] { callback(chunk("Untimed."), false); }).join();
    QTRY_COMPARE(view->pieces.size(), 3);
    // The stored start names no zone, so it is read back as local time. The lower bound is rebuilt
    // from its bare date and time in the check below, which puts both on the same footing.
    const QDateTime dated = QDateTime::fromString(view->pieces[2].start, Qt::ISODateWithMs);
    QVERIFY2(dated >= QDateTime(before.date(), before.time()) && view->pieces[2].seconds == 0,
             qPrintable(view->pieces[2].start));
}

void TestPipeline::repeatOverQuietAudioIsDropped_data() {
    QTest::addColumn<QString>("second");
    QTest::addColumn<double>("level");
    QTest::addColumn<int>("gapSeconds");
    QTest::addColumn<bool>("kept");
    // The first chunk ("Thank you for watching.") ends 5 s after it starts; the second starts after the gap.
    QTest::newRow("same words, quiet, soon") << "Thank you for watching." << 140.0 << 3 << false;
    // The limit is inclusive: a chunk that starts exactly 30 s after the first one ended is still
    // a repeat, and at 31 s it is kept. A level of 500 still counts as quiet.
    QTest::newRow("same words, quiet, at 30 s") << "Thank you for watching." << 500.0 << 30 << false;
    QTest::newRow("same words, quiet, later") << "Thank you for watching." << 140.0 << 31 << true;
    // Same words and same gap as in the first row, so the loudness alone saves this one.
    QTest::newRow("same words, loud") << "Thank you for watching." << 2600.0 << 3 << true;
    QTest::newRow("other words, quiet") << "Thank you for listening." << 140.0 << 3 << true;
}

void TestPipeline::repeatOverQuietAudioIsDropped() {
    QFETCH(QString, second);
    QFETCH(double, level);
    QFETCH(int, gapSeconds);
    QFETCH(bool, kept);
    const QDateTime first = QDateTime(QDate(2026, 3, 2), QTime(9, 0), Qt::UTC);
    std::thread([&, callback = pipeline->timedChunkCallback()] {
        callback(timedChunk("Thank you for watching.", first, 5, 160));
        // The first chunk ends 5 s after its start, so the gap is added to 5: with a gap of 3 this
        // one starts at 8 s and ends at 10.5 s.
        callback(timedChunk(second, first.addSecs(5 + gapSeconds), 2.5, level));
        // A run of repeats stays dropped while each follows the last within the window.
        callback(timedChunk(second, first.addSecs(5 + gapSeconds + 3), 2.5, 150));
        // New words are kept even over quiet audio. Once this one is typed, the chunks before it
        // have been dealt with and the list can be compared.
        callback(timedChunk("Marker.", first.addSecs(5 + gapSeconds + 6), 2.5, 150));
    }).join();
    QTRY_COMPARE(view->startingWith("type Marker."), QStringList{"type Marker. "});
    QStringList expected{"type Thank you for watching. "};
    // The text is expected once at most, since the third chunk is quiet and starts half a second
    // after the second ends. In the 30 s row it starts 33 s after the first chunk ended, beyond
    // the window, and is dropped all the same: a dropped repeat moves the window on.
    if (kept)
        expected << "type " + second + " ";
    expected << "type Marker. ";
    QCOMPARE(view->startingWith("type "), expected);
    // A dropped repeat must leave no piece behind either, or its words would return with the
    // chat's pieces.
    QCOMPARE(view->pieces.size(), expected.size());
}

// Words appear while the utterance is spoken, in the place the final text then takes; the question
// is made of final texts only, and no whole-chunk request goes out.
void TestPipeline::streamedUtteranceShowsWordsThenFinal() {
    // Switched on directly, without asking /me, which is why no such request is among the paths at
    // the end.
    pipeline->setTranscribeStream(true);
    const std::shared_ptr<lectaro::audio::UtteranceSink> sink = pipeline->utteranceSink();
    QVERIFY(sink->wanted());
    // The capture thread's side: an earlier chunk cut for length, then the question.
    sink->open(1, 0);
    // The two numbers are the utterance and its segment. The chunk handed over afterwards names
    // the same utterance and a count of one segment.
    sink->audio(1, 0, "the first law");
    sink->close(1, 0);
    std::thread worker(
        [callback = pipeline->timedChunkCallback()] { callback(numberedChunk("WHOLE ONE", 1, 1, false)); });
    worker.join();
    // The typed words must come from the stream: the chunk's own audio says "WHOLE ONE", which
    // would show here had it been sent whole.
    QTRY_COMPARE(view->startingWith("type "), QStringList{"type the first law "});
    sink->open(2, 0);
    sink->audio(2, 0, "what is");
    QTRY_VERIFY(view->events.contains("heard what is")); // before the utterance has ended
    sink->audio(2, 0, " the capital");
    QTRY_VERIFY(view->events.contains("heard what is the capital"));
    sink->close(2, 0);
    std::thread second([callback = pipeline->timedChunkCallback()] { callback(numberedChunk("WHOLE TWO", 2, 1)); });
    second.join();
    QTRY_COMPARE(view->count("flash"), 1);

    const qsizetype heard = view->events.indexOf("heard what is");
    const qsizetype unheard = view->events.indexOf("unheard", heard);
    QVERIFY(heard > 0 && unheard > heard);
    // The provisional words are removed directly before the final text is typed, so the two do not
    // stand side by side.
    QCOMPARE(view->events[unheard + 1], QString("type what is the capital "));
    QVERIFY(!view->heardShown);
    QCOMPARE(askBodies().size(), 1);
    // The first chunk had no submit flag, so its text waited in the buffer and was joined with
    // that of the second.
    QCOMPARE(transcriptOf(askBodies().front()), QString("the first law what is the capital"));
    QCOMPARE(requestPaths(), (QStringList{"/api/transcribe/stream", "/api/transcribe/stream", "/api/ask"}));
}

// A stream that breaks off mid-utterance: the chunk goes whole, its words are shown once.
void TestPipeline::brokenStreamSendsTheChunkWhole() {
    streamDies = true;
    pipeline->setTranscribeStream(true);
    const std::shared_ptr<lectaro::audio::UtteranceSink> sink = pipeline->utteranceSink();
    sink->open(1, 0);
    sink->audio(1, 0, "what is");
    QTRY_VERIFY(view->events.contains("heard what is"));
    // By now the service has left the exchange. The sink still takes the rest of the utterance and
    // its close, and the failure is made good when the chunk itself is handed over.
    sink->audio(1, 0, " the capital");
    sink->close(1, 0);
    std::thread worker([callback = pipeline->timedChunkCallback()] {
        callback(numberedChunk("what is the capital of France", 1, 1));
    });
    worker.join();
    QTRY_COMPARE(view->count("flash"), 1);
    // The chunk says more than was streamed, so "of France" proves that the text came from the
    // whole request. One line alone shows that the words heard before were not typed as well.
    QCOMPARE(view->startingWith("type "), QStringList{"type what is the capital of France "});
    QCOMPARE(view->events[view->events.indexOf("type what is the capital of France ") - 1], QString("unheard"));
    QCOMPARE(transcriptOf(askBodies().front()), QString("what is the capital of France"));
    QCOMPARE(requestPaths(), (QStringList{"/api/transcribe/stream", "/api/transcribe", "/api/ask"}));
}

// "catching up" stands after the words heard while the service says it lags the audio, and only
// when /me offers that signal.
void TestPipeline::catchingUpWhileTheServiceLags_data() {
    QTest::addColumn<QByteArray>("me");
    QTest::addColumn<QStringList>("notes");
    // The second note is empty: that is how the first one is taken away again.
    QTest::newRow("offered") << QByteArray(R"({"username": "ann", "transcribe_stream": true, "stream_behind": true})")
                             << QStringList{"note catching up", "note "};
    QTest::newRow("not offered") << QByteArray(R"({"username": "ann", "transcribe_stream": true})") << QStringList();
}

void TestPipeline::catchingUpWhileTheServiceLags() {
    QFETCH(QByteArray, me);
    QFETCH(QStringList, notes);
    {
        std::lock_guard lock(scriptMutex);
        meReply = me;
    }
    pipeline->checkServiceFeatures();
    QTRY_VERIFY(pipeline->transcribeStream());
    waitForWorkers();
    const std::shared_ptr<lectaro::audio::UtteranceSink> sink = pipeline->utteranceSink();
    sink->open(1, 0);
    // The server looks at the last word heard. "LAG" makes it report that it is behind, and
    // "CAUGHT" further down that it no longer is; both reports follow the partial text they belong
    // to.
    sink->audio(1, 0, "what is LAG");
    QTRY_VERIFY(view->events.contains("heard what is LAG"));
    if (!notes.isEmpty())
        QTRY_VERIFY(view->events.contains("note catching up"));
    sink->audio(1, 0, " the capital CAUGHT");
    QTRY_VERIFY(view->events.contains("heard what is LAG the capital CAUGHT"));
    sink->close(1, 0);
    std::thread worker([callback = pipeline->timedChunkCallback()] { callback(numberedChunk("WHOLE", 1, 1)); });
    worker.join();
    QTRY_COMPARE(view->startingWith("type "), QStringList{"type what is LAG the capital CAUGHT "});
    QCOMPARE(view->startingWith("note"), notes);
    // The note stood after the words that lagged, and was gone before the next came.
    if (!notes.isEmpty()) {
        QVERIFY(view->events.indexOf("note catching up") > view->events.indexOf("heard what is LAG"));
        QVERIFY(view->events.indexOf("note ") < view->events.indexOf("type what is LAG the capital CAUGHT "));
    }
}

// The pipeline's destruction waits for the sender of streamed utterances: by the time it returns the
// request under way has been cancelled, so the sender can never be the one to let go of the
// pipeline's state last (and with it of itself).
void TestPipeline::destroyingThePipelineEndsItsStreamFirst() {
    {
        std::lock_guard lock(hangMutex);
        // Keeps the service from completing the utterance by itself, so that only the pipeline's
        // going can end the request. The cleanup lets the handler go again.
        streamHangs = true;
    }
    pipeline->setTranscribeStream(true);
    // This shared pointer keeps the streamer alive after the pipeline has gone, so its count of
    // failures can still be read.
    const auto streamer =
        std::dynamic_pointer_cast<lectaro::answering::StreamingTranscriber>(pipeline->utteranceSink());
    QVERIFY(streamer);
    streamer->open(1, 0);
    streamer->audio(1, 0, "what is");
    QTRY_VERIFY(view->events.contains("heard what is")); // the request is under way
    pipeline.reset();
    // Read at once, with no waiting. A destructor that did not wait for the sender could return
    // before the failure was counted.
    QCOMPARE(streamer->failures(), 1); // cancelled, not still waiting for the service
}

// A service that does not offer the stream: the requests are those of a chunk handed over whole.
void TestPipeline::withoutTheFlagRequestsUnchanged() {
    pipeline->checkServiceFeatures();
    QTRY_COMPARE(requestPaths(), QStringList{"/me"});
    waitForWorkers();
    QVERIFY(!pipeline->transcribeStream());
    QVERIFY(!pipeline->utteranceSink()->wanted());
    std::thread worker([this, callback = pipeline->timedChunkCallback()] {
        // Numbered, but with a count of no segments sent while it was spoken, so it must go out
        // whole just like the plain chunk after it.
        callback(numberedChunk("Why is the sky blue?", 1, 0, false));
        pipeline->onAudioChunk(chunk("Why is the sky blue?"), false); // as before chunks were numbered
    });
    worker.join();
    QTRY_COMPARE(view->startingWith("type ").size(), 2);
    const auto requests = server->requests();
    QCOMPARE(requestPaths(), (QStringList{"/me", "/api/transcribe", "/api/transcribe"}));
    // Byte for byte, but for the multipart boundary drawn anew for each request.
    auto normalised = [](const RecordingHttpServer::Request& r, const QByteArray& bytes) {
        const QByteArray type = r.header("Content-Type");
        const QByteArray boundary = type.mid(type.indexOf("boundary=") + 9);
        return QByteArray(bytes).replace(boundary, "BOUNDARY");
    };
    QCOMPARE(normalised(requests[1], requests[1].head), normalised(requests[2], requests[2].head));
    QCOMPARE(normalised(requests[1], requests[1].body), normalised(requests[2], requests[2].body));
    // Chunked transfer is for a body whose length is not known at the start; a chunk handed over
    // whole has a known one.
    QVERIFY(!requests[1].hasHeader("Transfer-Encoding"));
}

void TestPipeline::debugLinesOnlyWhenAsked() {
    // Without --debug or LECTARO_DEBUG=1 the lecture's words go nowhere but the window.
    lectaro::util::setDiagnostics(false);
    StdoutCapture out;
    pipeline->handleTranscript("a private question", false);
    // The view still holds speech, so this just asks the listener to cut. The submit that follows
    // is what sends the buffered text.
    pipeline->cutAndSubmit();
    pipeline->submitQuestion();
    QTRY_COMPARE(view->count("flash"), 1);
    // The refusing address makes the next question fail, so that the lines printed for errors are
    // covered by the silence as well.
    pipeline = std::make_unique<Pipeline>(*view, options(RecordingHttpServer::refusingUrl()),
                                          PipelineLinks{view.get(), view.get()});
    ask("another private question");
    QTRY_COMPARE(view->startingWith("status Answer error: ").size(), 1);
    const QString printed = out.text();
    QVERIFY2(printed.isEmpty(), qPrintable(printed));

    // Asked for, the same steps print their lines.
    lectaro::util::setDiagnostics(true);
    StdoutCapture again;
    pipeline->cutAndSubmit();
    // This pipeline's one question left the buffer when it was submitted, and its failure ended
    // the processing, hence 0 items and False.
    QCOMPARE(again.text(), QString("[DEBUG] Cut&Answer pressed. buffer=0 items, processing=False\n"));
}

void TestPipeline::diagnosticsSwitch_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("variable");
    QTest::addColumn<bool>("on");
    QTest::newRow("nothing") << QStringList{"lectaro"} << QString() << false;
    QTest::newRow("--debug") << QStringList{"lectaro", "--debug"} << QString() << true;
    QTest::newRow("LECTARO_DEBUG=1") << QStringList{"lectaro"} << QString("1") << true;
    // Being set is not enough: the value 0 leaves the diagnostics off.
    QTest::newRow("LECTARO_DEBUG=0") << QStringList{"lectaro"} << QString("0") << false;
    QTest::newRow("LECTARO_DEBUG empty") << QStringList{"lectaro"} << QString("") << false;
    // The first argument is the program's name and does not count as a switch.
    QTest::newRow("program named --debug") << QStringList{"--debug"} << QString() << false;
}

void TestPipeline::diagnosticsSwitch() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, variable);
    QFETCH(bool, on);
    // Both inputs are passed in, so the command line and the environment of the test process
    // itself play no part in the result.
    QCOMPARE(lectaro::util::diagnosticsRequested(arguments, variable), on);
}

// Sets up a QCoreApplication, whose event loop the queued calls to the view need, and asks for no
// display.
QTEST_GUILESS_MAIN(TestPipeline)

#include "test_pipeline.moc"
