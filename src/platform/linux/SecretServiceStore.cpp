#include "platform/linux/SecretServiceStore.h"

#include <libsecret/secret.h>

#include <memory>
#include <utility>

namespace lectaro::platform {

namespace {

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct SecretValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};

using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

// Owns the GError a call may set. The message is dropped unread: it may echo what was passed in.
class Error {
public:
    Error() = default;
    Error(const Error&) = delete;
    Error& operator=(const Error&) = delete;
    ~Error() { g_clear_error(&m_error); }
    GError** out() { return &m_error; }
    bool isSet() const { return m_error != nullptr; }

private:
    GError* m_error = nullptr;
};

// The generic schema that other Secret Service clients use as well; matching on the attributes
// alone keeps entries written by other tools with the same attributes readable.
const SecretSchema* schema() {
    static const SecretSchema genericSchema = {
        "org.freedesktop.Secret.Generic",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
    };
    return &genericSchema;
}

AttributesPtr attributes(const QString& service, const QString& account) {
    AttributesPtr table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(table.get(), g_strdup("service"), g_strdup(service.toUtf8().constData()));
    g_hash_table_insert(table.get(), g_strdup("username"), g_strdup(account.toUtf8().constData()));
    return table;
}

// A fresh connection to the Secret Service for one operation: nothing goes stale when the
// keyring daemon restarts, and the cost (a few D-Bus round trips) is nothing for a token read
// at start and written at sign-in. Null when there is no session bus or no service on it.
ServicePtr openService() {
    Error error;
    // GLib ends the process when the shared session-bus connection closes unless told otherwise;
    // a session bus that goes away must not take the program with it.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out())) {
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        ServicePtr service(
            secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, error.out()));
        g_object_unref(bus);
        return service;
    }
    return nullptr;
}

} // namespace

SecretServiceStore::SecretServiceStore(QString service) : m_service(std::move(service)) {}

std::optional<QString> SecretServiceStore::read(const QString& account) {
    const ServicePtr service = openService();
    if (!service)
        return std::nullopt;
    Error error;
    const ValuePtr value(secret_service_lookup_sync(service.get(), schema(), attributes(m_service, account).get(),
                                                    nullptr, error.out()));
    if (!value)
        return std::nullopt;
    gsize length = 0;
    const gchar* data = secret_value_get(value.get(), &length);
    return QString::fromUtf8(data, static_cast<qsizetype>(length));
}

bool SecretServiceStore::write(const QString& account, const QString& secret) {
    const ServicePtr service = openService();
    if (!service)
        return false;
    QByteArray utf8 = secret.toUtf8();
    const ValuePtr value(secret_value_new(utf8.constData(), utf8.size(), "text/plain"));
    utf8.fill('\0');
    const QByteArray label = (m_service + QStringLiteral(" (") + account + QLatin1Char(')')).toUtf8();
    Error error;
    // A null collection is the user's default keyring; an entry with the same attributes is replaced.
    return secret_service_store_sync(service.get(), schema(), attributes(m_service, account).get(), nullptr,
                                     label.constData(), value.get(), nullptr, error.out()) &&
           !error.isSet();
}

bool SecretServiceStore::remove(const QString& account) {
    const ServicePtr service = openService();
    if (!service)
        return false;
    Error error;
    // False without an error means there was nothing to remove.
    secret_service_clear_sync(service.get(), schema(), attributes(m_service, account).get(), nullptr, error.out());
    return !error.isSet();
}

bool SecretServiceStore::answers() {
    return openService() != nullptr;
}

} // namespace lectaro::platform
