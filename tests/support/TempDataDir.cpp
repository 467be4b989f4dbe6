/*
 * Redirects the process-wide XDG_CONFIG_HOME on construction and restores it on destruction, so
 * fixtures that overlap must end in reverse order.
 */
#include "support/TempDataDir.h"

#include "core/config/ConfigStore.h"

#include <QDir>

namespace lectaro::test {

TempDataDir::TempDataDir(Start start) {
    // qgetenv returns an empty array for both an unset and an empty variable, so this flag decides
    // between restoring and unsetting.
    m_hadPrevious = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
    m_previous = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", m_dir.path().toUtf8());
    config::resetConfigCache();
    if (start == Start::WithDataDir)
        config::ensureDataDir();
}

TempDataDir::~TempDataDir() {
    if (m_hadPrevious)
        qputenv("XDG_CONFIG_HOME", m_previous);
    else
        qunsetenv("XDG_CONFIG_HOME");
    config::resetConfigCache();
}

QString TempDataDir::dataDir() const {
    return config::dataDir();
}

QString TempDataDir::filePath(const QString& name) const {
    return QDir(dataDir()).filePath(name);
}

} // namespace lectaro::test
