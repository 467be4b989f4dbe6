#include "platform/PlatformFactory.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStringList>

namespace lectaro::platform {

namespace {
// Makes the program the active application through System Events, without waiting for the script.
class FrontmostAttention final : public ports::WindowAttention {
public:
    void requestAttention(QObject*) override {
        const QString script = QStringLiteral("tell application \"System Events\" to set frontmost of the first "
                                              "process whose unix id is %1 to true")
                                   .arg(QCoreApplication::applicationPid());
        QProcess::startDetached(QStringLiteral("osascript"), {QStringLiteral("-e"), script});
    }
};
} // namespace

std::shared_ptr<ports::WindowAttention> createWindowAttention() {
    return std::make_shared<FrontmostAttention>();
}

} // namespace lectaro::platform
