#pragma once

#include <chrono>
#include <optional>

namespace lectaro::audio {

// When a chunk's speech ended (the last loud block arrived), when the block that ended the chunk
// arrived and when the conditioned chunk was queued for the worker, on the monotonic clock. The
// per-answer latency starts from them; each is absent when unknown.
struct ChunkMoments {
    std::optional<std::chrono::steady_clock::time_point> speechEnd;
    std::optional<std::chrono::steady_clock::time_point> cutAt;
    std::optional<std::chrono::steady_clock::time_point> handedOn;
};

} // namespace lectaro::audio
