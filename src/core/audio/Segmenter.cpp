#include "core/audio/Segmenter.h"

#include "core/audio/AudioConstants.h"
#include "core/config/Constants.h"

#include <utility>

namespace lectaro::audio {

Segmenter::Segmenter(int blocksPerSegment) : m_blocksPerSegment(blocksPerSegment) {
    m_chunk.reserve(blocksPerSegment > 0 ? static_cast<std::size_t>(blocksPerSegment) : 0);
}

SegmentState Segmenter::state() const {
    if (!m_speaking)
        return SegmentState::Idle;
    return m_silenceStart ? SegmentState::Trailing : SegmentState::Speaking;
}

Emission Segmenter::takeChunk(bool submit, Clock::time_point cutAt) {
    Emission emission{std::move(m_chunk), submit, m_lastLoud, cutAt, 0, 0};
    m_lastLoud.reset();
    m_chunk = {};
    m_chunk.reserve(m_blocksPerSegment > 0 ? static_cast<std::size_t>(m_blocksPerSegment) : 0);
    m_silenceStart.reset();
    m_speaking = false;
    return emission;
}

std::optional<Emission> Segmenter::handOver() {
    if (!m_speaking)
        return std::nullopt;
    return takeChunk(false, Clock::now());
}

std::optional<Emission> Segmenter::step(QByteArray block, bool loud, Clock::time_point arrival, bool forceRequested) {
    if (!m_speaking) {
        if (loud) {
            // Speech starts: the chunk opens with the quiet blocks that came just before it.
            m_chunk.assign(std::make_move_iterator(m_preRoll.begin()), std::make_move_iterator(m_preRoll.end()));
            m_preRoll.clear();
            m_chunk.push_back(std::move(block));
            m_speaking = true;
            m_lastLoud = arrival;
        } else {
            m_preRoll.push_back(std::move(block));
            if (m_preRoll.size() > static_cast<std::size_t>(PRE_BUFFER_CHUNKS))
                m_preRoll.pop_front();
        }
    } else {
        m_chunk.push_back(std::move(block));
        if (loud) {
            m_silenceStart.reset();
            m_lastLoud = arrival;
        } else if (!m_silenceStart)
            m_silenceStart = arrival; // the pause counts from the first quiet block after the last loud one
    }

    if (forceRequested) {
        if (m_speaking)
            return takeChunk(true, arrival);
        m_chunk.clear();
        m_silenceStart.reset();
        return std::nullopt;
    }
    if (m_speaking && m_chunk.size() >= static_cast<std::size_t>(m_blocksPerSegment))
        return takeChunk(false, arrival);
    if (m_speaking && m_silenceStart &&
        std::chrono::duration<double>(arrival - *m_silenceStart).count() >= config::LONG_PAUSE)
        return takeChunk(true, arrival);
    return std::nullopt;
}

} // namespace lectaro::audio
