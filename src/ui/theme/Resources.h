#pragma once

#include <QString>

namespace lectaro::ui {

// The program's resource directory: the icons and pictures compiled into the program (":/resources").
QString resourceDir();
// Points resourceDir() elsewhere (tests; an empty string restores the built-in folder).
void setResourceDir(const QString& dir);
// resourceDir() joined with a file name.
QString resourcePath(const QString& fileName);

} // namespace lectaro::ui
