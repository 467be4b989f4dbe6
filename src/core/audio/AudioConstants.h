#pragma once

#include "core/config/Constants.h"

namespace lectaro::audio {

// Frames per read and per stream buffer.
inline constexpr int BLOCK_SIZE = 1024;
// Quiet blocks kept before speech starts, so a chunk begins just before the first loud block.
inline constexpr int PRE_BUFFER_CHUNKS = 15;
// The high-pass filter removes rumble below this frequency (a 200-sample moving average at 16 kHz).
inline constexpr int HIGH_PASS_CUTOFF = 80;
// Every conditioned chunk leaves with its largest sample at this magnitude (about 0.2 dB below full scale).
inline constexpr double NORMALISED_PEAK = 32000.0;

// Blocks in the longest chunk at a device rate: the integer part of rate / BLOCK_SIZE * CHUNK_SECONDS,
// computed in floating point (468 at 48 kHz, 430 at 44.1 kHz, 156 at 16 kHz).
constexpr int blocksPerSegment(int rate) {
    return static_cast<int>(static_cast<double>(rate) / BLOCK_SIZE * config::CHUNK_SECONDS);
}

} // namespace lectaro::audio
