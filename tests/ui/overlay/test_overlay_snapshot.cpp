#include "app/Composition.h"
#include "support/TempDataDir.h"
#include "ui/overlay/AnswerLog.h"
#include "ui/overlay/AssistantApp.h"
#include "ui/overlay/LevelMeter.h"
#include "ui/overlay/TextArea.h"
#include "ui/theme/Palette.h"

#include <QDir>
#include <QScreen>
#include <QtTest>

using namespace lectaro;
using namespace lectaro::ui;

// A picture of the overlay as the X server shows it: an answered question with a folded example,
// then a question still waiting with the thinking dots.
class TestOverlaySnapshot : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void snapshot() {
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        test::TempDataDir dir;
        config::savePinnedLanguages({QStringLiteral("en"), QStringLiteral("de")});
        AssistantApp app(lectaro::app::overlayParts(QStringLiteral("token"), QStringLiteral("http://127.0.0.1:9")));
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(&app));

        app.contextArea()->setPlainText(QStringLiteral("Physics 101, week 3: atoms and the periodic table."));
        app.appendQa(QStringLiteral("\nQ: What holds the nucleus of an atom together?\n"), QStringLiteral("question"));
        app.showAnswer(QStringLiteral("The strong nuclear force binds protons and neutrons; over a few femtometres it "
                                      "outweighs the electric repulsion between the protons.\n[EXAMPLE]\nHelium-4: "
                                      "two protons and two neutrons, one of the most tightly bound nuclei."));
        app.appendQa(QStringLiteral("\nQ: Why is the periodic table arranged in rows?\n"), QStringLiteral("question"));
        app.startThinking();
        app.setStatus(QStringLiteral("Thinking..."), answering::StatusColour::Accent);
        app.appendTranscript(QStringLiteral("so each row begins a new electron shell, and"));
        QTRY_VERIFY(app.transcriptArea()->toPlainText().endsWith(QStringLiteral("and ")));
        QTRY_VERIFY(app.answerLog().thinkingShown());
        app.updateMeter(2200, true);
        QTest::qWait(100); // let the X server draw the last frame

        QImage image = app.screen()->grabWindow(app.winId()).toImage();
        if (image.isNull())
            image = app.grab().toImage();
        QCOMPARE(image.size(), app.size() * app.devicePixelRatio());
        QCOMPARE(QColor(image.pixel(image.width() / 2, 0)).name(), QString(ACCENT)); // the accent stripe
        const QString path = QDir(qEnvironmentVariable("LECTARO_BINARY_DIR", QDir::currentPath()))
                                 .filePath(QStringLiteral("overlay.png"));
        QVERIFY(image.save(path));
        qInfo("overlay picture: %s", qPrintable(path));
        QVERIFY(app.textArea()->toPlainText().contains(QStringLiteral("Helium-4"))); // folded, still there
    }
};

QTEST_MAIN(TestOverlaySnapshot)
#include "test_overlay_snapshot.moc"
