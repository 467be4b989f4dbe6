#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

namespace lectaro::test {

// A fresh configuration folder for one test: XDG_CONFIG_HOME points into a temporary folder for
// the fixture's lifetime and the config cache is dropped, so every test starts with no files.
// The program's data folder is created inside it, as the program does at start, unless the
// test asks for an empty root (to watch the folder being created, for instance).
class TempDataDir {
public:
    enum class Start { WithDataDir, Empty };

    explicit TempDataDir(Start start = Start::WithDataDir);
    ~TempDataDir();
    TempDataDir(const TempDataDir&) = delete;
    TempDataDir& operator=(const TempDataDir&) = delete;

    QString root() const { return m_dir.path(); }
    // The program's data folder inside root().
    QString dataDir() const;
    QString filePath(const QString& name) const;

private:
    QTemporaryDir m_dir;
    QByteArray m_previous;
    bool m_hadPrevious = false;
};

} // namespace lectaro::test
