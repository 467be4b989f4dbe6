#pragma once

#include "core/audio/ChunkTiming.h"

#include <QDateTime>
#include <QString>

namespace lectaro::answering {

// Speech models write phrases nobody said over near-silence, often the same sentence again and
// again. The guard drops a transcript that repeats the previous one verbatim when its chunk stayed
// at the quiet level and began within REPEAT_WINDOW_SECONDS of the previous chunk's end. Loud
// audio, other words or a longer gap keep the text. Used by one thread at a time.
class RepeatGuard {
public:
    static constexpr double REPEAT_WINDOW_SECONDS = 30.0;

    // Whether to drop `text` (trimmed) heard in the chunk `timing`; `now` stands in for unknown
    // times. The text becomes the previous one either way, so a run of repeats stays dropped.
    bool shouldDrop(const QString& text, const audio::ChunkTiming& timing, const QDateTime& now);

private:
    QString m_previous;
    QDateTime m_previousEnd;
};

} // namespace lectaro::answering
