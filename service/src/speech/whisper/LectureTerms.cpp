#include "LectureTerms.h"

#include "LiveWords.h"
#include "WhisperTokenizer.h"

#include <QRegularExpression>

#include <algorithm>
#include <cctype>
#include <map>
#include <numeric>
#include <set>
#include <string_view>

namespace lectaro::whisper {

namespace {

// Whether the word at `at` opens a line, a sentence or a list item, where any word is capitalised.
bool opensSentence(const QString& text, qsizetype at) {
    while (at > 0 && (text[at - 1] == u' ' || text[at - 1] == u'\t'))
        --at;
    if (at == 0)
        return true;
    static const QString openers = QStringLiteral("\n\r.!?:;-*\u2022\u2013\u2014");
    return openers.contains(text[at - 1]);
}

} // namespace

QStringList rareTerms(const QString& text, std::size_t limit) {
    static const QRegularExpression word(QStringLiteral("[A-Za-z][A-Za-z0-9'-]*[A-Za-z0-9]"));
    static const QRegularExpression inner(QStringLiteral("[A-Z0-9]"));
    struct Term {
        QString written;
        std::size_t count = 0;
        bool name = false; // capitalised where no sentence starts
    };
    std::vector<Term> terms;
    std::map<QString, std::size_t> index; // lower case -> place in terms
    for (auto it = word.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        const QString w = m.captured();
        const bool innerCapital = w.mid(1).contains(inner);
        const bool capital = w[0].isUpper();
        // A capital inside a sentence marks a name ("the Krebs cycle", "Congress of Vienna"),
        // rare whatever its length; "I'm" and "Mr" are not.
        const bool name = capital && !innerCapital && w.size() >= 4 && !w.startsWith(QLatin1String("I'")) &&
                          !opensSentence(text, m.capturedStart());
        if (w.size() < 7 && !innerCapital && !name)
            continue;
        const auto [at, added] = index.try_emplace(w.toLower(), terms.size());
        if (added)
            terms.push_back({w});
        Term& t = terms[at->second];
        ++t.count;
        t.name = t.name || name;
        if (innerCapital)
            t.written = w; // "DNA" as written, whatever came first
    }
    // A word capitalised only where sentences start is an ordinary word: it is kept in lower case,
    // and termTokens() adds its capitalised form.
    QStringList written;
    for (const Term& t : terms)
        written << (t.name || t.written.mid(1).contains(inner) ? t.written : t.written.toLower());
    if (limit == 0 || terms.size() <= limit)
        return written;
    std::vector<std::size_t> order(terms.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return terms[a].count != terms[b].count
                   ? terms[a].count < terms[b].count
                   : written[static_cast<qsizetype>(a)].size() > written[static_cast<qsizetype>(b)].size();
    });
    order.resize(limit);
    std::sort(order.begin(), order.end());
    QStringList kept;
    for (const std::size_t i : order)
        kept << written[static_cast<qsizetype>(i)];
    return kept;
}

namespace {

// The other number of an ordinary word: "gametes" -> "gamete", "revolution" -> "revolutions";
// nothing for names, words with a capital or digit inside, and endings that do not simply take an
// "s" ("analysis", "nucleus", "velocity", "process").
QString otherNumber(const QString& term) {
    static const QRegularExpression plain(QStringLiteral("^[a-z]+$"));
    if (!plain.match(term).hasMatch())
        return {};
    for (const char* ending : {"ss", "us", "is", "ys", "y", "x", "z", "ch", "sh"})
        if (term.endsWith(QLatin1String(ending)))
            return {};
    return term.endsWith(u's') ? term.chopped(1) : term + u's';
}

} // namespace

std::vector<std::vector<int>> termTokens(const WhisperTokenizer& tokenizer, const QStringList& terms, bool bare) {
    std::vector<std::vector<int>> tokens;
    auto add = [&](const QString& t) {
        tokens.push_back(tokenizer.encode(" " + t.toStdString()));
        const QString cap = t.left(1).toUpper() + t.mid(1);
        if (cap != t)
            tokens.push_back(tokenizer.encode(" " + cap.toStdString()));
        if (bare)
            tokens.push_back(tokenizer.encode(t.toStdString()));
    };
    for (const QString& t : terms) {
        add(t);
        if (const QString other = otherNumber(t); !other.isEmpty())
            add(other);
    }
    return tokens;
}

bool copiedFrom(const std::string& text, const std::string& prompt) {
    const std::vector<QString> said = wordsOf(text);
    const std::vector<QString> given = wordsOf(prompt);
    const std::set<QString> known(given.begin(), given.end());
    return !said.empty() && std::all_of(said.begin(), said.end(), [&](const QString& w) { return known.count(w); });
}

std::string newestWords(const std::string& text, std::size_t bytes) {
    std::vector<std::string_view> words;
    std::size_t size = 0;
    std::size_t end = text.size();
    while (end > 0) {
        while (end > 0 && std::isspace(static_cast<unsigned char>(text[end - 1])))
            --end;
        std::size_t begin = end;
        while (begin > 0 && !std::isspace(static_cast<unsigned char>(text[begin - 1])))
            --begin;
        if (begin == end)
            break;
        if (size + (end - begin) + 1 > bytes) {
            // A run longer than the room left is cut only when it is the newest: Chinese and
            // Japanese put no spaces between words, and a whole lecture may be one run.
            if (words.empty() && bytes > 0) {
                begin = end - std::min(end - begin, bytes);
                while (begin < end && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80)
                    ++begin; // not inside a character
                if (begin < end)
                    words.emplace_back(text.data() + begin, end - begin);
            }
            break;
        }
        words.emplace_back(text.data() + begin, end - begin);
        size += end - begin + 1;
        end = begin;
    }
    std::string out;
    for (auto it = words.rbegin(); it != words.rend(); ++it) {
        if (!out.empty())
            out += ' ';
        out += *it;
    }
    return out;
}

} // namespace lectaro::whisper
