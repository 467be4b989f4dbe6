#pragma once

#include "core/ports/GlobalHotkeys.h"

#include <QString>

#include <optional>

namespace lectaro::hotkeys {

// Reads a combination written as key names joined by "+" ("ctrl+shift+x", "Alt + F4", "cmd+space"),
// case and spaces ignored. Modifiers: ctrl (control), shift, alt (option), win/cmd/super/meta
// (command). Exactly one other key must follow. Letters, digits, punctuation, space, enter, tab
// and the other named keys need at least one modifier, so that a hotkey never swallows plain
// typing; function keys may stand alone. Absent when the text is not such a combination.
std::optional<ports::KeyCombo> parseHotkey(const QString& text);

} // namespace lectaro::hotkeys
