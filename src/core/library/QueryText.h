#pragma once

#include <QString>
#include <QStringList>

namespace lectaro::library {

// The words of a text as the index's tokenizer sees them: runs of letters, digits and combining
// marks; everything else (quotes, brackets, "*", "^", ":", punctuation) separates. So user text
// never reaches the index as query syntax.
QStringList queryWords(const QString& text);

// How the words of a query combine.
enum class Match {
    All, // every word must occur (the search box)
    Any, // any word may occur, passages with more and rarer words rank first (retrieval)
};

// An index query built only from quoted words; "" when the text has no word. With `prefixLast`
// the last word, when it has three letters or more, also matches longer words (typing "eigen"
// finds "eigenvalues"). Any drops common
// English words that say nothing about the subject, unless nothing else is left.
QString ftsQuery(const QString& text, Match match, bool prefixLast = false);

// The same for words already taken apart (each must come from queryWords).
QString ftsQueryOf(const QStringList& words, Match match, bool prefixLast = false);

// A word as the index keeps it (lower case, accents dropped), to look up how common it is.
QString foldedWord(const QString& word);

} // namespace lectaro::library
