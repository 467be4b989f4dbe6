/*
 * Runs hotkeys::parseHotkey over a table of texts, one row for each notation that must parse or be
 * refused. A row pairs the text with an optional KeyCombo: a value gives the modifier bits and the
 * normalised key name expected, an empty optional means refusal. Qt Test calls parse once for each
 * row that parse_data adds.
 */
#include "core/hotkeys/HotkeyNotation.h"

#include <QtTest>

using namespace lectaro;
using ports::KeyCombo;

// Has to stand at global scope, since the macro specialises a Qt template; it lets the optional
// travel through a test column and QFETCH.
Q_DECLARE_METATYPE(std::optional<KeyCombo>)

namespace {
// Returns the optional instead of a bare KeyCombo because a row's values must have exactly the
// type declared for their column.
std::optional<KeyCombo> combo(unsigned modifiers, const char* key) {
    return KeyCombo{modifiers, key};
}
} // namespace

class TestHotkeyNotation : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void parse_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<std::optional<KeyCombo>>("expected");
        const std::optional<KeyCombo> none;
        QTest::newRow("default cut") << "ctrl+shift+x" << combo(KeyCombo::Ctrl | KeyCombo::Shift, "x");
        QTest::newRow("default pause") << "ctrl+shift+p" << combo(KeyCombo::Ctrl | KeyCombo::Shift, "p");
        QTest::newRow("case and spaces") << " Ctrl + ALT + Delete " << combo(KeyCombo::Ctrl | KeyCombo::Alt, "delete");
        QTest::newRow("aliases") << "control+escape" << combo(KeyCombo::Ctrl, "esc");
        QTest::newRow("win") << "win+space" << combo(KeyCombo::Meta, "space");
        QTest::newRow("cmd") << "cmd+shift+4" << combo(KeyCombo::Meta | KeyCombo::Shift, "4");
        QTest::newRow("super") << "super+enter" << combo(KeyCombo::Meta, "enter");
        QTest::newRow("return") << "alt+return" << combo(KeyCombo::Alt, "enter");
        QTest::newRow("f24") << "shift+f24" << combo(KeyCombo::Shift, "f24");
        // No modifier gives 0, which is accepted for a function key; the bare letter and bare
        // space below are refused.
        QTest::newRow("bare function key") << "f9" << combo(0, "f9");
        QTest::newRow("named key") << "ctrl+page down" << combo(KeyCombo::Ctrl, "pagedown");
        QTest::newRow("punctuation") << "ctrl+," << combo(KeyCombo::Ctrl, "comma");
        QTest::newRow("tab") << "alt+tab" << combo(KeyCombo::Alt, "tab");

        QTest::newRow("empty") << "" << none;
        QTest::newRow("modifiers only") << "ctrl+shift" << none;
        QTest::newRow("two keys") << "ctrl+a+b" << none;
        QTest::newRow("empty part") << "ctrl++x" << none;
        QTest::newRow("trailing plus") << "ctrl+x+" << none;
        QTest::newRow("unknown key") << "ctrl+banana" << none;
        // f24 above parses, while 25, 0 and the zero-padded 01 are refused.
        QTest::newRow("f25") << "ctrl+f25" << none;
        QTest::newRow("f0") << "ctrl+f0" << none;
        QTest::newRow("f01") << "ctrl+f01" << none;
        QTest::newRow("modifier after key") << "x+ctrl" << none;
        // Two names for the same modifier count as a repeat, so comparing the texts alone would
        // not catch this.
        QTest::newRow("modifier twice") << "ctrl+control+x" << none;
        QTest::newRow("bare letter") << "x" << none;
        QTest::newRow("bare space") << "space" << none;
        QTest::newRow("two letters") << "ctrl+shift+xx" << none;
    }

    void parse() {
        QFETCH(QString, text);
        QFETCH(std::optional<KeyCombo>, expected);
        const std::optional<KeyCombo> parsed = hotkeys::parseHotkey(text);
        // A mismatch here returns from the test, so parsed is not dereferenced below when it holds
        // nothing.
        QCOMPARE(parsed.has_value(), expected.has_value());
        if (expected) {
            QCOMPARE(parsed->modifiers, expected->modifiers);
            QCOMPARE(QString::fromStdString(parsed->key), QString::fromStdString(expected->key));
        }
    }
};

QTEST_APPLESS_MAIN(TestHotkeyNotation)
#include "test_hotkey_notation.moc"
