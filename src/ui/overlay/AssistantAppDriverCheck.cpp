// The overlay's check for the capture driver (macOS): without its files, offer to install it
// through Homebrew in a Terminal window.
#include "ui/overlay/AssistantApp.h"

#include "core/config/Constants.h"
#include "core/routing/Bootstrap.h"
#include "core/routing/ProcessCommandRunner.h"

#include <QFileInfo>
#include <QMessageBox>

namespace lectaro::ui {

void AssistantApp::checkBlackhole() {
    if (m_closing)
        return;
    routing::ProcessCommandRunner runner;
    routing::checkBlackhole([](const QString& path) { return QFileInfo::exists(path); },
                            [this] {
                                return QMessageBox::question(this, routing::driverPromptTitle(),
                                                             routing::driverPromptText(),
                                                             QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
                            },
                            runner, config::homebrewInstallUrl());
}

} // namespace lectaro::ui
