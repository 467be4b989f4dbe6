#pragma once

// The form in which the transcription benchmarks compare a reference with an engine's text, the
// same for every engine: lower case, no punctuation, and numbers in one form whether they were
// written as words or digits ("twenty five" and "25" are both "25", "first" and "1st" are "1st",
// "%" is "percent", "$5" is "5 dollars"). English has the full rules; Russian, Ukrainian, Polish,
// German, French and Spanish map their plain cardinal words; Chinese is scored in characters, its
// numerals written as digits.

#include <QString>
#include <QStringList>

namespace lectaro::bench {

// Whether LANGUAGE (a Whisper code: "en", "ru", "zh", ...) is scored in characters, not words.
bool scoredInCharacters(const QString& language);

// The words (or characters) of TEXT that are compared, in the normalised form.
QStringList scoringUnits(const QString& text, const QString& language);

// The rule the benchmark used before numbers were normalised: lower-case ASCII letters and inner
// apostrophes only, kept so that old figures can be set beside new ones.
QStringList lettersOnlyUnits(const QString& text);

// Substitutions, deletions and insertions of the best alignment of HYP to REF.
int editDistance(const QStringList& ref, const QStringList& hyp);

} // namespace lectaro::bench
