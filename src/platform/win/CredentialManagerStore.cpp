#include "platform/win/CredentialManagerStore.h"

#include <QByteArray>

// windows.h first: wincred.h uses its types.
#include <windows.h>

#include <wincred.h>

namespace lectaro::platform::win {

CredentialManagerStore::CredentialManagerStore(QString service) : m_service(std::move(service)) {}

std::wstring CredentialManagerStore::targetName(const QString& account) const {
    return (m_service + QLatin1Char('/') + account).toStdWString();
}

std::optional<QString> CredentialManagerStore::read(const QString& account) {
    const std::wstring target = targetName(account);
    PCREDENTIALW credential = nullptr;
    if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &credential) || !credential)
        return std::nullopt;
    const QString secret = QString::fromUtf8(reinterpret_cast<const char*>(credential->CredentialBlob),
                                             static_cast<qsizetype>(credential->CredentialBlobSize));
    // The blob is wiped before it goes back to the system allocator.
    if (credential->CredentialBlob && credential->CredentialBlobSize)
        SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
    CredFree(credential);
    return secret;
}

bool CredentialManagerStore::write(const QString& account, const QString& secret) {
    std::wstring target = targetName(account);
    std::wstring user = account.toStdWString();
    QByteArray blob = secret.toUtf8();
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target.data();
    credential.UserName = user.data();
    credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
    credential.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    const bool written = CredWriteW(&credential, 0) != FALSE;
    SecureZeroMemory(blob.data(), static_cast<SIZE_T>(blob.size()));
    return written;
}

bool CredentialManagerStore::remove(const QString& account) {
    const std::wstring target = targetName(account);
    if (CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0))
        return true;
    return GetLastError() == ERROR_NOT_FOUND;
}

} // namespace lectaro::platform::win
