#include "app/Composition.h"
#include "core/config/ConfigStore.h"
#include "support/TempDataDir.h"
#include "ui/overlay/AssistantApp.h"
#include "ui/popups/OnboardingWindow.h"
#include "ui/settings/SettingsWindow.h"
#include "ui/theme/Palette.h"

#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QtTest>

using namespace lectaro;
using namespace lectaro::ui;

namespace {

bool shownMark() {
    config::resetConfigCache();
    const util::Json& mark = config::loadConfig().value(u"onboarding_shown");
    return mark.isBool() && mark.toBool();
}

OnboardingWindow* hintsOf(AssistantApp& app) {
    const auto windows = app.findChildren<OnboardingWindow*>();
    return windows.isEmpty() ? nullptr : windows.first();
}

} // namespace

// The first start for a user on a real X server: the hints appear half a second after the overlay
// and are marked as shown only then; the next start opens none.
class TestOnboardingFirstStart : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void firstStartShowsTheHintsOnce() {
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        test::TempDataDir dir;
        {
            QElapsedTimer clock;
            clock.start();
            AssistantApp app(lectaro::app::overlayParts(QStringLiteral("token"), QStringLiteral("http://127.0.0.1:9")));
            app.show();
            QVERIFY(QTest::qWaitForWindowExposed(&app));
            QVERIFY(!hintsOf(app) || clock.elapsed() >= 500);
            QVERIFY(!shownMark() || hintsOf(app));
            QTRY_VERIFY_WITH_TIMEOUT(hintsOf(app), 3000);
            QVERIFY(clock.elapsed() >= 500);
            OnboardingWindow* hints = hintsOf(app);
            QVERIFY(QTest::qWaitForWindowExposed(hints));
            QVERIFY(shownMark());
            QCOMPARE(hints->titleLabel()->text(), QStringLiteral("Welcome!"));
            // 380 x 240, or taller when a step needs it; the same size on every step.
            QVERIFY(hints->pageSize().height() >= 240);
            QCOMPARE(hints->size(), QSize(380, hints->pageSize().height()));
            const QRect a = app.geometry();
            QCOMPARE(hints->pos(),
                     QPoint(a.x() + a.width() / 2 - 190, a.y() + a.height() / 2 - hints->pageSize().height() / 2));
            QTest::qWait(100); // let the X server draw the last frame

            // The screen with the overlay and the hints over it.
            QImage screen = app.screen()->grabWindow(0).toImage();
            if (screen.isNull()) {
                screen = QImage(app.screen()->size(), QImage::Format_RGB32);
                screen.fill(Qt::black);
                QPainter painter(&screen);
                painter.drawImage(app.pos(), app.grab().toImage());
                painter.drawImage(hints->pos(), hints->grab().toImage());
            }
            const QPoint stripe = hints->geometry().topLeft() + QPoint(hints->width() / 2, 0);
            QCOMPARE(QColor(screen.pixel(stripe)).name(), QString(ACCENT)); // the hints are on top
            const QString path = QDir(qEnvironmentVariable("LECTARO_BINARY_DIR", QDir::currentPath()))
                                     .filePath(QStringLiteral("onboarding.png"));
            QVERIFY(screen.save(path));
            qInfo("first start picture: %s", qPrintable(path));

            // The settings window as drawn on the same server, with the custom prompt shown.
            app.openSettings();
            SettingsWindow* settings = app.findChild<SettingsWindow*>();
            QVERIFY(settings);
            settings->selectPreset(QStringLiteral("custom"));
            QVERIFY(QTest::qWaitForWindowExposed(settings));
            QTest::qWait(100);
            const QString settingsPath = QDir(qEnvironmentVariable("LECTARO_BINARY_DIR", QDir::currentPath()))
                                             .filePath(QStringLiteral("settings.png"));
            QVERIFY(settings->grab().save(settingsPath));
            qInfo("settings picture: %s", qPrintable(settingsPath));
        }
        {
            AssistantApp second(
                lectaro::app::overlayParts(QStringLiteral("token"), QStringLiteral("http://127.0.0.1:9")));
            second.show();
            QSignalSpy opened(&second, &AssistantApp::onboardingRequested);
            QVERIFY(!opened.wait(1500));
            QVERIFY(!hintsOf(second));
        }
    }

    // A start that ends before the hints appear leaves them for the next start.
    void aStartEndedEarlyShowsThemNextTime() {
        test::TempDataDir dir;
        {
            AssistantApp early(
                lectaro::app::overlayParts(QStringLiteral("token"), QStringLiteral("http://127.0.0.1:9")));
        }
        QVERIFY(!shownMark());
        AssistantApp next(lectaro::app::overlayParts(QStringLiteral("token"), QStringLiteral("http://127.0.0.1:9")));
        next.show();
        QTRY_VERIFY_WITH_TIMEOUT(hintsOf(next), 3000);
        QVERIFY(shownMark());
    }
};

QTEST_MAIN(TestOnboardingFirstStart)
#include "test_onboarding_first_start.moc"
