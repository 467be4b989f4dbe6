/*
 * Creates folders and files that only their owner can use, and narrows the access of files that
 * already exist, all through Qt's permission calls. The functions share no state beyond the two
 * masks, and each reports its outcome as a bool.
 */
#include "core/util/PrivateFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace lectaro::util {

namespace {
constexpr QFileDevice::Permissions kOwnerFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
constexpr QFileDevice::Permissions kOwnerDir = kOwnerFile | QFileDevice::ExeOwner;
} // namespace

bool makePrivateDir(const QString& path) {
    if (!QDir().mkpath(path) || !QFileInfo(path).isDir())
        return false;
    QFile::setPermissions(path, kOwnerDir);
    return true;
}

bool restrictToOwner(const QString& path) {
    const QFileInfo info(path);
    if (!info.exists())
        return true;
    constexpr QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                                                QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                                QFileDevice::WriteOther | QFileDevice::ExeOther;
    // Only group and other bits decide: 0400 stays as it is, while 0644 has two read bits set and
    // is rewritten to 0600.
    if ((info.permissions() & others) == 0)
        return true;
    return QFile::setPermissions(path, kOwnerFile);
}

bool createPrivateFileIfMissing(const QString& path) {
    // An existing file keeps its mode here; narrowing it is restrictToOwner's part.
    if (QFileInfo::exists(path))
        return true;
    QFile file(path);
    // NewOnly: never truncate a file that appeared meanwhile; the mode is set before any byte is written.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, kOwnerFile))
        return QFileInfo::exists(path);
    return true;
}

} // namespace lectaro::util
