// The overlay's check for the capture driver (macOS): without its files, offer to install it
// through Homebrew in a Terminal window.
#include "ui/overlay/AssistantApp.h"

#include "core/routing/Bootstrap.h"

#include <QMessageBox>

namespace lectaro::ui {

void AssistantApp::checkBlackhole() {
    if (m_closing)
        return;
    m_session->checkCaptureDriver([this] {
        return QMessageBox::question(this, routing::driverPromptTitle(), routing::driverPromptText(),
                                     QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
    });
}

} // namespace lectaro::ui
