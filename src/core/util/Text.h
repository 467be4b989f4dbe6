#pragma once

#include <QString>
#include <QStringView>

// Text lengths and cuts that count characters (Unicode code points), as the user sees them, not
// UTF-16 units: a character outside the BMP counts once and a surrogate pair is never split.
// A lone surrogate counts as one character. Negative counts are taken as 0.
namespace lectaro::util {

qsizetype codePointCount(QStringView text);
// UTF-16 index at which the character number `codePoints` starts; text.size() when the text is shorter.
qsizetype utf16Offset(QStringView text, qsizetype codePoints);

// The first n characters (all of the text when it is shorter).
QString leftCodePoints(QStringView text, qsizetype n);
// The last n characters (all of the text when it is shorter).
QString rightCodePoints(QStringView text, qsizetype n);
// n characters from character `position` on; n < 0 takes the rest.
QString midCodePoints(QStringView text, qsizetype position, qsizetype n = -1);

} // namespace lectaro::util
