/*
 * One pass over a chunk's raw 16-bit samples yields both its RMS level and its length, and the
 * start time is then counted back from the last block's arrival.
 */
#include "core/audio/ChunkTiming.h"

#include "core/config/Constants.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace lectaro::audio {

bool ChunkTiming::isQuiet() const {
    // The negative level that stands for unknown does not count as quiet.
    return level >= 0 && level <= config::SILENCE_THRESHOLD;
}

ChunkTiming timeChunk(const std::vector<QByteArray>& blocks, int channels, int rate,
                      const QDateTime& lastBlockArrival) {
    ChunkTiming timing;
    double sumSquares = 0;
    std::size_t samples = 0;
    for (const QByteArray& block : blocks) {
        const auto count = static_cast<std::size_t>(block.size()) / 2;
        const char* bytes = block.constData();
        for (std::size_t i = 0; i < count; ++i) {
            int16_t sample = 0;
            std::memcpy(&sample, bytes + 2 * i, 2); // little-endian, as the stream delivers it
            sumSquares += static_cast<double>(sample) * sample;
        }
        samples += count;
    }
    timing.level = samples ? std::sqrt(sumSquares / static_cast<double>(samples)) : 0.0;
    // Samples of all channels are counted together, so 96000 samples at 2 channels and 48000 Hz
    // give 1 second.
    if (channels > 0 && rate > 0)
        timing.seconds = static_cast<double>(samples) / channels / rate;
    if (lastBlockArrival.isValid())
        timing.start = lastBlockArrival.toUTC().addMSecs(-std::llround(timing.seconds * 1000.0));
    return timing;
}

} // namespace lectaro::audio
