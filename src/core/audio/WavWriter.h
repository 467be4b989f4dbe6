#pragma once

#include <QByteArray>

#include <cstddef>
#include <cstdint>

namespace lectaro::audio {

// Size of the canonical PCM WAVE header that precedes the samples.
inline constexpr int WAV_HEADER_SIZE = 44;

// A complete mono 16-bit PCM WAVE file at `sampleRate` holding `count` samples, little-endian.
QByteArray encodeWav(const int16_t* samples, std::size_t count, int sampleRate);
// Writes the 44-byte header for `count` mono 16-bit samples at the start of `out` (which must have
// room for it); the samples follow at offset WAV_HEADER_SIZE.
void writeWavHeader(char* out, std::size_t count, int sampleRate);

} // namespace lectaro::audio
