// The overlay's chrome on a real X server (Xvfb): every pointer event comes from the X server
// (xdotool through XTEST), the hotkeys are pressed while another X client holds the keyboard focus,
// and the tray icon is docked in a real tray host.
#include "app/Composition.h"
#include "platform/PlatformFactory.h"
#include "support/RecordingHttpServer.h"
#include "support/TempDataDir.h"
#include "ui/overlay/AssistantApp.h"
#include "ui/overlay/ResizeGrip.h"
#include "ui/overlay/TextArea.h"
#include "ui/popups/RatingWindow.h"
#include "ui/theme/LabelButton.h"

#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QtTest>

#include <atomic>
#include <memory>
#include <optional>

using namespace lectaro;
using namespace lectaro::ui;
using test::RecordingHttpServer;

namespace {

bool xdo(const QStringList& args) {
    return QProcess::execute(QStringLiteral("xdotool"), args) == 0;
}

// Moves the real pointer to a point of the screen.
bool pointerTo(QPoint global) {
    return xdo({QStringLiteral("mousemove"), QString::number(global.x()), QString::number(global.y())});
}

// The pointer events the program has handled, as the X server delivered them: a wait on one of them
// proves that everything the X server sent before it has been handled too (one connection, in order).
class PointerEvents : public QObject {
public:
    PointerEvents() { qApp->installEventFilter(this); }
    ~PointerEvents() override { qApp->removeEventFilter(this); }

    // Waits until an event of `type` at the global point `at` has been handled.
    bool waitFor(QEvent::Type type, QPoint at, int timeoutMs = 10000) {
        return QTest::qWaitFor([&] { return find(type, at) != nullptr; }, timeoutMs);
    }
    // Where in its top-level window the last such event landed, as the X server reported it.
    std::optional<QPoint> windowPosition(QEvent::Type type, QPoint at) const {
        for (auto it = m_seen.crbegin(); it != m_seen.crend(); ++it)
            if (it->type == type && it->global == at && it->inWindow)
                return it->inWindow;
        return std::nullopt;
    }
    void clear() { m_seen.clear(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const QEvent::Type type = event->type();
        if (type == QEvent::MouseMove || type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease) {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            Seen seen{type, mouse->globalPosition().toPoint(), std::nullopt};
            // The top-level window gets the event first, in its own coordinates.
            if (qobject_cast<QWindow*>(watched))
                seen.inWindow = mouse->position().toPoint();
            m_seen.append(seen);
        }
        return QObject::eventFilter(watched, event);
    }

private:
    struct Seen {
        QEvent::Type type;
        QPoint global;
        std::optional<QPoint> inWindow;
    };
    const Seen* find(QEvent::Type type, QPoint at) const {
        for (auto it = m_seen.crbegin(); it != m_seen.crend(); ++it)
            if (it->type == type && it->global == at)
                return &*it;
        return nullptr;
    }
    QList<Seen> m_seen;
};

// Waits until the X server holds the window where Qt has put it: a pointer move into it arrives
// with window coordinates that match. Before that, edge zones would be looked up at the wrong
// place, and a pointer resting where the window lands sends no move at all.
bool waitForServerGeometry(QWidget& window) {
    PointerEvents events;
    const QDeadlineTimer deadline(10000);
    for (int nudge = 1; !deadline.hasExpired(); ++nudge) {
        const QPoint global = window.geometry().center() + QPoint(nudge % 8, 0);
        events.clear();
        if (!pointerTo(global))
            return false;
        if (events.waitFor(QEvent::MouseMove, global, 1000) &&
            events.windowPosition(QEvent::MouseMove, global) == global - window.geometry().topLeft())
            return true;
    }
    return false;
}

// Moves the pointer to `global` and waits until the program has handled the move.
bool pointerToHandled(PointerEvents& events, QPoint global) {
    return pointerTo(global) && events.waitFor(QEvent::MouseMove, global);
}

// Presses the left button at `from`, moves to `to` in a few steps and releases it there, each step
// handled by the program before the next is made.
bool drag(QPoint from, QPoint to) {
    PointerEvents events;
    // A move first, so that the press comes with the pointer already over its window.
    if (!pointerTo(from) || !xdo({QStringLiteral("mousedown"), QStringLiteral("1")}) ||
        !events.waitFor(QEvent::MouseButtonPress, from))
        return false;
    for (int step = 1; step <= 4; ++step) {
        const QPoint point = from + (to - from) * step / 4;
        if (!pointerToHandled(events, point))
            return false;
    }
    return xdo({QStringLiteral("mouseup"), QStringLiteral("1")}) && events.waitFor(QEvent::MouseButtonRelease, to);
}

bool key(const QString& combination) {
    return xdo({QStringLiteral("key"), combination});
}

// A process of the test that ends with it.
struct Helper {
    QProcess process;
    ~Helper() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(3000);
        }
    }
};

} // namespace

class TestChromeX11 : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempDataDir> m_dir;
    std::unique_ptr<AssistantApp> m_app;

    AssistantApp& app() {
        if (!m_app) {
            m_app = std::make_unique<AssistantApp>(
                lectaro::app::overlayParts(QStringLiteral("token"), RecordingHttpServer::refusingUrl()));
            m_app->show();
        }
        return *m_app;
    }

    QPoint at(int x, int y) { return app().mapToGlobal(QPoint(x, y)); }

    // Another X client takes the keyboard focus, as the lecture's video call would.
    void focusElsewhere(Helper& holder) {
        holder.process.start(QStringLiteral("xmessage"),
                             {QStringLiteral("-name"), QStringLiteral("lectaro-focus"), QStringLiteral("-geometry"),
                              QStringLiteral("+900+650"), QStringLiteral("the video call")});
        QVERIFY(holder.process.waitForStarted());
        QProcess search;
        search.start(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--sync"),
                                                 QStringLiteral("--classname"), QStringLiteral("lectaro-focus")});
        QVERIFY(search.waitForFinished(10000));
        const QString id = QString::fromLatin1(search.readAllStandardOutput()).split(QLatin1Char('\n')).first();
        QVERIFY(!id.isEmpty());
        QVERIFY(xdo({QStringLiteral("windowfocus"), QStringLiteral("--sync"), id}));
        QTRY_VERIFY(!app().isActiveWindow());
    }

    // The icon's own window is embedded in the tray host and shown there.
    bool iconDocked() {
        QWidget* docked = nullptr;
        const auto waitForIt = [&] {
            const auto tops = QApplication::topLevelWidgets();
            for (QWidget* w : tops)
                if (w->objectName() == QLatin1String("QSystemTrayIconSys") && w->isVisible() && w->windowHandle() &&
                    w->windowHandle()->isExposed())
                    docked = w;
            return docked != nullptr;
        };
        return QTest::qWaitFor(waitForIt, 10000) && QTest::qWaitForWindowExposed(docked);
    }

private Q_SLOTS:
    void initTestCase() { QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb")); }
    void init() {
        m_dir = std::make_unique<test::TempDataDir>();
        // The usage hints of a first start would open over the window and take its clicks.
        util::JsonObject cfg;
        cfg.insert(QStringLiteral("onboarding_shown"), true);
        config::saveConfig(cfg);
        QVERIFY(QTest::qWaitForWindowExposed(&app()));
        app().setGeometry(100, 60, 680, 620);
        QTRY_COMPARE(app().geometry(), QRect(100, 60, 680, 620));
        QVERIFY2(waitForServerGeometry(app()), "the X server never placed the window at 100,60");
    }
    void cleanup() {
        m_app.reset();
        m_dir.reset();
    }

    // ---- Edge zones and resize with the real pointer ---------------------------------------------------

    void bottomRightCorner() {
        AssistantApp& a = app();
        QVERIFY(pointerTo(at(a.width() - 3, a.height() - 3)));
        QTRY_COMPARE(a.cursor().shape(), Qt::SizeFDiagCursor);
        QVERIFY(drag(at(a.width() - 3, a.height() - 3), at(a.width() - 3 + 50, a.height() - 3 + 20)));
        QTRY_COMPARE(a.geometry(), QRect(100, 60, 730, 640));
        QCOMPARE(a.resizeDir(), 0u);
    }

    void topRightCorner() {
        AssistantApp& a = app();
        QVERIFY(pointerTo(at(a.width() - 2, 2)));
        QTRY_COMPARE(a.cursor().shape(), Qt::SizeBDiagCursor);
        // The header lies under this zone: the resize wins, the window does not move with it.
        QVERIFY(drag(at(a.width() - 2, 2), at(a.width() - 2 + 40, 2 - 30)));
        QTRY_COMPARE(a.geometry(), QRect(100, 30, 720, 650));
    }

    void edgeCursors_data() {
        QTest::addColumn<QPoint>("point"); // negative: from the right or bottom edge
        QTest::addColumn<int>("shape");
        QTest::newRow("bottom_side") << QPoint(300, -2) << int(Qt::SizeVerCursor);
        QTest::newRow("right_side") << QPoint(-2, 300) << int(Qt::SizeHorCursor);
        QTest::newRow("top_side") << QPoint(300, 1) << int(Qt::SizeVerCursor);
        QTest::newRow("left_side") << QPoint(1, 300) << int(Qt::SizeHorCursor);
        QTest::newRow("top_left_corner") << QPoint(2, 2) << int(Qt::SizeFDiagCursor);
        QTest::newRow("bottom_left_corner") << QPoint(2, -2) << int(Qt::SizeBDiagCursor);
        QTest::newRow("inside") << QPoint(300, 300) << int(Qt::ArrowCursor);
    }

    void edgeCursors() {
        QFETCH(QPoint, point);
        QFETCH(int, shape);
        AssistantApp& a = app();
        const QPoint local(point.x() < 0 ? a.width() + point.x() : point.x(),
                           point.y() < 0 ? a.height() + point.y() : point.y());
        QVERIFY(pointerTo(at(local.x(), local.y())));
        QTRY_COMPARE(int(a.cursor().shape()), shape);
    }

    // Dragged far to the right, the left edge stops at the minimum width; the right edge stays.
    void leftEdgeStopsAtTheMinimum() {
        AssistantApp& a = app();
        QVERIFY(drag(at(2, 300), at(2 + 400, 300)));
        QTRY_COMPARE(a.width(), 580);
        QCOMPARE(a.geometry().right(), 100 + 680 - 1);
        QCOMPARE(a.height(), 620);
        QCOMPARE(a.y(), 60);
    }

    void gripStopsAtTheMinimum() {
        AssistantApp& a = app();
        const QPoint grip = a.grip()->mapToGlobal(a.grip()->rect().center());
        QVERIFY(drag(grip, grip - QPoint(400, 500)));
        QTRY_COMPARE(a.size(), QSize(580, 380));
        QCOMPARE(a.pos(), QPoint(100, 60));
        QVERIFY(drag(a.grip()->mapToGlobal(a.grip()->rect().center()),
                     a.grip()->mapToGlobal(a.grip()->rect().center()) + QPoint(60, 30)));
        QTRY_COMPARE(a.size(), QSize(640, 410));
        QCOMPARE(a.pos(), QPoint(100, 60));
    }

    // Near the left edge of a widget in the middle, nothing resizes: the text area keeps its cursor.
    void middleWidgetEdgeDoesNotResize() {
        AssistantApp& a = app();
        TextArea* answers = a.textArea();
        const QPoint p = answers->mapToGlobal(QPoint(2, answers->height() / 2));
        PointerEvents events;
        QVERIFY(pointerToHandled(events, p + QPoint(20, 0)));
        QVERIFY2(pointerToHandled(events, p), "the move to the edge never reached the program");
        QCOMPARE(a.cursor().shape(), Qt::ArrowCursor);
        // drag() returns once the release has been handled: a resize would have started by then.
        QVERIFY(drag(p, p + QPoint(60, 0)));
        QCOMPARE(a.geometry(), QRect(100, 60, 680, 620));
    }

    void headerDragMovesOnlyFromItsBackground() {
        AssistantApp& a = app();
        QWidget* header = a.header();
        // A point of the header's own background, clear of the edge zones.
        QPoint background;
        for (int x = header->width() / 2; x < header->width() - 20; ++x) {
            if (!header->childAt(x, header->height() / 2)) {
                background = QPoint(x, header->height() / 2);
                break;
            }
        }
        QVERIFY(!background.isNull());
        const QPoint from = header->mapToGlobal(background);
        QVERIFY(drag(from, from + QPoint(30, 40)));
        QTRY_COMPARE(a.geometry(), QRect(130, 100, 680, 620));

        // The status text is a child: dragging it moves nothing.
        QWidget* status = a.statusLabel();
        const QPoint text = status->mapToGlobal(status->rect().center());
        QVERIFY(drag(text, text + QPoint(30, 40)));
        QCOMPARE(a.geometry(), QRect(130, 100, 680, 620));
    }

    // ---- Global hotkeys, another client holding the focus ---------------------------------------------

    void hotkeysWorkWhileAnotherClientHasTheFocus() {
        AssistantApp& a = app();
        QVERIFY2(a.hotkeysActive(), qPrintable(a.hotkeysUnavailableReason()));
        Helper holder;
        focusElsewhere(holder);
        QSignalSpy pressed(&a, &AssistantApp::hotkeyPressed);

        QVERIFY(key(QStringLiteral("ctrl+shift+p")));
        QTRY_VERIFY(a.isPaused());
        QVERIFY(key(QStringLiteral("ctrl+shift+p")));
        QTRY_VERIFY(!a.isPaused());
        QVERIFY(key(QStringLiteral("ctrl+shift+x")));
        QTRY_COMPARE(pressed.count(), 3);
        QCOMPARE(pressed.last().first().toString(), QStringLiteral("cut"));

        // With CapsLock and NumLock on, the same combinations still fire.
        QVERIFY(key(QStringLiteral("Caps_Lock")));
        QVERIFY(key(QStringLiteral("Num_Lock")));
        QVERIFY(key(QStringLiteral("ctrl+shift+p")));
        QTRY_VERIFY(a.isPaused());
        QVERIFY(key(QStringLiteral("Caps_Lock")));
        QVERIFY(key(QStringLiteral("Num_Lock")));
        QVERIFY(key(QStringLiteral("ctrl+shift+p")));
        QTRY_VERIFY(!a.isPaused());
    }

    // A combination another client holds leaves no hotkeys; the next valid settings register both,
    // and the old combinations no longer fire.
    void takenCombinationLeavesNoneAndValidOnesComeBack() {
        AssistantApp& a = app();
        std::unique_ptr<ports::GlobalHotkeys> other = platform::createGlobalHotkeys(); // another X client
        QVERIFY(other->registerHotkey({ports::KeyCombo::Ctrl | ports::KeyCombo::Alt, "k"}, [] {}));
        Helper holder;
        focusElsewhere(holder);
        QSignalSpy pressed(&a, &AssistantApp::hotkeyPressed);

        config::Settings taken = a.userSettings();
        taken.hotkeyCut = QStringLiteral("ctrl+alt+k");
        a.applySettings(taken);
        QVERIFY(!a.hotkeysActive());
        QCOMPARE(a.hotkeyLabel()->text(), QStringLiteral("ctrl+alt+k  cut   |   ctrl+shift+p  pause"));
        // The pause combination was released too: another client can grab it, and its press goes there.
        std::atomic<int> otherPresses{0};
        QVERIFY(other->registerHotkey({ports::KeyCombo::Ctrl | ports::KeyCombo::Shift, "p"}, [&] { ++otherPresses; }));
        QVERIFY(key(QStringLiteral("ctrl+shift+p")));
        QTRY_COMPARE(otherPresses.load(), 1);
        QVERIFY(!a.isPaused());
        other->unregisterAll();

        config::Settings unreadable = a.userSettings();
        unreadable.hotkeyCut = QStringLiteral("ctrl+banana");
        a.applySettings(unreadable);
        QVERIFY(!a.hotkeysActive());

        config::Settings valid = a.userSettings();
        valid.hotkeyCut = QStringLiteral("ctrl+alt+j");
        valid.hotkeyPause = QStringLiteral("ctrl+shift+p");
        a.applySettings(valid);
        QVERIFY(a.hotkeysActive());
        QVERIFY(key(QStringLiteral("ctrl+alt+j")));
        QTRY_COMPARE(pressed.count(), 1);
        QCOMPARE(pressed.last().first().toString(), QStringLiteral("cut"));
        QVERIFY(key(QStringLiteral("ctrl+shift+p")));
        QTRY_VERIFY(a.isPaused());
        // The old cut combination is free again: another client grabs it and gets its press.
        QVERIFY(other->registerHotkey({ports::KeyCombo::Ctrl | ports::KeyCombo::Shift, "x"}, [&] { ++otherPresses; }));
        QVERIFY(key(QStringLiteral("ctrl+shift+x")));
        QTRY_COMPARE(otherPresses.load(), 2);
        QCOMPARE(pressed.count(), 2);
        other->unregisterAll();

        // The close removes them: the other client can take the combination now.
        a.doClose();
        QVERIFY(!a.hotkeysActive());
        QVERIFY(other->registerHotkey({ports::KeyCombo::Ctrl | ports::KeyCombo::Alt, "j"}, [] {}));
        other->unregisterAll();
    }

    // A press that arrives while combinations are being grabbed fires at once: only the hotkeys'
    // own thread reads their connection, so no press waits in a queue for some later X event.
    void hotkeyPressedDuringRegistrationFiresAtOnce() {
        std::unique_ptr<ports::GlobalHotkeys> other = platform::createGlobalHotkeys(); // another X client
        const ports::KeyCombo taken{ports::KeyCombo::Ctrl | ports::KeyCombo::Alt, "k"};
        QVERIFY(other->registerHotkey(taken, [] {}));
        std::unique_ptr<ports::GlobalHotkeys> hotkeys = platform::createGlobalHotkeys();
        std::atomic<int> presses{0};
        QVERIFY(hotkeys->registerHotkey({ports::KeyCombo::Ctrl | ports::KeyCombo::Alt, "m"}, [&] { ++presses; }));
        // The key is held down, not released: a press that one thread read off the connection
        // while the other slept must fire by itself, without the release to wake anybody.
        for (int round = 1; round <= 15; ++round) {
            QProcess press;
            press.start(QStringLiteral("xdotool"), {QStringLiteral("keydown"), QStringLiteral("ctrl+alt+m")});
            QVERIFY(press.waitForStarted());
            // Registration goes on while the press travels: each refused grab is a round trip to
            // the X server on the hotkeys' connection.
            int attempts = 0;
            do {
                QVERIFY(!hotkeys->registerHotkey(taken, [] {}));
                ++attempts;
            } while (!press.waitForFinished(0) || attempts < 3);
            for (int i = 0; i < 3; ++i)
                QVERIFY(!hotkeys->registerHotkey(taken, [] {}));
            const bool fired = QTest::qWaitFor([&] { return presses.load() == round; }, 5000);
            QVERIFY(xdo({QStringLiteral("keyup"), QStringLiteral("ctrl+alt+m")}));
            QVERIFY2(fired, qPrintable(QStringLiteral("press %1 did not fire while the key was held (%2 fired)")
                                           .arg(round)
                                           .arg(presses.load())));
        }
        hotkeys->unregisterAll();
        other->unregisterAll();
    }

    // ---- Tray, in a real tray host ------------------------------------------------------------------------

    void trayShowAndQuit() {
        Helper tray;
        tray.process.start(QStringLiteral("trayer"),
                           {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                            QStringLiteral("right"), QStringLiteral("--height"), QStringLiteral("32")});
        QVERIFY(tray.process.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 10000);
        AssistantApp& a = app();

        a.minimize();
        QVERIFY(a.isInTray());
        QVERIFY(!a.isVisible());
        QSystemTrayIcon* icon = a.trayIcon();
        QCOMPARE(icon->toolTip(), QStringLiteral("Lectaro"));
        QCOMPARE(a.trayMenu()->actions().size(), 2);
        QCOMPARE(a.trayMenu()->actions().at(0)->text(), QStringLiteral("Show"));
        QCOMPARE(a.trayMenu()->defaultAction(), a.trayMenu()->actions().at(0));
        QCOMPARE(a.trayMenu()->actions().at(1)->text(), QStringLiteral("Quit"));
        QTRY_VERIFY_WITH_TIMEOUT(icon->geometry().isValid() && icon->geometry().width() > 0, 10000);

        // The hotkeys work on while the window is in the tray.
        QVERIFY(key(QStringLiteral("ctrl+shift+p")));
        QTRY_VERIFY(a.isPaused());

        // A click on the icon is "Show": back on top with the focus, the icon gone.
        QVERIFY(iconDocked());
        QVERIFY(pointerTo(icon->geometry().center()));
        QVERIFY(xdo({QStringLiteral("click"), QStringLiteral("1")}));
        QTRY_VERIFY(a.isVisible());
        QVERIFY(!a.isInTray());
        QVERIFY(a.windowFlags() & Qt::WindowStaysOnTopHint);
        QTRY_VERIFY(a.isActiveWindow());

        // Again to the tray, then "Quit" from the icon's menu: the rating window.
        a.minimize();
        icon = a.trayIcon();
        QVERIFY(icon);
        QVERIFY(iconDocked());
        QVERIFY(pointerTo(icon->geometry().center()));
        QVERIFY(xdo({QStringLiteral("click"), QStringLiteral("3")}));
        QMenu* menu = a.trayMenu();
        QTRY_VERIFY(menu->isVisible());
        QVERIFY(QTest::qWaitForWindowExposed(menu));
        QAction* quit = menu->actions().at(1);
        QVERIFY(pointerTo(menu->mapToGlobal(menu->actionGeometry(quit).center())));
        // The click lands on "Quit" only once the menu has seen the pointer over it.
        QTRY_COMPARE(menu->activeAction(), quit);
        QVERIFY(xdo({QStringLiteral("click"), QStringLiteral("1")}));
        QTRY_VERIFY(a.ratingWindow() && a.ratingWindow()->isVisible());
        QVERIFY(!a.isInTray());
        QVERIFY(!a.isClosing());
        QTest::mousePress(a.ratingWindow()->skipButton(), Qt::LeftButton);
        QVERIFY(a.isClosing());
    }
};

QTEST_MAIN(TestChromeX11)
#include "test_chrome_x11.moc"
