#pragma once

#include <QString>

// Files that hold a student's questions, answers and settings are for their owner only.
namespace lectaro::util {

// Creates the folder (with missing parents) and sets it to owner-only access (0700), also when it
// existed with wider access. Returns whether the folder exists.
bool makePrivateDir(const QString& path);
// Sets an existing file to owner read and write only (0600); does nothing when it is missing.
// Returns whether the file now has that mode (true for a missing file).
bool restrictToOwner(const QString& path);
// Creates a missing file empty with owner read and write only, so that whatever later opens it
// (SQLite, for instance) never creates it with the process's default mode.
bool createPrivateFileIfMissing(const QString& path);

} // namespace lectaro::util
