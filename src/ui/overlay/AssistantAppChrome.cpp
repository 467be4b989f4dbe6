// Copy, support link, minimise and the orderly close through the rating window.
#include "ui/overlay/AssistantApp.h"

#include "core/config/Constants.h"
#include "ui/overlay/WindowChrome.h"
#include "ui/overlay/WindowGeometry.h"
#include "ui/popups/RatingWindow.h"
#include "ui/theme/TrayImage.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QEventLoop>
#include <QGuiApplication>
#include <QSystemTrayIcon>
#include <QUrl>
#include <QWindow>

#include <algorithm>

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

// ---- Close ---------------------------------------------------------------------------------------

void AssistantApp::onClose() {
    if (m_closing)
        return;
    if (m_closeRequested) {
        // The rating window is up, perhaps under the overlay: a second request brings it to the
        // front, a third answers it with "Not now" and the overlay closes.
        ++m_extraCloseRequests;
        if (RatingWindow* rating = ratingWindow()) {
            if (m_extraCloseRequests >= 2)
                rating->skip();
            else
                rating->bringToFront();
        }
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
    const auto step = [](auto&& fn) {
        try {
            fn();
        } catch (...) {
        }
    };
    step([this] { stopTray(); });
    step([this] { settingsWriter().saveWindowGeometry(formatGeometry(geometry())); });
    m_session->close(); // the chat saved, hotkeys removed, capture stopped
    m_header->stopGlowing();
    hide();
    Q_EMIT closed();
    quitIfDone();
}

RatingWindow* AssistantApp::ratingWindow() const {
    return qobject_cast<RatingWindow*>(m_ratingWindow.data());
}

void AssistantApp::sendRating(int stars, int waitMs) {
    // The request's own connect and read limits are as short as the wait, so it ends about as soon.
    m_session->sendRating(stars, waitMs / 1000.0, holdExit(waitMs));
}

std::function<void()> AssistantApp::holdExit(int maxMs) {
    ++m_exitHolds;
    if (!m_exitDeadline.isActive() || m_exitDeadline.remainingTime() < maxMs) {
        m_exitDeadline.setSingleShot(true);
        m_exitDeadline.disconnect();
        connect(&m_exitDeadline, &QTimer::timeout, this, [this] {
            m_exitHolds = 0; // waited long enough
            quitIfDone();
        });
        m_exitDeadline.start(maxMs);
    }
    auto released = std::make_shared<bool>(false);
    QPointer<AssistantApp> self(this);
    return [self, released] {
        if (!self || *released)
            return;
        *released = true;
        if (self->m_exitHolds > 0)
            --self->m_exitHolds;
        self->quitIfDone();
    };
}

void AssistantApp::quitIfDone() {
    if (!m_closing || m_exitHolds > 0)
        return;
    m_exitDeadline.stop();
    if (m_runLoop)
        m_runLoop->quit();
}

} // namespace lectaro::ui
