/*
 * Runs the secret-tool program to store, look up, clear and count keyring entries for tests. Each
 * operation builds an argument list and passes it to one helper, which starts the process, feeds
 * its standard input and waits for the end. The callers then judge the exit code or parse the
 * output, and nothing is kept between calls.
 */
#include "support/KeyringSession.h"

#include <QProcess>
#include <QStringList>

namespace lectaro::test {

namespace {

struct Result {
    bool ran = false;
    int exitCode = -1;
    QByteArray out;
};

// ran is true only after a normal exit; a failed start, a timeout or a crash gives the default
// Result, so callers test ran before exitCode.
Result secretTool(const QStringList& arguments, const QByteArray& input = {}) {
    QProcess process;
    process.start(QStringLiteral("secret-tool"), arguments);
    if (!process.waitForStarted(10000))
        return {};
    process.write(input);
    // The store command reads the secret until end of file, so without this close it would wait
    // until the timeout.
    process.closeWriteChannel();
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished();
        return {};
    }
    if (process.exitStatus() != QProcess::NormalExit)
        return {};
    return {true, process.exitCode(), process.readAllStandardOutput()};
}

QStringList attributes(const QString& service, const QString& account) {
    return {QStringLiteral("service"), service, QStringLiteral("username"), account};
}

} // namespace

bool KeyringSession::isActive() {
    return qEnvironmentVariable("LECTARO_TEST_KEYRING") == QLatin1String("1");
}

QString KeyringSession::wrapperPath() {
    return QStringLiteral(LECTARO_TEST_SOURCE_DIR "/tests/support/with-keyring.sh");
}

std::optional<QString> KeyringSession::lookup(const QString& service, const QString& account) {
    const Result result = secretTool(QStringList{QStringLiteral("lookup")} + attributes(service, account));
    if (!result.ran || result.exitCode != 0)
        return std::nullopt;
    return QString::fromUtf8(result.out);
}

bool KeyringSession::store(const QString& service, const QString& account, const QString& secret) {
    const Result result = secretTool(QStringList{QStringLiteral("store"), QStringLiteral("--label=test entry")} +
                                         attributes(service, account),
                                     secret.toUtf8());
    return result.ran && result.exitCode == 0;
}

bool KeyringSession::clear(const QString& service, const QString& account) {
    // Any exit code counts as success here, as long as the tool ended normally.
    return secretTool(QStringList{QStringLiteral("clear")} + attributes(service, account)).ran;
}

// Three listings give two matches that follow a newline, plus one for the listing at the very
// start of the output: 3. A failed run gives -1, which keeps it apart from no entries.
int KeyringSession::countEntries(const QString& service) {
    const Result result = secretTool({QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("--unlock"),
                                      QStringLiteral("service"), service});
    if (!result.ran)
        return -1;
    // Each entry's listing starts with its object path in brackets: "[/org/freedesktop/secrets/...]".
    return static_cast<int>(result.out.count("\n[/")) + (result.out.startsWith("[/") ? 1 : 0);
}

} // namespace lectaro::test
