#include "core/util/DisplayText.h"

#include "core/util/Text.h"

#include <algorithm>

namespace lectaro::util {

namespace {

constexpr char16_t kZeroWidthSpace = 0x200B;

bool isBidiControl(char16_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

} // namespace

QString cleanForDisplay(QStringView text) {
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c == u'\r') {
            out += QLatin1Char('\n');
            if (i + 1 < text.size() && text[i + 1] == u'\n')
                ++i;
        } else if (c == 0x2028 || c == 0x2029) {
            out += QLatin1Char('\n');
        } else if (c == u'\n' || c == u'\t') {
            out += QChar(c);
        } else if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || isBidiControl(c)) {
            continue;
        } else {
            out += QChar(c);
        }
    }
    return out;
}

QString oneLineForDisplay(QStringView text, qsizetype maxChars) {
    const QString line = cleanForDisplay(text).simplified();
    if (codePointCount(line) <= maxChars)
        return line;
    const qsizetype keep = maxChars > 1 ? maxChars - 1 : 0;
    return leftCodePoints(line, keep).trimmed() + QChar(0x2026);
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
    QString clean = cleanForDisplay(text);
    const qsizetype total = codePointCount(clean);
    if (total > maxChars) {
        clean = leftCodePoints(clean, maxChars) +
                QStringLiteral("\u2026 [%1 more characters not shown]").arg(total - std::max<qsizetype>(0, maxChars));
    }
    return breakLongRuns(clean, maxRun);
}

} // namespace lectaro::util
