// The settings window with "Custom" selected fits its own size (360 x 600): every control, "Save &
// Apply" included, is inside the window without scrolling, and the prompt box scrolls with the
// dark scroll bar of the rest of the program. Offscreen; writes settings-custom.png.
#include "app/Composition.h"
#include "core/answering/Presets.h"
#include "core/config/ConfigStore.h"
#include "support/TempDataDir.h"
#include "ui/overlay/AssistantApp.h"
#include "ui/settings/SettingsWindow.h"
#include "ui/theme/LabelButton.h"
#include "ui/theme/Palette.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QDir>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QtTest>

#include <memory>

using namespace lectaro;
using namespace lectaro::ui;

class TestSettingsFit : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempDataDir> m_dir;
    std::unique_ptr<AssistantApp> m_app;

private Q_SLOTS:
    void init() {
        m_dir = std::make_unique<test::TempDataDir>();
        config::saveConfig(util::JsonObject{{QStringLiteral("onboarding_shown"), true}});
        m_app = std::make_unique<AssistantApp>(
            lectaro::app::overlayParts(QStringLiteral("token"), QStringLiteral("http://127.0.0.1:9")));
        m_app->show();
    }
    void cleanup() {
        m_app.reset();
        m_dir.reset();
    }

    // "Save & Apply" and "Hints" are on screen at every preset and text size: they stand below the
    // part that scrolls, and every option down to the last row fits without scrolling. Writes
    // settings-<preset>-<size>.png.
    void buttonsStayInView_data() {
        QTest::addColumn<QString>("preset");
        QTest::addColumn<int>("size");
        for (const answering::Preset& preset : answering::presets())
            for (int size : {7, 20})
                QTest::newRow(qPrintable(QStringLiteral("%1 at %2").arg(preset.id).arg(size))) << preset.id << size;
    }
    void buttonsStayInView() {
        QFETCH(QString, preset);
        QFETCH(int, size);
        config::Settings settings = m_app->userSettings();
        settings.fontSize = size;
        m_app->applySettings(settings);
        m_app->settingsWriter().saveFontSizeLater(size); // the settings window writes it out as it opens
        m_app->openSettings();
        SettingsWindow* w = m_app->findChildren<SettingsWindow*>().last();
        QVERIFY(QTest::qWaitForWindowExposed(w));
        w->selectPreset(preset);
        auto* scroll = w->findChild<QScrollArea*>();
        QVERIFY(scroll);
        // The last row of options: how long files go with questions.
        QWidget* extra = w->beginningButton();
        QTRY_VERIFY(extra->isVisible());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCOMPARE(scroll->verticalScrollBar()->maximum(), 0);
        for (LabelButton* button : {w->saveButton(), w->hintsButton()}) {
            QVERIFY2(!scroll->isAncestorOf(button), qPrintable(button->text()));
            const QRect r(button->mapTo(w, QPoint(0, 0)), button->size());
            QVERIFY2(w->rect().contains(r), qPrintable(QStringLiteral("%1 at %2,%3 %4x%5")
                                                           .arg(button->text().trimmed())
                                                           .arg(r.x())
                                                           .arg(r.y())
                                                           .arg(r.width())
                                                           .arg(r.height())));
        }
        const QRect last(extra->mapTo(w, QPoint(0, 0)), extra->size());
        QVERIFY(QRect(scroll->viewport()->mapTo(w, QPoint(0, 0)), scroll->viewport()->size()).contains(last));
        QVERIFY(w->grab().save(QDir(qEnvironmentVariable("LECTARO_BINARY_DIR", QDir::currentPath()))
                                   .filePath(QStringLiteral("settings-%1-%2.png").arg(preset).arg(size))));
        w->close();
    }

    void customFitsTheWindow() {
        m_app->openSettings();
        const auto windows = m_app->findChildren<SettingsWindow*>();
        QVERIFY(!windows.isEmpty());
        SettingsWindow* w = windows.last();
        QVERIFY(QTest::qWaitForWindowExposed(w));
        QCOMPARE(w->size(), QSize(360, 600));
        w->selectPreset(QStringLiteral("custom"));
        QTRY_VERIFY(w->customPromptFrame()->isVisible());

        auto* scroll = w->findChild<QScrollArea*>();
        QVERIFY(scroll);
        QWidget* viewport = scroll->viewport();
        QTRY_COMPARE(scroll->verticalScrollBar()->maximum(), 0); // nothing below the window's edge
        const QRect visible(viewport->mapTo(w, QPoint(0, 0)), viewport->size());
        // The buttons stand below the scrolled part (buttonsStayInView); the options fit inside it.
        QList<QWidget*> controls{w->customPromptText(), w->pasteButton(),     w->hotkeyCutField(),
                                 w->hotkeyPauseField(), w->collapsedButton(), w->expandedButton()};
        for (const auto& preset : w->presetButtons()) {
            controls << preset.second;
            // A name that wraps shows both of its lines.
            QVERIFY2(preset.second->height() >= preset.second->heightForWidth(preset.second->width()),
                     qPrintable(preset.second->text()));
        }
        for (QWidget* control : controls) {
            const QRect r(control->mapTo(w, QPoint(0, 0)), control->size());
            QVERIFY2(visible.contains(r), qPrintable(QString("%1 at %2,%3 %4x%5 outside %6x%7")
                                                         .arg(QString::fromLatin1(control->metaObject()->className()))
                                                         .arg(r.x())
                                                         .arg(r.y())
                                                         .arg(r.width())
                                                         .arg(r.height())
                                                         .arg(visible.width())
                                                         .arg(visible.height())));
            QVERIFY(r.width() >= control->minimumSizeHint().width());
        }

        // A long prompt scrolls inside its box, with the dark bar.
        w->customPromptText()->setPlainText(QString("A line of the prompt.\n").repeated(30));
        QScrollBar* bar = w->customPromptText()->verticalScrollBar();
        QTRY_VERIFY(bar->maximum() > 0);
        QVERIFY(bar->styleSheet().contains(QString(INK_600)));
        QVERIFY(bar->styleSheet().contains(QString(BG)));
        QVERIFY(w->grab().save(
            QDir(qEnvironmentVariable("LECTARO_BINARY_DIR", QDir::currentPath())).filePath("settings-custom.png")));
    }
};

QTEST_MAIN(TestSettingsFit)
#include "test_settings_fit.moc"
