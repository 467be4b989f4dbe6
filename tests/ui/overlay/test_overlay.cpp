#include "app/Composition.h"
#include "core/audio/AudioListener.h"
#include "core/config/ConfigStore.h"
#include "support/TempDataDir.h"
#include "support/WaitFor.h"
#include "ui/overlay/AnswerLog.h"
#include "ui/overlay/AssistantApp.h"
#include "ui/overlay/ChatsSidebar.h"
#include "ui/overlay/LevelMeter.h"
#include "ui/overlay/OptionMenu.h"
#include "ui/overlay/PinButton.h"
#include "ui/overlay/StatusDot.h"
#include "ui/overlay/TextArea.h"
#include "ui/overlay/TranscriptReveal.h"
#include "ui/popups/RatingWindow.h"
#include "ui/theme/LabelButton.h"
#include "ui/theme/Palette.h"

#include <QClipboard>
#include <QFile>
#include <QLabel>
#include <QScrollBar>
#include <QTextBlock>
#include <QVBoxLayout>
#include <QtTest>

#include <memory>
#include <thread>

using namespace lectaro;
using namespace lectaro::ui;
using lectaro::test::drainPostedCalls;

namespace {

// Reads config.json from disk, past the store's cache.
util::JsonObject configOnDisk(const test::TempDataDir& dir) {
    config::resetConfigCache();
    Q_UNUSED(dir);
    return config::loadConfig();
}

// The foreground colour of the text at a position of a document.
QString colorAt(QTextDocument* doc, int position) {
    QTextCursor c(doc);
    c.setPosition(position + 1);
    return c.charFormat().foreground().color().name();
}

void sendCtrlWheel(QWidget* target, int delta) {
    const QPointF pos(target->width() / 2.0, target->height() / 2.0);
    QWheelEvent wheel(pos, target->mapToGlobal(pos), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::ControlModifier,
                      Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(target, &wheel);
}

// The overlay with its construction watched: the steps in the order they ran.
class ObservedApp : public AssistantApp {
public:
    ObservedApp(const QString& token, const QString& url)
        : AssistantApp(lectaro::app::overlayParts(token, url), BuildLater{}) {
        build();
    }
    QStringList steps;

protected:
    void constructionStep(const char* step) override { steps << QString::fromLatin1(step); }
};

} // namespace

class TestOverlay : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempDataDir> m_dir;
    std::unique_ptr<AssistantApp> m_app;

    AssistantApp& app() {
        if (!m_app) {
            m_app = std::make_unique<AssistantApp>(
                lectaro::app::overlayParts(QStringLiteral("token"), QStringLiteral("http://127.0.0.1:9")));
            m_app->show();
        }
        return *m_app;
    }
    QString answersText() { return app().textArea()->toPlainText(); }

private Q_SLOTS:
    void init() { m_dir = std::make_unique<test::TempDataDir>(); }
    void cleanup() {
        m_app.reset();
        m_dir.reset();
    }

    // ---- Construction ------------------------------------------------------------------------------

    void firstStartBuildsInOrderWithDefaults() {
        auto observed = std::make_unique<ObservedApp>(QStringLiteral("token"), QStringLiteral("http://127.0.0.1:9"));
        observed->show();
        const QStringList steps = observed->steps;
        m_app = std::move(observed);
        AssistantApp& a = app();
        QCOMPARE(steps, (QStringList{"settings", "window", "resize", "listener", "header", "content", "bottom", "state",
                                     "chats", "appearance", "ctrl-wheel", "hotkeys", "status", "capture", "glow",
                                     "onboarding"}));
        QCOMPARE(a.windowTitle(), QStringLiteral("Lectaro  v1.3.2"));
        QVERIFY(a.windowFlags() & Qt::FramelessWindowHint);
        QVERIFY(a.windowFlags() & Qt::WindowStaysOnTopHint);
        QCOMPARE(a.geometry(), QRect(50, 50, 680, 620));
        QCOMPARE(a.minimumSize(), QSize(580, 380));
        QVERIFY(!a.windowIcon().isNull());
        QCOMPARE(a.userSettings().opacity, 0.82);
        QCOMPARE(a.fontSize(), 10);
        QCOMPARE(a.textArea()->font().pointSize(), 10);
        QCOMPARE(a.transcriptArea()->font().pointSize(), 10);
        QCOMPARE(a.contextArea()->font().pointSize(), 10);
        QCOMPARE(a.textArea()->textColor(), QStringLiteral("#cccccc"));
        QCOMPARE(a.transcriptArea()->textColor(), QString(FG_DIM));
        QCOMPARE(a.hotkeyLabel()->text(), QStringLiteral("ctrl+shift+x  cut   |   ctrl+shift+p  pause"));
        QCOMPARE(a.statusVar(), QStringLiteral("Listening..."));
        QCOMPARE(a.statusLabel()->text(), QStringLiteral("Listening..."));
        QCOMPARE(a.currentStatusColor(), QString(GREEN));
        QVERIFY(!a.isPaused());
        QVERIFY(!a.isClosing());
        QVERIFY(!a.lastAnswer());
        QCOMPARE(a.exampleCounter(), 0);
        QVERIFY(!a.capturedScreenshot());
        QCOMPARE(a.pipeline().generation(), 0u);
        QCOMPARE(a.transcriptionLanguage(), QStringLiteral("en"));
        QCOMPARE(a.pauseButton()->text(), QStringLiteral("Pause"));
        QCOMPARE(a.chatsSidebar()->width(), 170);
        QVERIFY(a.glowPending());
        for (const char* text :
             {"Cut & Answer", "Capture", "Clear", "Pause", "Search", "Export", "History", "Copy", "Regen", "Load"})
            QVERIFY2(a.button(QString::fromLatin1(text)), text);

        // The hints open 500 ms later, once: the mark is stored when they are shown.
        QSignalSpy onboarding(&a, &AssistantApp::onboardingRequested);
        QVERIFY(!configOnDisk(*m_dir).contains(u"onboarding_shown"));
        QVERIFY(onboarding.wait(2000));
        QVERIFY(configOnDisk(*m_dir).value(u"onboarding_shown").toBool());
        m_app.reset();
        AssistantApp second(lectaro::app::overlayParts(QStringLiteral("token")));
        QSignalSpy again(&second, &AssistantApp::onboardingRequested);
        QVERIFY(!again.wait(800));
    }

    void storedGeometryAndSettingsAreUsed() {
        config::saveWindowGeometry(QStringLiteral("700x500+120+80"));
        config::Settings s;
        s.fontSize = 13;
        s.textColor = QStringLiteral("#aabbcc");
        s.hotkeyCut = QStringLiteral("alt+c");
        config::saveSettings(s);
        AssistantApp& a = app();
        QCOMPARE(a.geometry(), QRect(120, 80, 700, 500));
        QCOMPARE(a.fontSize(), 13);
        QCOMPARE(a.textArea()->textColor(), QStringLiteral("#aabbcc"));
        QCOMPARE(a.hotkeyLabel()->text(), QStringLiteral("alt+c  cut   |   ctrl+shift+p  pause"));
    }

    // Resizing only changes the answers card: the transcript keeps 4 lines, the context 3.
    void onlyTheAnswersCardGrows() {
        AssistantApp& a = app();
        QVERIFY(QTest::qWaitForWindowExposed(&a));
        const int transcript = a.transcriptArea()->height();
        const int context = a.contextArea()->height();
        const int answers = a.textArea()->height();
        a.resize(a.width() + 40, a.height() + 120);
        QTRY_COMPARE(a.textArea()->height(), answers + 120);
        QCOMPARE(a.transcriptArea()->height(), transcript);
        QCOMPARE(a.contextArea()->height(), context);
    }

    // ---- Answer log ----------------------------------------------------------------------------------

    void answerWithoutExample() {
        AssistantApp& a = app();
        a.showAnswer(QStringLiteral("Forty-two."));
        QCOMPARE(answersText(), QStringLiteral("A: Forty-two.\n") + QString(40, QLatin1Char('-')) + QLatin1Char('\n'));
        QCOMPARE(a.exampleCounter(), 0);
        QCOMPARE(a.lastAnswer(), std::optional<QString>(QStringLiteral("Forty-two.")));
    }

    void foldedExampleStaysInTheContent() {
        AssistantApp& a = app();
        QVERIFY(a.userSettings().collapseExamples);
        a.showAnswer(QStringLiteral("Main part. [EXAMPLE] first\nsecond [EXAMPLE] third"));
        QCOMPARE(a.exampleCounter(), 1);
        const QString text = answersText();
        QVERIFY(text.startsWith(QStringLiteral("A: Main part.\n  >>> [EXAMPLE]\nfirst\nsecond [EXAMPLE] third\n----")));
        AnswerLog& log = a.answerLog();
        QVERIFY(log.isExampleHidden(1));
        QTextDocument* doc = a.textArea()->document();
        const int body = int(text.indexOf(QStringLiteral("first")));
        QVERIFY(!doc->findBlock(body).isVisible());
        QVERIFY(!doc->findBlock(int(text.indexOf(QStringLiteral("second")))).isVisible());
        QVERIFY(doc->findBlock(int(text.indexOf(QStringLiteral("----")))).isVisible());
        QVERIFY(tagsAt(doc, body).contains(QStringLiteral("ex_body_1")));
        QCOMPARE(colorAt(doc, body), QString(GOLD));
        const int header = int(text.indexOf(QStringLiteral(">>>")));
        QCOMPARE(colorAt(doc, header), QString(INK_400));

        a.toggleExample(1);
        QVERIFY(answersText().contains(QStringLiteral("  vvv [EXAMPLE]\n")));
        QVERIFY(doc->findBlock(body).isVisible());
        QVERIFY(!log.isExampleHidden(1));
        QVERIFY(tagsAt(doc, header).contains(QStringLiteral("ex_hdr_1"))); // the line keeps its tags
        a.toggleExample(1);
        QVERIFY(answersText().contains(QStringLiteral("  >>> [EXAMPLE]\n")));
        QVERIFY(!doc->findBlock(body).isVisible());
        QCOMPARE(answersText().length(), text.length());
    }

    void examplesKeepTheirOwnFoldState() {
        AssistantApp& a = app();
        a.showAnswer(QStringLiteral("One [EXAMPLE] ex one"));
        a.showAnswer(QStringLiteral("Two [EXAMPLE] ex two"));
        QCOMPARE(a.exampleCounter(), 2);
        a.toggleExample(2);
        QVERIFY(a.answerLog().isExampleHidden(1));
        QVERIFY(!a.answerLog().isExampleHidden(2));
        QTextDocument* doc = a.textArea()->document();
        QVERIFY(!doc->findBlock(int(answersText().indexOf(QStringLiteral("ex one")))).isVisible());
        QVERIFY(doc->findBlock(int(answersText().indexOf(QStringLiteral("ex two")))).isVisible());
        // Clear removes the text: folding then does nothing.
        a.clearChat();
        a.toggleExample(1);
        QCOMPARE(answersText(), QString());
    }

    void clickOnTheFoldLineToggles() {
        AssistantApp& a = app();
        QVERIFY(QTest::qWaitForWindowExposed(&a));
        a.showAnswer(QStringLiteral("Main [EXAMPLE] hidden"));
        QTextCursor lineStart(a.textArea()->document()->findBlockByNumber(1));
        const QPoint onLine = a.textArea()->cursorRect(lineStart).center() + QPoint(12, 0);
        QCOMPARE(a.answerLog().exampleHeaderAt(onLine), 1);
        QCOMPARE(a.answerLog().exampleHeaderAt(onLine + QPoint(400, 0)), 0); // past the line's text
        QTest::mousePress(a.textArea()->viewport(), Qt::LeftButton, {}, onLine);
        QVERIFY(!a.answerLog().isExampleHidden(1));
        QTest::mouseMove(a.textArea()->viewport(), onLine);
        QTRY_COMPARE(a.textArea()->viewport()->cursor().shape(), Qt::PointingHandCursor);
    }

    void openExamplesWhenNotCollapsing() {
        AssistantApp& a = app();
        config::Settings s = a.userSettings();
        s.collapseExamples = false;
        a.setUserSettings(s);
        a.showAnswer(QStringLiteral("Main [EXAMPLE] shown"));
        QVERIFY(answersText().contains(QStringLiteral("  vvv [EXAMPLE]\nshown\n")));
        QVERIFY(!a.answerLog().isExampleHidden(1));
    }

    // The 95 % rule: a reader who scrolled up stays put; the thinking indicator alone scrolls down.
    void scrollRule() {
        AssistantApp& a = app();
        QVERIFY(QTest::qWaitForWindowExposed(&a));
        for (int i = 0; i < 200; ++i)
            a.appendQa(QStringLiteral("line %1\n").arg(i), QStringLiteral("question"));
        QScrollBar* bar = a.textArea()->verticalScrollBar();
        QVERIFY(bar->maximum() > 0);
        QCOMPARE(bar->value(), bar->maximum()); // followed the text while at the bottom

        bar->setValue(10);
        QVERIFY(!a.answerLog().isAtBottom());
        a.appendQa(QStringLiteral("\nQ: more\n"), QStringLiteral("question"));
        a.showAnswer(QStringLiteral("An answer [EXAMPLE] with an example"));
        QCOMPARE(bar->value(), 10);

        a.startThinking();
        QCOMPARE(bar->value(), bar->maximum());
        a.stopThinking();

        // Within the last 5 % counts as the bottom.
        const int total = bar->maximum() + bar->pageStep();
        bar->setValue(bar->maximum() - int(total * 0.04));
        QVERIFY(a.answerLog().isAtBottom());
        a.appendQa(QStringLiteral("tail\n"), QString());
        QCOMPARE(bar->value(), bar->maximum());
    }

    void thinkingIndicator() {
        AssistantApp& a = app();
        a.appendQa(QStringLiteral("\nQ: first\n"), QStringLiteral("question"));
        a.startThinking();
        QVERIFY(a.answerLog().thinkingShown());
        QCOMPARE(a.answerLog().thinkingFrame(), 1);
        QVERIFY(answersText().endsWith(QStringLiteral("Q: first\n  ..\n")));
        // Frames of 2, 3, 4, 1 dots, one every 350 ms.
        QTRY_VERIFY_WITH_TIMEOUT(answersText().endsWith(QStringLiteral("  ...\n")), 1000);
        QTRY_VERIFY_WITH_TIMEOUT(answersText().endsWith(QStringLiteral("  ....\n")), 1000);
        QTRY_VERIFY_WITH_TIMEOUT(answersText().endsWith(QStringLiteral("Q: first\n  .\n")), 1000);

        // A second submit: still one indicator and one timer; the answer removes it.
        a.appendQa(QStringLiteral("\nQ: second\n"), QStringLiteral("question"));
        a.startThinking();
        QCOMPARE(answersText().count(QStringLiteral("  ..")), 1);
        QVERIFY(answersText().contains(QStringLiteral("Q: first\n\nQ: second\n  ..\n")));
        QVERIFY(a.answerLog().thinkingTimerPending());
        a.showAnswer(QStringLiteral("Done"));
        QVERIFY(!a.answerLog().thinkingShown());
        QVERIFY(!a.answerLog().thinkingTimerPending());
        QVERIFY(answersText().endsWith(QStringLiteral("Q: second\nA: Done\n") + QString(40, QLatin1Char('-')) + "\n"));
        a.stopThinking(); // nothing left to stop
        QCOMPARE(colorAt(a.textArea()->document(), int(answersText().indexOf("Q: second"))), QString(ACCENT));
    }

    void thinkingStopsOnceClosing() {
        AssistantApp& a = app();
        a.startThinking();
        a.doClose();
        QVERIFY(a.isClosing());
        QTRY_VERIFY(!a.answerLog().thinkingTimerPending());
        QTRY_VERIFY(!a.glowPending());
        // With neither timer pending, only a call already posted could still change the text.
        const QString frozen = answersText();
        QVERIFY(drainPostedCalls(&a));
        QCOMPARE(answersText(), frozen);
    }

    void copyLastAnswer() {
        AssistantApp& a = app();
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        a.copyLastAnswer();
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("before"));
        QCOMPARE(a.statusVar(), QStringLiteral("Listening..."));
        const QString full = QStringLiteral("Main. [EXAMPLE] code");
        a.showAnswer(full);
        a.copyLastAnswer();
        QCOMPARE(QGuiApplication::clipboard()->text(), full);
        QCOMPARE(a.statusVar(), QStringLiteral("Copied!"));
        QTRY_COMPARE_WITH_TIMEOUT(a.statusVar(), QStringLiteral("Listening..."), 3000);
    }

    void clearLeavesContext() {
        AssistantApp& a = app();
        a.contextArea()->setPlainText(QStringLiteral("notes"));
        a.typeTranscript(QStringLiteral("spoken "));
        a.showAnswer(QStringLiteral("x"));
        a.setCapturedScreenshot(QStringLiteral("aGVsbG8="));
        a.clearChat();
        QCOMPARE(a.transcriptArea()->toPlainText(), QString());
        QCOMPARE(answersText(), QString());
        QVERIFY(!a.capturedScreenshot());
        QCOMPARE(a.contextArea()->toPlainText(), QStringLiteral("notes"));
        // The reveal's pending step has run and found itself ended: no reveal goes on after a clear.
        QTRY_COMPARE(a.transcriptReveal().scheduledSteps(), 0);
        QCOMPARE(a.transcriptArea()->toPlainText(), QString());
    }

    // ---- Key filter -------------------------------------------------------------------------------------

    void keyFilter_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<bool>("passes");
        QTest::newRow("letter") << int(Qt::Key_X) << int(Qt::NoModifier) << false;
        QTest::newRow("shifted letter") << int(Qt::Key_A) << int(Qt::ShiftModifier) << false;
        QTest::newRow("backspace") << int(Qt::Key_Backspace) << int(Qt::NoModifier) << false;
        QTest::newRow("return") << int(Qt::Key_Return) << int(Qt::NoModifier) << false;
        QTest::newRow("ctrl+v") << int(Qt::Key_V) << int(Qt::ControlModifier) << false;
        QTest::newRow("ctrl+x") << int(Qt::Key_X) << int(Qt::ControlModifier) << false;
        QTest::newRow("ctrl+c") << int(Qt::Key_C) << int(Qt::ControlModifier) << true;
        QTest::newRow("ctrl+shift+c") << int(Qt::Key_C) << int(Qt::ControlModifier | Qt::ShiftModifier) << true;
        QTest::newRow("ctrl+a") << int(Qt::Key_A) << int(Qt::ControlModifier) << true;
        QTest::newRow("left") << int(Qt::Key_Left) << int(Qt::NoModifier) << true;
        QTest::newRow("shift+down") << int(Qt::Key_Down) << int(Qt::ShiftModifier) << true;
        QTest::newRow("home") << int(Qt::Key_Home) << int(Qt::NoModifier) << true;
        QTest::newRow("page down") << int(Qt::Key_PageDown) << int(Qt::NoModifier) << true;
        QTest::newRow("shift alone") << int(Qt::Key_Shift) << int(Qt::ShiftModifier) << true;
    }
    void keyFilter() {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(bool, passes);
        AssistantApp& a = app();
        for (TextArea* area : {a.transcriptArea(), a.textArea()}) {
            area->setPlainText(QStringLiteral("hello world"));
            QTextCursor c = area->textCursor();
            c.setPosition(5);
            area->setTextCursor(c);
            QTest::keyClick(area, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
            QCOMPARE(area->toPlainText(), QStringLiteral("hello world")); // never edited
            const bool moved = area->textCursor().position() != 5 || area->textCursor().hasSelection();
            if (key == Qt::Key_Left || key == Qt::Key_Home || key == Qt::Key_A)
                QCOMPARE(moved, passes);
        }
    }

    void copyFromTheAnswersAndTypingInContext() {
        AssistantApp& a = app();
        a.textArea()->setPlainText(QStringLiteral("copy me"));
        a.textArea()->selectAll();
        QTest::keyClick(a.textArea(), Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("copy me"));
        QInputMethodEvent composed;
        composed.setCommitString(QStringLiteral("zz"));
        QCoreApplication::sendEvent(a.textArea(), &composed);
        QCOMPARE(a.textArea()->toPlainText(), QStringLiteral("copy me"));
        QTest::keyClicks(a.contextArea(), QStringLiteral("abc"));
        QCOMPARE(a.contextArea()->toPlainText(), QStringLiteral("abc"));
    }

    // ---- Level meter and status glow -------------------------------------------------------------------

    void meterArithmetic_data() {
        QTest::addColumn<double>("rms");
        QTest::addColumn<bool>("loud");
        QTest::addColumn<int>("shown");
        QTest::newRow("at the threshold") << 500.0 << false << 0;
        QTest::newRow("just above it") << 501.0 << true << 4;
        QTest::newRow("half scale") << 2500.0 << true << 20;
        QTest::newRow("full scale") << 5000.0 << true << 40;
        QTest::newRow("beyond full scale") << 12000.0 << true << 40;
        QTest::newRow("loud flag off") << 3000.0 << false << 0;
    }
    void meterArithmetic() {
        QFETCH(double, rms);
        QFETCH(bool, loud);
        QFETCH(int, shown);
        LevelMeter hidden; // never laid out: reports are ignored
        hidden.updateMeter(5000, true);
        QVERIFY(!hidden.laidOut());
        QCOMPARE(hidden.shownCount(), 0);
        LevelMeter meter;
        meter.show();
        meter.resize(400, LevelMeter::kHeight);
        QVERIFY(meter.laidOut());
        QCOMPARE(meter.meterWidth(), 400);
        QCOMPARE(meter.thresholdX(), 40);
        QCOMPARE(meter.segmentPositions()[1], std::make_pair(10, 19));
        meter.updateMeter(rms, loud);
        QCOMPARE(meter.shownCount(), shown);
        for (int i = 0; i < shown; ++i)
            QVERIFY(meter.segmentShown(i));
    }

    void meterResizeAndColours() {
        LevelMeter meter;
        meter.show();
        meter.resize(400, LevelMeter::kHeight);
        meter.updateMeter(2500, true);
        QCOMPARE(meter.shownCount(), 20);
        meter.resize(333, LevelMeter::kHeight);
        QCOMPARE(meter.shownCount(), 0); // nothing until the next report
        QCOMPARE(meter.thresholdX(), 33);
        QCOMPARE(meter.segmentPositions()[39], std::make_pair(324, 332));
        QCOMPARE(meter.segmentColor(0).name(), QString(SUCCESS));
        QCOMPARE(meter.segmentColor(24).name(), QString(GOLD));
        QVERIFY(meter.segmentColor(39).name() != QString(DANGER));
    }

    // Paused, nothing is heard: the meter empties at once and stays empty whatever the capture
    // thread still reports, with its threshold line dimmed; resumed, it shows the next report.
    void pausedMeterIsEmpty() {
        AssistantApp& a = app();
        QVERIFY(QTest::qWaitForWindowExposed(&a));
        QTRY_VERIFY(a.levelMeter()->laidOut());
        LevelMeter* meter = a.levelMeter();
        const QColor line = [meter] {
            const QImage picture = meter->grab().toImage();
            return picture.pixelColor(meter->thresholdX(), LevelMeter::kHeight / 2);
        }();
        a.updateMeter(4000, true);
        QVERIFY(meter->shownCount() > 0);
        a.togglePause();
        QCOMPARE(meter->shownCount(), 0);
        std::thread([&a] { a.session().onRms(4000, true); }).join();
        bool markerArrived = false;
        QMetaObject::invokeMethod(
            &a, [&markerArrived] { markerArrived = true; }, Qt::QueuedConnection);
        QTRY_VERIFY(markerArrived);
        QCOMPARE(meter->shownCount(), 0);
        const QImage paused = meter->grab().toImage();
        for (int x = 0; x < paused.width(); ++x)
            QVERIFY2(paused.pixelColor(x, 1) != meter->segmentColor(0), qPrintable(QString::number(x)));
        QVERIFY(paused.pixelColor(meter->thresholdX(), 1).lightness() < line.lightness());
        a.togglePause();
        a.updateMeter(4000, true);
        QVERIFY(meter->shownCount() > 0);
    }

    // An error is drawn red, text and dot alike, as the dot's tooltip says; the next status without
    // a colour of its own comes back in the colour of the state the window is in.
    void errorsAreRed_data() {
        QTest::addColumn<bool>("paused");
        QTest::addColumn<QString>("after");
        QTest::newRow("listening") << false << QString(GREEN);
        QTest::newRow("paused") << true << QString(WARNING);
    }
    void errorsAreRed() {
        QFETCH(bool, paused);
        QFETCH(QString, after);
        AssistantApp& a = app();
        if (paused)
            a.togglePause();
        a.showError(QStringLiteral("Transcribe error: the service did not answer"));
        QCOMPARE(a.currentStatusColor(), QString(RED));
        QCOMPARE(a.statusDot()->dotColor().name(), QString(RED));
        QCOMPARE(a.statusLabel()->palette().color(QPalette::WindowText).name(), QString(RED));
        a.setStatus(QStringLiteral("Transcribing..."), std::nullopt);
        QCOMPARE(a.currentStatusColor(), after);
        QCOMPARE(a.statusDot()->dotColor().name(), after);
        a.showError(QStringLiteral("Export error: the disk is full"));
        a.setTransientStatus(QStringLiteral("Copied!"));
        QCOMPARE(a.currentStatusColor(), after);
    }

    // Level reports come from the capture thread and are posted; none once closing.
    void levelReportsArePostedFromAnotherThread() {
        AssistantApp& a = app();
        QVERIFY(QTest::qWaitForWindowExposed(&a));
        QTRY_VERIFY(a.levelMeter()->laidOut());
        std::thread([&a] { a.session().onRms(4000, true); }).join();
        QTRY_VERIFY(a.levelMeter()->shownCount() > 0);
        std::thread([&a] { a.session().onRms(0, false); }).join();
        QTRY_COMPARE(a.levelMeter()->shownCount(), 0);
        a.doClose();
        // A marker posted by the same thread after the report arrives after anything it posted.
        bool markerArrived = false;
        std::thread([&a, &markerArrived] {
            a.session().onRms(4000, true);
            QMetaObject::invokeMethod(
                &a, [&markerArrived] { markerArrived = true; }, Qt::QueuedConnection);
        }).join();
        QTRY_VERIFY(markerArrived);
        QCOMPARE(a.levelMeter()->shownCount(), 0);
    }

    void glowPhases() {
        AssistantApp& a = app();
        a.keepGlowing();
        auto stepTo = [&](int phase) {
            for (int i = 0; i < 60 && a.pulsePhase() != phase; ++i)
                a.pulseStatusDot();
            QCOMPARE(a.pulsePhase(), phase);
        };
        stepTo(AssistantApp::kGlowPhases / 4); // the peak
        QCOMPARE(a.statusDot()->ringColor().name(), QString(GREEN));
        stepTo(AssistantApp::kGlowPhases * 3 / 4); // the trough
        QCOMPARE(a.statusDot()->ringColor().name(), lerpColor(GREEN, BG, 0.7));
        QCOMPARE(a.statusDot()->ringColor().name(), QStringLiteral("#1f4230"));
        QCOMPARE(a.statusDot()->dotColor().name(), QString(GREEN));
        QVERIFY(a.glowPending()); // one pending step however often it is called

        // A new colour shows at once on the dot and the text, on the ring from the next step.
        stepTo(AssistantApp::kGlowPhases / 4 - 1);
        a.setStatusColor(WARNING);
        QCOMPARE(a.statusDot()->dotColor().name(), QString(WARNING));
        QCOMPARE(a.statusLabel()->palette().color(QPalette::WindowText).name(), QString(WARNING));
        a.pulseStatusDot();
        QCOMPARE(a.statusDot()->ringColor().name(), QString(WARNING));
    }

    // On silence with nothing changing the glow ends its breath and rests at the status colour, so
    // nothing is drawn for it; a sound heard (or any new status) starts it again.
    void glowRestsWhenNothingChanges() {
        AssistantApp& a = app();
        QVERIFY(QTest::qWaitForWindowExposed(&a));
        a.keepGlowing();
        QVERIFY(a.glowPending());
        QTRY_VERIFY_WITH_TIMEOUT(!a.glowPending(), 3 * AssistantApp::kGlowPhases * AssistantApp::kGlowStepMs);
        QCOMPARE(a.statusDot()->ringColor().name(), QString(GREEN));
        a.updateMeter(4000, true);
        QVERIFY(a.glowPending());
        a.updateMeter(0, false);
        QTRY_VERIFY_WITH_TIMEOUT(!a.glowPending(), 3 * AssistantApp::kGlowPhases * AssistantApp::kGlowStepMs);
        a.setStatusVar(QStringLiteral("Transcribing..."));
        QVERIFY(a.glowPending());
    }

    // The glow runs only while it can be seen and something goes on: in the tray or paused no step
    // is scheduled (so nothing is drawn for it) and the ring rests at the status colour; it runs, and
    // draws, again when the window is back or resumed.
    void glowRestsWhileHiddenOrPaused() {
        AssistantApp& a = app();
        QVERIFY(QTest::qWaitForWindowExposed(&a));
        QTRY_VERIFY(a.glowPending());
        a.minimizeToTray();
        QTRY_VERIFY2(!a.glowPending(), "the glow still steps in the tray");
        a.restoreFromTray();
        QTRY_VERIFY2(a.glowPending(), "the glow did not start again");

        a.togglePause();
        QTRY_VERIFY2(!a.glowPending(), "the glow still steps while paused");
        QCOMPARE(a.statusDot()->ringColor().name(), QString(WARNING)); // resting at the status colour
        int paints = 0;
        struct Count : QObject {
            int* n;
            explicit Count(int* count) : n(count) {}
            bool eventFilter(QObject*, QEvent* e) override {
                if (e->type() == QEvent::Paint)
                    ++*n;
                return false;
            }
        } count(&paints);
        a.statusDot()->installEventFilter(&count);
        a.togglePause();
        QTRY_VERIFY2(a.glowPending(), "the glow did not start again after Resume");
        QTRY_VERIFY(paints > 0);
        a.statusDot()->removeEventFilter(&count);
    }

    // ---- Transcript reveal ---------------------------------------------------------------------------------

    void transcriptIsTypedThreeAtATime() {
        AssistantApp& a = app();
        a.appendTranscript(QStringLiteral("hello"));
        QCOMPARE(a.transcriptArea()->toPlainText(), QStringLiteral("hel"));
        QTRY_COMPARE(a.transcriptArea()->toPlainText(), QStringLiteral("hello "));
        QTRY_COMPARE(a.transcriptReveal().activeReveals(), 0);

        a.clearTranscript();
        a.appendTranscript(QString(300, QLatin1Char('w')));
        QTRY_VERIFY(a.transcriptArea()->toPlainText().size() > 6);
        a.clearTranscript();
        QTRY_COMPARE(a.transcriptReveal().scheduledSteps(), 0);
        QCOMPARE(a.transcriptArea()->toPlainText(), QString());
    }

    // Words still being heard stand after the typed text in a dimmer ink, as plain text; typed text
    // goes in front of them, and the final text takes their place.
    void heardWordsAfterTheTranscript() {
        AssistantApp& a = app();
        a.clearTranscript();
        a.typeTranscript(QStringLiteral("the first law "));
        QTRY_COMPARE(a.transcriptReveal().activeReveals(), 0);
        a.showPartialTranscript(QStringLiteral("<b>what</b> is"));
        a.showPartialTranscript(QStringLiteral("<b>what</b> is the"));
        QCOMPARE(a.transcriptArea()->toPlainText(), QStringLiteral("the first law <b>what</b> is the"));
        QCOMPARE(a.transcriptReveal().tail(), QStringLiteral("<b>what</b> is the"));
        QTextCursor cursor(a.transcriptArea()->document());
        cursor.movePosition(QTextCursor::End);
        QCOMPARE(cursor.charFormat().foreground().color().name(), QString(INK_400));
        cursor.setPosition(3);
        QVERIFY(cursor.charFormat().foreground().style() == Qt::NoBrush); // the area's own ink
        QVERIFY(QColor(INK_400).lightness() < QColor(FG_DIM).lightness());

        // A text typed meanwhile (the previous utterance's final) goes in front of the words.
        a.typeTranscript(QStringLiteral("and "));
        QTRY_COMPARE(a.transcriptReveal().activeReveals(), 0);
        QCOMPARE(a.transcriptArea()->toPlainText(), QStringLiteral("the first law and <b>what</b> is the"));

        a.dropPartialTranscript();
        a.typeTranscript(QStringLiteral("what is the capital "));
        QTRY_COMPARE(a.transcriptReveal().activeReveals(), 0);
        QCOMPARE(a.transcriptArea()->toPlainText(), QStringLiteral("the first law and what is the capital "));
        QCOMPARE(a.transcriptReveal().tail(), QString());
        a.clearTranscript();
    }

    // ---- Appearance ----------------------------------------------------------------------------------------

    void ctrlWheelSteps_data() {
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("delta");
        QTest::addColumn<int>("notches");
        QTest::addColumn<int>("expected");
        QTest::addColumn<bool>("stored");
        QTest::newRow("three notches up") << 10 << 120 << 3 << 13 << true;
        QTest::newRow("one small touchpad step down") << 10 << -15 << 1 << 9 << true;
        QTest::newRow("at the top") << 20 << 120 << 1 << 20 << false;
        QTest::newRow("at the bottom") << 7 << -120 << 1 << 7 << false;
    }
    void ctrlWheelSteps() {
        QFETCH(int, start);
        QFETCH(int, delta);
        QFETCH(int, notches);
        QFETCH(int, expected);
        QFETCH(bool, stored);
        AssistantApp& a = app();
        a.applyFontSize(start);
        util::JsonObject cfg = config::loadConfig();
        cfg.remove(u"font_size");
        config::saveConfig(cfg);
        for (int i = 0; i < notches; ++i)
            sendCtrlWheel(a.textArea()->viewport(), delta);
        QCOMPARE(a.fontSize(), expected);
        QCOMPARE(a.textArea()->font().pointSize(), expected);
        QCOMPARE(a.contextArea()->font().pointSize(), expected);
        QCOMPARE(a.userSettings().fontSize, stored ? expected : 10);
        // Written once the wheel is still, not at every step.
        QCOMPARE(a.settingsWriter().fontSizePending(), stored);
        QTRY_VERIFY(!a.settingsWriter().fontSizePending());
        const util::JsonObject onDisk = configOnDisk(*m_dir);
        QCOMPARE(onDisk.contains(u"font_size"), stored);
        if (stored)
            QCOMPARE(onDisk.value(u"font_size").toInt(), expected);
    }

    void textColourRecoloursEarlierAnswers() {
        AssistantApp& a = app();
        a.appendQa(QStringLiteral("\nQ: what?\n"), QStringLiteral("question"));
        a.showAnswer(QStringLiteral("First answer"));
        a.showAnswer(QStringLiteral("Second [EXAMPLE] example"));
        QTextDocument* doc = a.textArea()->document();
        const int first = int(answersText().indexOf(QStringLiteral("First")));
        QCOMPARE(colorAt(doc, first), QStringLiteral("#cccccc")); // the setting, not GOLD
        config::Settings s = a.userSettings();
        s.textColor = QStringLiteral("#88ff88");
        s.opacity = 0.6;
        s.hotkeyPause = QStringLiteral("f9");
        s.fontSize = 12;
        a.applySettings(s);
        QCOMPARE(colorAt(doc, first), QStringLiteral("#88ff88"));
        QCOMPARE(colorAt(doc, int(answersText().indexOf(QStringLiteral("Second")))), QStringLiteral("#88ff88"));
        QCOMPARE(colorAt(doc, int(answersText().indexOf(QStringLiteral("what")))), QString(ACCENT));
        QCOMPARE(colorAt(doc, int(answersText().indexOf(QStringLiteral("example")))), QString(GOLD));
        QCOMPARE(colorAt(doc, int(answersText().indexOf(QStringLiteral("----")))), QString(SEPARATOR));
        QCOMPARE(a.contextArea()->textColor(), QStringLiteral("#88ff88"));
        QCOMPARE(a.transcriptArea()->textColor(), QString(FG_DIM));
        QCOMPARE(a.hotkeyLabel()->text(), QStringLiteral("ctrl+shift+x  cut   |   f9  pause"));
        QCOMPARE(a.fontSize(), 12);
        QCOMPARE(a.userSettings(), s);
    }

    // ---- Language row and sidebar ----------------------------------------------------------------------

    void pinningAndChips() {
        AssistantApp& a = app();
        QCOMPARE(a.languageMenu()->currentText(), QStringLiteral("English  EN"));
        QVERIFY(!a.pinButton()->isPinned());
        a.togglePinLanguage();
        a.languageMenu()->choose(a.languageMenu()->items().at(1)); // Russian
        a.togglePinLanguage();
        QCOMPARE(config::loadPinnedLanguages(), (QStringList{"en", "ru"}));
        QCOMPARE(a.pinnedButtons().size(), size_t(2));
        QCOMPARE(a.pinnedButtons()[0]->text(), QStringLiteral(" EN "));
        QCOMPARE(a.pinnedButtons()[1]->palette().color(QPalette::Window).name(), QString(ACCENT_FILL)); // current
        QCOMPARE(a.pinnedButtons()[0]->palette().color(QPalette::Window).name(), QString(INK_700));
        QVERIFY(a.pinButton()->isPinned());
        QCOMPARE(a.pinButton()->iconColor().name(), QString(GOLD));

        // A chip selects its language: menu, configuration and chips follow.
        QTest::mousePress(a.pinnedButtons()[0], Qt::LeftButton);
        QCOMPARE(a.languageMenu()->currentText(), QStringLiteral("English  EN"));
        QCOMPARE(a.transcriptionLanguage(), QStringLiteral("en"));
        QCOMPARE(a.pipeline().language(), QStringLiteral("en"));
        QCOMPARE(config::loadLanguage(), QStringLiteral("en"));
        QCOMPARE(a.pinnedButtons()[0]->palette().color(QPalette::Window).name(), QString(ACCENT_FILL));

        a.languageMenu()->choose(a.languageMenu()->items().at(1));
        a.togglePinLanguage(); // pinning Russian again unpins it
        QCOMPARE(config::loadPinnedLanguages(), (QStringList{"en"}));
        QCOMPARE(a.pinnedButtons().size(), size_t(1));
        QVERIFY(!a.pinButton()->isPinned());
    }

    // Languages the service says it does not transcribe are marked and skipped by Up and Down.
    void languagesTheServiceLacksAreMarked() {
        AssistantApp& a = app();
        OptionMenu* menu = a.languageMenu();
        const QString english = menu->items().at(0), russian = menu->items().at(1), german = menu->items().at(3);
        a.showTranscribeLanguages(QStringList{"en", "de"});
        QVERIFY(menu->isAvailable(english));
        QVERIFY(!menu->isAvailable(russian));
        QTest::keyClick(menu, Qt::Key_Down);
        QCOMPARE(menu->currentText(), german);
        QCOMPARE(a.pipeline().language(), QStringLiteral("de"));
        QTest::keyClick(menu, Qt::Key_Up);
        QCOMPARE(menu->currentText(), english);
        // A language chosen before the service said stays chosen, and its tooltip says why nothing is heard.
        menu->choose(russian);
        QCOMPARE(menu->toolTip(), QStringLiteral("not available on this service"));
        // A service that does not say leaves every language open.
        a.showTranscribeLanguages(std::nullopt);
        QVERIFY(menu->isAvailable(russian));
        QVERIFY(menu->toolTip().isEmpty());
    }

    void unknownStoredLanguageShowsEnglish() {
        config::saveLanguage(QStringLiteral("xx"));
        AssistantApp& a = app();
        QCOMPARE(a.languageMenu()->currentText(), QStringLiteral("English  EN"));
        QCOMPARE(a.transcriptionLanguage(), QStringLiteral("xx"));
    }

    void sidebarWheelScrollsOneUnitPerNotch() {
        AssistantApp& a = app();
        QVERIFY(QTest::qWaitForWindowExposed(&a));
        ChatsSidebar* sidebar = a.chatsSidebar();
        for (int i = 0; i < 40; ++i) {
            auto* item = new QLabel(QStringLiteral("Chat %1").arg(i), sidebar->listFrame());
            item->setFixedHeight(30);
            sidebar->listLayout()->insertWidget(i, item);
        }
        QScrollBar* bar = sidebar->listArea()->verticalScrollBar();
        QTRY_VERIFY(bar->maximum() > 0);
        QCOMPARE(sidebar->listFrame()->width(), sidebar->listArea()->viewport()->width());
        // A turn over an item travels up to the list's viewport (a sent event is not propagated: go there).
        QWidget* item = sidebar->listArea()->viewport();
        const QPointF pos(5, 5);
        QWheelEvent down(pos, item->mapToGlobal(pos), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                         Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(item, &down);
        QCOMPARE(bar->value(), sidebar->scrollUnit());
        QWheelEvent up(pos, item->mapToGlobal(pos), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                       Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(item, &up);
        QCOMPARE(bar->value(), 0);
    }

    // ---- Pipeline in the window --------------------------------------------------------------------------

    void pauseTogglesButtonStatusAndFade() {
        AssistantApp& a = app();
        LabelButton* pause = a.pauseButton();
        a.togglePause();
        QVERIFY(a.isPaused());
        QCOMPARE(pause->text(), QStringLiteral("Resume"));
        QCOMPARE(a.statusVar(), QStringLiteral("Paused"));
        QCOMPARE(a.currentStatusColor(), QString(WARNING));
        QCOMPARE(pause->palette().color(QPalette::Window).name(), QString(BTN_DANGER));
        QVERIFY(a.listener().isPaused());
        QEvent in(QEvent::Enter);
        QCoreApplication::sendEvent(pause, &in);
        QTRY_COMPARE(pause->hoverFade()->phase(), 1.0);
        QCOMPARE(pause->palette().color(QPalette::Window).name(), QString(BTN_DANGER_HOVER));
        QTest::mousePress(pause, Qt::LeftButton); // the click itself resumes
        QVERIFY(!a.isPaused());
        QCOMPARE(pause->text(), QStringLiteral("Pause"));
        QCOMPARE(a.statusVar(), QStringLiteral("Listening..."));
        QCOMPARE(a.currentStatusColor(), QString(GREEN));
        QCOMPARE(pause->palette().color(QPalette::Window).name(), QString(BTN_NEUTRAL));
        QTRY_VERIFY(!pause->hoverFade()->tickPending());
    }

    // With nothing heard (no capture device here) and nothing asked, both buttons say so for a moment.
    void nothingToSendSaysSo() {
        AssistantApp& a = app();
        QTest::mouseClick(a.button(QStringLiteral("Cut & Answer")), Qt::LeftButton);
        QCOMPARE(a.statusVar(), QStringLiteral("Nothing heard to answer yet"));
        QTRY_COMPARE_WITH_TIMEOUT(a.statusVar(), QStringLiteral("Listening..."), 3000);
        QTest::mouseClick(a.button(QStringLiteral("Regen")), Qt::LeftButton);
        QCOMPARE(a.statusVar(), QStringLiteral("No question to ask again yet"));
        QCOMPARE(a.pipeline().generation(), 0u);
        QTRY_COMPARE_WITH_TIMEOUT(a.statusVar(), QStringLiteral("Listening..."), 3000);
    }

    void transcriptSubmitAndAnswerBookkeeping() {
        AssistantApp& a = app();
        a.pipeline().handleTranscript(QStringLiteral("what is"), false);
        QCOMPARE(a.statusVar(), QStringLiteral("Listening..."));
        a.pipeline().handleTranscript(QStringLiteral("an atom?"), true);
        QVERIFY(answersText().startsWith(QStringLiteral("\nQ: what is an atom?\n  ..\n")));
        QCOMPARE(a.statusVar(), QStringLiteral("Thinking..."));
        QCOMPARE(a.currentStatusColor(), QString(ACCENT));
        QTRY_COMPARE(a.transcriptReveal().scheduledSteps(), 0);
        QCOMPARE(a.transcriptArea()->toPlainText(), QString()); // cleared, and no reveal resumes
        // The service address is unreachable: the error is shown as an error line, never as an answer,
        // and is kept neither in the chat nor in the history.
        QTRY_VERIFY_WITH_TIMEOUT(answersText().contains(QStringLiteral("\n  Answer error: ")), 20000);
        QVERIFY(!answersText().contains(QStringLiteral("A: ")));
        QVERIFY2(a.statusVar().startsWith(QStringLiteral("Answer error: ")), qPrintable(a.statusVar()));
        QVERIFY(!a.answerLog().thinkingShown());
        QCOMPARE(a.sessionQaPairs().size(), size_t(0));
        QVERIFY(!a.lastAnswer());
        QVERIFY(a.pipeline().history().empty());
        a.storageWorker().waitIdle();
        QCOMPARE(storage::loadQaHistory(10, 0, a.username()).size(), size_t(0));

        // Regen asks again; its failure is written again, after the new question line.
        a.regenerate();
        QVERIFY(answersText().contains(QStringLiteral("\n[Regen]: what is an atom?\n")));
        QCOMPARE(a.statusVar(), QStringLiteral("Regenerating..."));
        QTRY_COMPARE_WITH_TIMEOUT(answersText().count(QStringLiteral("\n  Answer error: ")), 2, 20000);
        QVERIFY(a.pipeline().waitForWorkers(std::chrono::seconds(20)));
        QCOMPARE(a.sessionQaPairs().size(), size_t(0));
    }

    void closeSequenceStoresGeometry() {
        AssistantApp& a = app();
        a.setGeometry(60, 70, 640, 500);
        bool prompted = false;
        std::function<void()> finish;
        a.setClosePrompt([&](std::function<void()> done) {
            prompted = true;
            finish = std::move(done);
        });
        QSignalSpy closed(&a, &AssistantApp::closed);
        a.onClose();
        QVERIFY(prompted);
        QVERIFY(!a.isClosing()); // still working while the prompt is up
        a.onClose();             // a second request changes nothing
        finish();
        QCOMPARE(closed.count(), 1);
        QVERIFY(a.isClosing());
        QVERIFY(!a.isVisible());
        QCOMPARE(
            config::loadWindowGeometry(),
            QStringLiteral("%1x%2+%3+%4").arg(a.width()).arg(a.height()).arg(a.geometry().x()).arg(a.geometry().y()));
        a.onClose();
        a.doClose();
        QCOMPARE(closed.count(), 1);
    }

    void runReturnsAfterTheWindowManagersClose() {
        AssistantApp& a = app();
        // The close asks for a rating first; "Not now" lets the close go on.
        QTimer::singleShot(100, &a, [&a] {
            a.close();
            QVERIFY(a.ratingWindow());
            QTest::mousePress(a.ratingWindow()->skipButton(), Qt::LeftButton);
        });
        QCOMPARE(a.run(), 0);
        QVERIFY(a.isClosing());
    }
};

QTEST_MAIN(TestOverlay)
#include "test_overlay.moc"
