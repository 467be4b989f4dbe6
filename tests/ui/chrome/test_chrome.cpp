#include "core/client/ApiRequest.h"
#include "core/config/ConfigStore.h"
#include "support/RecordingHttpServer.h"
#include "support/TempDataDir.h"
#include "support/WaitFor.h"
#include "ui/overlay/AssistantApp.h"
#include "ui/overlay/HintLabel.h"
#include "ui/overlay/TextArea.h"
#include "ui/overlay/WindowGeometry.h"
#include "ui/popups/RatingWindow.h"
#include "ui/theme/LabelButton.h"
#include "ui/theme/Palette.h"
#include "ui/theme/ToolTip.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QtTest>

#include <memory>

using namespace lectaro;
using namespace lectaro::ui;
using test::RecordingHttpServer;

Q_DECLARE_METATYPE(QList<QRect>)

namespace {

QString starColor(RatingWindow* w, int n) {
    return w->star(n)->palette().color(QPalette::WindowText).name();
}

QStringList goldStars(RatingWindow* w) {
    QStringList colours;
    for (int i = 1; i <= 5; ++i)
        colours << (starColor(w, i) == QString(GOLD) ? QStringLiteral("G") : QStringLiteral("-"));
    return colours;
}

void enter(QWidget* w) {
    QEvent e(QEvent::Enter);
    QCoreApplication::sendEvent(w, &e);
}

void leave(QWidget* w) {
    QEvent e(QEvent::Leave);
    QCoreApplication::sendEvent(w, &e);
}

} // namespace

class TestChrome : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempDataDir> m_dir;

private Q_SLOTS:
    void init() { m_dir = std::make_unique<test::TempDataDir>(); }
    void cleanup() { m_dir.reset(); }

    // ---- Stored geometry against the screens there are ---------------------------------------------

    void clampToScreens_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QList<QRect>>("screens");
        QTest::addColumn<QRect>("expected");
        const QList<QRect> one{QRect(0, 0, 1920, 1080)};
        const QList<QRect> two{QRect(0, 0, 1920, 1080), QRect(1920, 0, 1280, 1024)};
        QTest::newRow("on screen") << "680x620+50+50" << one << QRect(50, 50, 680, 620);
        QTest::newRow("huge and far off") << "99999x99999+-50000+-50000" << one << QRect(0, 0, 1920, 1080);
        QTest::newRow("monitor unplugged") << "680x620+3000+2000" << one << QRect(1240, 460, 680, 620);
        QTest::newRow("on the second monitor") << "680x620+2000+100" << two << QRect(2000, 100, 680, 620);
        QTest::newRow("header reachable across two") << "680x620+1800+100" << two << QRect(1800, 100, 680, 620);
        QTest::newRow("header out of reach") << "680x620+1870+100" << one << QRect(1240, 100, 680, 620);
        QTest::newRow("taller than the screen")
            << "680x620+50+50" << QList<QRect>{QRect(0, 0, 800, 600)} << QRect(50, 50, 680, 620);
        QTest::newRow("much larger than the screen")
            << "1600x1400+0+0" << QList<QRect>{QRect(0, 0, 800, 600)} << QRect(0, 0, 800, 620);
        QTest::newRow("second one gone") << "680x620+2000+100" << one << QRect(1240, 100, 680, 620);
        QTest::newRow("top-left off the edge") << "680x620+-300+-20" << one << QRect(0, 0, 680, 620);
        QTest::newRow("panel at the top")
            << "680x620+50+0" << QList<QRect>{QRect(0, 32, 1920, 1048)} << QRect(50, 32, 680, 620);
        QTest::newRow("header below the screen")
            << "680x620+50+590" << QList<QRect>{QRect(0, 0, 800, 600)} << QRect(50, 0, 680, 620);
    }

    void clampToScreens() {
        QFETCH(QString, stored);
        QFETCH(QList<QRect>, screens);
        QFETCH(QRect, expected);
        const std::optional<QRect> parsed = ui::parseGeometry(stored);
        QVERIFY(parsed);
        QCOMPARE(ui::clampToScreens(*parsed, screens, QSize(680, 620)), expected);
    }

    void parseGeometry_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("plain") << "680x620+50+50" << true;
        QTest::newRow("negative position") << "680x620+-50+-60" << true;
        QTest::newRow("overflowing number") << "99999999999x620+0+0" << false;
        QTest::newRow("garbage") << "big" << false;
        QTest::newRow("empty") << "" << false;
    }

    void parseGeometry() {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QCOMPARE(ui::parseGeometry(text).has_value(), valid);
    }

    // The window opens where the screen shows it, whatever was stored.
    void startOpensOnTheScreen_data() {
        QTest::addColumn<QString>("stored");
        QTest::newRow("huge and far off") << "99999x99999+-50000+-50000";
        QTest::newRow("monitor unplugged") << "680x620+3000+2000";
    }

    void startOpensOnTheScreen() {
        QFETCH(QString, stored);
        config::saveWindowGeometry(stored);
        AssistantApp app(QStringLiteral("token"), RecordingHttpServer::refusingUrl());
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        const QRect g = app.geometry();
        // The header is on the screen and the window no larger than the screen or the default size.
        QVERIFY2(screen.contains(QRect(g.x(), g.y(), std::min(g.width(), screen.width()), 30)),
                 qPrintable(formatGeometry(g)));
        QVERIFY(g.width() <= std::max(screen.width(), 680) && g.height() <= std::max(screen.height(), 620));
        QVERIFY(g.width() >= 580 && g.height() >= 380);
    }

    // ---- Rating window -------------------------------------------------------------------------------

    void ratingWindowStarsAndSubmit() {
        AssistantApp app(QStringLiteral("token"), RecordingHttpServer::refusingUrl());
        app.setGeometry(100, 120, 680, 620);
        app.show();
        app.onClose();
        RatingWindow* rating = app.ratingWindow();
        QVERIFY(rating);
        QVERIFY(rating->isVisible());
        QVERIFY(!app.isClosing()); // the overlay works on behind it
        QCOMPARE(rating->size(), QSize(300, 160));
        QCOMPARE(rating->pos(), QPoint(100 + 340 - 150, 120 + 310 - 80));
        QVERIFY(rating->windowFlags() & Qt::WindowStaysOnTopHint);
        QVERIFY(rating->findChild<QLabel*>() != nullptr);
        QCOMPARE(goldStars(rating).join(QString()), QStringLiteral("-----"));

        // "Submit" does nothing before a star is chosen.
        QVERIFY(!rating->submitButton()->isButtonEnabled());
        QTest::mousePress(rating->submitButton(), Qt::LeftButton);
        QVERIFY(app.ratingWindow());
        QVERIFY(!app.isClosing());

        QTest::mousePress(rating->star(3), Qt::LeftButton);
        QCOMPARE(rating->rating(), 3);
        QVERIFY(rating->submitButton()->isButtonEnabled());
        QCOMPARE(goldStars(rating).join(QString()), QStringLiteral("GGG--"));
        enter(rating->star(5));
        QCOMPARE(goldStars(rating).join(QString()), QStringLiteral("GGGGG"));
        leave(rating->star(5));
        QCOMPARE(goldStars(rating).join(QString()), QStringLiteral("GGG--"));
        enter(rating->star(1));
        QCOMPARE(goldStars(rating).join(QString()), QStringLiteral("G----"));
        leave(rating->star(1));
        QTest::mousePress(rating->star(4), Qt::LeftButton); // a later click replaces the rating
        QCOMPARE(rating->rating(), 4);
        QCOMPARE(goldStars(rating).join(QString()), QStringLiteral("GGGG-"));
    }

    // Close, "Not now": nothing is sent and the last geometry is stored.
    void notNowClosesAndStoresGeometry() {
        RecordingHttpServer server;
        AssistantApp app(QStringLiteral("token"), server.url());
        app.show();
        app.setGeometry(60, 70, 640, 500);
        QTimer::singleShot(0, &app, [&app] {
            app.onClose();
            QVERIFY(app.ratingWindow());
            QTest::mousePress(app.ratingWindow()->skipButton(), Qt::LeftButton);
        });
        QCOMPARE(app.run(), 0);
        QVERIFY(app.isClosing());
        QCOMPARE(config::loadWindowGeometry(), formatGeometry(app.geometry()));
        QCOMPARE(config::loadWindowGeometry(), QStringLiteral("640x500+60+70"));
        // A marker request made now arrives after any rating the close could have sent.
        client::ApiRequest marker;
        marker.endpoint = QStringLiteral("/test-marker");
        marker.baseUrl = server.url();
        client::apiCall(marker);
        QVERIFY(server.waitForRequests(1));
        QCOMPARE(server.lastRequest().path, QByteArray("/test-marker"));
        for (const RecordingHttpServer::Request& request : server.requests())
            QVERIFY2(request.path != "/rate_session", request.target.constData());
        QTRY_VERIFY(!app.ratingWindow()); // deleted once the close sequence has ended
        app.onClose();                    // after the close sequence: nothing
        QVERIFY(!app.ratingWindow());
    }

    // Four stars, "Submit": the request reaches the server, and run() returns only once it has
    // been answered, so the rating is not lost when the program ends right after.
    void submitSendsTheRatingBeforeRunReturns() {
        RecordingHttpServer server;
        server.holdAnswers();
        AssistantApp app(QStringLiteral("sekrit-token"), server.url());
        app.show();
        bool heldWhileRunning = false;
        QTimer::singleShot(0, &app, [&] {
            app.onClose();
            RatingWindow* rating = app.ratingWindow();
            QTest::mousePress(rating->star(4), Qt::LeftButton);
            QTest::mousePress(rating->submitButton(), Qt::LeftButton);
            QVERIFY(app.isClosing()); // the close sequence starts at once
            QVERIFY(!app.isVisible());
            // The loop still runs while the answer is held back.
            QTimer::singleShot(300, &app, [&] {
                heldWhileRunning = server.requestCount() == 1;
                server.releaseAnswers();
            });
        });
        QCOMPARE(app.run(), 0);
        QVERIFY(heldWhileRunning);
        QCOMPARE(server.requestCount(), 1);
        const RecordingHttpServer::Request request = server.lastRequest();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.target, QByteArray("/rate_session?rating=4"));
        QCOMPARE(request.body, QByteArray("{}"));
        QCOMPARE(request.header("Authorization"), QByteArray("Bearer sekrit-token"));
    }

    // A server that never answers holds the end for the wait's limit only; a refused connection
    // not at all. Neither shows an error.
    void submitWithoutAServiceStillCloses_data() {
        QTest::addColumn<bool>("silent");
        QTest::newRow("refused") << false;
        QTest::newRow("never answers") << true;
    }

    void submitWithoutAServiceStillCloses() {
        QFETCH(bool, silent);
        RecordingHttpServer server;
        server.setDefaultResponse(RecordingHttpServer::Response::silent());
        AssistantApp app(QStringLiteral("token"), silent ? server.url() : RecordingHttpServer::refusingUrl());
        app.show();
        QTimer::singleShot(0, &app, [&app] {
            app.onClose();
            QTest::mousePress(app.ratingWindow()->star(2), Qt::LeftButton);
            QTest::mousePress(app.ratingWindow()->submitButton(), Qt::LeftButton);
        });
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(app.run(), 0);
        qInfo("run() returned %lld ms after the submit", qint64(clock.elapsed()));
        QVERIFY(app.isClosing());
        QVERIFY(!app.statusVar().contains(QStringLiteral("rror")));
        if (silent)
            QCOMPARE(server.requestCount(), 1);
    }

    // The window manager's close on the rating window acts as "Not now".
    void closingTheRatingWindowSkips() {
        AssistantApp app(QStringLiteral("token"), RecordingHttpServer::refusingUrl());
        app.show();
        QSignalSpy closed(&app, &AssistantApp::closed);
        app.onClose();
        app.onClose(); // a second request while the prompt is up changes nothing
        QCOMPARE(app.findChildren<RatingWindow*>().size(), qsizetype(1));
        app.ratingWindow()->close();
        QCOMPARE(closed.count(), 1);
    }

    // ---- Minimise without a tray ----------------------------------------------------------------------

    void minimiseWithoutTrayUsesTheTaskbar() {
        if (QSystemTrayIcon::isSystemTrayAvailable())
            QSKIP("this platform offers a tray");
        AssistantApp app(QStringLiteral("token"), RecordingHttpServer::refusingUrl());
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(&app));
        app.minimize();
        QVERIFY(!app.isInTray());
        QVERIFY(!(app.windowFlags() & Qt::FramelessWindowHint)); // the frame is given back
        QTRY_VERIFY(app.isMinimized());
        app.showNormal(); // the user brings it back from the taskbar
        QTRY_VERIFY(app.windowFlags() & Qt::FramelessWindowHint);
        QVERIFY(app.windowFlags() & Qt::WindowStaysOnTopHint);
        QTRY_VERIFY(app.isVisible() && !app.isMinimized());
        // Once only: a later minimise and restore by other means keeps what the window has.
        app.setWindowFlag(Qt::FramelessWindowHint, false);
        app.show();
        app.showMinimized();
        app.showNormal();
        QVERIFY(test::drainPostedCalls(&app)); // a restore handled later would have run by now
        QVERIFY(!(app.windowFlags() & Qt::FramelessWindowHint));
    }

    // On a Wayland session an X11 grab would see only X11 programs' keys: no hotkeys, and the hint
    // says why in its tooltip.
    void waylandSessionExplainsMissingHotkeys() {
        qputenv("WAYLAND_DISPLAY", "wayland-lectaro-test");
        AssistantApp app(QStringLiteral("token"), RecordingHttpServer::refusingUrl());
        qunsetenv("WAYLAND_DISPLAY");
        QVERIFY(!app.hotkeysActive());
        QVERIFY(app.hotkeysUnavailableReason().contains(QStringLiteral("Wayland")));
        const auto tips = app.hotkeyLabel()->findChildren<ToolTip*>();
        QCOMPARE(tips.size(), qsizetype(1));
        QCOMPARE(tips.first()->text(), app.hotkeysUnavailableReason());
        QCOMPARE(app.hotkeyLabel()->text(), QStringLiteral("ctrl+shift+x  cut   |   ctrl+shift+p  pause"));
    }

    // ---- Review fixes ---------------------------------------------------------------------------------

    // At the default width the hint shows both hotkeys whole (one per line); wide, on one line.
    void hotkeyHintIsNotCut() {
        AssistantApp app(QStringLiteral("token"), RecordingHttpServer::refusingUrl());
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(&app));
        auto* hint = qobject_cast<HintLabel*>(app.hotkeyLabel());
        QVERIFY(hint);
        QCOMPARE(app.width(), 680);
        QCOMPARE(hint->shownLines(), (QStringList{"ctrl+shift+x  cut", "ctrl+shift+p  pause"}));
        QVERIFY(hint->height() >= 2 * hint->fontMetrics().lineSpacing());
        app.resize(1200, app.height());
        QTRY_COMPARE(hint->shownLines(), QStringList{hint->text()});
        app.resize(580, app.height()); // the narrowest: the captions go, the keys stay whole
        QTRY_VERIFY(hint->width() < hint->fontMetrics().horizontalAdvance(QStringLiteral("ctrl+shift+x  cut")));
        for (const QString& line : hint->shownLines())
            QVERIFY2(line.isEmpty() || line.endsWith(QStringLiteral("cut")) || line == QStringLiteral("ctrl+shift+x") ||
                         line == QStringLiteral("ctrl+shift+p") || line.endsWith(QStringLiteral("pause")),
                     qPrintable(line));
    }

    // The context field's caret is drawn in INK_100, not in the text colour.
    void contextCaretIsInk100() {
        AssistantApp app(QStringLiteral("token"), RecordingHttpServer::refusingUrl());
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(&app));
        app.activateWindow();
        TextArea* context = app.contextArea();
        context->setPlainText(QStringLiteral("notes"));
        context->moveCursor(QTextCursor::End);
        context->setFocus();
        QTRY_VERIFY(context->hasFocus());
        QTRY_VERIFY(context->caretShown());
        QCOMPARE(context->caretColor().name(), QString(INK_100));
        QVERIFY(QString(INK_100) != context->textColor());
        const QImage image = context->viewport()->grab().toImage();
        const QRect caret = context->cursorRect();
        const qreal dpr = image.devicePixelRatio();
        QCOMPARE(QColor(image.pixel(int(caret.x() * dpr), int(caret.center().y() * dpr))).name(), QString(INK_100));
        QVERIFY(app.transcriptArea()->caretColor().isValid() == false); // read-only cards draw none
    }
};

QTEST_MAIN(TestChrome)
#include "test_chrome.moc"
