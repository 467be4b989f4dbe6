/*
 * Tests an OverlaySession as a whole, with its pipeline, chats, library and listener, through a
 * view that has no widgets. A test opens the session on a RecordingSessionView, in most cases
 * starts the chats, calls the session as a window would and then checks the view, the stored data
 * or the requests at a local server. Much of the work ends on other threads or in the event loop,
 * hence the checks that wait. The view and the server are declared before the session, so they
 * outlive it.
 */
#include "core/audio/AudioListener.h"
#include "core/config/ConfigStore.h"
#include "core/library/Library.h"
#include "core/session/OverlaySession.h"
#include "core/storage/HistoryDb.h"
#include "support/RecordingHttpServer.h"
#include "support/TempDataDir.h"

#include <QtTest>

#include <thread>

using namespace lectaro;
using session::OverlaySession;
using test::RecordingHttpServer;

namespace {

// A window without widgets: what the session shows is kept, what the context holds is set by the test.
class RecordingSessionView : public session::SessionView {
public:
    // The latest text from setStatus, showError or showTransientStatus, whichever came last; the
    // lists below keep errors and passing messages for good.
    QString status;
    QStringList errors, transients, answers;
    QString context;
    QStringList inputs;
    QString currentInput;
    // Counts how often a level was shown, not how loud it was.
    std::atomic<int> levels{0};
    // Empty until the session first shows the button, which keeps "never shown" apart from "shown
    // as not paused".
    std::optional<bool> paused;

    void setStatus(const QString& text, std::optional<answering::StatusColour>) override { status = text; }
    void showError(const QString& message) override {
        status = message;
        errors << message;
    }
    void typeTranscript(const QString&) override {}
    void clearTranscript() override {}
    void appendQa(const QString&, const QString&) override {}
    void startThinking() override {}
    void stopThinking() override {}
    void showAnswer(const QString& answer) override { answers << answer; }
    void flashWindow() override {}
    QString readContext() override { return context; }
    void showPauseButton(bool isPaused) override { paused = isPaused; }
    // Hands the session the shown answers, one to a line, and the context; the other fields stay
    // empty.
    Content chatContent() override { return {{}, answers.join('\n'), context, {}, {}, {}}; }
    // The context follows the chat: another chat replaces it and an empty one clears it, so a test
    // must set its own context after startChats.
    void showChat(const storage::ChatSession& chat) override { context = chat.context; }
    void showEmptyChat() override { context.clear(); }
    void showChatList(const std::vector<storage::ChatSessionSummary>&, const QString&) override {}
    void confirmChatDelete(const QString&, const QString&, const Holdings&) override {}
    void showTransientStatus(const QString& text) override {
        status = text;
        transients << text;
    }
    void showLevel(double, bool) override { ++levels; }
    void showInputs(const QStringList& names, const QString& current) override {
        inputs = names;
        currentInput = current;
    }
    QString statusText() const override { return status; }
};

// The user name is fixed because the history is later read back for "ann"; under another name the
// saved row would not be found.
OverlaySession::Options options(const QString& baseUrl) {
    OverlaySession::Options o = OverlaySession::storedOptions(QStringLiteral("token"), baseUrl);
    o.username = QStringLiteral("ann");
    return o;
}

} // namespace

class TestOverlaySession : public QObject {
    Q_OBJECT
    std::unique_ptr<test::TempDataDir> m_dir;

private Q_SLOTS:
    // A new data folder for each test, made before any session opens. Sessions are locals of the
    // tests, so they are gone before cleanup removes the folder.
    void init() { m_dir = std::make_unique<test::TempDataDir>(); }
    void cleanup() { m_dir.reset(); }

    // An answered question lands in the current chat's pairs and in the Q&A history; the pause
    // reaches the listener; the language and the pins are stored.
    void thePipelineReachesTheChatAndTheListener() {
        RecordingHttpServer server;
        server.setResponse("/api/ask", 200, R"({"choices": [{"message": {"content": "Forty-two."}}]})");
        RecordingSessionView view;
        OverlaySession session(options(server.url()), {});
        session.open(view);
        session.startChats();

        session.pipeline().handleTranscript(QStringLiteral("What is the answer?"), true);
        QTRY_COMPARE_WITH_TIMEOUT(view.answers, QStringList{"Forty-two."}, 10000);
        QCOMPARE(session.chats().pairs().size(), std::size_t(1));
        QCOMPARE(session.chats().pairs().front().question, QStringLiteral("What is the answer?"));
        QVERIFY(session.chats().autosavePending());
        // The test opens the history with a connection of its own, so the chats' worker must first
        // have finished its writing.
        session.chats().worker().waitIdle();
        const auto rows = storage::HistoryDb(config::historyDbPath()).loadQaHistory(10, 0, QStringLiteral("ann"));
        QCOMPARE(rows.size(), std::size_t(1));
        QCOMPARE(rows.front().answer, QStringLiteral("Forty-two."));

        // The pause is set on the pipeline, yet both the listener and the button in the view have
        // to follow.
        session.pipeline().togglePause();
        QVERIFY(session.listener().isPaused());
        QCOMPARE(view.paused, std::optional<bool>(true));
        session.pipeline().togglePause();
        QVERIFY(!session.listener().isPaused());

        // Pinning is a toggle: "de" goes on, "fr" goes on, "de" goes off again, which leaves "fr"
        // alone. Taking the pin off "de" does not change the chosen language.
        session.setLanguage(QStringLiteral("de"));
        session.togglePin(QStringLiteral("de"));
        session.togglePin(QStringLiteral("fr"));
        session.togglePin(QStringLiteral("de"));
        QCOMPARE(session.pipeline().language(), QStringLiteral("de"));
        QCOMPARE(config::loadLanguage(), QStringLiteral("de"));
        QCOMPARE(config::loadPinnedLanguages(), QStringList{"fr"});
        // The label made from a code must lead back to the same code.
        QCOMPARE(OverlaySession::languageCode(OverlaySession::languageLabel(QStringLiteral("fr"))),
                 QStringLiteral("fr"));
    }

    // A loaded file fills the context, says so, and goes to the library; what is typed after it
    // is the user's own notes.
    void aLoadedFileIsTheContextAndSearchable() {
        const QString path = m_dir->filePath(QStringLiteral("reader.txt"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("Chloroplasts hold the chlorophyll of the cell.");
        // Closing writes the text out before the session reads the file.
        file.close();
        RecordingSessionView view;
        // The service refuses connections: loading and searching a file must work without it.
        OverlaySession session(options(RecordingHttpServer::refusingUrl()), {});
        session.open(view);
        session.startChats();
        QVERIFY(session.library());

        // The session does not write the text into the view; it passes it to the callback, which
        // puts it into the context.
        session.loadContextFile(path, [&view](const QString& text) { view.context = text; });
        QTRY_COMPARE(view.transients, QStringList{"Context loaded"});
        QCOMPARE(view.context, QStringLiteral("Chloroplasts hold the chlorophyll of the cell."));
        // The notes are what follows the loaded text, with the line break kept. A context that no
        // longer begins with that text, such as "replaced", has none.
        QCOMPARE(session.contextNotes(view.context + QStringLiteral("\nmy notes")), QStringLiteral("\nmy notes"));
        QCOMPARE(session.contextNotes(QStringLiteral("replaced")), QString());
        // Indexing can still be going on when the context is loaded, so the search is repeated for
        // up to 10 seconds until it finds the one passage.
        QTRY_VERIFY_WITH_TIMEOUT(session.library()->searchNow(QStringLiteral("chlorophyll"), 5).hits.size() == 1,
                                 10000);

        session.loadContextFile(m_dir->filePath(QStringLiteral("missing.txt")),
                                [](const QString&) { QFAIL("a file that cannot be read shows nothing"); });
        QTRY_COMPARE(view.errors.size(), 1);
        QVERIFY(view.errors.front().startsWith(QStringLiteral("Load error: ")));
    }

    // An empty chat has nothing to export; subtitles need a heard piece; Markdown holds the pairs.
    void exportFollowsWhatTheChatHolds() {
        RecordingSessionView view;
        OverlaySession session(options(RecordingHttpServer::refusingUrl()), {});
        session.open(view);
        session.startChats();
        // Blanks and line breaks do not count as content.
        QVERIFY(!session.hasExport(QStringLiteral("  \n"), QString()));
        session.chats().addPair(QStringLiteral("Typed question?"), QStringLiteral("An answer."), std::nullopt);
        // One pair is enough, even with both texts empty.
        QVERIFY(session.hasExport(QString(), QString()));
        // A typed question has no time in the audio, so there are no subtitles to make from it and
        // the result is empty. No file is written in any of these calls; the bytes are only
        // returned.
        QVERIFY(!session.exportBytes(QStringLiteral("/tmp/out.srt"), QString(), QString()));
        const std::optional<QByteArray> markdown = session.exportBytes(QStringLiteral("/tmp/out.md"), {}, {});
        QVERIFY(markdown && markdown->contains("Typed question?") && markdown->contains("An answer."));
        session.chats().addTranscriptPiece({QStringLiteral("2026-03-01T10:00:00.000000+00:00"), 2.0, "Heard words"});
        const std::optional<QByteArray> srt = session.exportBytes(QStringLiteral("/tmp/out.SRT"), {}, {});
        // Subtitle times count from the start of the recording, not by the clock: a first piece of
        // 2.0 seconds heard at 10:00 runs from 0 to 2 seconds. The ending is recognised in
        // capitals too.
        QVERIFY(srt && srt->contains("00:00:00,000 --> 00:00:02,000") && srt->contains("Heard words"));
    }

    // Without a hotkey port the reason is said once; without a sound server the inputs are
    // PortAudio's (or "No devices"); quiet levels from the capture thread are shown once, and
    // nothing once the session closes.
    void withoutSystemPartsTheSessionSaysWhy() {
        RecordingSessionView view;
        OverlaySession session(options(RecordingHttpServer::refusingUrl()), {});
        // Attached before the first attempt, so that it counts from the beginning; the second call
        // of registerHotkeys must add nothing.
        QSignalSpy unavailable(&session, &OverlaySession::hotkeysUnavailable);
        session.open(view);
        session.registerHotkeys();
        session.registerHotkeys();
        QCOMPARE(unavailable.size(), 1);
        QCOMPARE(session.hotkeysUnavailableReason(),
                 QStringLiteral("Global hotkeys are not available on this system."));
        QVERIFY(!session.hotkeysActive());

        session.listInputs();
        QVERIFY(!view.inputs.isEmpty());
        QVERIFY(view.inputs.contains(view.currentInput));

        // Called from another thread, as the audio capture does. The join ensures that all the
        // calls are made before the test goes on.
        std::thread([&session] {
            for (int i = 0; i < 50; ++i)
                session.onRms(0, false);
        }).join();
        std::thread([&session] { session.onRms(4000, true); }).join();
        // Of 51 calls two reach the view: one for the fifty quiet levels and one for the loud one.
        QTRY_COMPARE(view.levels.load(), 2);
        session.close();
        std::thread([&session] { session.onRms(4000, true); }).join();
        // Gives a level that was still queued the chance to appear; without this the count would
        // stay at 2 even if closing stopped nothing.
        QCoreApplication::processEvents();
        QCOMPARE(view.levels.load(), 2);
        QVERIFY(session.isClosing());
    }

    // A rating still on its way when the session goes is ended, and its completion never runs on a
    // session that is gone.
    void aRatingUnderWayEndsWithTheSession() {
        RecordingHttpServer server;
        // The server takes the request but keeps its answer back, so the rating is certain to be
        // unfinished when the session ends.
        server.holdAnswers();
        RecordingSessionView view;
        // Lives outside the inner block, so it can still be read after the session has been
        // destroyed.
        bool sent = false;
        {
            OverlaySession session(options(server.url()), {});
            session.open(view);
            session.sendRating(4, 30.0, [&sent] { sent = true; });
            // Without this wait the session could end before the request is out, and the test
            // would prove nothing about one under way.
            QVERIFY(server.waitForRequests(1, 10000));
            QCOMPARE(server.lastRequest().target, QByteArray("/rate_session?rating=4"));
        }
        // A completion left in the queue would run here and set the flag.
        QCoreApplication::processEvents();
        QVERIFY(!sent);
        server.releaseAnswers();
    }
};

QTEST_MAIN(TestOverlaySession)
#include "test_overlay_session.moc"
