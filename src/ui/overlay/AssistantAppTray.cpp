// The tray icon.
#include "ui/overlay/AssistantApp.h"

#include "ui/theme/TrayImage.h"

#include <QAction>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

namespace lectaro::ui {

// ---- Tray ------------------------------------------------------------------------------------------

void AssistantApp::minimizeToTray() {
    hide();
    stopTray();
    m_trayMenu = new QMenu(this);
    QAction* show = m_trayMenu->addAction(QStringLiteral("Show"));
    QAction* quit = m_trayMenu->addAction(QStringLiteral("Quit"));
    m_trayMenu->setDefaultAction(show);
    connect(show, &QAction::triggered, this, &AssistantApp::restoreFromTray);
    connect(quit, &QAction::triggered, this, &AssistantApp::quitFromTray);

    m_trayIcon = new QSystemTrayIcon(QIcon(QPixmap::fromImage(createTrayIconImage())), this);
    m_trayIcon->setObjectName(QStringLiteral("Lectaro"));
    m_trayIcon->setToolTip(QStringLiteral("Lectaro"));
    m_trayIcon->setContextMenu(m_trayMenu);
    // A click on the icon is the default item, "Show".
    connect(m_trayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            restoreFromTray();
    });
    m_trayIcon->show();
}

void AssistantApp::restoreFromTray() {
    stopTray();
    QTimer::singleShot(0, this, [this] {
        if (m_closing)
            return;
        if (!(windowFlags() & Qt::WindowStaysOnTopHint))
            setWindowFlag(Qt::WindowStaysOnTopHint, true);
        show();
        raise();
        activateWindow();
    });
}

void AssistantApp::quitFromTray() {
    stopTray();
    QTimer::singleShot(0, this, &AssistantApp::onClose);
}

void AssistantApp::stopTray() {
    // Called from the icon's own menu too: the objects go once the event loop is back.
    if (QSystemTrayIcon* icon = std::exchange(m_trayIcon, nullptr)) {
        icon->hide();
        icon->deleteLater();
    }
    if (QMenu* menu = std::exchange(m_trayMenu, nullptr))
        menu->deleteLater();
}

} // namespace lectaro::ui
