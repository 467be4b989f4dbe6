#include "core/util/Uuid.h"

#include <QUuid>

namespace lectaro::util {

// QUuid::createUuid draws from the system's random source and sets the version 4 and variant bits.
QString uuid4() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

QString uuid4Hex() {
    return QUuid::createUuid().toString(QUuid::Id128);
}

} // namespace lectaro::util
