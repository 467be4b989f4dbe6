// What screen readers are told as the overlay changes: an answer once it is whole, a transcript
// piece once it is typed, each new status. Runs with a real accessibility bus (at-spi2-core), as
// Qt tells assistive technologies nothing without one.
#include "app/Composition.h"
#include "support/TempDataDir.h"
#include "ui/overlay/AnswerLog.h"
#include "ui/overlay/AssistantApp.h"
#include "ui/overlay/TextArea.h"
#include "ui/overlay/TranscriptReveal.h"

#include <QAccessible>
#include <QLabel>
#include <QtTest>

using namespace lectaro;
using namespace lectaro::ui;

namespace {

// What assistive technologies are told while it is alive: every event about the watched widgets.
struct Heard {
    QAccessible::Event type;
    QObject* object;
    QString text; // the inserted text of an insertion or update, the removed text of a removal
};

class Listener {
public:
    explicit Listener(QList<QObject*> watched) : m_watched(std::move(watched)) {
        s_current = this;
        m_previous = QAccessible::installUpdateHandler(&Listener::handle);
    }
    ~Listener() {
        QAccessible::installUpdateHandler(m_previous);
        s_current = nullptr;
    }
    const QList<Heard>& heard() const { return m_heard; }
    QList<Heard> about(QObject* object) const {
        QList<Heard> out;
        for (const Heard& h : m_heard)
            if (h.object == object)
                out << h;
        return out;
    }
    void forget() { m_heard.clear(); }

private:
    static void handle(QAccessibleEvent* event) {
        if (!s_current || !s_current->m_watched.contains(event->object()))
            return;
        QString text;
        if (event->type() == QAccessible::TextInserted)
            text = static_cast<QAccessibleTextInsertEvent*>(event)->textInserted();
        else if (event->type() == QAccessible::TextRemoved)
            text = static_cast<QAccessibleTextRemoveEvent*>(event)->textRemoved();
        else if (event->type() == QAccessible::TextUpdated)
            text = static_cast<QAccessibleTextUpdateEvent*>(event)->textInserted();
        s_current->m_heard << Heard{event->type(), event->object(), text};
    }

    static inline Listener* s_current = nullptr;
    QList<QObject*> m_watched;
    QList<Heard> m_heard;
    QAccessible::UpdateHandler m_previous = nullptr;
};

bool isTextEvent(const Heard& h) {
    return h.type == QAccessible::TextInserted || h.type == QAccessible::TextRemoved ||
           h.type == QAccessible::TextUpdated;
}

QList<Heard> textEvents(const QList<Heard>& heard) {
    QList<Heard> out;
    for (const Heard& h : heard)
        if (isTextEvent(h))
            out << h;
    return out;
}

} // namespace

class TestAccessibleEvents : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempDataDir> m_dir;

private Q_SLOTS:
    void initTestCase() {
        // The bridge connects to the accessibility bus once the event loop runs.
        QTRY_VERIFY2_WITH_TIMEOUT(QAccessible::isActive(), "Qt never connected to the accessibility bus", 30000);
    }
    void init() {
        m_dir = std::make_unique<test::TempDataDir>();
        config::saveConfig(util::JsonObject{{QStringLiteral("onboarding_shown"), true}});
    }
    void cleanup() { m_dir.reset(); }

    // An answer that streams in word by word, after the thinking dots, reaches screen readers as
    // one insertion of the whole answer once it is written; nothing while it streams.
    void answerIsAnnouncedOnce_data() {
        QTest::addColumn<bool>("streamed");
        QTest::newRow("streamed") << true;
        QTest::newRow("whole") << false;
    }
    void answerIsAnnouncedOnce() {
        QFETCH(bool, streamed);
        AssistantApp app(lectaro::app::overlayParts(QStringLiteral("token"), QStringLiteral("http://127.0.0.1:9")));
        app.appendQa(QStringLiteral("Q: What is it?\n"), QStringLiteral("question"));
        Listener listener({app.textArea()});
        app.startThinking();
        app.answerLog().animateThinking();
        app.answerLog().animateThinking();
        if (streamed) {
            QString soFar;
            for (const QString& word : {QStringLiteral("The"), QStringLiteral(" answer"), QStringLiteral(" is"),
                                        QStringLiteral(" forty-two.")}) {
                soFar += word;
                app.showPartialAnswer(soFar);
            }
        }
        QVERIFY2(textEvents(listener.heard()).isEmpty(), "the answer was told before it was complete");
        app.showAnswer(QStringLiteral("The answer is forty-two."));
        const QList<Heard> heard = textEvents(listener.heard());
        QCOMPARE(heard.size(), 1);
        QCOMPARE(heard.first().type, QAccessible::TextInserted);
        QVERIFY2(heard.first().text.startsWith(QStringLiteral("A: The answer is forty-two.\n")),
                 qPrintable(heard.first().text));

        // A stream that breaks off leaves nothing to tell: its text came and went unheard.
        listener.forget();
        app.startThinking();
        app.showPartialAnswer(QStringLiteral("Half"));
        app.dropPartialAnswer();
        QVERIFY(textEvents(listener.heard()).isEmpty());
        // And the area tells each change again afterwards.
        app.appendQa(QStringLiteral("Q: Next?\n"), QStringLiteral("question"));
        QCOMPARE(textEvents(listener.heard()).size(), 1);
    }

    // A transcript piece is typed a few letters at a time and told once, whole.
    void transcriptPieceIsAnnouncedOnce() {
        AssistantApp app(lectaro::app::overlayParts(QStringLiteral("token"), QStringLiteral("http://127.0.0.1:9")));
        Listener listener({app.transcriptArea()});
        app.typeTranscript(QStringLiteral("the lecture begins with entropy"));
        QVERIFY(app.transcriptReveal().activeReveals() > 0);
        QTRY_COMPARE(app.transcriptReveal().activeReveals(), 0);
        const QList<Heard> heard = textEvents(listener.heard());
        QCOMPARE(heard.size(), 1);
        QCOMPARE(heard.first().type, QAccessible::TextInserted);
        QCOMPARE(heard.first().text, QStringLiteral("the lecture begins with entropy"));
    }

    // Words still being heard are shown but never told: screen readers hear the final text once,
    // typed in front of them, and not each guess that came before it.
    void partialWordsAreNotAnnounced() {
        AssistantApp app(lectaro::app::overlayParts(QStringLiteral("token"), QStringLiteral("http://127.0.0.1:9")));
        Listener listener({app.transcriptArea()});
        app.showPartialTranscript(QStringLiteral("what is"));
        app.showPartialTranscript(QStringLiteral("what is the capital"));
        QVERIFY(app.transcriptArea()->toPlainText().endsWith(QStringLiteral("what is the capital")));
        QCOMPARE(textEvents(listener.heard()).size(), 0);
        app.typeTranscript(QStringLiteral("what is the capital of france"));
        app.showPartialTranscript(QStringLiteral("and"));
        QTRY_COMPARE(app.transcriptReveal().activeReveals(), 0);
        const QList<Heard> heard = textEvents(listener.heard());
        QCOMPARE(heard.size(), 1);
        QCOMPARE(heard.first().type, QAccessible::TextInserted);
        QCOMPARE(heard.first().text, QStringLiteral("what is the capital of france"));
    }

    // The status line is a status bar named by its text; each new status is told as a name change.
    void statusIsAnnounced_data() {
        QTest::addColumn<QString>("status");
        QTest::newRow("listening") << QStringLiteral("Listening");
        QTest::newRow("paused") << QStringLiteral("Paused");
        QTest::newRow("error") << QStringLiteral("Error: the service did not answer");
    }
    void statusIsAnnounced() {
        QFETCH(QString, status);
        AssistantApp app(lectaro::app::overlayParts(QStringLiteral("token"), QStringLiteral("http://127.0.0.1:9")));
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(app.statusLabel());
        QCOMPARE(iface->role(), QAccessible::StatusBar);
        Listener listener({app.statusLabel()});
        app.setStatusVar(status);
        QCOMPARE(iface->text(QAccessible::Name), status);
        int nameChanges = 0;
        for (const Heard& h : listener.about(app.statusLabel()))
            nameChanges += h.type == QAccessible::NameChanged;
        QCOMPARE(nameChanges, 1);
    }
};

QTEST_MAIN(TestAccessibleEvents)
#include "test_accessible_events.moc"
