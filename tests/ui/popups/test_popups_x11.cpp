// The overlay's popups on a real X server with a window manager (openbox), driven by the real
// pointer (xdotool): a click on the overlay leaves an open popup above it, and popups go to the
// tray (or the taskbar) with the overlay and come back with it, except one that was closed.
#include "app/Composition.h"
#include "support/TempDataDir.h"
#include "ui/overlay/AssistantApp.h"
#include "ui/popups/CaptureWindow.h"
#include "ui/popups/OnboardingWindow.h"

#include <QDir>
#include <QProcess>
#include <QScreen>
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

class TestPopupsX11 : public QObject {
    Q_OBJECT

    Display* m_display = nullptr;
    std::unique_ptr<test::TempDataDir> m_dir;
    std::unique_ptr<AssistantApp> m_app;

    QList<quint64> stacking() { return test::stackingOrder(m_display); }
    bool above(QWidget* popup, QWidget* owner) {
        const QList<quint64> order = stacking();
        const qsizetype o = order.indexOf(quint64(owner->winId()));
        const qsizetype p = order.indexOf(quint64(popup->winId()));
        return o >= 0 && p > o;
    }
    QList<Atom> windowStates(quint64 window) {
        QList<Atom> states;
        Atom type = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(m_display, Window(window), XInternAtom(m_display, "_NET_WM_STATE", False), 0, 64, False,
                               XA_ATOM, &type, &format, &count, &after, &data) == Success &&
            data) {
            const auto* atoms = reinterpret_cast<const Atom*>(data);
            for (unsigned long i = 0; i < count; ++i)
                states << atoms[i];
            XFree(data);
        }
        return states;
    }
    // Waits until the window manager has handled everything sent to it before: it takes a request
    // to keep a window off the pager after the events that came before it, and says so in the
    // window's state.
    void windowManagerRoundTrip(quint64 window) {
        const Atom skipPager = XInternAtom(m_display, "_NET_WM_STATE_SKIP_PAGER", False);
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = Window(window);
        event.xclient.message_type = XInternAtom(m_display, "_NET_WM_STATE", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = 1; // add
        event.xclient.data.l[1] = long(skipPager);
        event.xclient.data.l[3] = 2; // from a pager
        XSendEvent(m_display, DefaultRootWindow(m_display), False, SubstructureRedirectMask | SubstructureNotifyMask,
                   &event);
        XFlush(m_display);
        QTRY_VERIFY2(windowStates(window).contains(skipPager), "the window manager did not answer");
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
        cfg.insert(QStringLiteral("onboarding_shown"), true);
        config::saveConfig(cfg);
        m_app = std::make_unique<AssistantApp>(
            lectaro::app::overlayParts(QStringLiteral("token"), QStringLiteral("http://127.0.0.1:9")));
        m_app->setGeometry(200, 100, 680, 620);
        m_app->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_app.get()));
        QTRY_VERIFY(stacking().contains(quint64(m_app->winId())));
    }
    void cleanup() {
        m_app.reset();
        m_dir.reset();
    }

    // A click on the overlay's header activates the overlay and the window manager raises it; the
    // open capture window stays above it, marked as the overlay's own. Writes popup-above-overlay.png.
    void clickOnOverlayKeepsCaptureAbove() {
        m_app->openCapture();
        CaptureWindow* capture = m_app->findChild<CaptureWindow*>();
        QVERIFY(capture);
        QVERIFY(QTest::qWaitForWindowExposed(capture));
        QTRY_VERIFY(above(capture, m_app.get()));
        Window owner = 0;
        QVERIFY(XGetTransientForHint(m_display, Window(capture->winId()), &owner));
        QCOMPARE(quint64(owner), quint64(m_app->winId()));

        QWidget* header = m_app->header();
        QVERIFY(clickAt(header, QPoint(header->width() / 2, header->height() / 2)));
        QTRY_VERIFY(m_app->isActiveWindow());
        windowManagerRoundTrip(capture->winId());
        QVERIFY2(above(capture, m_app.get()), "the capture window went under the overlay");
        const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        QVERIFY(screen.save(QDir(qEnvironmentVariable("LECTARO_BINARY_DIR", QDir::currentPath()))
                                .filePath(QStringLiteral("popup-above-overlay.png"))));
    }

    // The hints go to the tray, or the taskbar, with the overlay and come back with it at the page
    // they were on; once closed they stay closed.
    void hintsFollowTheOverlay_data() {
        QTest::addColumn<bool>("tray");
        QTest::newRow("tray") << true;
        QTest::newRow("taskbar") << false;
    }
    void hintsFollowTheOverlay() {
        QFETCH(bool, tray);
        m_app->openOnboarding();
        OnboardingWindow* hints = m_app->findChild<OnboardingWindow*>();
        QVERIFY(hints);
        QVERIFY(QTest::qWaitForWindowExposed(hints));
        hints->next();
        const int page = hints->step();
        auto away = [&] {
            if (tray)
                m_app->minimizeToTray();
            else
                m_app->minimize();
        };
        auto back = [&] {
            if (tray)
                m_app->restoreFromTray();
            else
                m_app->showNormal();
        };
        away();
        QTRY_VERIFY(!hints->isVisible());
        back();
        QTRY_VERIFY(m_app->isVisible() && !m_app->isMinimized());
        QTRY_VERIFY(hints->isVisible());
        QCOMPARE(hints->step(), page);

        QPointer<OnboardingWindow> closed(hints);
        hints->close();
        QTRY_VERIFY(closed.isNull());
        away();
        QTRY_VERIFY(tray ? !m_app->isVisible() : m_app->isMinimized());
        back();
        QTRY_VERIFY(m_app->isVisible() && !m_app->isMinimized());
        QVERIFY(QTest::qWaitForWindowExposed(m_app.get()));
        QVERIFY(m_app->findChildren<OnboardingWindow*>().isEmpty());
        for (QWidget* w : QApplication::topLevelWidgets())
            QVERIFY2(!w->isVisible() || !qobject_cast<OnboardingWindow*>(w), "the closed hints came back");
    }
};

QTEST_MAIN(TestPopupsX11)
#include "test_popups_x11.moc"
