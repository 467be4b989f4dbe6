// Global hotkeys on a Wayland session through the desktop's global-shortcuts portal. No desktop
// offers that portal here, so a stand-in speaks its D-Bus interface on a private session bus
// (dbus-run-session), on a connection and thread of its own as a separate program would.
#include "app/Composition.h"
#include "platform/PlatformFactory.h"
#include "platform/linux/GlobalHotkeysPortal.h"
#include "support/RecordingHttpServer.h"
#include "support/TempDataDir.h"
#include "ui/overlay/AssistantApp.h"
#include "ui/theme/ToolTip.h"

#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QLabel>
#include <QThread>
#include <QtTest>

#include <future>
#include <mutex>

using namespace lectaro;

namespace {

// One entry of the list that BindShortcuts receives; on the bus it is a structure of a string and
// a string-to-variant map, (sa{sv}).
struct Shortcut {
    QString id;
    QVariantMap options;
};

// The order written here must match the order read in the operator below. Qt also runs this
// operator on a default-made value when the type is registered, to work out its D-Bus signature,
// so a changed field order changes the signature too.
QDBusArgument& operator<<(QDBusArgument& a, const Shortcut& s) {
    a.beginStructure();
    a << s.id << s.options;
    a.endStructure();
    return a;
}

const QDBusArgument& operator>>(const QDBusArgument& a, Shortcut& s) {
    a.beginStructure();
    a >> s.id >> s.options;
    a.endStructure();
    return a;
}

} // namespace

// The macro specializes a Qt template and has to stand at global scope, hence the break in the
// unnamed namespace.
Q_DECLARE_METATYPE(Shortcut)

namespace {

const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");

// Turns the caller's unique bus name into the form used inside portal object paths: ":1.42" loses
// its colon and becomes "1_42", since a path element may hold neither colon nor dot.
QString escapedSender(const QDBusMessage& message) {
    QString sender = message.service().mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    return sender;
}

// What the stand-in saw, read by the test thread.
struct PortalLog {
    // Guards the three fields below: the portal's thread writes them while the test thread reads
    // and clears them.
    std::mutex mutex;
    QStringList calls;               // "CreateSession", "BindShortcuts", "Close"
    QMap<QString, QString> triggers; // shortcut id -> preferred trigger, from the last bind
    // Path of the session created last. A later CreateSession overwrites it and Close leaves it
    // alone, so activations go out for the newest session.
    QString session;
};

// The signalling half of the fake portal. It lives on m_thread and shares its log and bus
// connection with BindHandler, which answers the method calls.
class FakePortal : public QObject {
    Q_OBJECT
public:
    FakePortal(PortalLog& log) : m_log(log) {}
    // Not owned. It is set on the portal's thread in initTestCase and must be set before respond()
    // or activate() runs.
    QDBusConnection* bus = nullptr;
    PortalLog& m_log;

    // Sends the answer to a request as a signal, separate from the method's reply. For sender
    // ":1.42" and token "t1" the signal leaves from
    // /org/freedesktop/portal/desktop/request/1_42/t1, so the caller has to listen on that same
    // path.
    void respond(const QDBusMessage& call, const QString& token, const QVariantMap& results) {
        const QString path = kPath + QStringLiteral("/request/") + escapedSender(call) + QLatin1Char('/') + token;
        QDBusMessage signal = QDBusMessage::createSignal(path, QStringLiteral("org.freedesktop.portal.Request"),
                                                         QStringLiteral("Response"));
        // Response code 0 means success. The uint cast matters because D-Bus signals are matched
        // by type, and a plain 0 would go out as a signed integer.
        signal << uint(0) << results;
        bus->send(signal);
    }

public Q_SLOTS:
    // Must stay a slot, because the test class invokes it by name. The session path is copied
    // under the lock, and the lock is let go before the signal is sent.
    void activate(const QString& id) {
        QString session;
        {
            std::lock_guard lock(m_log.mutex);
            session = m_log.session;
        }
        QDBusMessage signal = QDBusMessage::createSignal(
            kPath, QStringLiteral("org.freedesktop.portal.GlobalShortcuts"), QStringLiteral("Activated"));
        // The argument types are part of the interface: object path, string, unsigned 64-bit
        // timestamp and options map.
        signal << QVariant::fromValue(QDBusObjectPath(session)) << id << qulonglong(1) << QVariantMap();
        bus->send(signal);
    }
};

// The portal object: the version property, CreateSession and BindShortcuts, read by hand.
class BindHandler : public QDBusVirtualObject {
public:
    explicit BindHandler(FakePortal* portal) : m_portal(portal) {}
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

private:
    FakePortal* m_portal;
};

// A session object: records its Close.
class SessionAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Session")
public:
    // The adaptor becomes a child of the session object and is deleted with it; Qt exports its
    // slots under the interface name given in the class info.
    SessionAdaptor(QObject* session, PortalLog& log) : QDBusAbstractAdaptor(session), m_log(log) {}

public Q_SLOTS:
    void Close() {
        std::lock_guard lock(m_log.mutex);
        m_log.calls << QStringLiteral("Close");
    }

private:
    PortalLog& m_log;
};

// Dispatches on the member name and the argument count, without looking at the interface.
// Returning false makes QtDBus answer the caller with an error.
bool BindHandler::handleMessage(const QDBusMessage& message, const QDBusConnection& connection) {
    const QList<QVariant> args = message.arguments();
    if (message.member() == QLatin1String("Get")) { // the interface's version property
        // A property read returns its value wrapped in a variant, so the uint goes inside
        // QDBusVariant; a bare uint would have the wrong reply signature.
        connection.send(message.createReply(QVariant::fromValue(QDBusVariant(uint(1)))));
        return true;
    }
    if (message.member() == QLatin1String("CreateSession") && args.size() == 1) {
        const QVariantMap options = qdbus_cast<QVariantMap>(args.at(0));
        // The caller picks the last path element: sender ":1.42" with session_handle_token "s1"
        // gives /org/freedesktop/portal/desktop/session/1_42/s1.
        const QString session = kPath + QStringLiteral("/session/") + escapedSender(message) + QLatin1Char('/') +
                                options.value(QStringLiteral("session_handle_token")).toString();
        {
            std::lock_guard lock(m_portal->m_log.mutex);
            m_portal->m_log.calls << QStringLiteral("CreateSession");
            m_portal->m_log.session = session;
        }
        // Owned by the portal, so sessions stay registered after Close and go away when
        // cleanupTestCase deletes the portal. Parent and child must share a thread, which holds
        // because this handler was created on the portal's thread.
        auto* object = new QObject(m_portal);
        new SessionAdaptor(object, m_portal->m_log);
        // Registered before the answer goes out, so the caller can reach the session's Close as
        // soon as it learns the path.
        m_portal->bus->registerObject(session, object);
        const QString token = options.value(QStringLiteral("handle_token")).toString();
        // The reply's handle has "x" where respond() puts the sender, so the caller hears the
        // answer by listening on the path built from its own name and token, not on the returned
        // one.
        connection.send(
            message.createReply(QVariant::fromValue(QDBusObjectPath(kPath + QStringLiteral("/request/x/") + token))));
        QVariantMap results;
        results.insert(QStringLiteral("session_handle"), session);
        m_portal->respond(message, token, results);
        return true;
    }
    // A CreateSession with the wrong number of arguments ends here too and is refused.
    if (message.member() != QLatin1String("BindShortcuts") || args.size() != 4)
        return false;
    // Unpacks the array through the Shortcut operator above; this needs the types registered in
    // initTestCase.
    const QList<Shortcut> list = qdbus_cast<QList<Shortcut>>(args.at(1));
    const QVariantMap options = qdbus_cast<QVariantMap>(args.at(3));
    {
        // The call and its triggers are recorded under one lock, so a test that sees
        // "BindShortcuts" in the log also sees the complete triggers of that bind.
        std::lock_guard lock(m_portal->m_log.mutex);
        m_portal->m_log.calls << QStringLiteral("BindShortcuts");
        // A bind replaces the earlier set; without this, shortcuts missing from the new list would
        // linger in the log.
        m_portal->m_log.triggers.clear();
        for (const Shortcut& s : list)
            m_portal->m_log.triggers.insert(s.id, s.options.value(QStringLiteral("preferred_trigger")).toString());
    }
    const QString token = options.value(QStringLiteral("handle_token")).toString();
    connection.send(
        message.createReply(QVariant::fromValue(QDBusObjectPath(kPath + QStringLiteral("/request/x/") + token))));
    m_portal->respond(message, token, {});
    return true;
}

// Returns a copy taken under the lock, so the QTRY macros can poll it while the portal's thread
// appends.
QStringList calls(PortalLog& log) {
    std::lock_guard lock(log.mutex);
    return log.calls;
}

} // namespace

class TestHotkeysPortal : public QObject {
    Q_OBJECT

    PortalLog m_log;
    QThread m_thread;
    FakePortal* m_portal = nullptr;
    std::unique_ptr<BindHandler> m_handler;

    // Blocks until the portal's thread has sent the signal, not until the app has handled it, so
    // callers poll for the effect. Calling it while freezePortal() holds that thread would
    // deadlock, since the test thread could no longer release it.
    void activate(const QString& id) {
        QMetaObject::invokeMethod(m_portal, "activate", Qt::BlockingQueuedConnection, Q_ARG(QString, id));
    }

    // Forgets the calls so far and holds the portal's thread until the returned promise is kept:
    // meanwhile the desktop answers nothing.
    std::promise<void> freezePortal() {
        {
            std::lock_guard lock(m_log.mutex);
            m_log.calls.clear();
        }
        // If a failed check leaves the test early, destroying the promise also makes the future
        // ready, so the portal's thread is let go in that case as well.
        std::promise<void> release;
        QMetaObject::invokeMethod(
            m_portal, [busy = release.get_future().share()] { busy.wait(); }, Qt::QueuedConnection);
        return release;
    }

private Q_SLOTS:
    void initTestCase() {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            QSKIP("needs a private session bus (dbus-run-session)");
        // Both the element and the list type need registering before a message holding them can be
        // unpacked.
        qDBusRegisterMetaType<Shortcut>();
        qDBusRegisterMetaType<QList<Shortcut>>();
        // The thread has to be running before the blocking call below, which waits for its event
        // loop.
        m_thread.start();
        m_portal = new FakePortal(m_log);
        m_portal->moveToThread(&m_thread);
        bool ok = false;
        QMetaObject::invokeMethod(
            m_portal,
            [this, &ok] {
                // Static, so the connection outlives this lambda and the pointer kept in bus stays
                // valid. Its own connection name keeps it apart from the process's shared session
                // bus, giving it a separate unique name.
                static QDBusConnection bus =
                    QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-portal"));
                m_portal->bus = &bus;
                m_handler = std::make_unique<BindHandler>(m_portal);
                // The object is registered before the service name is claimed, so a client that
                // finds the name also finds the object behind it.
                ok = bus.registerVirtualObject(kPath, m_handler.get()) &&
                     bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop"));
            },
            Qt::BlockingQueuedConnection);
        QVERIFY(ok);
        qputenv("WAYLAND_DISPLAY", "wayland-lectaro-test");
    }

    // The portal is deleted on its own thread, together with its session objects, while the event
    // loop still runs; quitting first would leave the blocking call waiting forever. The pointer
    // is null if initTestCase skipped before creating the portal.
    void cleanupTestCase() {
        if (m_portal) {
            QMetaObject::invokeMethod(
                m_portal, [this] { delete m_portal; }, Qt::BlockingQueuedConnection);
            m_portal = nullptr;
        }
        m_thread.quit();
        m_thread.wait();
    }

    // Modifiers are upper case in a fixed order, so Meta and Alt come out as ALT+LOGO. Key names
    // are translated: "x" stays lower case, "f5" becomes "F5" and "pagedown" becomes "Page_Down".
    void triggers_data() {
        QTest::addColumn<unsigned>("modifiers");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("trigger");
        QTest::newRow("default") << unsigned(ports::KeyCombo::Ctrl | ports::KeyCombo::Shift) << "x"
                                 << "CTRL+SHIFT+x";
        QTest::newRow("logo") << unsigned(ports::KeyCombo::Meta | ports::KeyCombo::Alt) << "f5"
                              << "ALT+LOGO+F5";
        QTest::newRow("named") << unsigned(ports::KeyCombo::Ctrl) << "pagedown"
                               << "CTRL+Page_Down";
    }

    void triggers() {
        QFETCH(unsigned, modifiers);
        QFETCH(QString, key);
        QFETCH(QString, trigger);
        QCOMPARE(QString::fromStdString(platform::portalTrigger({modifiers, key.toStdString()})), trigger);
    }

    // The overlay binds both hotkeys through the portal; activations pause and resume; new settings
    // close the session and bind the new keys.
    void overlayUsesThePortal() {
        test::TempDataDir dir;
        ui::AssistantApp app(
            lectaro::app::overlayParts(QStringLiteral("token"), test::RecordingHttpServer::refusingUrl()));
        QVERIFY2(app.hotkeysActive(), qPrintable(app.hotkeysUnavailableReason()));
        QVERIFY(app.hotkeysUnavailableReason().isEmpty());
        // Polled because the portal answers from another thread. The exact list relies on an empty
        // log, which holds because triggers() makes no portal calls.
        QTRY_COMPARE(calls(m_log), (QStringList{"CreateSession", "BindShortcuts"}));
        {
            std::lock_guard lock(m_log.mutex);
            QCOMPARE(m_log.triggers.size(), 2);
            QCOMPARE(m_log.triggers.value("lectaro-1"), QStringLiteral("CTRL+SHIFT+x"));
            QCOMPARE(m_log.triggers.value("lectaro-2"), QStringLiteral("CTRL+SHIFT+p"));
        }
        // The spy is in place before the first activation, as both presses are counted below: one
        // for pause and one for cut.
        QSignalSpy pressed(&app, &ui::AssistantApp::hotkeyPressed);
        activate(QStringLiteral("lectaro-2"));
        // Waiting for the pause first fixes the order of the two presses, so the last one recorded
        // must be "cut".
        QTRY_VERIFY(app.isPaused());
        activate(QStringLiteral("lectaro-1"));
        QTRY_COMPARE(pressed.count(), 2);
        QCOMPARE(pressed.last().first().toString(), QStringLiteral("cut"));

        config::Settings settings = app.userSettings();
        settings.hotkeyPause = QStringLiteral("alt+f9");
        app.applySettings(settings);
        // The log is cumulative. Changing one hotkey closes the old session and binds the whole
        // set again in a new one.
        QTRY_COMPARE(calls(m_log),
                     (QStringList{"CreateSession", "BindShortcuts", "Close", "CreateSession", "BindShortcuts"}));
        {
            std::lock_guard lock(m_log.mutex);
            QCOMPARE(m_log.triggers.value("lectaro-2"), QStringLiteral("ALT+F9"));
        }
        activate(QStringLiteral("lectaro-2"));
        QTRY_VERIFY(!app.isPaused());
        app.doClose();
        // Waiting for Close also keeps it from arriving late in the log of the next test.
        QTRY_COMPARE(calls(m_log).last(), QStringLiteral("Close"));
    }

    // The window is built without waiting on the portal: while the desktop is slow to answer,
    // construction goes on, and the shortcuts are bound once it answers.
    void aSlowPortalNeverHoldsTheWindow() {
        // Has to come before the app is built, so that whatever construction asks of the portal
        // stays unanswered.
        std::promise<void> release = freezePortal();
        test::TempDataDir dir;
        ui::AssistantApp app(
            lectaro::app::overlayParts(QStringLiteral("token"), test::RecordingHttpServer::refusingUrl()));
        // Built while the portal could not answer: not given up on as absent.
        QVERIFY2(app.hotkeyLabel()->findChildren<ui::ToolTip*>().isEmpty(), qPrintable(app.hotkeysUnavailableReason()));
        QVERIFY(app.hotkeysUnavailableReason().isEmpty());
        QVERIFY(calls(m_log).isEmpty());
        // The portal's event loop resumes and works through the calls that queued up meanwhile.
        release.set_value();
        QTRY_COMPARE(calls(m_log), (QStringList{"CreateSession", "BindShortcuts"}));
        QVERIFY(app.hotkeysActive());
        app.doClose();
        QTRY_COMPARE(calls(m_log).last(), QStringLiteral("Close"));
    }

    // A desktop whose portal never answers: the window is built at once, and once the question has
    // gone unanswered the hotkey hint says why the hotkeys do not work.
    void aPortalThatNeverAnswersMakesTheHotkeysUnavailable() {
        std::promise<void> release = freezePortal();
        test::TempDataDir dir;
        ui::AssistantApp app(
            lectaro::app::overlayParts(QStringLiteral("token"), test::RecordingHttpServer::refusingUrl()));
        QVERIFY(app.hotkeysUnavailableReason().isEmpty());
        // 15 seconds is the limit for this test; the app has to give up on the portal sooner than
        // that.
        QTRY_VERIFY_WITH_TIMEOUT(!app.hotkeysUnavailableReason().isEmpty(), 15000);
        QVERIFY(!app.hotkeysActive());
        const QList<ui::ToolTip*> tips = app.hotkeyLabel()->findChildren<ui::ToolTip*>();
        QCOMPARE(tips.size(), 1);
        QCOMPARE(tips.first()->text(), app.hotkeysUnavailableReason());
        // Frees the portal's thread; cleanupTestCase makes a blocking call to it, which could not
        // return while it is held.
        release.set_value();
        app.doClose();
    }
};

QTEST_MAIN(TestHotkeysPortal)
#include "test_hotkeys_portal.moc"
