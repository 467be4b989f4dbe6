#pragma once

// The lecture's rare terms, as the decoder's beam search favours them: chosen from the lecture's
// text (slides, notes, what was said) and spelt as token sequences.

#include <QString>
#include <QStringList>

#include <cstddef>
#include <string>
#include <vector>

namespace lectaro::whisper {

class WhisperTokenizer;

// Words of seven letters or more, with a capital or a digit inside, or capitalised inside a
// sentence (a name), each once, in order of first appearance: as written, but in lower case when
// capitalised only where a sentence or a list item starts. Common long words cost little: the
// model knows them anyway. With a `limit`, only that many are kept: the rarest in the text, the
// longest of those first.
QStringList rareTerms(const QString& text, std::size_t limit = 0);

// Each term's tokens with a leading space as inside a sentence and, when it differs, capitalised
// as at a sentence's start; with `bare` also without the space, as straight after a hyphen.
std::vector<std::vector<int>> termTokens(const WhisperTokenizer& tokenizer, const QStringList& terms,
                                         bool bare = false);

// Whether every word of `text` is one of `prompt`'s: the model may write out its prompt whole, or
// a sentence of it shortened, or its words reordered. Words are compared in lower case, letters and
// digits only, each Han or kana character a word of its own.
bool copiedFrom(const std::string& text, const std::string& prompt);

// The newest words of `text` within `bytes` bytes, one space between them, cut at a word; a newest
// run without spaces longer than that (Chinese, Japanese) is cut at a character.
std::string newestWords(const std::string& text, std::size_t bytes);

} // namespace lectaro::whisper
