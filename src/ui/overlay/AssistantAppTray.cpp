// Global hotkeys and the tray icon.
#include "ui/overlay/AssistantApp.h"

#include "core/hotkeys/HotkeyNotation.h"
#include "platform/PlatformFactory.h"
#include "ui/theme/ToolTip.h"
#include "ui/theme/TrayImage.h"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

namespace lectaro::ui {

// ---- Global hotkeys ------------------------------------------------------------------------------

void AssistantApp::setupHotkeys() {
    m_hotkeysActive = false;
    if (!m_hotkeys) {
        m_hotkeys = platform::createGlobalHotkeys();
        m_hotkeysReason = m_hotkeys ? QString::fromStdString(m_hotkeys->unavailableReason())
                                    : QStringLiteral("Global hotkeys are not available on this system.");
        if (!m_hotkeysReason.isEmpty() && m_hotkeyLabel)
            new ToolTip(m_hotkeyLabel, m_hotkeysReason);
        if (m_hotkeys)
            m_hotkeys->setUnavailableHandler([this] {
                if (!m_hotkeysReason.isEmpty())
                    return;
                m_hotkeysActive = false;
                m_hotkeysReason = QString::fromStdString(m_hotkeys->unavailableReason());
                if (m_hotkeyLabel)
                    new ToolTip(m_hotkeyLabel, m_hotkeysReason);
            });
    }
    if (!m_hotkeys || !m_hotkeysReason.isEmpty())
        return;
    const std::optional<ports::KeyCombo> cut = hotkeys::parseHotkey(m_userSettings.hotkeyCut);
    const std::optional<ports::KeyCombo> pause = hotkeys::parseHotkey(m_userSettings.hotkeyPause);
    // The callbacks run on the hook's thread and only post; nothing arrives once the window goes.
    std::shared_ptr<util::PostGuard> guard = m_postGuard;
    const bool ok = cut && pause && !(*cut == *pause) && m_hotkeys->registerHotkey(*cut, [guard] {
        guard->post([w = guard->receiver()] {
            if (auto* app = static_cast<AssistantApp*>(w); app && !app->isClosing()) {
                app->cutAndSubmit();
                Q_EMIT app->hotkeyPressed(QStringLiteral("cut"));
            }
        });
    }) && m_hotkeys->registerHotkey(*pause, [guard] {
        guard->post([w = guard->receiver()] {
            if (auto* app = static_cast<AssistantApp*>(w); app && !app->isClosing()) {
                app->togglePause();
                Q_EMIT app->hotkeyPressed(QStringLiteral("pause"));
            }
        });
    });
    if (!ok) {
        // A combination that cannot be read or is taken leaves none registered, silently.
        m_hotkeys->unregisterAll();
        return;
    }
    m_hotkeysActive = true;
}

void AssistantApp::removeHotkeys() {
    if (!m_hotkeysActive)
        return;
    m_hotkeysActive = false;
    if (m_hotkeys)
        m_hotkeys->unregisterAll();
}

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
    QTimer::singleShot(0, this, &AssistantApp::doRestore);
}

void AssistantApp::doRestore() {
    if (m_closing)
        return;
    if (!(windowFlags() & Qt::WindowStaysOnTopHint))
        setWindowFlag(Qt::WindowStaysOnTopHint, true);
    show();
    raise();
    activateWindow();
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
