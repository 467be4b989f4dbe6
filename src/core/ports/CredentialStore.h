#pragma once

#include <QString>

#include <memory>
#include <optional>

namespace lectaro::ports {

// The platform's credential store (Secret Service, Keychain, Credential Manager), holding one
// secret per account under the program's own service name. Calls block; none is made on a
// capture thread. Implementations never log the secret.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    // The stored secret; std::nullopt when there is none or the store cannot be used.
    virtual std::optional<QString> read(const QString& account) = 0;
    // Stores the secret, replacing any earlier one; false when the store cannot be used.
    virtual bool write(const QString& account, const QString& secret) = 0;
    // Removes the secret; true also when there was none.
    virtual bool remove(const QString& account) = 0;
    // Whether the store answers at all (a Secret Service on the session bus): without it nothing
    // read or written is kept, and the user should hear why.
    virtual bool answers() { return true; }
};

} // namespace lectaro::ports
