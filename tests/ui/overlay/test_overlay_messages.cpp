// A message longer than the status line can show is still read whole: the status line's tooltip
// holds it, an error is also written to the answer log as a dim line, and a gap stays between the
// status text and "Support". Offscreen, against a service double whose refusal is long.
#include "app/Composition.h"
#include "support/RecordingHttpServer.h"
#include "support/TempDataDir.h"
#include "ui/overlay/AnswerLog.h"
#include "ui/overlay/AssistantApp.h"
#include "ui/overlay/TextArea.h"
#include "ui/theme/Palette.h"
#include "ui/theme/ToolTip.h"

#include <QDir>
#include <QLabel>
#include <QTextBlock>
#include <QtTest>

using namespace lectaro;
using namespace lectaro::ui;
using test::RecordingHttpServer;

namespace {

const QString kDetail =
    QStringLiteral("No speech model for language \"ru\"; this service transcribes only English until a model for the "
                   "language is installed (see the service's README, section Speech models)");

QByteArray chunk() {
    return QByteArray("RIFF\x24\0\0\0WAVE", 12) + "data some speech";
}

QString savePath(const QString& name) {
    return QDir(qEnvironmentVariable("LECTARO_BINARY_DIR", QDir::currentPath())).filePath(name);
}

// The lines of the answer log whose text carries the colour.
QStringList linesInColour(QTextDocument* doc, const QString& colour) {
    QStringList lines;
    for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
        if (block.text().isEmpty())
            continue;
        QTextCursor c(block);
        c.movePosition(QTextCursor::Right);
        if (c.charFormat().foreground().color().name() == colour)
            lines << block.text();
    }
    return lines;
}

} // namespace

class TestOverlayMessages : public QObject {
    Q_OBJECT

    test::TempDataDir m_data; // never the real home folder

private Q_SLOTS:
    void initTestCase() {
        util::JsonObject cfg = config::loadConfig();
        cfg.insert(QStringLiteral("onboarding_shown"), true); // no usage hints over the window
        config::saveConfig(cfg);
    }

    void longErrorIsReadWhole() {
        RecordingHttpServer service;
        service.setResponse("/api/transcribe", 422,
                            QStringLiteral(R"({"detail": "%1"})").arg(QString(kDetail).replace("\"", "\\\"")).toUtf8());
        AssistantApp app(lectaro::app::overlayParts(QStringLiteral("token"), service.url()));
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(&app));

        app.pipeline().onAudioChunk(chunk(), false);
        QTRY_VERIFY2(app.statusVar().startsWith("Transcribe error: "), qPrintable(app.statusVar()));
        QVERIFY2(app.statusVar().contains(kDetail), qPrintable(app.statusVar()));
        QLabel* status = app.statusLabel();
        QTRY_VERIFY(status->width() < status->sizeHint().width()); // the line itself is cut

        // The tooltip: the whole message, wrapped within the tooltip's width, then what the line is for.
        QVERIFY2(app.statusToolTip().contains(kDetail), qPrintable(app.statusToolTip()));
        QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
        QApplication::sendEvent(status, &enter);
        auto* tip = status->findChild<ToolTip*>();
        QVERIFY(tip && tip->tipWindow());
        auto* tipLabel = tip->tipWindow()->findChild<QLabel*>();
        QVERIFY(tipLabel->text().contains("Transcribe error: "));
        QVERIFY(tipLabel->text().endsWith("listening, transcribing, or paused"));
        QVERIFY(tipLabel->width() <= ToolTip::MAX_WIDTH);
        QVERIFY(tipLabel->height() >= tipLabel->heightForWidth(tipLabel->width()));
        QVERIFY(tip->tipWindow()->grab().save(savePath("status-tooltip.png")));
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(status, &leave);
        QVERIFY(!tip->tipWindow());

        // The answer log: one dim line with the whole message.
        QTextDocument* doc = app.textArea()->document();
        QTRY_COMPARE(linesInColour(doc, QString(INK_400)).size(), 1);
        QString logged = linesInColour(doc, QString(INK_400)).first();
        QVERIFY2(logged.startsWith("  Transcribe error: "), qPrintable(logged));
        QVERIFY2(logged.remove(QChar(0x200B)).contains(kDetail), qPrintable(logged));

        // The same failure again (a service that stays down) adds no second line.
        app.setStatusVar("Listening...");
        app.pipeline().onAudioChunk(chunk(), false);
        QTRY_VERIFY(app.statusVar().startsWith("Transcribe error: "));
        QCOMPARE(linesInColour(doc, QString(INK_400)).size(), 1);

        // A gap stays between "Support" and the status text however long the message.
        auto* support = app.header()->findChild<QLabel*>("supportLink");
        QVERIFY(support);
        QVERIFY2(status->x() - (support->x() + support->width()) >= AssistantApp::kStatusGap,
                 qPrintable(QString("%1 %2 %3").arg(support->x()).arg(support->width()).arg(status->x())));
        QVERIFY(app.grab().save(savePath("overlay-error-message.png")));
    }

    void otherErrorsAreLoggedToo() {
        AssistantApp app(lectaro::app::overlayParts(QStringLiteral("token"), RecordingHttpServer::refusingUrl()));
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(&app));
        app.showError("Load error: not a Word document (the file is not a ZIP archive: it is a plain text file)");
        QCOMPARE(app.statusVar(), QString("Load error: not a Word document (the file is not a ZIP archive: it is a "
                                          "plain text file)"));
        QCOMPARE(linesInColour(app.textArea()->document(), QString(INK_400)),
                 QStringList{"  Load error: not a Word document (the file is not a ZIP archive: it is a plain text "
                             "file)"});
        // A status that is no error stays out of the log; its tooltip still shows it whole.
        app.setStatusVar("Copied!");
        QCOMPARE(linesInColour(app.textArea()->document(), QString(INK_400)).size(), 1);
        QVERIFY(app.statusToolTip().startsWith("Copied!\n\n"));
    }
};

QTEST_MAIN(TestOverlayMessages)
#include "test_overlay_messages.moc"
