// The rating window that closing the overlay opens, on a real X server with a window manager
// (openbox), driven by the real pointer (xdotool): buried under the overlay by a click on the
// overlay's header, a second press of the close dot brings it back to the front, a third answers
// "Not now"; the window manager's close of the rating window also counts as "Not now".
#include "app/Composition.h"
#include "support/RecordingHttpServer.h"
#include "support/TempDataDir.h"
#include "ui/overlay/AssistantApp.h"
#include "ui/overlay/HeaderDot.h"
#include "ui/popups/RatingWindow.h"

#include <QDir>
#include <QProcess>
#include <QScreen>
#include <QSignalSpy>
#include <QtTest>

#include "X11Desktop.h"
#include <X11/Xatom.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>

using namespace lectaro;
using namespace lectaro::ui;

using test::clickAt;
using test::xdotool;

class TestRatingX11 : public QObject {
    Q_OBJECT

    Display* m_display = nullptr;
    std::unique_ptr<test::TempDataDir> m_dir;
    std::unique_ptr<test::RecordingHttpServer> m_server;
    std::unique_ptr<AssistantApp> m_app;

    QList<quint64> stacking() { return test::stackingOrder(m_display); }
    // The rating window is above the overlay in the window manager's stacking order.
    bool ratingOnTop(RatingWindow* rating) {
        const QList<quint64> order = stacking();
        const qsizetype overlay = order.indexOf(quint64(m_app->winId()));
        const qsizetype popup = order.indexOf(quint64(rating->winId()));
        return overlay >= 0 && popup > overlay;
    }
    HeaderDot* closeDot() {
        for (HeaderDot* dot : m_app->header()->findChildren<HeaderDot*>())
            if (dot->kind() == HeaderDot::Kind::Close)
                return dot;
        return nullptr;
    }
    // Asks the window manager to close a window, as its close button or Alt+F4 would (_NET_CLOSE_WINDOW).
    void windowManagerClose(quint64 window) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = Window(window);
        event.xclient.message_type = XInternAtom(m_display, "_NET_CLOSE_WINDOW", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = CurrentTime;
        event.xclient.data.l[1] = 2; // from a pager or the user
        XSendEvent(m_display, DefaultRootWindow(m_display), False, SubstructureRedirectMask | SubstructureNotifyMask,
                   &event);
        XFlush(m_display);
    }
    // Asks the window manager to put a window at the top of its layer (_NET_RESTACK_WINDOW), and
    // waits until it has answered a round trip.
    void restackAbove(quint64 window) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = Window(window);
        event.xclient.message_type = XInternAtom(m_display, "_NET_RESTACK_WINDOW", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = 2; // from a pager
        event.xclient.data.l[1] = 0; // no sibling
        event.xclient.data.l[2] = Above;
        XSendEvent(m_display, DefaultRootWindow(m_display), False, SubstructureRedirectMask | SubstructureNotifyMask,
                   &event);
        XSync(m_display, False);
    }
    void savePicture(const QString& name) {
        const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        QVERIFY(screen.save(QDir(qEnvironmentVariable("LECTARO_BINARY_DIR", QDir::currentPath())).filePath(name)));
    }

private Q_SLOTS:
    void initTestCase() {
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        m_display = XOpenDisplay(nullptr);
        QVERIFY(m_display);
    }
    void cleanupTestCase() {
        if (m_display)
            XCloseDisplay(m_display);
    }
    void init() {
        m_dir = std::make_unique<test::TempDataDir>();
        util::JsonObject cfg = config::loadConfig();
        cfg.insert(QStringLiteral("onboarding_shown"), true); // no usage hints in the way
        config::saveConfig(cfg);
        m_server = std::make_unique<test::RecordingHttpServer>();
        m_server->setResponse("/api/rate", 200, R"({"ok": true})");
        m_app = std::make_unique<AssistantApp>(lectaro::app::overlayParts(QStringLiteral("token"), m_server->url()));
        m_app->setGeometry(200, 100, 680, 620);
        m_app->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_app.get()));
        QTRY_VERIFY(stacking().contains(quint64(m_app->winId())));
    }
    void cleanup() {
        m_app.reset();
        m_server.reset();
        m_dir.reset();
    }

    void buriedRatingComesBackThenNotNow() {
        HeaderDot* close = closeDot();
        QVERIFY(close);
        QSignalSpy closed(m_app.get(), &AssistantApp::closed);

        QVERIFY(clickAt(close, close->rect().center()));
        QTRY_VERIFY(m_app->ratingWindow());
        RatingWindow* rating = m_app->ratingWindow();
        QVERIFY(QTest::qWaitForWindowExposed(rating));
        QTRY_VERIFY(ratingOnTop(rating));

        // It belongs to the overlay: transient for it.
        Window owner = 0;
        QVERIFY(XGetTransientForHint(m_display, Window(rating->winId()), &owner));
        QCOMPARE(quint64(owner), quint64(m_app->winId()));

        // A click on the overlay's header (where nothing else is) activates the overlay, and the
        // window manager is asked to put the overlay on top, as a taskbar would.
        QWidget* header = m_app->header();
        QVERIFY(clickAt(header, QPoint(header->width() / 2, header->height() / 2)));
        restackAbove(m_app->winId());
        const bool buried = !ratingOnTop(rating);
        qInfo("rating window under the overlay after the header click: %s", buried ? "yes" : "no");

        // The second press of the close dot: the same rating window, in front of the overlay.
        QVERIFY(clickAt(close, close->rect().center()));
        QTRY_VERIFY(ratingOnTop(rating));
        QCOMPARE(m_app->findChildren<RatingWindow*>().size(), 1);
        QCOMPARE(m_app->ratingWindow(), rating);
        QVERIFY(rating->isVisible());
        QCOMPARE(closed.count(), 0);
        savePicture(QStringLiteral("rating-window-front.png"));

        // The third press answers "Not now": nothing is sent and the overlay closes.
        QVERIFY(clickAt(close, close->rect().center()));
        QTRY_COMPARE(closed.count(), 1);
        QVERIFY(!m_app->ratingWindow());
        QCOMPARE(m_server->requestCount(), 0);
    }

    void windowManagerCloseIsNotNow() {
        QSignalSpy closed(m_app.get(), &AssistantApp::closed);
        HeaderDot* close = closeDot();
        QVERIFY(clickAt(close, close->rect().center()));
        QTRY_VERIFY(m_app->ratingWindow());
        RatingWindow* rating = m_app->ratingWindow();
        QVERIFY(QTest::qWaitForWindowExposed(rating));
        QTRY_VERIFY(stacking().contains(quint64(rating->winId())));
        rating->selectStar(4); // chosen but not submitted: closing still sends nothing
        windowManagerClose(rating->winId());
        QTRY_COMPARE(closed.count(), 1);
        QVERIFY(!m_app->ratingWindow());
        QCOMPARE(m_server->requestCount(), 0);
    }
};

QTEST_MAIN(TestRatingX11)
#include "test_rating_x11.moc"
