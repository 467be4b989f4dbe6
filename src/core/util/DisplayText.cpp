#include "core/util/DisplayText.h"

#include "core/util/Text.h"

#include <algorithm>

namespace lectaro::util {

namespace {

constexpr char16_t kZeroWidthSpace = 0x200B;
constexpr char16_t kEllipsis = 0x2026;

bool isBidiControl(char16_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool isDropped(char16_t c) {
    return (c < 0x20 && c != u'\n' && c != u'\t') || (c >= 0x7f && c <= 0x9f) || isBidiControl(c);
}

// Walks the text as cleanForDisplay shows it, one kept unit at a time: `emit(unit)` returns false
// to stop. Returns the index of the first unit not consumed. CR LF, a lone CR and the line and
// paragraph separators come out as one line feed; dropped characters do not come out at all.
template <typename Emit> qsizetype walkCleaned(QStringView text, Emit&& emit) {
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        char16_t c = text[i].unicode();
        qsizetype next = i;
        if (c == u'\r') {
            if (i + 1 < size && text[i + 1] == u'\n')
                next = i + 1;
            c = u'\n';
        } else if (c == 0x2028 || c == 0x2029) {
            c = u'\n';
        } else if (isDropped(c)) {
            continue;
        }
        if (!emit(c))
            return i;
        i = next;
    }
    return size;
}

// A unit that continues the character before it (the low half of a surrogate pair).
bool continuesPair(char16_t previous, char16_t c) {
    return QChar::isHighSurrogate(previous) && QChar::isLowSurrogate(c);
}

// Cleans into `out` (which has room for the whole text) at most `maxChars` characters; returns
// the index of the first raw unit not taken.
qsizetype cleanInto(QStringView text, QString& out, qsizetype maxChars) {
    char16_t* dst = reinterpret_cast<char16_t*>(out.data());
    qsizetype written = 0;
    qsizetype chars = 0;
    const qsizetype stop = walkCleaned(text, [&](char16_t c) {
        if (!(written > 0 && continuesPair(dst[written - 1], c))) {
            if (chars == maxChars)
                return false;
            ++chars;
        }
        dst[written++] = c;
        return true;
    });
    out.truncate(written);
    return stop;
}

// How many characters cleaning keeps, without building the text.
qsizetype keptChars(QStringView text) {
    qsizetype chars = 0;
    char16_t previous = 0;
    walkCleaned(text, [&](char16_t c) {
        if (!continuesPair(previous, c))
            ++chars;
        previous = c;
        return true;
    });
    return chars;
}

} // namespace

QString cleanForDisplay(QStringView text) {
    QString out(text.size(), Qt::Uninitialized);
    cleanInto(text, out, text.size());
    return out;
}

QString oneLineForDisplay(QStringView text, qsizetype maxChars) {
    // One pass that stops as soon as the line is full, however long the text.
    const qsizetype limit = std::max<qsizetype>(0, maxChars);
    QString out;
    out.reserve(std::min<qsizetype>(text.size(), 2 * limit + 2));
    qsizetype chars = 0;
    bool pendingSpace = false;
    bool overflow = false;
    walkCleaned(text, [&](char16_t c) {
        if (QChar::isSpace(c)) {
            pendingSpace = !out.isEmpty();
            return true;
        }
        const bool continues = !out.isEmpty() && continuesPair(out.back().unicode(), c);
        if (!continues) {
            if (chars + (pendingSpace ? 1 : 0) >= limit) {
                overflow = true;
                return false;
            }
            if (pendingSpace) {
                out += QLatin1Char(' ');
                ++chars;
            }
            ++chars;
        }
        pendingSpace = false;
        out += QChar(c);
        return true;
    });
    if (!overflow)
        return out;
    // Room for the ellipsis: drop the last character (both halves of a pair) and trailing blanks.
    if (chars >= limit && !out.isEmpty()) {
        out.chop(out.size() > 1 && continuesPair(out.at(out.size() - 2).unicode(), out.back().unicode()) ? 2 : 1);
    }
    while (!out.isEmpty() && out.back() == QLatin1Char(' '))
        out.chop(1);
    return limit > 0 ? out + QChar(kEllipsis) : QString();
}

QString breakLongRuns(QStringView text, qsizetype maxRun) {
    if (maxRun <= 0)
        return text.toString();
    QString out;
    qsizetype run = 0;
    bool changed = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c.isSpace() || c.unicode() == kZeroWidthSpace) {
            run = 0;
        } else if (!c.isLowSurrogate() && !c.isMark()) { // a pair or an accent stays with its letter
            if (run == maxRun) {
                if (!changed) {
                    out = text.left(i).toString();
                    out.reserve(text.size() + text.size() / maxRun + 1);
                    changed = true;
                }
                out += QChar(kZeroWidthSpace);
                run = 0;
            }
            ++run;
        }
        if (changed)
            out += c;
    }
    return changed ? out : text.toString();
}

QString boundedForDisplay(QStringView text, qsizetype maxChars, qsizetype maxRun) {
    // Only the part that is shown is cleaned into a new string; the rest is just counted.
    const qsizetype limit = std::max<qsizetype>(0, maxChars);
    QString shown(std::min(text.size(), 2 * limit), Qt::Uninitialized);
    const qsizetype stop = cleanInto(text, shown, limit);
    if (const qsizetype rest = keptChars(text.mid(stop)); rest > 0)
        shown += QChar(kEllipsis) + QStringLiteral(" [%1 more characters not shown]").arg(rest);
    return breakLongRuns(shown, maxRun);
}

} // namespace lectaro::util
