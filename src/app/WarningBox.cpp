#include "app/WarningBox.h"

#include <QApplication>
#include <QMessageBox>
#include <QWidget>

#include <cstdio>
#include <memory>

namespace lectaro::app {

QString warningBoxTitle() {
    return QStringLiteral("Lectaro \u2014 Audio setup");
}

bool canShowDialogs() {
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return false;
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

bool showWarningBox(const QString& warning) {
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return false;
    try {
        // The box needs a window to belong to; this one is never shown.
        auto host = std::make_unique<QWidget>();
        host->setWindowTitle(QStringLiteral("Lectaro"));
        // The warning may carry a system's or installer's message: shown as plain text.
        QMessageBox box(QMessageBox::Warning, warningBoxTitle(), warning, QMessageBox::Ok, host.get());
        box.setTextFormat(Qt::PlainText);
        box.exec();
        return true;
    } catch (...) {
        return false;
    }
}

void printWarningLine(const QString& warning) {
    const QByteArray line = QByteArrayLiteral("Lectaro: ") + warning.toUtf8() + '\n';
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
    std::fflush(stderr);
}

} // namespace lectaro::app
