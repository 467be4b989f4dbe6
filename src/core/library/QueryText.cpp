#include "core/library/QueryText.h"

#include <QSet>

#include <utility>
#include <vector>

namespace lectaro::library {

namespace {

bool isWordChar(QChar c) {
    return c.isLetterOrNumber() || c.isMark();
}

// Words too common to tell passages apart; kept out of "any word" queries only.
const QSet<QString>& commonWords() {
    static const QSet<QString> words = [] {
        QSet<QString> set;
        for (const char* w :
             {"a",     "about", "after", "all",   "also",  "an",    "and",  "any",    "are",     "as",   "at",
              "be",    "been",  "but",   "by",    "can",   "could", "did",  "do",     "does",    "for",  "from",
              "had",   "has",   "have",  "he",    "her",   "his",   "how",  "i",      "if",      "in",   "into",
              "is",    "it",    "its",   "me",    "my",    "no",    "not",  "of",     "on",      "or",   "our",
              "she",   "so",    "some",  "such",  "than",  "that",  "the",  "their",  "them",    "then", "there",
              "these", "they",  "this",  "those", "to",    "under", "up",   "us",     "was",     "we",   "were",
              "what",  "when",  "where", "which", "while", "who",   "whom", "why",    "will",    "with", "would",
              "you",   "your",  "s",     "t",     "tell",  "say",   "said", "please", "explain", "mean"})
            set.insert(QString::fromLatin1(w));
        return set;
    }();
    return words;
}

// Russian text writes "ё" as "е" as often as not, and the index keeps them apart: a word with
// either stands for every spelling with "е" or "ё" in those places (up to three of them).
QStringList yoSpellings(const QString& word) {
    QString base = word;
    base.replace(QChar(0x0451), QChar(0x0435)).replace(QChar(0x0401), QChar(0x0415));
    std::vector<qsizetype> places;
    for (qsizetype i = 0; i < base.size(); ++i)
        if (base[i] == QChar(0x0435) || base[i] == QChar(0x0415))
            places.push_back(i);
    if (places.empty())
        return {word};
    if (places.size() > 3)
        return base == word ? QStringList{word} : QStringList{word, base};
    QStringList spellings;
    for (int mask = 0; mask < (1 << places.size()); ++mask) {
        QString spelling = base;
        for (std::size_t bit = 0; bit < places.size(); ++bit)
            if (mask & (1 << bit))
                spelling[places[bit]] = base[places[bit]] == QChar(0x0435) ? QChar(0x0451) : QChar(0x0401);
        spellings << spelling;
    }
    return spellings;
}

// Words hold no quote, so wrapping them makes each a plain string to the index.
QString quotedWord(const QString& word, bool prefix) {
    QStringList forms;
    for (const QString& spelling : yoSpellings(word))
        forms << QLatin1Char('"') + spelling + QLatin1Char('"') + (prefix ? QStringLiteral("*") : QString());
    if (forms.size() == 1)
        return forms.front();
    return QLatin1Char('(') + forms.join(QStringLiteral(" OR ")) + QLatin1Char(')');
}

} // namespace

QStringList queryWords(const QString& text) {
    QStringList words;
    QString current;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            const char32_t code = QChar::surrogateToUcs4(c, text[i + 1]);
            if (QChar::isLetterOrNumber(code) || QChar::isMark(code)) {
                current += c;
                current += text[i + 1];
                ++i;
                continue;
            }
        } else if (isWordChar(c)) {
            current += c;
            continue;
        }
        if (!current.isEmpty())
            words << std::exchange(current, QString());
        if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            ++i;
    }
    if (!current.isEmpty())
        words << current;
    return words;
}

QString ftsQuery(const QString& text, Match match, bool prefixLast) {
    QStringList words;
    {
        // A word twice adds nothing; a query stays within what the index parses quickly.
        QSet<QString> seen;
        for (const QString& word : queryWords(text))
            if (!seen.contains(word.toLower())) {
                seen.insert(word.toLower());
                words << word;
            }
        if (match == Match::All && words.size() > 32)
            words.resize(32);
    }
    if (match == Match::Any) {
        QStringList kept;
        QSet<QString> seen;
        for (const QString& word : words) {
            const QString lower = word.toLower();
            if (commonWords().contains(lower) || seen.contains(lower))
                continue;
            seen.insert(lower);
            kept << word;
        }
        if (!kept.isEmpty())
            words = kept;
        // A long transcript adds little past this many words and costs time in the index.
        if (words.size() > 64)
            words = words.mid(words.size() - 64);
    }
    return ftsQueryOf(words, match, prefixLast);
}

QString ftsQueryOf(const QStringList& words, Match match, bool prefixLast) {
    if (words.isEmpty())
        return {};
    QStringList quoted;
    for (qsizetype i = 0; i < words.size(); ++i)
        quoted << quotedWord(words[i], prefixLast && i == words.size() - 1 && words[i].size() >= 3);
    return quoted.join(match == Match::All ? QStringLiteral(" ") : QStringLiteral(" OR "));
}

QString foldedWord(const QString& word) {
    // As the index's tokenizer keeps words: lower case, accents dropped.
    const QString decomposed = word.toLower().normalized(QString::NormalizationForm_D);
    QString folded;
    for (QChar c : decomposed)
        if (!c.isMark())
            folded += c;
    return folded.normalized(QString::NormalizationForm_C);
}

} // namespace lectaro::library
