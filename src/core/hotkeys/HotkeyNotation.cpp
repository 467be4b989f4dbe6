/*
 * Turns the text of a hotkey into a KeyCombo, or into nothing when a part does not fit. The text
 * is lowercased and cut at "+", and one pass over the parts sorts them into modifiers, gathered as
 * bits, and a single key. Tables and a few rules for letters, digits and function keys bring
 * different spellings to one canonical name. The check on standing alone comes after the loop
 * because it needs both the modifiers and the key.
 */
#include "core/hotkeys/HotkeyNotation.h"

#include <QHash>
#include <QStringList>

namespace lectaro::hotkeys {

namespace {

using ports::KeyCombo;

// Expects a name already lowercased and simplified, as parseHotkey passes it; "Ctrl" would not be
// found. Absent is no error here: the caller then tries the part as a key.
std::optional<unsigned> modifierOf(const QString& name) {
    static const QHash<QString, unsigned> names{
        {QStringLiteral("ctrl"), KeyCombo::Ctrl},    {QStringLiteral("control"), KeyCombo::Ctrl},
        {QStringLiteral("shift"), KeyCombo::Shift},  {QStringLiteral("alt"), KeyCombo::Alt},
        {QStringLiteral("option"), KeyCombo::Alt},   {QStringLiteral("win"), KeyCombo::Meta},
        {QStringLiteral("windows"), KeyCombo::Meta}, {QStringLiteral("cmd"), KeyCombo::Meta},
        {QStringLiteral("command"), KeyCombo::Meta}, {QStringLiteral("super"), KeyCombo::Meta},
        {QStringLiteral("meta"), KeyCombo::Meta},
    };
    const auto it = names.constFind(name);
    if (it == names.constEnd())
        return std::nullopt;
    return *it;
}

// The canonical name of a key, from its name or a common alias; empty when unknown.
QString canonicalKey(const QString& name) {
    // A single letter or digit is its own canonical name. The ranges are plain ASCII, so "é" goes
    // on to the table and comes back empty, while "-" goes on and becomes "minus".
    if (name.size() == 1) {
        const QChar c = name.at(0);
        if ((c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('0') && c <= QLatin1Char('9')))
            return name;
    }
    // Takes f1 to f24; a lone "f" was already returned above as a letter. "f05" is refused for its
    // leading zero and "f25" for its range, both without a look at the table.
    if (name.size() >= 2 && name.size() <= 3 && name.at(0) == QLatin1Char('f')) {
        bool ok = false;
        const int n = name.mid(1).toInt(&ok);
        if (ok && n >= 1 && n <= 24 && !name.mid(1).startsWith(QLatin1Char('0')))
            return name;
        return {};
    }
    static const QHash<QString, QString> aliases{
        {QStringLiteral("space"), QStringLiteral("space")},
        {QStringLiteral("enter"), QStringLiteral("enter")},
        {QStringLiteral("return"), QStringLiteral("enter")},
        {QStringLiteral("tab"), QStringLiteral("tab")},
        {QStringLiteral("esc"), QStringLiteral("esc")},
        {QStringLiteral("escape"), QStringLiteral("esc")},
        {QStringLiteral("backspace"), QStringLiteral("backspace")},
        {QStringLiteral("delete"), QStringLiteral("delete")},
        {QStringLiteral("del"), QStringLiteral("delete")},
        {QStringLiteral("insert"), QStringLiteral("insert")},
        {QStringLiteral("ins"), QStringLiteral("insert")},
        {QStringLiteral("home"), QStringLiteral("home")},
        {QStringLiteral("end"), QStringLiteral("end")},
        {QStringLiteral("pageup"), QStringLiteral("pageup")},
        {QStringLiteral("page up"), QStringLiteral("pageup")},
        {QStringLiteral("pgup"), QStringLiteral("pageup")},
        {QStringLiteral("pagedown"), QStringLiteral("pagedown")},
        {QStringLiteral("page down"), QStringLiteral("pagedown")},
        {QStringLiteral("pgdn"), QStringLiteral("pagedown")},
        {QStringLiteral("up"), QStringLiteral("up")},
        {QStringLiteral("down"), QStringLiteral("down")},
        {QStringLiteral("left"), QStringLiteral("left")},
        {QStringLiteral("right"), QStringLiteral("right")},
        {QStringLiteral("print"), QStringLiteral("print")},
        {QStringLiteral("print screen"), QStringLiteral("print")},
        {QStringLiteral("pause"), QStringLiteral("pause")},
        {QStringLiteral("minus"), QStringLiteral("minus")},
        {QStringLiteral("-"), QStringLiteral("minus")},
        {QStringLiteral("equal"), QStringLiteral("equal")},
        {QStringLiteral("="), QStringLiteral("equal")},
        {QStringLiteral("comma"), QStringLiteral("comma")},
        {QStringLiteral(","), QStringLiteral("comma")},
        {QStringLiteral("period"), QStringLiteral("period")},
        {QStringLiteral("."), QStringLiteral("period")},
        {QStringLiteral("slash"), QStringLiteral("slash")},
        {QStringLiteral("/"), QStringLiteral("slash")},
        {QStringLiteral("semicolon"), QStringLiteral("semicolon")},
        {QStringLiteral(";"), QStringLiteral("semicolon")},
        {QStringLiteral("quote"), QStringLiteral("quote")},
        {QStringLiteral("'"), QStringLiteral("quote")},
        {QStringLiteral("bracketleft"), QStringLiteral("bracketleft")},
        {QStringLiteral("["), QStringLiteral("bracketleft")},
        {QStringLiteral("bracketright"), QStringLiteral("bracketright")},
        {QStringLiteral("]"), QStringLiteral("bracketright")},
        {QStringLiteral("backslash"), QStringLiteral("backslash")},
        {QStringLiteral("\\"), QStringLiteral("backslash")},
        {QStringLiteral("grave"), QStringLiteral("grave")},
        {QStringLiteral("`"), QStringLiteral("grave")},
    };
    // QHash::value gives an empty string for a missing name, which the caller reads as unknown.
    return aliases.value(name);
}

} // namespace

std::optional<KeyCombo> parseHotkey(const QString& text) {
    // As "+" is the separator, it cannot itself be written as a key.
    const QStringList parts = text.toLower().split(QLatin1Char('+'));
    KeyCombo combo;
    QString key;
    for (const QString& raw : parts) {
        // Narrows inner runs of spaces to one as well, so "Page   Up" is looked up as "page up".
        const QString part = raw.simplified();
        if (part.isEmpty())
            return std::nullopt; // "ctrl++x", a trailing "+", an empty text
        if (const std::optional<unsigned> modifier = modifierOf(part)) {
            // Aliases share a bit: in "ctrl+control+x" the second part finds Ctrl already set.
            // "x+ctrl" fails because the key is already filled.
            if (!key.isEmpty() || (combo.modifiers & *modifier))
                return std::nullopt; // modifiers come first, each once
            combo.modifiers |= *modifier;
            continue;
        }
        if (!key.isEmpty())
            return std::nullopt; // a second key
        key = canonicalKey(part);
        if (key.isEmpty())
            return std::nullopt;
    }
    if (key.isEmpty())
        return std::nullopt; // modifiers only
    // The digit after the f tells "f5", which may stand alone, from the letter "f", which needs a
    // modifier.
    const bool functionKey = key.size() >= 2 && key.at(0) == QLatin1Char('f') && key.at(1).isDigit();
    if (combo.modifiers == 0 && !functionKey)
        return std::nullopt;
    combo.key = key.toStdString();
    return combo;
}

} // namespace lectaro::hotkeys
