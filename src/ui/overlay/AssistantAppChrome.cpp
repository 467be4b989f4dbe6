// Copy, support link, minimise and the orderly close.
#include "ui/overlay/AssistantApp.h"

#include "core/audio/AudioListener.h"
#include "core/config/Constants.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QEventLoop>
#include <QGuiApplication>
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

void AssistantApp::minimize() {
    Q_EMIT minimizeRequested();
    showMinimized();
}

void AssistantApp::onClose() {
    if (m_closing || m_closeRequested)
        return;
    if (!m_closePrompt) {
        doClose();
        return;
    }
    m_closeRequested = true;
    // The overlay keeps working while the prompt is shown.
    QPointer<AssistantApp> self(this);
    m_closePrompt([self] {
        if (self)
            self->doClose();
    });
}

void AssistantApp::doClose() {
    if (m_closing.exchange(true))
        return;
    // Each step absorbs its own failures, so the window always closes and the geometry is kept.
    m_pipeline->setClosing();
    saveCurrentSession();
    removeHotkeys();
    stopTray();
    const QRect g = geometry();
    config::saveWindowGeometry(QStringLiteral("%1x%2+%3+%4").arg(g.width()).arg(g.height()).arg(g.x()).arg(g.y()));
    m_listener->stop();
    m_glowTimer.stop();
    m_autosaveTimer.stop();
    hide();
    Q_EMIT closed();
    if (m_runLoop)
        m_runLoop->quit();
}

} // namespace lectaro::ui
