/*
 * Formats UTC times as ISO text, with the fraction passed separately as whole microseconds.
 */
#include "core/util/Time.h"

#include <chrono>

namespace lectaro::util {

QString isoTimestamp(const QDateTime& utc, int microsecondsOfSecond) {
    QString text = utc.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    // Padding to six digits keeps the fraction's value: 1234 microseconds become ".001234", not
    // ".1234".
    if (microsecondsOfSecond != 0)
        text += QStringLiteral(".%1").arg(microsecondsOfSecond, 6, 10, QLatin1Char('0'));
    return text;
}

QString utcNowIso() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto micros = duration_cast<microseconds>(now.time_since_epoch()).count();
    // Both parts come from one clock reading, so the fraction belongs to its second.
    const qint64 seconds = micros / 1000000;
    const int fraction = static_cast<int>(micros % 1000000);
    return isoTimestamp(QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC), fraction);
}

} // namespace lectaro::util
