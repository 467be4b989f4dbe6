#include "core/audio/UtteranceFeed.h"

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

void UtteranceFeed::started(const std::vector<QByteArray>& blocks) {
    if (!m_sink)
        return;
    m_streamed = m_sink->wanted();
    if (!m_streamed)
        return;
    openSegment();
    const std::vector<int16_t> samples = m_open->feed(blocks);
    if (!samples.empty())
        m_sink->audio(m_utterance, m_segments, pcmBytes(samples));
}

void UtteranceFeed::extended(const QByteArray& block) {
    if (!m_sink || !m_streamed)
        return;
    if (!m_open)
        openSegment(); // speech goes on after a pause
    const std::vector<int16_t> samples = m_open->feed(block);
    if (!samples.empty())
        m_sink->audio(m_utterance, m_segments, pcmBytes(samples));
}

void UtteranceFeed::paused() {
    if (m_sink)
        closeSegment();
}

void UtteranceFeed::ended(Emission& emission) {
    if (m_sink)
        closeSegment();
    emission.utterance = m_utterance;
    emission.segments = m_streamed ? m_segments : 0;
    ++m_utterance;
    m_streamed = false;
    m_segments = 0;
}

} // namespace lectaro::audio
