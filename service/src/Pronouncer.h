#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lectaro::svc {

// Pronunciations for words the recognizer's dictionary lacks: flite's US English lexicon, and its
// letter-to-sound rules for words that are not in it, written in the acoustic model's phone set
// (upper-case CMU phones without stress, e.g. "M AY OW S AH S"). Safe to call from any thread.
class Pronouncer {
public:
    // The phones of a lower-case word of letters and apostrophes; absent when flite gives none or
    // gives one the acoustic model cannot say (or the word is longer than a word can be).
    static std::optional<std::string> phones(std::string_view word);
};

} // namespace lectaro::svc
