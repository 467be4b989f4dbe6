/*
 * Counts and cuts text by code point by walking its UTF-16 units from the front or the back. The
 * cutting functions first turn a character count into a unit index and then slice there, so a cut
 * falls between characters.
 */
#include "core/util/Text.h"

namespace lectaro::util {

namespace {

// Whether the units at i and i + 1 form one character.
bool isPairAt(QStringView text, qsizetype i) {
    return i + 1 < text.size() && text[i].isHighSurrogate() && text[i + 1].isLowSurrogate();
}

// UTF-16 index at which the character `codePoints` from the end starts, walking backwards.
qsizetype utf16OffsetFromEnd(QStringView text, qsizetype codePoints) {
    qsizetype i = text.size();
    while (codePoints > 0 && i > 0) {
        --i;
        if (i > 0 && isPairAt(text, i - 1))
            --i;
        --codePoints;
    }
    return i;
}

} // namespace

qsizetype codePointCount(QStringView text) {
    qsizetype count = 0;
    for (qsizetype i = 0; i < text.size(); ++i, ++count)
        if (isPairAt(text, i))
            ++i;
    return count;
}

qsizetype utf16Offset(QStringView text, qsizetype codePoints) {
    qsizetype i = 0;
    while (codePoints > 0 && i < text.size()) {
        // For the units a, high, low, b, a count of 2 moves the index from 0 to 1 and then to 3.
        i += isPairAt(text, i) ? 2 : 1;
        --codePoints;
    }
    return i;
}

QString leftCodePoints(QStringView text, qsizetype n) {
    return text.left(utf16Offset(text, n)).toString();
}

QString rightCodePoints(QStringView text, qsizetype n) {
    return text.mid(utf16OffsetFromEnd(text, n)).toString();
}

QString midCodePoints(QStringView text, qsizetype position, qsizetype n) {
    const QStringView rest = text.mid(utf16Offset(text, position));
    // This test has to come first, because utf16Offset takes a negative count as 0 and the result
    // would be empty.
    if (n < 0)
        return rest.toString();
    return rest.left(utf16Offset(rest, n)).toString();
}

} // namespace lectaro::util
