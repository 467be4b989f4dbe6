#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lectaro::svc {

// Largest WAV file the service accepts.
inline constexpr std::size_t kMaxWavBytes = 25u * 1024u * 1024u;

// Outcome of checking an uploaded WAV file: either the location of its samples or what is wrong.
struct WavCheck {
    bool ok = false;
    std::string error;           // for the client, when !ok
    std::size_t dataOffset = 0;  // first sample byte
    std::size_t sampleCount = 0; // 16-bit little-endian mono samples
};

// Accepts exactly what the transcription engines read: RIFF/WAVE, PCM (plain or extensible),
// 16-bit, mono, 16000 Hz, with a complete data chunk, at most kMaxWavBytes.
WavCheck checkWav(std::string_view bytes);

} // namespace lectaro::svc
