/*
 * Checks the colour arithmetic, palette, hover fades, pressable controls, tooltip, window fade-in
 * and tray picture of the overlay's user interface. Most tests build real widgets, send them
 * events directly and read the result back from palettes, pixels, accessibility interfaces or
 * counters raised by the controls' callbacks. Steps that depend on timers are waited for with the
 * event loop running, while checks made straight after an event rely on no timer having run in
 * between. Tests that swap the resource directory, which is shared by the whole program, put it
 * back before they compare anything.
 */
#include "app/Composition.h"
#include "support/TempDataDir.h"
#include "ui/overlay/AnswerLog.h"
#include "ui/overlay/AssistantApp.h"
#include "ui/overlay/TextArea.h"
#include "ui/theme/CloseDot.h"
#include "ui/theme/FadeIn.h"
#include "ui/theme/HoverFade.h"
#include "ui/theme/LabelButton.h"
#include "ui/theme/Palette.h"
#include "ui/theme/Resources.h"
#include "ui/theme/ToolTip.h"
#include "ui/theme/TrayImage.h"

#include <QAccessible>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QtTest>

using namespace lectaro::ui;

namespace {
// sendEvent delivers the event before it returns, so callers can check the widget's state on the
// next line. This is a bare QEvent with no pointer position; closeDotLightsAndCloses builds a full
// QEnterEvent instead.
void enter(QWidget* w) {
    QEvent e(QEvent::Enter);
    QCoreApplication::sendEvent(w, &e);
}
void leave(QWidget* w) {
    QEvent e(QEvent::Leave);
    QCoreApplication::sendEvent(w, &e);
}
// QColor::name() gives lower-case #rrggbb, so expected values have to be in that form too. The
// colour comes from the widget's palette, not from painted pixels.
QString textColorOf(QWidget* w) {
    return w->palette().color(QPalette::WindowText).name();
}
QString backgroundOf(QWidget* w) {
    return w->palette().color(QPalette::Window).name();
}
} // namespace

// Qt Test runs each private slot as a test. A slot ending in _data only fills the table for the
// slot of the same name, which then runs once per row. A failed QVERIFY or QCOMPARE returns from
// the test at once, so the lines below it can rely on what it checked.
class TestTheme : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void lerpColor_data() {
        QTest::addColumn<QString>("c1");
        QTest::addColumn<QString>("c2");
        QTest::addColumn<double>("t");
        QTest::addColumn<QString>("expected");
        // Channels are cut down, not rounded: 0 + 255 * 0.5 = 127.5 becomes 127, which is 7f.
        // Rounding would give 80.
        QTest::newRow("half of black to white truncates") << "#000000"
                                                          << "#ffffff" << 0.5 << "#7f7f7f";
        // Even at the ends the result is written out afresh, so an upper-case input comes back in
        // lower case.
        QTest::newRow("t=0 gives c1 in lower case") << "#5C89EC"
                                                    << "#ffffff" << 0.0 << "#5c89ec";
        QTest::newRow("t=1 gives c2 in lower case") << "#000000"
                                                    << "#E7B667" << 1.0 << "#e7b667";
        // Each channel is mixed on its own: red 78 to 231 gives 154.5, cut to 154 (9a); green 192
        // to 182 gives 187 (bb); blue 122 to 103 gives 112.5, cut to 112 (70).
        QTest::newRow("meter green to gold at 0.5") << "#4ec07a"
                                                    << "#e7b667" << 0.5 << "#9abb70";
    }
    void lerpColor() {
        QFETCH(QString, c1);
        QFETCH(QString, c2);
        QFETCH(double, t);
        QFETCH(QString, expected);
        // The full qualification is needed because this slot has the same name and hides the
        // function under test inside the class.
        QCOMPARE(lectaro::ui::lerpColor(c1, c2, t), expected);
    }

    void hexToRgbReadsEitherCase() {
        QCOMPARE(hexToRgb(ACCENT), (Rgb{92, 137, 236}));
        QCOMPARE(hexToRgb(QStringLiteral("#5C89EC")), (Rgb{92, 137, 236}));
        // A doubled leading hash is tolerated and reads the same as a single one.
        QCOMPARE(hexToRgb(QStringLiteral("##5c89ec")), (Rgb{92, 137, 236}));
        // Fractions are dropped when writing hex as well: 127.9 becomes 127 (7f) and 0.2 becomes 0
        // (00).
        QCOMPARE(rgbToHex(127.9, 0.2, 255), QStringLiteral("#7f00ff"));
    }

    void contrastRatioEnds() {
        // Black has luminance 0 and white 1, so the ratio is (1 + 0.05) / (0 + 0.05) = 21, the
        // largest possible.
        QCOMPARE(contrastRatio(QStringLiteral("#000000"), QStringLiteral("#ffffff")), 21.0);
        // The order of the arguments must not matter: the lighter colour goes on top of the
        // fraction either way, so the ratio never falls below 1.
        QCOMPARE(contrastRatio(QStringLiteral("#ffffff"), QStringLiteral("#000000")), 21.0);
        QCOMPARE(contrastRatio(ACCENT, ACCENT), 1.0);
        // Mid grey: 0.2158605 luminance gives 4.58:1 on black.
        QVERIFY(qAbs(relativeLuminance(QStringLiteral("#808080")) - 0.2158605) < 1e-6);
    }

    // Every text colour on every background it is drawn on reads at the AA level: 4.5:1 for body
    // text, 3:1 for large text and for controls (disabled labels, focus ring, star outlines).
    void paletteMeetsContrast_data() {
        // The row carries its own threshold, so one test body serves both the 4.5 and the 3.0
        // limits.
        QTest::addColumn<QString>("fg");
        QTest::addColumn<QString>("bg");
        QTest::addColumn<double>("least");
        const double body = 4.5;
        const double control = 3.0;
        // The use text becomes the row name, so a failing row says where in the interface the pair
        // is drawn. A new colour pairing needs a row here, as nothing in this table is gathered
        // from the widgets.
        struct Pair {
            const char* use;
            QLatin1String fg;
            QLatin1String bg;
            double least;
        };
        const Pair pairs[] = {
            {"main text on the window", FG, BG, body},
            {"main text on a card", FG, BG2, body},
            {"main text on the sidebar", FG, BG3, body},
            {"main text on a hover row", FG, BG_HOVER, body},
            {"bright text on a hovered button", INK_100, BTN_NEUTRAL_HOVER, body},
            {"bright text on a chip", INK_100, INK_700, body},
            {"muted text on the window", FG_DIM, BG, body},
            {"muted text in the header", FG_DIM, HEADER_BG, body},
            {"muted text on a card", FG_DIM, BG2, body},
            {"button text on a neutral button", INK_300, BTN_NEUTRAL, body},
            {"button text on a chip", INK_300, INK_700, body},
            {"button text on a primary button", INK_300, BTN_PRIMARY, body},
            {"button text on a danger button", INK_300, BTN_DANGER, body},
            {"button text on the regenerate button", INK_300, BTN_REGEN, body},
            {"section title on the window", INK_400, BG, body},
            {"support link in the header", INK_400, HEADER_BG, body},
            {"note in the answers", INK_400, BG2, body},
            {"dim note on the window", INK_500, BG, body},
            {"dim note in the answers", INK_500, BG2, body},
            {"question in the answers", ACCENT, BG2, body},
            {"accent title on the window", ACCENT, BG, body},
            {"answer in the answers", GOLD, BG2, body},
            {"error on the window", DANGER, BG, body},
            {"error on a card", DANGER, BG2, body},
            {"listening status", SUCCESS, BG, body},
            {"paused status", WARNING, BG, body},
            {"white on a primary button", WHITE, BTN_PRIMARY, body},
            {"white on a hovered primary button", WHITE, BTN_PRIMARY_HOVER, body},
            {"white on an accent hover", WHITE, ACCENT_HOV, body},
            {"white on a hovered danger button", WHITE, BTN_DANGER_HOVER, body},
            {"white on a hovered regenerate button", WHITE, BTN_REGEN_HOVER, body},
            {"white on a hovered neutral button", WHITE, BTN_NEUTRAL_HOVER, body},
            {"white label on the accent fill", WHITE, ACCENT_FILL, body},
            {"white label on a hovered accent fill", WHITE, ACCENT_FILL_HOVER, body},
            {"disabled label on a neutral button", INK_500, BTN_NEUTRAL, control},
            {"disabled label on a chip", INK_500, INK_700, control},
            {"disabled label on a primary button", INK_500, BTN_PRIMARY, control},
            {"disabled label on a danger button", INK_500, BTN_DANGER, control},
            {"disabled label on the regenerate button", INK_500, BTN_REGEN, control},
            {"unchosen star", INK_500, BG, control},
            {"focus ring on the window", ACCENT, BG, control},
            {"focus ring in the header", ACCENT, HEADER_BG, control},
            {"focus ring on the sidebar", ACCENT, SIDEBAR_BG, control},
            {"focus ring on a chip", ACCENT, INK_700, control},
            {"focus ring on a primary button", ACCENT, BTN_PRIMARY, control},
            {"close dot under the pointer", DANGER, HEADER_BG, control},
            {"separator line in the answers", SEPARATOR, BG2, control},
            {"separator line in the history", SEPARATOR, BG2, control},
        };
        // The columns are declared as QString and QFETCH asks for that same type, so the Latin-1
        // constants are converted before they go into the row.
        for (const Pair& pair : pairs)
            QTest::newRow(pair.use) << QString(pair.fg) << QString(pair.bg) << pair.least;
    }

    void paletteMeetsContrast() {
        QFETCH(QString, fg);
        QFETCH(QString, bg);
        QFETCH(double, least);
        // The ratio is compared unrounded, and a value exactly on the limit passes. The message
        // shows two decimals, so 4.496 would fail and yet print as 4.50.
        const double ratio = contrastRatio(fg, bg);
        if (ratio < least)
            QFAIL(qPrintable(QStringLiteral("%1 on %2 is %3:1, below %4:1")
                                 .arg(fg, bg, QString::number(ratio, 'f', 2), QString::number(least, 'f', 1))));
    }

    // Every tag the overlay's answer log writes with, on the answer area's own background: text at
    // 4.5:1, the separator line (a divider) at 3:1. The tags are read from a real overlay, so a tag
    // added or recoloured there is checked without being listed here.
    void answerTagsMeetContrast() {
        // Declared before the overlay so that it outlives it: locals are destroyed in reverse
        // order.
        lectaro::test::TempDataDir dir;
        AssistantApp app(lectaro::app::overlayParts(QStringLiteral("token"), QStringLiteral("http://127.0.0.1:9")));
        app.showAnswer(QStringLiteral("An answer.\n[EXAMPLE]\nA worked example.")); // the per-example tags
        // Base is the palette role a text area paints behind its text, unlike the Window role that
        // backgroundOf reads for plain widgets.
        const QString background = app.textArea()->palette().color(QPalette::Base).name();
        const TagTable& tags = app.answerLog().tags();
        // Failures are collected instead of stopping at the first, so one run lists every tag that
        // is too faint.
        QStringList problems;
        int checked = 0;
        for (const QString& name : tags.names()) {
            const std::optional<QString> color = tags.color(name);
            if (!color)
                continue; // marks text only; drawn in the area's or another tag's colour
            ++checked;
            // Only the tag named exactly "separator" gets the lower limit; a divider under another
            // name would be held to the text limit.
            const double least = name == QLatin1String("separator") ? 3.0 : 4.5;
            const double ratio = contrastRatio(*color, background);
            if (ratio < least)
                problems << QStringLiteral("%1: %2 on %3 is %4:1, below %5:1")
                                .arg(name, *color, background, QString::number(ratio, 'f', 2),
                                     QString::number(least, 'f', 1));
        }
        // Guards against a hollow pass: if the table came back empty or without colours, the loop
        // would find no problems and the next check would succeed having tested nothing.
        QVERIFY(checked >= 8);
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
        app.doClose();
    }

    // In and out many times: the fade reverses from where it is and never has two ticks pending.
    void hoverFadeReversesWithOneTick() {
        QWidget w;
        HoverFade* fade = attachHoverFade(&w, BTN_NEUTRAL, BTN_NEUTRAL_HOVER, INK_300, WHITE);
        QCOMPARE(fade->interval(), 18);
        enter(&w);
        QVERIFY(fade->tickPending());
        // Waits until the fade is well under way but not finished, so that the reversal below
        // starts from the middle.
        QTRY_VERIFY(fade->phase() > 0.4);
        const double reached = fade->phase();
        // No event loop runs inside this loop, so no tick fires and the phase stays at the value
        // just read. Each round ends on leave, so the fade is finally heading back to the resting
        // colours. The child count shows that repeated events reuse the one fade object.
        for (int i = 0; i < 20; ++i) {
            leave(&w);
            enter(&w);
            leave(&w);
            QCOMPARE(w.findChildren<HoverFade*>().size(), 1);
        }
        QVERIFY(fade->tickPending());
        // The next tick steps down from where the fade stood, not from either end.
        // Step the event loop one pass at a time so that exactly one tick is seen, however busy the machine.
        QDeadlineTimer deadline(5000);
        // The loop stops at the first drop in phase. If the fade is stuck, the five-second
        // deadline ends the loop and the next check fails instead of the test hanging.
        while (fade->phase() >= reached && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            QThread::msleep(1);
        }
        QVERIFY(fade->phase() < reached);
        // Allows a drop of less than two sevenths. If the fade had reached 0.43, the phase must
        // still be above about 0.14, so a jump straight to 0 is caught.
        QVERIFY(fade->phase() > reached - 2.0 / 7);
        QTRY_COMPARE(fade->phase(), 0.0);
        // A finished fade must leave no timer behind.
        QVERIFY(!fade->tickPending());
        QCOMPARE(backgroundOf(&w), QString(BTN_NEUTRAL));
        QCOMPARE(textColorOf(&w), QString(INK_300));

        enter(&w);
        QTRY_COMPARE(fade->phase(), 1.0);
        QCOMPARE(backgroundOf(&w), QString(BTN_NEUTRAL_HOVER));
        QCOMPARE(textColorOf(&w), QStringLiteral("#ffffff"));
    }

    void widgetDestroyedMidFade() {
        auto* w = new QWidget;
        HoverFade* fade = attachHoverFade(w, BG, INK_700);
        // QPointer turns null when its object is destroyed, which lets the test see that deleting
        // the widget takes the fade with it, without touching the dead pointer.
        QPointer<HoverFade> guard(fade);
        enter(w);
        QVERIFY(fade->tickPending());
        delete w;
        QVERIFY(guard.isNull());
        // A timer started now fires after every tick that was already due (the fade's steps are
        // shorter), so a tick on the deleted widget would have run before it.
        bool later = false;
        QTimer::singleShot(60, Qt::PreciseTimer, [&later] { later = true; });
        QTRY_VERIFY(later);
    }

    void retargetWithBackgroundsOnlyKeepsTextPair() {
        QWidget w;
        HoverFade* fade = attachHoverFade(&w, BTN_NEUTRAL, BTN_NEUTRAL_HOVER, INK_300, WHITE);
        enter(&w);
        QTRY_COMPARE(fade->phase(), 1.0);
        // Only backgrounds are passed, so the text pair from attachHoverFade has to survive.
        // Retargeting also drops the fade from phase 1 back to 0 and shows the new resting colour
        // at once, with no leave event.
        fade->retarget(BTN_DANGER, BTN_DANGER_HOVER);
        QCOMPARE(fade->phase(), 0.0);
        QCOMPARE(backgroundOf(&w), QString(BTN_DANGER));
        QCOMPARE(fade->currentText(), std::optional<QString>(QString(INK_300)));
        // A second enter without a leave still starts a fade, because the retarget put the phase
        // back to 0. It must end on the new hover background with the old hover text.
        enter(&w);
        QTRY_COMPARE(fade->phase(), 1.0);
        QCOMPARE(fade->currentBackground(), QString(BTN_DANGER_HOVER));
        QCOMPARE(fade->currentText(), std::optional<QString>(QStringLiteral("#ffffff")));
    }

    void labelButtonStates() {
        QWidget parent;
        int clicks = 0;
        LabelButton* b = makeLabelButton(
            &parent, QStringLiteral("Go"), [&] { ++clicks; }, BTN_NEUTRAL, BTN_NEUTRAL_HOVER);
        QCOMPARE(b->cursor().shape(), Qt::PointingHandCursor);
        QCOMPARE(b->contentsMargins(), QMargins(12, 4, 12, 4));
        QTest::mousePress(b, Qt::LeftButton); // the press acts, no release needed
        QCOMPARE(clicks, 1);
        // Only the left button counts; the counter stays at 1.
        QTest::mousePress(b, Qt::RightButton);
        QCOMPARE(clicks, 1);

        b->setState(QStringLiteral("disabled"));
        QTest::mousePress(b, Qt::LeftButton);
        QCOMPARE(clicks, 1);
        QCOMPARE(b->cursor().shape(), Qt::ArrowCursor);
        // Disabling swaps the text colour and the cursor and makes presses do nothing.
        QCOMPARE(textColorOf(b), QString(INK_500));

        // A retarget changed the base text; "normal" still brings back the colour given at creation.
        b->hoverRetarget(BTN_DANGER, BTN_DANGER_HOVER, INK_100, WHITE);
        b->setState(QStringLiteral("normal"));
        // INK_300 was not passed to makeLabelButton above, so it is the default text colour. It
        // must win over the INK_100 given in the retarget.
        QCOMPARE(textColorOf(b), QString(INK_300));
        QCOMPARE(b->cursor().shape(), Qt::PointingHandCursor);
        QTest::mousePress(b, Qt::LeftButton);
        QCOMPARE(clicks, 2);
    }

    // Enter, Return and Space press a focused control once; other keys and modifiers do nothing.
    void keyboardPressesLikeAClick_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<int>("presses");
        QTest::newRow("Return") << int(Qt::Key_Return) << int(Qt::NoModifier) << 1;
        // The keypad's Enter key arrives with KeypadModifier set, so that modifier has to be let
        // through while Ctrl is not.
        QTest::newRow("keypad Enter") << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << 1;
        QTest::newRow("Space") << int(Qt::Key_Space) << int(Qt::NoModifier) << 1;
        QTest::newRow("Ctrl+Space") << int(Qt::Key_Space) << int(Qt::ControlModifier) << 0;
        QTest::newRow("letter") << int(Qt::Key_A) << int(Qt::NoModifier) << 0;
    }
    void keyboardPressesLikeAClick() {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(int, presses);
        QWidget parent;
        int clicks = 0;
        int closes = 0;
        LabelButton* b = makeLabelButton(
            &parent, QStringLiteral("Go"), [&] { ++clicks; }, BTN_NEUTRAL, BTN_NEUTRAL_HOVER);
        CloseDot* dot = makeCloseDot(&parent, [&] { ++closes; });
        // Both kinds of control get the same key, each with its own counter, so a difference in
        // their key handling shows up.
        QTest::keyClick(b, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QTest::keyClick(dot, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QCOMPARE(clicks, presses);
        QCOMPARE(closes, presses);

        // The count must stay where the row left it: 1 for Return, 0 for a letter.
        b->setState(QStringLiteral("disabled"));
        QTest::keyClick(b, Qt::Key_Space);
        QCOMPARE(clicks, presses);
    }

    // Tab reaches the pressable controls in order and skips a disabled one; a click does not take the
    // focus from a text field. Only the focused control shows the accent ring.
    void tabReachesControlsWithAFocusRing() {
        QWidget window;
        window.resize(300, 100);
        // Tab order follows the order in which the children are created: field, first, off, dot.
        // Creating them in another order would break the focus checks below.
        auto* field = new QLineEdit(&window);
        LabelButton* first = makeLabelButton(
            &window, QStringLiteral("First"), [] {}, BTN_NEUTRAL, BTN_NEUTRAL_HOVER);
        LabelButton* off = makeLabelButton(
            &window, QStringLiteral("Off"), [] {}, BTN_NEUTRAL, BTN_NEUTRAL_HOVER);
        CloseDot* dot = makeCloseDot(&window, [] {});
        // The controls are spread out below the field so that none covers another.
        first->move(0, 30);
        off->move(100, 30);
        dot->move(200, 30);
        off->setState(QStringLiteral("disabled"));
        window.show();
        window.activateWindow();
        // Focus only moves to a widget in an active window, so focusWidget() is meaningless until
        // this succeeds.
        QVERIFY(QTest::qWaitForWindowActive(&window));
        field->setFocus();
        QTest::mousePress(first, Qt::LeftButton);
        QCOMPARE(QApplication::focusWidget(), field);

        // Pixel (1, 1) lies where the focus ring is drawn. Its unfocused colour is kept so that
        // the test can later show the ring being removed, not just drawn.
        const QString unfocusedEdge = first->grab().toImage().pixelColor(1, 1).name();
        QVERIFY(unfocusedEdge != QString(ACCENT));
        QTest::keyClick(&window, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), first);
        QCOMPARE(first->grab().toImage().pixelColor(1, 1).name(), QString(ACCENT));
        QTest::keyClick(&window, Qt::Key_Tab);
        // One Tab goes from first straight to dot, passing over the disabled button between them.
        QCOMPARE(QApplication::focusWidget(), dot);
        QCOMPARE(first->grab().toImage().pixelColor(1, 1).name(), unfocusedEdge);

        // A control that becomes disabled while focused hands the focus on.
        QTest::keyClick(&window, Qt::Key_Backtab);
        QCOMPARE(QApplication::focusWidget(), first);
        first->setState(QStringLiteral("disabled"));
        QVERIFY(QApplication::focusWidget() != first);
    }

    // Screen readers see buttons with names, descriptions from the tooltip, the disabled state and a
    // press action that runs the command.
    void controlsAreAccessibleButtons() {
        QWidget parent;
        int clicks = 0;
        int closes = 0;
        LabelButton* b = makeLabelButton(
            &parent, QStringLiteral(" + New "), [&] { ++clicks; }, ACCENT, ACCENT_HOV);
        ToolTip tip(b, QStringLiteral("New chat"));
        CloseDot* dot = makeCloseDot(&parent, [&] { ++closes; });

        // The interface belongs to Qt's accessibility cache and must not be deleted here. It is
        // fetched once and reused, so the later checks also show that name and state are read live
        // from the widget.
        QAccessibleInterface* button = QAccessible::queryAccessibleInterface(b);
        QVERIFY(button);
        QCOMPARE(button->role(), QAccessible::Button);
        // The spaces that pad the visible label are trimmed from the spoken name.
        QCOMPARE(button->text(QAccessible::Name), QStringLiteral("+ New"));
        QCOMPARE(button->text(QAccessible::Description), QStringLiteral("New chat"));
        QVERIFY(button->state().focusable);
        QVERIFY(button->actionInterface());
        button->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        QCOMPARE(clicks, 1);

        b->setText(QStringLiteral("Resume"));
        QCOMPARE(button->text(QAccessible::Name), QStringLiteral("Resume"));
        // An explicit accessible name takes precedence over the label; until one is set, the name
        // follows setText.
        b->setAccessibleName(QStringLiteral("Resume listening"));
        QCOMPARE(button->text(QAccessible::Name), QStringLiteral("Resume listening"));

        b->setState(QStringLiteral("disabled"));
        QVERIFY(button->state().disabled);
        // A disabled button stops offering the press action, and calling the action anyway must
        // not run the command either.
        QVERIFY(!button->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
        button->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        QCOMPARE(clicks, 1);

        QAccessibleInterface* close = QAccessible::queryAccessibleInterface(dot);
        QVERIFY(close);
        QCOMPARE(close->role(), QAccessible::Button);
        QCOMPARE(close->text(QAccessible::Name), QStringLiteral("Close"));
        close->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        QCOMPARE(closes, 1);
    }

    void fadeInKeepsOpacityOffWindows() {
        QWidget w;
        w.setWindowOpacity(0.82);
        w.show();
        // The value is read back because 0.82 * 255 = 209.1 is stored as 209, so comparing with
        // 0.82 itself would fail.
        const double before = w.windowOpacity(); // kept in 8 bits: 0.8196...
        fadeInWindow(&w);
        QCOMPARE(w.windowOpacity(), before);
    }

    void fadeInStepsEaseOutToTheTarget() {
        // The curve is a cubic ease-out, and step 0 of 8 already counts as one eighth of the way:
        // 1 - (7/8)^3 = 169/512 = 0.330078125.
        QCOMPARE(detail::fadeInOpacity(0, 8, 1.0), 0.330078125);
        QWidget w;
        w.show();
        detail::runFadeIn(&w, 0.5, 160, 8);
        // The first step is applied inside the call, before any timer runs: 0.5 * 0.330 is about
        // 0.165. The tolerance covers the 8-bit storage of opacity.
        QVERIFY(qAbs(w.windowOpacity() - 0.5 * 0.330078125) < 0.01);
        QTRY_VERIFY(qAbs(w.windowOpacity() - 0.5) < 0.005);
        auto* gone = new QWidget;
        gone->show();
        detail::runFadeIn(gone, 1.0, 160, 8);
        delete gone; // the chain ends quietly
        // The next step was due in 20 ms: a timer started now for the same time fires after it.
        bool later = false;
        QTimer::singleShot(20, Qt::PreciseTimer, [&later] { later = true; });
        QTRY_VERIFY(later);
    }

    void trayImageFallsBackToDrawnDisc() {
        QTemporaryDir empty;
        setResourceDir(empty.path());
        // The image is made while the directory is empty, and the default directory is restored
        // before the first comparison, so a failure here cannot spoil later tests.
        const QImage image = createTrayIconImage();
        setResourceDir({});
        QCOMPARE(image.size(), QSize(64, 64));
        // The corner lies outside the disc and must be fully transparent.
        QCOMPARE(qAlpha(image.pixel(0, 0)), 0);
        QCOMPARE(QColor(image.pixel(32, 32)).name(), QString(INK_900));
        QCOMPARE(QColor(image.pixel(32, 3)).name(), QString(ACCENT));  // on the 3-pixel ring
        QCOMPARE(QColor(image.pixel(32, 6)).name(), QString(INK_900)); // inside the ring
    }

    void trayImageStopsAtAnUnreadableFile() {
        QTemporaryDir dir;
        QFile broken(dir.filePath(QStringLiteral("icon_blue.png")));
        QVERIFY(broken.open(QIODevice::WriteOnly));
        broken.write("not a picture");
        // Closing writes the buffered bytes to disk, so the loader finds a file with content that
        // it cannot decode.
        broken.close();
        // A good icon.png is placed beside the broken file so that the test can tell stopping from
        // moving on to the next candidate. The copy is made while resourcePath still works with
        // the default directory.
        QVERIFY(QFile::copy(resourcePath(QStringLiteral("icon.png")), dir.filePath(QStringLiteral("icon.png"))));
        setResourceDir(dir.path());
        const QImage image = createTrayIconImage();
        setResourceDir({});
        QCOMPARE(QColor(image.pixel(32, 32)).name(), QString(INK_900)); // the drawn disc, not icon.png
        QCOMPARE(qAlpha(image.pixel(0, 0)), 0);
    }

    void trayImageFromResources() {
        const QImage image = createTrayIconImage();
        QCOMPARE(image.size(), QSize(64, 64));
        // Only the red channel is compared, leaving room for small differences in green and blue.
        QCOMPARE(QColor(image.pixel(32, 4)).name(QColor::HexRgb).left(3), QStringLiteral("#5c")); // the blue disc
    }

    void toolTipShowsBelowTheMiddleAndGoes() {
        QWidget top;
        top.resize(300, 200);
        auto* target = new QWidget(&top);
        target->setGeometry(40, 20, 100, 30);
        top.show();
        // The window must be on screen before positions are mapped to global coordinates.
        QVERIFY(QTest::qWaitForWindowExposed(&top));
        ToolTip tip(target, QStringLiteral("Copy last answer"));
        enter(target);
        QVERIFY(tip.tipWindow());
        QVERIFY(tip.tipWindow()->isVisible());
        const QPoint origin = target->mapToGlobal(QPoint(0, 0));
        // The tip's left edge sits at the target's horizontal middle, 100 / 2 = 50, and its top 6
        // pixels under the target's height of 30.
        QCOMPARE(tip.tipWindow()->pos(), QPoint(origin.x() + 50, origin.y() + 30 + 6));
        QCOMPARE(tip.tipWindow()->findChild<QLabel*>()->text(), QStringLiteral("Copy last answer"));
        QPointer<QWidget> window = tip.tipWindow();
        leave(target);
        QVERIFY(!tip.tipWindow());
        // No event loop has run since the leave event, so the tip window is deleted directly and
        // not merely hidden or queued for deletion.
        QVERIFY(window.isNull());
    }

    void closeDotLightsAndCloses() {
        QWidget parent;
        int closed = 0;
        CloseDot* dot = makeCloseDot(&parent, [&] { ++closed; });
        QCOMPARE(dot->size(), QSize(20, 20));
        QCOMPARE(dot->fillColor().name(), QStringLiteral("#4a2424"));
        QCOMPARE(dot->outlineColor().name(), QStringLiteral("#5a2c2c"));
        // A real enter event with a position is built here, unlike in the enter helper.
        QEnterEvent in(QPointF(10, 10), QPointF(10, 10), QPointF(10, 10));
        QCoreApplication::sendEvent(dot, &in);
        QCOMPARE(dot->fillColor().name(), QString(DANGER));
        QCOMPARE(dot->outlineColor().name(), QString(DANGER));
        leave(dot);
        QCOMPARE(dot->fillColor().name(), QStringLiteral("#4a2424"));
        // As with LabelButton, the press alone acts; no release is sent.
        QTest::mousePress(dot, Qt::LeftButton);
        QCOMPARE(closed, 1);
    }
};

// Supplies main() with the application object that widgets need. The moc output is included after
// it because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestTheme)
#include "test_theme.moc"
