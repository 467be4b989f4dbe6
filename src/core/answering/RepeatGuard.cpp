#include "core/answering/RepeatGuard.h"

#include <cmath>

namespace lectaro::answering {

bool RepeatGuard::shouldDrop(const QString& text, const audio::ChunkTiming& timing, const QDateTime& now) {
    const QDateTime start = timing.start.isValid() ? timing.start : now;
    const QDateTime end = start.addMSecs(std::llround(std::max(0.0, timing.seconds) * 1000.0));
    bool drop = false;
    if (!m_previous.isEmpty() && text == m_previous && timing.isQuiet() && m_previousEnd.isValid()) {
        const double gap = static_cast<double>(m_previousEnd.msecsTo(start)) / 1000.0;
        drop = gap <= REPEAT_WINDOW_SECONDS;
    }
    m_previous = text;
    m_previousEnd = end;
    return drop;
}

} // namespace lectaro::answering
