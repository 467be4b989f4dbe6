#pragma once

#include <QByteArray>

#include <chrono>
#include <deque>
#include <optional>
#include <vector>

namespace lectaro::audio {

// Idle: no speech yet. Speaking: the last block was loud. Trailing: quiet blocks after speech,
// counted from the first of them.
enum class SegmentState { Idle, Speaking, Trailing };

// A finished utterance: its raw blocks in order and whether it should be answered.
struct Emission {
    std::vector<QByteArray> blocks;
    bool submit = false;
    // When the last loud block and the block that ended the chunk arrived (the per-answer latency
    // starts from the end of speech).
    std::optional<std::chrono::steady_clock::time_point> speechEnd;
    std::optional<std::chrono::steady_clock::time_point> cutAt;
    // The chunk's number (0 when nothing numbers chunks) and how many segments of it were sent
    // while it was spoken (0: none).
    quint64 utterance = 0;
    int segments = 0;
};

// Cuts a stream of blocks into utterance chunks. Pure: it is fed each processed block with its
// loudness, its arrival time on a monotonic clock and whether a forced cut was requested, and says
// when a chunk is finished. A chunk ends after LONG_PAUSE seconds of quiet (submit), at
// blocksPerSegment blocks (no submit), or on a forced cut (submit, when speech is in progress).
class Segmenter {
public:
    using Clock = std::chrono::steady_clock;

    explicit Segmenter(int blocksPerSegment);

    // Places one block. `forceRequested` is the consumed force-submit flag: it empties the chunk
    // and returns to Idle, emitting only when speech was in progress; the pre-roll is kept.
    std::optional<Emission> step(QByteArray block, bool loud, Clock::time_point arrival, bool forceRequested);

    // Ends the utterance in progress early, as a chunk without submit (the capture moves to another
    // source, or lost its own); nothing when Idle. The pre-roll is kept.
    std::optional<Emission> handOver();

    SegmentState state() const;
    std::size_t chunkBlocks() const { return m_chunk.size(); }
    // The blocks of the utterance in progress.
    const std::vector<QByteArray>& chunk() const { return m_chunk; }
    std::size_t preRollBlocks() const { return m_preRoll.size(); }
    int blocksPerSegment() const { return m_blocksPerSegment; }

private:
    Emission takeChunk(bool submit, Clock::time_point cutAt);

    int m_blocksPerSegment;
    std::vector<QByteArray> m_chunk;
    std::deque<QByteArray> m_preRoll;
    std::optional<Clock::time_point> m_silenceStart;
    bool m_speaking = false;
    std::optional<Clock::time_point> m_lastLoud; // of the utterance in progress
};

} // namespace lectaro::audio
