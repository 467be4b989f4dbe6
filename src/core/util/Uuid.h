#pragma once

#include <QString>

namespace lectaro::util {

// A fresh random (version 4) UUID in its 36-character form with hyphens, lower case.
QString uuid4();
// The same as 32 lower-case hexadecimal digits without hyphens.
QString uuid4Hex();

} // namespace lectaro::util
