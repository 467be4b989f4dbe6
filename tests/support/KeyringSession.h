#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace lectaro::test {

// Tests that use the real Secret Service run under tests/support/with-keyring.sh (register them
// with `WRAPPER sh ${PROJECT_SOURCE_DIR}/tests/support/with-keyring.sh`), which gives them a
// private session bus with a throwaway, unlocked gnome-keyring. These helpers look at that
// keyring with secret-tool, apart from the program's own store code.
class KeyringSession {
public:
    // Whether this process runs inside with-keyring.sh. Tests skip otherwise, so a test run by
    // hand never writes to the user's own keyring.
    static bool isActive();
    // The wrapper script, for tests that start programs of their own under a keyring.
    static QString wrapperPath();

    // The secret stored under attributes service=<service> username=<account>; nullopt when none.
    static std::optional<QString> lookup(const QString& service, const QString& account);
    // Stores a secret under those attributes (as another client would); whether it worked.
    static bool store(const QString& service, const QString& account, const QString& secret);
    // Removes every entry with those attributes; whether secret-tool ran.
    static bool clear(const QString& service, const QString& account);
    // How many entries carry service=<service> (locked or not).
    static int countEntries(const QString& service);
};

} // namespace lectaro::test
