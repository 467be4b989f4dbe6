#pragma once

#include <QByteArray>

#include <cstddef>
#include <cstdint>

namespace lectaro::audio {

// RMS of signed 16-bit samples (all channels together), not normalised: full scale is 32768.
// 0 for no samples.
double blockLevel(const int16_t* samples, std::size_t count);
// Same, for a block of interleaved little-endian 16-bit samples as read from the stream.
double blockLevel(const QByteArray& block);
// A block is loud when its level is strictly above SILENCE_THRESHOLD.
bool isLoud(double level);

} // namespace lectaro::audio
