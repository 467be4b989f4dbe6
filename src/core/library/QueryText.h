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
// the last word also matches longer words (typing "eigen" finds "eigenvalues"). Any drops common
// English words that say nothing about the subject, unless nothing else is left.
QString ftsQuery(const QString& text, Match match, bool prefixLast = false);

} // namespace lectaro::library
