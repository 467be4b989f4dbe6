#pragma once

#include "core/ports/CredentialStore.h"

#include <QString>

namespace lectaro::platform {

// The Secret Service (gnome-keyring, KWallet's bridge, KeePassXC ...) through libsecret's
// blocking calls, which run their own short main loop: safe from any thread, no event loop or
// QCoreApplication needed. Each entry carries the attributes service=<service> and
// username=<account> under the generic schema, so `secret-tool lookup service Lectaro username
// session` finds the session token. A failure of any kind (no session bus, no Secret Service,
// a refused unlock) reads as "no secret" / "store cannot be used"; secrets are never logged.
class SecretServiceStore : public ports::CredentialStore {
public:
    explicit SecretServiceStore(QString service = QStringLiteral("Lectaro"));

    std::optional<QString> read(const QString& account) override;
    bool write(const QString& account, const QString& secret) override;
    bool remove(const QString& account) override;
    bool answers() override;

private:
    QString m_service;
};

} // namespace lectaro::platform
