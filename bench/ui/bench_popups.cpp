// Prints the cost of the overlay's two settings popups:
//  1. building the colour palette (11,000 pixels, once per process);
//  2. opening a settings window, the first (which builds the palette) and the median of later ones;
//  3. one step of the hints window, the median over paging through all seventeen steps and back,
//     the three pictures included (read once per window).
// Runs on the offscreen platform unless QT_QPA_PLATFORM says otherwise; --runs sets the repetitions
// (default 20).
#include "app/Composition.h"
#include "core/config/ConfigStore.h"
#include "core/settings/SettingsScales.h"
#include "support/TempDataDir.h"
#include "ui/overlay/AssistantApp.h"
#include "ui/popups/OnboardingWindow.h"
#include "ui/settings/SettingsWindow.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace lectaro;

namespace {

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

double millis(const QElapsedTimer& timer) {
    return double(timer.nsecsElapsed()) / 1e6;
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("PULSE_SERVER"))
        qputenv("PULSE_SERVER", "unix:/nonexistent/lectaro-no-server"); // capture ends quietly
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOption(
        {QStringLiteral("runs"), QStringLiteral("repetitions"), QStringLiteral("n"), QStringLiteral("20")});
    parser.process(app);
    const int runs = std::max(1, parser.value(QStringLiteral("runs")).toInt());

    test::TempDataDir dir;
    config::saveConfig(util::JsonObject{{QStringLiteral("onboarding_shown"), true}});
    ui::AssistantApp overlay(lectaro::app::overlayParts(QStringLiteral("token"), QStringLiteral("http://127.0.0.1:9")));
    overlay.show();
    QCoreApplication::processEvents();

    QElapsedTimer timer;
    timer.start();
    overlay.openSettings(); // the first window builds the palette
    QCoreApplication::processEvents();
    const double firstOpen = millis(timer);
    for (auto* w : overlay.findChildren<ui::SettingsWindow*>())
        delete w;

    std::vector<double> opens;
    for (int i = 0; i < runs; ++i) {
        timer.restart();
        overlay.openSettings();
        QCoreApplication::processEvents();
        opens.push_back(millis(timer));
        for (auto* w : overlay.findChildren<ui::SettingsWindow*>())
            delete w;
    }

    std::vector<double> steps;
    for (int i = 0; i < runs; ++i) {
        auto* hints = new ui::OnboardingWindow(&overlay);
        for (int s = 0; s < 32; ++s) {
            timer.restart();
            if (s < 16)
                hints->next();
            else
                hints->prev();
            QCoreApplication::processEvents();
            steps.push_back(millis(timer));
        }
        delete hints;
    }

    // The palette on its own: the cached one cannot be timed again, so compute the same pixels.
    timer.restart();
    unsigned sum = 0;
    for (int y = 0; y < 50; ++y)
        for (int x = 0; x < 220; ++x)
            sum += unsigned(settings::paletteRgbAt(x, y)[0]);
    const double palette = millis(timer);

    std::printf("palette (220 x 50 pixels, computed):  %.3f ms (checksum %u)\n", palette, sum);
    std::printf("settings window, first open:          %.2f ms\n", firstOpen);
    std::printf("settings window, later opens:         %.2f ms median of %d\n", median(opens), runs);
    std::printf("hints window, one step:               %.2f ms median of %zu\n", median(steps), steps.size());
    return 0;
}
