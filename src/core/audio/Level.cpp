#include "core/audio/Level.h"

#include "core/config/Constants.h"

#include <QtEndian>

#include <cmath>

namespace lectaro::audio {

double blockLevel(const int16_t* samples, std::size_t count) {
    if (count == 0)
        return 0.0;
    // Squares of 16-bit samples are at most 2^30, so an integer sum stays exact for any realistic
    // block and equals the sum of the squares taken in double precision.
    int64_t sum = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const int32_t s = samples[i];
        sum += s * s;
    }
    return std::sqrt(static_cast<double>(sum) / static_cast<double>(count));
}

double blockLevel(const QByteArray& block) {
    const auto count = static_cast<std::size_t>(block.size()) / sizeof(int16_t);
    if constexpr (Q_BYTE_ORDER == Q_LITTLE_ENDIAN) {
        return blockLevel(reinterpret_cast<const int16_t*>(block.constData()), count);
    } else {
        int64_t sum = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const int32_t s = qFromLittleEndian<int16_t>(block.constData() + 2 * i);
            sum += s * s;
        }
        return count ? std::sqrt(static_cast<double>(sum) / static_cast<double>(count)) : 0.0;
    }
}

bool isLoud(double level) {
    return level > config::SILENCE_THRESHOLD;
}

} // namespace lectaro::audio
