#include "app/Composition.h"
#include "core/config/ConfigStore.h"
#include "support/TempDataDir.h"
#include "ui/overlay/AnswerLog.h"
#include "ui/overlay/AssistantApp.h"
#include "ui/overlay/TextArea.h"
#include "ui/popups/OnboardingWindow.h"
#include "ui/settings/SettingsCanvases.h"
#include "ui/settings/SettingsWindow.h"
#include "ui/theme/HoverFade.h"
#include "ui/theme/LabelButton.h"
#include "ui/theme/Palette.h"

#include <QClipboard>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QtTest>

#include <cmath>
#include <memory>

using namespace lectaro;
using namespace lectaro::ui;

namespace {

util::JsonObject configOnDisk() {
    config::resetConfigCache();
    return config::loadConfig();
}

QByteArray configBytes(const test::TempDataDir& dir) {
    QFile file(dir.filePath(QStringLiteral("config.json")));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeConfig(const test::TempDataDir& dir, const QByteArray& json) {
    QFile file(dir.filePath(QStringLiteral("config.json")));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(json);
    file.close();
    config::resetConfigCache();
}

// A press, or a drag with the left button held, at (x, y) of a widget.
void pointer(QWidget* widget, QPoint at, bool drag = false) {
    QMouseEvent event(drag ? QEvent::MouseMove : QEvent::MouseButtonPress, QPointF(at),
                      widget->mapToGlobal(QPointF(at)), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &event);
}

void hover(QWidget* widget, bool inside) {
    if (inside) {
        QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), widget->mapToGlobal(QPointF(2, 2)));
        QCoreApplication::sendEvent(widget, &enter);
    } else {
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(widget, &leave);
    }
}

QString background(QWidget* w) {
    return w->palette().color(QPalette::Window).name();
}
QString foreground(QWidget* w) {
    return w->palette().color(QPalette::WindowText).name();
}

LabelButton* presetButton(SettingsWindow& w, const QString& id) {
    for (const auto& [presetId, button] : w.presetButtons())
        if (presetId == id)
            return button;
    return nullptr;
}

} // namespace

class TestSettingsWindow : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempDataDir> m_dir;
    std::unique_ptr<AssistantApp> m_app;

    AssistantApp& app() {
        if (!m_app) {
            m_app = std::make_unique<AssistantApp>(
                lectaro::app::overlayParts(QStringLiteral("token"), QStringLiteral("http://127.0.0.1:9")));
            m_app->show();
        }
        return *m_app;
    }
    // Opens a settings window the way the gear dot does.
    SettingsWindow* open() {
        app().openSettings();
        const auto windows = app().findChildren<SettingsWindow*>();
        return windows.isEmpty() ? nullptr : windows.last();
    }

private Q_SLOTS:
    void init() {
        m_dir = std::make_unique<test::TempDataDir>();
        // The hints of the first start stay out of the way.
        config::saveConfig(util::JsonObject{{QStringLiteral("onboarding_shown"), true}});
    }
    void cleanup() {
        m_app.reset();
        m_dir.reset();
    }

    void opensOverTheOverlayWithTheStoredValues() {
        SettingsWindow* w = open();
        QVERIFY(w);
        QVERIFY(w->isVisible());
        QCOMPARE(w->windowTitle(), QStringLiteral("Settings"));
        QVERIFY(w->windowFlags() & Qt::WindowStaysOnTopHint);
        QVERIFY(w->windowFlags() & Qt::FramelessWindowHint);
        QCOMPARE(w->size(), QSize(360, 600));
        QCOMPARE(w->minimumSize(), QSize(320, 400));
        // The overlay sits at (50, 50), 680 wide: 50 + 340 - 180 = 210; 50 + 80 = 130.
        QCOMPARE(w->pos(), QPoint(210, 130));
        QCOMPARE(w->opacityLabel()->text(), QStringLiteral("82%"));
        QCOMPARE(w->fontSizeLabel()->text(), QStringLiteral("10px"));
        QCOMPARE(w->opacitySlider()->knobX(), 160);
        QCOMPARE(w->colorPreview()->color(), QStringLiteral("#cccccc"));
        QCOMPARE(w->hotkeyCutField()->text(), QStringLiteral("ctrl+shift+x"));
        QCOMPARE(w->hotkeyPauseField()->text(), QStringLiteral("ctrl+shift+p"));
        QVERIFY(w->customPromptFrame()->isHidden());

        // Presets in table order, three to a row, "default" selected.
        QStringList ids;
        for (const auto& [id, button] : w->presetButtons())
            ids << id;
        QCOMPARE(ids, (QStringList{"default", "it", "medicine", "law", "finance", "math", "languages", "history",
                                   "custom"}));
        LabelButton* general = presetButton(*w, QStringLiteral("default"));
        QCOMPARE(general->text(), QStringLiteral(" ? General Q&A "));
        QCOMPARE(background(general), QString(ACCENT_DEEP));
        QCOMPARE(foreground(general), QString(WHITE));
        QVERIFY(general->font().bold());
        LabelButton* law = presetButton(*w, QStringLiteral("law"));
        QCOMPARE(background(law), QString(INK_700));
        QVERIFY(!law->font().bold());
        QCOMPARE(law->geometry().top(), presetButton(*w, QStringLiteral("it"))->geometry().bottom() + 3);

        QCOMPARE(background(w->collapsedButton()), QString(ACCENT_DEEP));
        QCOMPARE(background(w->expandedButton()), QString(INK_700));

        // Everything fits the window's width, also at its narrowest, with the custom prompt shown.
        w->selectPreset(QStringLiteral("custom"));
        for (int width : {360, 320}) {
            w->resize(width, 600);
            const auto saveRight = [w] { return w->saveButton()->mapTo(w, QPoint(w->saveButton()->width(), 0)).x(); };
            QTRY_VERIFY(saveRight() <= width - 20 && saveRight() >= width - 40); // a scroll bar may take its share
            for (QWidget* widget : std::initializer_list<QWidget*>{
                     presetButton(*w, QStringLiteral("custom")), presetButton(*w, QStringLiteral("math")),
                     w->pasteButton(), w->hotkeyCutField(), w->opacityLabel()})
                QVERIFY2(widget->mapTo(w, QPoint(widget->width(), 0)).x() <= width - 20,
                         qPrintable(QString::number(width)));
        }
        w->selectPreset(QStringLiteral("default"));

        // The palette picture is made once and shared by later windows.
        QVERIFY(PaletteCanvas::paletteImageBuilt());
        const qint64 key = PaletteCanvas::paletteImage(1, 1, 1).cacheKey();
        SettingsWindow* second = open();
        QVERIFY(second && second != w);
        QCOMPARE(PaletteCanvas::paletteImage(220, 50, 30).cacheKey(), key);
        QCOMPARE(QColor(PaletteCanvas::paletteImage(220, 50, 30).pixel(30, 25)).name(), QStringLiteral("#e25c5c"));
    }

    // Every setting changed through the widgets, then "  Save & Apply  ": stored, applied, closed.
    void saveStoresAndApplies() {
        AssistantApp& a = app();
        a.appendQa(QStringLiteral("\nQ: question\n"), QStringLiteral("question"));
        a.showAnswer(QStringLiteral("an earlier answer"));
        QPointer<SettingsWindow> w = open();

        pointer(w->opacitySlider(), QPoint(110, 10));
        pointer(w->opacitySlider(), QPoint(140, 10), true);
        QCOMPARE(w->opacityLabel()->text(), QStringLiteral("75%"));
        pointer(w->fontSizeSlider(), QPoint(118, 10));
        QCOMPARE(w->fontSizeLabel()->text(), QStringLiteral("14px"));
        pointer(w->palette(), QPoint(93, 25));
        pointer(w->palette(), QPoint(125, 25), true);
        QCOMPARE(w->colorPreview()->color(), QStringLiteral("#5ce2e2"));
        QTest::mouseClick(presetButton(*w, QStringLiteral("custom")), Qt::LeftButton);
        QVERIFY(w->customPromptFrame()->isVisible());
        w->customPromptText()->setFocus();
        QTest::keyClicks(w->customPromptText(), QStringLiteral("  Answer like a patient tutor.  "));
        w->hotkeyCutField()->clear();
        QTest::keyClicks(w->hotkeyCutField(), QStringLiteral(" alt+shift+c "));
        w->hotkeyPauseField()->clear();
        QTest::keyClicks(w->hotkeyPauseField(), QStringLiteral("alt+shift+p"));
        QTest::mouseClick(w->expandedButton(), Qt::LeftButton);
        QCOMPARE(background(w->expandedButton()), QString(ACCENT_DEEP));
        QCOMPARE(background(w->collapsedButton()), QString(INK_700));
        QCOMPARE(background(w->passagesButton()), QString(ACCENT_DEEP)); // on unless config.json turns it off
        QTest::mouseClick(w->beginningButton(), Qt::LeftButton);
        QCOMPARE(background(w->beginningButton()), QString(ACCENT_DEEP));
        QCOMPARE(background(w->passagesButton()), QString(INK_700));
        QVERIFY(a.pipeline().retrieval());

        // Nothing has changed yet.
        QCOMPARE(a.fontSize(), 10);
        QVERIFY(std::abs(a.windowOpacity() - 0.82) < 0.005); // kept in 1/255 steps
        QVERIFY(!configOnDisk().contains(u"font_size"));

        QTest::mouseClick(w->saveButton(), Qt::LeftButton);
        QTRY_VERIFY(w.isNull());

        const util::JsonObject stored = configOnDisk();
        QCOMPARE(stored.value(u"opacity").toDouble(), 0.75);
        QCOMPARE(stored.value(u"font_size").toDouble(), 14.0);
        QCOMPARE(stored.value(u"text_color").toString(), QStringLiteral("#5ce2e2"));
        QCOMPARE(stored.value(u"hotkey_cut").toString(), QStringLiteral("alt+shift+c"));
        QCOMPARE(stored.value(u"hotkey_pause").toString(), QStringLiteral("alt+shift+p"));
        QCOMPARE(stored.value(u"preset_id").toString(), QStringLiteral("custom"));
        QCOMPARE(stored.value(u"custom_prompt").toString(), QStringLiteral("Answer like a patient tutor."));
        QCOMPARE(stored.value(u"collapse_examples").toBool(), false);
        QVERIFY(stored.value(u"library_retrieval").isBool());
        QCOMPARE(stored.value(u"library_retrieval").toBool(), false);
        QVERIFY(!a.pipeline().retrieval());
        QVERIFY(stored.value(u"onboarding_shown").toBool()); // the other keys stay

        QVERIFY(std::abs(a.windowOpacity() - 0.75) < 0.005); // kept in 1/255 steps
        QCOMPARE(a.fontSize(), 14);
        QCOMPARE(a.textArea()->font().pointSize(), 14);
        QCOMPARE(a.textArea()->textColor(), QStringLiteral("#5ce2e2"));
        QCOMPARE(a.contextArea()->textColor(), QStringLiteral("#5ce2e2"));
        QCOMPARE(a.hotkeyLabel()->text(), QStringLiteral("alt+shift+c  cut   |   alt+shift+p  pause"));
        QCOMPARE(a.userSettings().presetId, QStringLiteral("custom"));
        QCOMPARE(a.userSettings().customPrompt, QStringLiteral("Answer like a patient tutor."));
        QVERIFY(!a.userSettings().collapseExamples);

        // The next window starts from what was saved.
        SettingsWindow* again = open();
        QCOMPARE(again->opacityLabel()->text(), QStringLiteral("75%"));
        QCOMPARE(again->presetId(), QStringLiteral("custom"));
        QCOMPARE(again->customPromptText()->toPlainText(), QStringLiteral("Answer like a patient tutor."));
        QVERIFY(!again->collapseExamples());
        QVERIFY(!again->libraryRetrieval());
        QCOMPARE(background(again->beginningButton()), QString(ACCENT_DEEP));
        // And back: passages again, at once for the next question.
        QTest::mouseClick(again->passagesButton(), Qt::LeftButton);
        QTest::mouseClick(again->saveButton(), Qt::LeftButton);
        QVERIFY(a.pipeline().retrieval());
        QCOMPARE(configOnDisk().value(u"library_retrieval").toBool(), true);
    }

    void closingOtherwiseDiscards() {
        AssistantApp& a = app();
        const QByteArray before = configBytes(*m_dir);
        const config::Settings applied = a.userSettings();
        QPointer<SettingsWindow> w = open();
        pointer(w->opacitySlider(), QPoint(0, 10));
        pointer(w->fontSizeSlider(), QPoint(219, 10));
        pointer(w->palette(), QPoint(0, 49));
        QTest::mouseClick(presetButton(*w, QStringLiteral("law")), Qt::LeftButton);
        QTest::keyClicks(w->hotkeyCutField(), QStringLiteral("+q"));
        QTest::mouseClick(w->expandedButton(), Qt::LeftButton);
        // Escape is not bound.
        QTest::keyClick(w, Qt::Key_Escape);
        QVERIFY(w && w->isVisible());

        QTest::mouseClick(w->closeDot(), Qt::LeftButton);
        QTRY_VERIFY(w.isNull());
        QCOMPARE(configBytes(*m_dir), before);
        QCOMPARE(a.userSettings(), applied);
        QCOMPARE(a.fontSize(), 10);
        QVERIFY(std::abs(a.windowOpacity() - 0.82) < 0.005); // kept in 1/255 steps
        QCOMPARE(a.hotkeyLabel()->text(), QStringLiteral("ctrl+shift+x  cut   |   ctrl+shift+p  pause"));
    }

    void sliderEdges_data() {
        QTest::addColumn<bool>("opacity");
        QTest::addColumn<int>("x");
        QTest::addColumn<QString>("label");
        QTest::newRow("opacity left of 7") << true << 2 << "30%";
        QTest::newRow("opacity right of 213") << true << 219 << "100%";
        QTest::newRow("opacity 0.57") << true << 87 << "57%";
        QTest::newRow("opacity 0.58") << true << 90 << "58%";
        QTest::newRow("font at 22") << false << 22 << "7px";
        QTest::newRow("font at 23") << false << 23 << "8px";
        QTest::newRow("font at 212") << false << 212 << "19px";
        QTest::newRow("font at 213") << false << 213 << "20px";
    }
    void sliderEdges() {
        QFETCH(bool, opacity);
        QFETCH(int, x);
        QFETCH(QString, label);
        SettingsWindow* w = open();
        pointer(opacity ? w->opacitySlider() : w->fontSizeSlider(), QPoint(x, 10));
        QCOMPARE((opacity ? w->opacityLabel() : w->fontSizeLabel())->text(), label);
        const int knob = (opacity ? w->opacitySlider() : w->fontSizeSlider())->knobX();
        QVERIFY(knob >= 7 && knob <= 213);
    }

    void presetSelectionAndHover() {
        SettingsWindow* w = open();
        LabelButton* general = presetButton(*w, QStringLiteral("default"));
        LabelButton* law = presetButton(*w, QStringLiteral("law"));
        // The pointer over an unselected button fades it to the hover colours.
        hover(law, true);
        QTRY_COMPARE(background(law), QString(INK_600));
        QTest::mouseClick(law, Qt::LeftButton);
        hover(law, false);
        QTRY_VERIFY(!law->hoverFade()->tickPending());
        QCOMPARE(background(law), QString(ACCENT_DEEP));
        QCOMPARE(foreground(law), QString(WHITE));
        QVERIFY(law->font().bold());
        // The previously selected button fades again; the selected one does not.
        QCOMPARE(background(general), QString(INK_700));
        hover(general, true);
        QTRY_COMPARE(background(general), QString(INK_600));
        QCOMPARE(w->presetId(), QStringLiteral("law"));
        QVERIFY(w->customPromptFrame()->isHidden());
    }

    // The custom prompt is stored, trimmed, whichever preset is chosen; hiding the box keeps it.
    void customPromptBoxAndPaste() {
        config::Settings s;
        s.customPrompt = QStringLiteral("stored prompt");
        config::saveSettings(s);
        QPointer<SettingsWindow> w = open();
        QTest::mouseClick(presetButton(*w, QStringLiteral("custom")), Qt::LeftButton);
        QVERIFY(w->customPromptFrame()->isVisible());
        QCOMPARE(w->customPromptText()->toPlainText(), QStringLiteral("stored prompt"));

        QClipboard* clipboard = QGuiApplication::clipboard();
        clipboard->clear();
        QTest::mouseClick(w->pasteButton(), Qt::LeftButton);
        QCOMPARE(w->customPromptText()->toPlainText(), QStringLiteral("stored prompt"));
        auto* image = new QMimeData;
        image->setImageData(QImage(4, 4, QImage::Format_RGB32));
        clipboard->setMimeData(image);
        QTest::mouseClick(w->pasteButton(), Qt::LeftButton);
        QCOMPARE(w->customPromptText()->toPlainText(), QStringLiteral("stored prompt"));
        clipboard->setText(QStringLiteral("\n  pasted prompt\n"));
        QTest::mouseClick(w->pasteButton(), Qt::LeftButton);
        QCOMPARE(w->customPromptText()->toPlainText(), QStringLiteral("\n  pasted prompt\n"));

        QTest::mouseClick(presetButton(*w, QStringLiteral("math")), Qt::LeftButton);
        QVERIFY(w->customPromptFrame()->isHidden());
        QCOMPARE(w->customPromptText()->toPlainText(), QStringLiteral("\n  pasted prompt\n"));
        w->hotkeyPauseField()->clear(); // an empty hotkey is saved as an empty text
        QTest::mouseClick(w->saveButton(), Qt::LeftButton);
        QTRY_VERIFY(w.isNull());
        const util::JsonObject stored = configOnDisk();
        QCOMPARE(stored.value(u"preset_id").toString(), QStringLiteral("math"));
        QCOMPARE(stored.value(u"custom_prompt").toString(), QStringLiteral("pasted prompt"));
        QCOMPARE(stored.value(u"hotkey_pause").toString(), QString());
    }

    // A hand-edited file: wrong types and values out of range neither crash nor empty the window,
    // are shown within range, and stay in the file until the user saves.
    void damagedStoredValues_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("opacityLabel");
        QTest::addColumn<QString>("fontLabel");
        QTest::addColumn<QString>("color");
        QTest::addColumn<QString>("preset");
        QTest::newRow("wrong types")
            << QByteArray("{\"opacity\": \"high\", \"font_size\": \"big\", \"text_color\": 42, \"preset_id\": 7, "
                          "\"collapse_examples\": \"yes\", \"custom_prompt\": null}")
            << "82%"
            << "10px"
            << "#cccccc"
            << "default";
        QTest::newRow("too small") << QByteArray("{\"opacity\": -3, \"font_size\": 2, \"text_color\": \"#12\"}")
                                   << "30%"
                                   << "7px"
                                   << "#cccccc"
                                   << "default";
        QTest::newRow("too large") << QByteArray("{\"opacity\": 1e300, \"font_size\": 99, \"text_color\": \"red\"}")
                                   << "100%"
                                   << "20px"
                                   << "#cccccc"
                                   << "default";
        QTest::newRow("fractional size, upper-case colour, unknown preset")
            << QByteArray(
                   "{\"opacity\": 0.5, \"font_size\": 12.5, \"text_color\": \"#ABCDEF\", \"preset_id\": \"chemistry\"}")
            << "50%"
            << "10px"
            << "#abcdef"
            << "default";
        QTest::newRow("not an object") << QByteArray("[1, 2, 3]") << "82%"
                                       << "10px"
                                       << "#cccccc"
                                       << "default";
    }
    void damagedStoredValues() {
        QFETCH(QByteArray, json);
        QFETCH(QString, opacityLabel);
        QFETCH(QString, fontLabel);
        QFETCH(QString, color);
        QFETCH(QString, preset);
        app();
        writeConfig(*m_dir, json);
        QPointer<SettingsWindow> w = open();
        QVERIFY(w);
        QCOMPARE(w->opacityLabel()->text(), opacityLabel);
        QCOMPARE(w->fontSizeLabel()->text(), fontLabel);
        QCOMPARE(w->colorPreview()->color(), color);
        QCOMPARE(w->presetId(), preset);
        QVERIFY(w->opacitySlider()->knobX() >= 7 && w->opacitySlider()->knobX() <= 213);
        QVERIFY(w->fontSizeSlider()->knobX() >= 7 && w->fontSizeSlider()->knobX() <= 213);
        QCOMPARE(w->presetButtons().size(), size_t(9));
        QVERIFY(!w->grab().isNull());
        QTest::mouseClick(w->closeDot(), Qt::LeftButton);
        QTRY_VERIFY(w.isNull());
        QCOMPARE(configBytes(*m_dir), json);

        // Saving writes what the window showed.
        w = open();
        QTest::mouseClick(w->saveButton(), Qt::LeftButton);
        QTRY_VERIFY(w.isNull());
        const config::Settings saved = (config::resetConfigCache(), config::loadSettings());
        QVERIFY(saved.opacity >= 0.30 && saved.opacity <= 1.00);
        QCOMPARE(QString::number(saved.fontSize) + QStringLiteral("px"), fontLabel);
        QCOMPARE(saved.textColor, color);
        QCOMPARE(app().fontSize(), saved.fontSize);
    }

    void customPromptRoundTrips_data() {
        QTest::addColumn<QString>("prompt");
        QTest::newRow("emoji") << QStringLiteral("Explain like I'm five \U0001F9D1\u200D\U0001F393 \U0001F680 ok");
        QTest::newRow("right to left") << QStringLiteral("\u05E9\u05DC\u05D5\u05DD \u0645\u0631\u062D\u0628\u0627 abc");
        QTest::newRow("cjk") << QStringLiteral(
            "\u8BF7\u7528\u4E2D\u6587\u56DE\u7B54\u3002\u65E5\u672C\u8A9E\uD55C\uAD6D\uC5B4");
        QTest::newRow("quotes and escapes") << QStringLiteral("say \"hi\"\\n\tthen\nnext line end");
        QString longText;
        for (int i = 0; i < 5000; ++i)
            longText += QStringLiteral("line %1 \u00E9\u00DF\U0001F600\n").arg(i);
        QTest::newRow("long") << longText.trimmed();
    }
    void customPromptRoundTrips() {
        QFETCH(QString, prompt);
        QPointer<SettingsWindow> w = open();
        QTest::mouseClick(presetButton(*w, QStringLiteral("custom")), Qt::LeftButton);
        w->customPromptText()->setPlainText(prompt);
        QTest::mouseClick(w->saveButton(), Qt::LeftButton);
        QTRY_VERIFY(w.isNull());
        config::resetConfigCache();
        QCOMPARE(config::loadSettings().customPrompt, prompt);
        QCOMPARE(app().userSettings().customPrompt, prompt);
        SettingsWindow* again = open();
        QCOMPARE(again->customPromptText()->toPlainText(), prompt);
    }

    void hintsOpenOverTheOverlay() {
        SettingsWindow* w = open();
        QTest::mouseClick(w->hintsButton(), Qt::LeftButton);
        QTest::mouseClick(w->hintsButton(), Qt::LeftButton);
        const auto hints = app().findChildren<OnboardingWindow*>();
        QCOMPARE(hints.size(), 2); // each press opens one
        QVERIFY(hints.first()->isVisible());
        QCOMPARE(hints.first()->step(), 0);
        QVERIFY(w->isVisible()); // the settings stay open
    }

    void dragAndResize() {
        SettingsWindow* w = open();
        const QPoint start = w->pos();
        QWidget* header = w->header();
        const QPoint grab(100, 10);
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(grab), header->mapToGlobal(QPointF(grab)), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(header, &press);
        const QPointF moved = header->mapToGlobal(QPointF(grab)) + QPointF(40, 25);
        QMouseEvent move(QEvent::MouseMove, QPointF(grab) + QPointF(40, 25), moved, Qt::LeftButton, Qt::LeftButton,
                         Qt::NoModifier);
        QCoreApplication::sendEvent(header, &move);
        QCOMPARE(w->pos(), start + QPoint(40, 25));

        DotGrip* grip = w->resizeGrip();
        QCOMPARE(grip->geometry(), QRect(w->width() - 16, w->height() - 16, 16, 16));
        Q_EMIT grip->pressed(QPoint(500, 700));
        Q_EMIT grip->dragged(QPoint(560, 730));
        QCOMPARE(w->size(), QSize(420, 630));
        QCOMPARE(grip->geometry(), QRect(420 - 16, 630 - 16, 16, 16));
        Q_EMIT grip->dragged(QPoint(100, 100));
        QCOMPARE(w->size(), QSize(320, 400));
        QCOMPARE(w->pos(), start + QPoint(40, 25));
    }
};

QTEST_MAIN(TestSettingsWindow)
#include "test_settings_window.moc"
