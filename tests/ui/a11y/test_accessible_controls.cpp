// Every control that the keyboard reaches shows assistive technologies what it is and what it is
// called, and Tab goes round all of them in each window.
#include "app/Composition.h"
#include "support/TempDataDir.h"
#include "ui/overlay/AssistantApp.h"
#include "ui/overlay/ChatsSidebar.h"
#include "ui/overlay/OptionMenu.h"
#include "ui/overlay/TextArea.h"
#include "ui/popups/RatingWindow.h"
#include "ui/settings/SettingsWindow.h"
#include "ui/theme/LabelButton.h"

#include <QAccessible>
#include <QApplication>
#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

using namespace lectaro;
using namespace lectaro::ui;

namespace {

struct Control {
    QWidget* widget;
    QAccessible::Role role;
    QString name;
};

QString roleName(QAccessible::Role role) {
    return QString::fromLatin1(QMetaEnum::fromType<QAccessible::Role>().valueToKey(role));
}

// The controls of a window that Tab can reach, as screen readers see them.
std::vector<Control> tabControls(QWidget* window) {
    std::vector<Control> out;
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(window) || !(w->focusPolicy() & Qt::TabFocus) || !w->isEnabled())
            continue;
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(w);
        if (!iface)
            continue;
        out.push_back({w, iface->role(), iface->text(QAccessible::Name)});
    }
    return out;
}

// Presses Tab from the first control until the focus comes back to it; the controls in the order met.
QList<QWidget*> tabRound(QWidget* window, QWidget* first) {
    QList<QWidget*> met;
    first->setFocus(Qt::TabFocusReason);
    if (QApplication::focusWidget() != first)
        return met;
    met << first;
    for (int i = 0; i < 200; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget* now = QApplication::focusWidget();
        if (!now || now == first || now->window() != window)
            break;
        met << now;
    }
    return met;
}

QString describe(const std::vector<Control>& controls) {
    QStringList lines;
    for (const Control& c : controls)
        lines << QStringLiteral("%1 %2 \"%3\"")
                     .arg(QString::fromLatin1(c.widget->metaObject()->className()), roleName(c.role), c.name);
    return lines.join(QLatin1Char('\n'));
}

} // namespace

class TestAccessibleControls : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempDataDir> m_dir;

private Q_SLOTS:
    void init() {
        m_dir = std::make_unique<test::TempDataDir>();
        config::saveConfig(util::JsonObject{{QStringLiteral("onboarding_shown"), true}});
    }
    void cleanup() { m_dir.reset(); }

    void overlayControlsAreNamed() {
        AssistantApp app(lectaro::app::overlayParts(QStringLiteral("token"), QStringLiteral("http://127.0.0.1:9")));
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(&app));
        const std::vector<Control> controls = tabControls(&app);
        qInfo().noquote() << "\n" << describe(controls);
        QStringList unnamed;
        for (const Control& c : controls)
            if (c.name.isEmpty() || c.role == QAccessible::Client || c.role == QAccessible::StaticText)
                unnamed << QString::fromLatin1(c.widget->metaObject()->className()) + QLatin1Char(' ') +
                               roleName(c.role);
        QVERIFY2(unnamed.isEmpty(), qPrintable(unnamed.join(QStringLiteral(", "))));

        // Tab goes round every control once and comes back to the first.
        app.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&app));
        const QList<QWidget*> met = tabRound(&app, controls.front().widget);
        QStringList missed;
        for (const Control& c : controls)
            if (!met.contains(c.widget))
                missed << c.name;
        QVERIFY2(missed.isEmpty(),
                 qPrintable(QStringLiteral("Tab never reaches: ") + missed.join(QStringLiteral(", "))));
        QCOMPARE(met.size(), qsizetype(controls.size()));
    }

    // A start leaves the keyboard in the context area, and the close dot is the last control Tab
    // reaches (chat rows made later included): a stray Space or Escape never ends the lecture.
    void startsInTheContextWithCloseLast() {
        AssistantApp app(lectaro::app::overlayParts(QStringLiteral("token"), QStringLiteral("http://127.0.0.1:9")));
        bool prompted = false;
        app.setClosePrompt([&prompted](std::function<void()> done) {
            prompted = true;
            done();
        });
        app.show();
        app.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&app));
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(app.contextArea()));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QVERIFY(!prompted);
        QVERIFY(!app.isClosing());

        // Tab from the context area goes round every control; the close dot is the last it reaches.
        auto lastTabStop = [&app]() -> QWidget* {
            const QList<QWidget*> met = tabRound(&app, app.contextArea());
            return met.size() > 1 ? met.back() : nullptr;
        };
        auto isClose = [](QWidget* w) {
            QAccessibleInterface* iface = w ? QAccessible::queryAccessibleInterface(w) : nullptr;
            return iface && iface->text(QAccessible::Name) == QStringLiteral("Close");
        };
        QWidget* last = lastTabStop();
        QVERIFY2(isClose(last), last ? last->metaObject()->className() : "no Tab round");
        app.newChat(); // the list is made again, its rows new
        QTRY_COMPARE(app.chatList().size(), size_t(2));
        last = lastTabStop();
        QVERIFY2(isClose(last), last ? last->metaObject()->className() : "no Tab round");
    }

    // Escape closes the history and capture popups, as their close dot does. (The settings window
    // keeps Escape unbound: closing it there discards the user's changes.)
    void escapeClosesPopups_data() {
        QTest::addColumn<QString>("which");
        QTest::newRow("history") << QStringLiteral("history");
        QTest::newRow("capture") << QStringLiteral("capture");
    }
    void escapeClosesPopups() {
        QFETCH(QString, which);
        AssistantApp app(lectaro::app::overlayParts(QStringLiteral("token"), QStringLiteral("http://127.0.0.1:9")));
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(&app));
        const QWidgetList before = QApplication::topLevelWidgets();
        if (which == QLatin1String("history"))
            app.openHistory();
        else
            app.openCapture();
        QPointer<QWidget> popup;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (!before.contains(w) && w->isVisible())
                popup = w;
        QVERIFY2(popup, "no popup window was opened");
        popup->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(popup));
        QTest::keyClick(popup, Qt::Key_Escape);
        QTRY_VERIFY2(popup.isNull() || !popup->isVisible(), "the popup stayed open after Escape");
    }

    // A chat opens with Enter or Space, is renamed with F2 and deleted with Delete; screen readers
    // hear which chat is the current one.
    void chatItemsByKeyboard() {
        ChatItem item(QStringLiteral("id-2"), QStringLiteral("Chat 2"), nullptr);
        QSignalSpy opened(&item, &ChatItem::clicked);
        QSignalSpy renamed(&item, &ChatItem::renameRequested);
        QSignalSpy deleted(&item, &ChatItem::deleteRequested);
        QTest::keyClick(&item, Qt::Key_Return);
        QTest::keyClick(&item, Qt::Key_Space);
        QTest::keyClick(&item, Qt::Key_F2);
        QTest::keyClick(&item, Qt::Key_Delete);
        QCOMPARE(opened.size(), 2);
        QCOMPARE(renamed.size(), 1);
        QCOMPARE(deleted.size(), 1);
        QCOMPARE(deleted.first().first().toString(), QStringLiteral("id-2"));

        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(&item);
        QCOMPARE(iface->role(), QAccessible::ListItem);
        QCOMPARE(iface->text(QAccessible::Name), QStringLiteral("Chat 2"));
        QVERIFY(!iface->state().selected);
        item.setCurrent(true);
        QVERIFY(iface->state().selected);
    }

    // Up and Down choose the entry before or after the shown one, at the ends nothing; the value
    // screen readers read is the chosen entry.
    void optionMenuByKeyboard() {
        OptionMenu menu;
        menu.setItems({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
        menu.setCurrentText(QStringLiteral("b"));
        QSignalSpy chosen(&menu, &OptionMenu::selected);
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(&menu);
        QCOMPARE(iface->role(), QAccessible::ComboBox);
        QCOMPARE(iface->text(QAccessible::Value), QStringLiteral("b"));
        QTest::keyClick(&menu, Qt::Key_Down);
        QTest::keyClick(&menu, Qt::Key_Down); // already the last
        QCOMPARE(menu.currentText(), QStringLiteral("c"));
        QTest::keyClick(&menu, Qt::Key_Up);
        QTest::keyClick(&menu, Qt::Key_Up);
        QTest::keyClick(&menu, Qt::Key_Up); // already the first
        QCOMPARE(menu.currentText(), QStringLiteral("a"));
        QCOMPARE(chosen.size(), 3);
        QCOMPARE(iface->text(QAccessible::Value), QStringLiteral("a"));
    }

    // The transcript and the answers are read-only text for screen readers.
    void textAreasAreReadOnlyText() {
        AssistantApp app(lectaro::app::overlayParts(QStringLiteral("token"), QStringLiteral("http://127.0.0.1:9")));
        for (QWidget* area : {static_cast<QWidget*>(app.transcriptArea()), static_cast<QWidget*>(app.textArea())}) {
            QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(area);
            QVERIFY(iface->textInterface());
            QVERIFY2(iface->state().readOnly, qPrintable(iface->text(QAccessible::Name)));
            QVERIFY(!iface->state().editable);
        }
        QVERIFY(QAccessible::queryAccessibleInterface(app.contextArea())->state().editable);
        // The keyboard still moves through the text and selects it.
        app.textArea()->setPlainText(QStringLiteral("one two"));
        QTextCursor start = app.textArea()->textCursor();
        start.setPosition(0);
        app.textArea()->setTextCursor(start);
        QTest::keyClick(app.textArea(), Qt::Key_Right, Qt::ShiftModifier);
        QCOMPARE(app.textArea()->textCursor().selectedText(), QStringLiteral("o"));
        QTest::keyClick(app.textArea(), Qt::Key_X);
        QCOMPARE(app.textArea()->toPlainText(), QStringLiteral("one two"));
    }

    // The settings' presets and the fold modes are choices: radio buttons, the chosen one checked;
    // Space on another moves the check.
    void settingsChoicesAreRadioButtons() {
        AssistantApp app(lectaro::app::overlayParts(QStringLiteral("token"), QStringLiteral("http://127.0.0.1:9")));
        app.show();
        app.openSettings();
        const auto windows = app.findChildren<SettingsWindow*>();
        QVERIFY(!windows.isEmpty());
        SettingsWindow* w = windows.last();
        QVERIFY(QTest::qWaitForWindowExposed(w));
        QStringList checked;
        for (const auto& [id, button] : w->presetButtons()) {
            QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(button);
            QCOMPARE(iface->role(), QAccessible::RadioButton);
            if (iface->state().checked)
                checked << id;
        }
        QCOMPARE(checked, QStringList{w->presetId()});
        LabelButton* custom = nullptr;
        for (const auto& [id, button] : w->presetButtons())
            if (id == QLatin1String("custom"))
                custom = button;
        QVERIFY(custom);
        QCOMPARE(QAccessible::queryAccessibleInterface(custom)->text(QAccessible::Name), QStringLiteral("Custom"));
        QTest::keyClick(custom, Qt::Key_Space);
        QCOMPARE(w->presetId(), QStringLiteral("custom"));
        QVERIFY(QAccessible::queryAccessibleInterface(custom)->state().checked);

        QAccessibleInterface* collapsed = QAccessible::queryAccessibleInterface(w->collapsedButton());
        QAccessibleInterface* expanded = QAccessible::queryAccessibleInterface(w->expandedButton());
        QCOMPARE(collapsed->role(), QAccessible::RadioButton);
        QVERIFY(collapsed->state().checked != expanded->state().checked);
        QTest::keyClick(w->expandedButton(), Qt::Key_Space);
        QVERIFY(expanded->state().checked);
        QVERIFY(!collapsed->state().checked);
    }

    // The rating's stars are radio buttons named by their count; Space on the third chooses three
    // stars and lets "Submit" be pressed; Escape is "Not now".
    void ratingByKeyboard() {
        AssistantApp app(lectaro::app::overlayParts(QStringLiteral("token"), QStringLiteral("http://127.0.0.1:9")));
        bool done = false;
        auto* rating = new RatingWindow(&app, &app, [&done] { done = true; });
        QVERIFY(QTest::qWaitForWindowExposed(rating));
        QAccessibleInterface* third = QAccessible::queryAccessibleInterface(rating->star(3));
        QCOMPARE(third->role(), QAccessible::RadioButton);
        QCOMPARE(third->text(QAccessible::Name), QStringLiteral("3 stars"));
        QCOMPARE(QAccessible::queryAccessibleInterface(rating->star(1))->text(QAccessible::Name),
                 QStringLiteral("1 star"));
        QVERIFY(!third->state().checked);
        QTest::keyClick(rating->star(3), Qt::Key_Space);
        QCOMPARE(rating->rating(), 3);
        QVERIFY(third->state().checked);
        QVERIFY(rating->submitButton()->isButtonEnabled());
        QVERIFY(rating->submitButton()->focusPolicy() & Qt::TabFocus);
        QTest::keyClick(rating, Qt::Key_Escape);
        QVERIFY(done);
    }
};

QTEST_MAIN(TestAccessibleControls)
#include "test_accessible_controls.moc"
