#pragma once

#include "core/ports/CredentialStore.h"

namespace lectaro::platform::mac {

// The user's login keychain: one generic-password item per account under the service name, read
// and written through the Security framework (loaded at first use). A framework that cannot be
// loaded reads as "no secret" / "store cannot be used"; secrets are never logged.
class KeychainStore : public ports::CredentialStore {
public:
    explicit KeychainStore(QString service = QStringLiteral("Lectaro"));

    std::optional<QString> read(const QString& account) override;
    bool write(const QString& account, const QString& secret) override;
    bool remove(const QString& account) override;

private:
    QString m_service;
};

} // namespace lectaro::platform::mac
