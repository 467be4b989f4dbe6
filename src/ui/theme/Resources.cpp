#include "ui/theme/Resources.h"

#include <QtGlobal>

// The resources live in a static library; registering them here keeps the linker from dropping them.
static void initLectaroResources() {
    Q_INIT_RESOURCE(resources);
}

namespace lectaro::ui {

namespace {
QString& overrideDir() {
    static QString dir;
    return dir;
}
} // namespace

QString resourceDir() {
    static const bool registered = (initLectaroResources(), true);
    Q_UNUSED(registered);
    const QString& dir = overrideDir();
    return dir.isEmpty() ? QStringLiteral(":/resources") : dir;
}

void setResourceDir(const QString& dir) {
    overrideDir() = dir;
}

QString resourcePath(const QString& fileName) {
    return resourceDir() + QLatin1Char('/') + fileName;
}

} // namespace lectaro::ui
