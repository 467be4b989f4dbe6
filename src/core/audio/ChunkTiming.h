#pragma once

#include <QByteArray>
#include <QDateTime>

#include <vector>

namespace lectaro::audio {

// When a chunk was heard and how loud it was, measured on its raw blocks before conditioning.
struct ChunkTiming {
    QDateTime start;    // UTC wall-clock time of the chunk's first sample; invalid when unknown
    double seconds = 0; // the chunk's length
    double level = -1;  // RMS over all its samples on the 16-bit scale; negative when unknown

    // The chunk as a whole stays at the quiet level (pre-roll, blips and trailing pause together).
    bool isQuiet() const;
};

// Times a chunk whose last block arrived at `lastBlockArrival`. The blocks are contiguous audio, so
// its first sample lies their length before that moment.
ChunkTiming timeChunk(const std::vector<QByteArray>& blocks, int channels, int rate, const QDateTime& lastBlockArrival);

} // namespace lectaro::audio
