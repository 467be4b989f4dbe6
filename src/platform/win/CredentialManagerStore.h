#pragma once

#include "core/ports/CredentialStore.h"

#include <string>

namespace lectaro::platform::win {

// Windows Credential Manager: one generic credential per account, named "<service>/<account>",
// persisted for the local machine's user profile. The secret is kept as UTF-8 bytes; failures read
// as "no secret" / "store cannot be used" and the secret is never logged.
class CredentialManagerStore : public ports::CredentialStore {
public:
    explicit CredentialManagerStore(QString service = QStringLiteral("Lectaro"));

    std::optional<QString> read(const QString& account) override;
    bool write(const QString& account, const QString& secret) override;
    bool remove(const QString& account) override;

private:
    std::wstring targetName(const QString& account) const;

    QString m_service;
};

} // namespace lectaro::platform::win
