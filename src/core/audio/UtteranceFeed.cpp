#include "core/audio/UtteranceFeed.h"

#include "core/audio/AudioConstants.h"

#include <algorithm>
#include <utility>

namespace lectaro::audio {

UtteranceFeed::UtteranceFeed(std::shared_ptr<UtteranceSink> sink) : m_sink(std::move(sink)) {}

void UtteranceFeed::setFormat(int channels, int rate) {
    m_channels = channels;
    m_rate = rate;
}

void UtteranceFeed::openSegment() {
    m_open.emplace(m_channels, m_rate);
    m_sink->open(m_utterance, m_segments);
}

void UtteranceFeed::closeSegment() {
    if (!m_open)
        return;
    const std::vector<int16_t> rest = m_open->finish();
    if (!rest.empty())
        m_sink->audio(m_utterance, m_segments, pcmBytes(rest));
    m_sink->close(m_utterance, m_segments);
    m_open.reset();
    ++m_segments;
}

void UtteranceFeed::send(const std::vector<QByteArray>& blocks) {
    const std::vector<int16_t> samples = m_open->feed(blocks);
    if (!samples.empty())
        m_sink->audio(m_utterance, m_segments, pcmBytes(samples));
}

void UtteranceFeed::started(const std::vector<QByteArray>& blocks) {
    if (!m_sink)
        return;
    m_streamed = m_sink->wanted();
    m_quietSeconds = 0;
    m_held.clear();
    if (!m_streamed)
        return;
    openSegment();
    send(blocks);
}

void UtteranceFeed::extended(const QByteArray& block, bool loud) {
    if (!m_sink || !m_streamed)
        return;
    if (loud) {
        m_quietSeconds = 0;
        if (!m_open) {
            // Speech goes on after a pause or a long quiet: a new segment, led by the quiet before it.
            openSegment();
            send(std::vector<QByteArray>(m_held.begin(), m_held.end()));
            m_held.clear();
        }
        send({block});
        return;
    }
    const double frames = double(block.size()) / (2.0 * std::max(1, m_channels));
    m_quietSeconds += frames / std::max(1, m_rate);
    if (!m_open) {
        m_held.push_back(block);
        if (m_held.size() > static_cast<std::size_t>(PRE_BUFFER_CHUNKS))
            m_held.pop_front();
        return;
    }
    send({block});
    if (m_quietSeconds >= EARLY_CLOSE_SECONDS)
        closeSegment(); // the final text is worked out while the rest of the pause goes by
}

void UtteranceFeed::paused() {
    if (m_sink)
        closeSegment();
    m_held.clear();
}

void UtteranceFeed::ended(Emission& emission) {
    if (m_sink)
        closeSegment();
    emission.utterance = m_utterance;
    emission.segments = m_streamed ? m_segments : 0;
    ++m_utterance;
    m_streamed = false;
    m_segments = 0;
    m_quietSeconds = 0;
    m_held.clear();
}

} // namespace lectaro::audio
