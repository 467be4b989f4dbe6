#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

namespace lectaro::test {

// A fresh configuration folder for one test: XDG_CONFIG_HOME points into a temporary folder for
// the fixture's lifetime and the config cache is dropped, so every test starts with no files.
class TempDataDir {
public:
    TempDataDir();
    ~TempDataDir();
    TempDataDir(const TempDataDir&) = delete;
    TempDataDir& operator=(const TempDataDir&) = delete;

    QString root() const { return m_dir.path(); }
    // The program's data folder inside root() (may not exist yet).
    QString dataDir() const;
    QString filePath(const QString& name) const;

private:
    QTemporaryDir m_dir;
    QByteArray m_previous;
    bool m_hadPrevious = false;
};

} // namespace lectaro::test
