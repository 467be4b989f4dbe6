// Copy, support link, minimise (to the tray or the taskbar) and the orderly close through the rating window.
#include "core/util/ExitGate.h"
#include "ui/overlay/AssistantApp.h"

#include "core/config/Constants.h"
#include "ui/overlay/TrayIcon.h"
#include "ui/overlay/WindowChrome.h"
#include "ui/overlay/WindowGeometry.h"
#include "ui/popups/RatingWindow.h"
#include "ui/theme/TrayImage.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QSystemTrayIcon>
#include <QUrl>

namespace lectaro::ui {

void AssistantApp::copyLastAnswer() {
    if (!m_lastAnswer)
        return;
    QGuiApplication::clipboard()->setText(*m_lastAnswer);
    setTransientStatus(QStringLiteral("Copied!"));
}

void AssistantApp::openSupport() {
    const QString url = config::supportUrl();
    Q_EMIT supportRequested(url);
    QDesktopServices::openUrl(QUrl(url));
}

unsigned AssistantApp::resizeDir() const {
    return m_chrome->resizeDir();
}

// ---- Minimise ------------------------------------------------------------------------------------

void AssistantApp::minimize() {
    Q_EMIT minimizeRequested();
    if (HAS_TRAY && QSystemTrayIcon::isSystemTrayAvailable()) {
        minimizeToTray();
        return;
    }
    // No tray: the taskbar, with the system frame so that the window can be found and restored.
    m_chrome->restoreBorderlessOnReturn();
    setWindowFlag(Qt::FramelessWindowHint, false);
    showMinimized();
}

// ---- Tray ------------------------------------------------------------------------------------------

void AssistantApp::minimizeToTray() {
    hide();
    stopTray();
    m_tray = new TrayIcon(
        this, [this] { restoreFromTray(); }, [this] { quitFromTray(); });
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
    if (TrayIcon* tray = std::exchange(m_tray, nullptr))
        tray->remove();
}

// ---- Close ---------------------------------------------------------------------------------------

void AssistantApp::onClose() {
    if (m_closing)
        return;
    if (m_closeRequested) {
        if (RatingWindow* rating = ratingWindow()) // up, perhaps under the overlay
            rating->closeRequestedAgain();
        return;
    }
    m_closeRequested = true;
    // The overlay keeps working while the prompt is shown.
    QPointer<AssistantApp> self(this);
    auto done = [self] {
        if (self)
            self->doClose();
    };
    if (m_closePrompt) {
        m_closePrompt(done);
        return;
    }
    m_ratingWindow = new RatingWindow(this, this, done);
}

void AssistantApp::doClose() {
    if (m_closing.exchange(true))
        return;
    // Each step absorbs its own failures, so the window always closes and the geometry is kept.
    util::closeStep([this] { stopTray(); });
    util::closeStep([this] { settingsWriter().saveWindowGeometry(formatGeometry(geometry())); });
    m_session->close(); // the chat saved, hotkeys removed, capture stopped
    m_header->stopGlowing();
    hide();
    Q_EMIT closed();
    m_exit.finish();
}

RatingWindow* AssistantApp::ratingWindow() const {
    return qobject_cast<RatingWindow*>(m_ratingWindow.data());
}

void AssistantApp::sendRating(int stars, int waitMs) {
    // The request's own connect and read limits are as short as the wait, so it ends about as soon.
    m_session->sendRating(stars, waitMs / 1000.0, holdExit(waitMs));
}

} // namespace lectaro::ui
