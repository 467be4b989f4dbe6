#pragma once

#include <QDateTime>
#include <QString>

namespace lectaro::util {

// UTC time in ISO 8601 extended form without a zone: "2026-12-15T07:30:00.123456", the fraction
// left out when the microseconds are exactly zero. Text order equals time order.
QString isoTimestamp(const QDateTime& utc, int microsecondsOfSecond);
// The current UTC time in that form, with microsecond resolution.
QString utcNowIso();

} // namespace lectaro::util
