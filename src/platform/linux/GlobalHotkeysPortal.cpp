/*
 * Registers system-wide hotkeys through the desktop portal's GlobalShortcuts interface on the
 * D-Bus session bus. A first call asks for the interface's version, and shortcuts added before the
 * answer wait in the entry list. A timer then starts the bind, which creates a session when there
 * is none and sends the list once the portal's Response signal has delivered the session handle.
 * An Activated signal for that session runs the callback of the matching entry. A thin adapter
 * offers this as the program's hotkey port, and portalTrigger translates key combinations into the
 * portal's notation.
 */
#include "platform/linux/GlobalHotkeysPortal.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QObject>
#include <QRandomGenerator>
#include <QTimer>
#include <QVariantMap>

#include <map>

namespace {

// One entry of the portal's a(sa{sv}) shortcut lists: an id and its options.
struct PortalShortcut {
    QString id;
    QVariantMap options;
};

// The order of the fields inside the structure produces the D-Bus signature (sa{sv}); the reading
// operator has to mirror it.
QDBusArgument& operator<<(QDBusArgument& argument, const PortalShortcut& shortcut) {
    argument.beginStructure();
    argument << shortcut.id << shortcut.options;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, PortalShortcut& shortcut) {
    argument.beginStructure();
    argument >> shortcut.id >> shortcut.options;
    argument.endStructure();
    return argument;
}

} // namespace

// Has to stand at global scope, outside the namespaces, and lets QVariant and the D-Bus type
// registration handle the struct.
Q_DECLARE_METATYPE(PortalShortcut)

namespace lectaro::platform {

namespace {

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kShortcutsInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString kRequestInterface = QStringLiteral("org.freedesktop.portal.Request");
const QString kSessionInterface = QStringLiteral("org.freedesktop.portal.Session");
const std::string kNoPortal = "Global hotkeys are not available in this Wayland session; use the buttons.";
// When this time runs out the pending call ends with an error, which counts as an absent portal.
constexpr int kProbeTimeoutMs = 2000;

// The token becomes the last element of an object path, where D-Bus allows only letters, digits
// and underscores.
QString randomToken() {
    return QStringLiteral("lectaro%1").arg(QRandomGenerator::global()->generate());
}

// The portal's signals arrive on the thread that made this object (the UI thread). Whether the
// desktop offers the portal is asked without waiting: shortcuts added meanwhile are bound once it
// has answered, and a portal that does not answer makes the hotkeys unavailable then.
class PortalClient : public QObject {
    Q_OBJECT
public:
    struct Entry {
        QString id;
        QString trigger;
        QString description;
        std::function<void()> callback;
    };

    explicit PortalClient(QDBusConnection bus) : m_bus(std::move(bus)) {
        // Both the struct and its list have to be registered before bindShortcuts puts them into a
        // message.
        qDBusRegisterMetaType<PortalShortcut>();
        qDBusRegisterMetaType<QList<PortalShortcut>>();
        // The signal's arguments are read from the message: (o session, s id, t timestamp, a{sv}).
        m_bus.connect(kPortalService, kPortalPath, kShortcutsInterface, QStringLiteral("Activated"), this,
                      SLOT(onActivated(QDBusMessage)));
        // With an interval of 0 the timer fires on the next pass of the event loop, and starting
        // it again before then still gives a single bind.
        m_bind.setSingleShot(true);
        m_bind.setInterval(0);
        connect(&m_bind, &QTimer::timeout, this, &PortalClient::bind);
        // The portal says which version of the interface it offers; no answer, no portal.
        QDBusMessage get = QDBusMessage::createMethodCall(
            kPortalService, kPortalPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
        get << kShortcutsInterface << QStringLiteral("version");
        // The watcher is a child of this object, so it goes away with it and a late answer calls
        // nothing.
        auto* probe = new QDBusPendingCallWatcher(m_bus.asyncCall(get, kProbeTimeoutMs), this);
        connect(probe, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* answer) {
            answer->deleteLater();
            if (answer->isError()) {
                // The state changes before the handler runs, so a handler that asks for the
                // unavailable reason already gets the text.
                m_probe = Probe::Absent;
                m_entries.clear();
                if (m_absent)
                    m_absent();
                return;
            }
            m_probe = Probe::Offered;
            // Entries added while the probe was pending did not start the timer in add(), so it is
            // started for them here.
            if (!m_entries.empty())
                m_bind.start();
        });
    }

    bool isAbsent() const { return m_probe == Probe::Absent; }
    void setAbsentHandler(std::function<void()> handler) { m_absent = std::move(handler); }

    ~PortalClient() override { closeSession(); }

    void add(Entry entry) {
        m_entries.push_back(std::move(entry));
        if (m_probe == Probe::Offered)
            m_bind.start(); // once for all the shortcuts added in one go
    }

    // The result of the probe is kept, so a later add() leads straight to a new session without
    // asking for the version again.
    void clear() {
        m_entries.clear();
        m_bind.stop();
        closeSession();
    }

public Q_SLOTS:
    void onActivated(const QDBusMessage& message) {
        const QList<QVariant> args = message.arguments();
        if (args.size() < 2 || m_session.isEmpty())
            return;
        if (qvariant_cast<QDBusObjectPath>(args.at(0)).path() != m_session)
            return; // another session's shortcut
        const QString id = args.at(1).toString();
        for (const Entry& entry : m_entries)
            if (entry.id == id && entry.callback)
                entry.callback();
    }

    // Receives the answers to both CreateSession and BindShortcuts; the object path of the message
    // tells them apart.
    void onResponse(uint code, const QVariantMap& results, const QDBusMessage& message) {
        const QString path = message.path();
        // A request answers once, so its watch is removed whatever the outcome; otherwise each
        // bind would leave one behind.
        m_bus.disconnect(QString(), path, kRequestInterface, QStringLiteral("Response"), this,
                         SLOT(onResponse(uint, QVariantMap, QDBusMessage)));
        if (path != m_sessionRequest)
            return; // a bind's answer, or a request of a session since closed
        // Cleared before the code is checked: after a refusal no request counts as pending, and
        // the next add() can try a new session.
        m_sessionRequest.clear();
        if (code != 0)
            return; // refused: the program goes on without hotkeys
        const QVariant handle = results.value(QStringLiteral("session_handle"));
        // Accepts the handle as an object path or as a plain string, and keeps its text for
        // comparison in onActivated.
        m_session = handle.canConvert<QDBusObjectPath>() ? handle.value<QDBusObjectPath>().path() : handle.toString();
        bindShortcuts();
    }

private:
    // The object path of a request's answer, known before the call so that no answer is missed.
    QString requestPath(const QString& token) const {
        // A bus name such as ":1.42" loses its colon and becomes "1_42", which gives a path ending
        // in "/request/1_42/" and the token.
        QString sender = m_bus.baseService().mid(1);
        sender.replace(QLatin1Char('.'), QLatin1Char('_'));
        return kPortalPath + QStringLiteral("/request/") + sender + QLatin1Char('/') + token;
    }

    // Subscribes to the answer before the caller sends its request. The caller must pass the
    // returned token as handle_token, or the portal answers on a path that nobody watches.
    QString watchResponse() {
        const QString token = randomToken();
        m_bus.connect(QString(), requestPath(token), kRequestInterface, QStringLiteral("Response"), this,
                      SLOT(onResponse(uint, QVariantMap, QDBusMessage)));
        return token;
    }

    void bind() {
        if (m_entries.empty() || m_probe != Probe::Offered)
            return;
        if (!m_session.isEmpty()) {
            // An open session is reused and receives the complete entry list, not just the new
            // shortcuts.
            bindShortcuts();
            return;
        }
        if (!m_sessionRequest.isEmpty())
            return; // the session is on its way; the bind follows its answer
        const QString token = watchResponse();
        // Remembered so that onResponse can recognise this answer among those of the binds.
        m_sessionRequest = requestPath(token);
        QDBusMessage call = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kShortcutsInterface,
                                                           QStringLiteral("CreateSession"));
        QVariantMap options;
        options.insert(QStringLiteral("handle_token"), token);
        options.insert(QStringLiteral("session_handle_token"), randomToken());
        call << options;
        m_bus.send(call);
    }

    // Needs an open session. Each entry's id travels with its description and preferred trigger,
    // and the same id comes back in Activated.
    void bindShortcuts() {
        QList<PortalShortcut> shortcuts;
        for (const Entry& entry : m_entries) {
            QVariantMap options;
            options.insert(QStringLiteral("description"), entry.description);
            options.insert(QStringLiteral("preferred_trigger"), entry.trigger);
            shortcuts.push_back({entry.id, options});
        }
        QDBusMessage call = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kShortcutsInterface,
                                                           QStringLiteral("BindShortcuts"));
        QVariantMap options;
        options.insert(QStringLiteral("handle_token"), watchResponse());
        call << QVariant::fromValue(QDBusObjectPath(m_session)) << QVariant::fromValue(shortcuts) << QString()
             << options;
        m_bus.send(call);
    }

    void closeSession() {
        // Forgetting the request makes onResponse ignore an answer that arrives later, since its
        // path no longer matches.
        m_sessionRequest.clear();
        if (m_session.isEmpty())
            return;
        // send() does not wait for a reply, so closing does not hold up the destructor or clear().
        m_bus.send(
            QDBusMessage::createMethodCall(kPortalService, m_session, kSessionInterface, QStringLiteral("Close")));
        m_session.clear();
    }

    // Starts as Pending and changes once, when the version call finishes; only Offered lets a bind
    // go ahead.
    enum class Probe { Pending, Offered, Absent };

    QDBusConnection m_bus;
    Probe m_probe = Probe::Pending;
    // Called at most once, when the probe fails; a handler set after that is not called.
    std::function<void()> m_absent;
    std::vector<Entry> m_entries;
    QString m_session;        // the session's object path once the portal made it
    QString m_sessionRequest; // the request of the session being made
    QTimer m_bind;
};

class PortalGlobalHotkeys final : public ports::GlobalHotkeys {
public:
    explicit PortalGlobalHotkeys(QDBusConnection bus) : m_client(std::make_unique<PortalClient>(std::move(bus))) {}

    // Returns true while the probe is still pending, so success means accepted, not bound. A
    // portal that turns out to be absent is reported later through the unavailable handler.
    bool registerHotkey(const ports::KeyCombo& combo, std::function<void()> callback) override {
        const std::string trigger = portalTrigger(combo);
        if (trigger.empty() || m_client->isAbsent())
            return false;
        // The order of the calls chooses the description: the first hotkey is shown as "Cut &
        // Answer" and later ones as "Pause / Resume", so callers have to register them in that
        // order.
        const int n = ++m_count;
        m_client->add({QStringLiteral("lectaro-%1").arg(n), QString::fromStdString(trigger),
                       n == 1 ? QStringLiteral("Cut & Answer") : QStringLiteral("Pause / Resume"),
                       std::move(callback)});
        return true;
    }

    void unregisterAll() override {
        // Restarting the count gives the next registrations the same ids and descriptions again,
        // beginning with "lectaro-1".
        m_count = 0;
        m_client->clear();
    }

    std::string unavailableReason() const override { return m_client->isAbsent() ? kNoPortal : std::string(); }
    void setUnavailableHandler(std::function<void()> handler) override {
        m_client->setAbsentHandler(std::move(handler));
    }

private:
    std::unique_ptr<PortalClient> m_client;
    int m_count = 0;
};

} // namespace

// Builds the trigger from the modifiers in a fixed order and then the key: Ctrl, Shift and
// "pageup" give "CTRL+SHIFT+Page_Up". An unknown key gives an empty string, which registerHotkey
// turns into a refusal.
std::string portalTrigger(const ports::KeyCombo& combo) {
    // Maps the program's key names to XKB keysym names, which are case-sensitive; built once, on
    // the first call.
    static const std::map<std::string, std::string> named{
        {"space", "space"},
        {"enter", "Return"},
        {"tab", "Tab"},
        {"esc", "Escape"},
        {"backspace", "BackSpace"},
        {"delete", "Delete"},
        {"insert", "Insert"},
        {"home", "Home"},
        {"end", "End"},
        {"pageup", "Page_Up"},
        {"pagedown", "Page_Down"},
        {"up", "Up"},
        {"down", "Down"},
        {"left", "Left"},
        {"right", "Right"},
        {"print", "Print"},
        {"pause", "Pause"},
        {"minus", "minus"},
        {"equal", "equal"},
        {"comma", "comma"},
        {"period", "period"},
        {"slash", "slash"},
        {"semicolon", "semicolon"},
        {"quote", "apostrophe"},
        {"bracketleft", "bracketleft"},
        {"bracketright", "bracketright"},
        {"backslash", "backslash"},
        {"grave", "grave"},
    };
    std::string key;
    // A single character passes unchanged, so "f" is the letter, while "f5" and "f12" take the
    // next branch and become "F5" and "F12". Other names have to be in the table.
    if (combo.key.size() == 1)
        key = combo.key;
    else if (combo.key.size() >= 2 && combo.key[0] == 'f' && combo.key[1] >= '1' && combo.key[1] <= '9')
        key = "F" + combo.key.substr(1);
    else if (const auto it = named.find(combo.key); it != named.end())
        key = it->second;
    if (key.empty())
        return {};
    std::string trigger;
    if (combo.modifiers & ports::KeyCombo::Ctrl)
        trigger += "CTRL+";
    if (combo.modifiers & ports::KeyCombo::Shift)
        trigger += "SHIFT+";
    if (combo.modifiers & ports::KeyCombo::Alt)
        trigger += "ALT+";
    if (combo.modifiers & ports::KeyCombo::Meta)
        trigger += "LOGO+";
    return trigger + key;
}

std::unique_ptr<ports::GlobalHotkeys> createPortalHotkeys() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Null means that there is no session bus. A returned object does not yet prove that the
    // portal exists, because its probe is answered only once the event loop runs.
    if (!bus.isConnected())
        return nullptr;
    return std::make_unique<PortalGlobalHotkeys>(bus);
}

} // namespace lectaro::platform

#include "GlobalHotkeysPortal.moc"
