#include "core/audio/BlockProcessor.h"

#include "core/audio/AudioConstants.h"
#include "core/audio/Level.h"

#include <utility>

namespace lectaro::audio {

BlockProcessor::BlockProcessor(int rate, const std::atomic<bool>& paused, std::atomic<bool>& forceSubmit,
                               RmsCallback onRms, EmitFn emit)
    : BlockProcessor(rate, paused, forceSubmit, std::move(onRms),
                     emit ? TimedEmitFn([emit = std::move(emit)](Emission&& emission) {
                         emit(std::move(emission.blocks), emission.submit);
                     })
                          : TimedEmitFn(),
                     WithTimes{}) {}

BlockProcessor::BlockProcessor(int rate, const std::atomic<bool>& paused, std::atomic<bool>& forceSubmit,
                               RmsCallback onRms, TimedEmitFn emit, WithTimes)
    : m_segmenter(blocksPerSegment(rate)), m_paused(paused), m_forceSubmit(forceSubmit), m_onRms(std::move(onRms)),
      m_emit(std::move(emit)) {}

void BlockProcessor::process(QByteArray block, Clock::time_point arrival) {
    if (m_paused.load()) {
        if (m_feed)
            m_feed->paused(); // what was said before the pause is sent at once
        return;
    }
    const double level = blockLevel(block);
    const bool loud = isLoud(level);
    if (m_onRms) {
        try {
            m_onRms(level, loud);
        } catch (...) {
            // The level meter is cosmetic; a failing one must not end the capture.
        }
    }
    // exchange, not load-then-store: a request made while this one is consumed is kept for the next block.
    const bool forced = m_forceSubmit.exchange(false);
    const bool wasSpeaking = m_segmenter.state() != SegmentState::Idle;
    std::optional<Emission> emission = m_segmenter.step(std::move(block), loud, arrival, forced);
    if (m_feed) {
        // The feed sees each block of an utterance once: the opening blocks together, then one by one.
        const std::vector<QByteArray>* blocks = emission                                    ? &emission->blocks
                                                : m_segmenter.state() != SegmentState::Idle ? &m_segmenter.chunk()
                                                                                            : nullptr;
        if (blocks && !blocks->empty()) {
            if (wasSpeaking)
                m_feed->extended(blocks->back(), loud);
            else
                m_feed->started(*blocks);
        }
        if (emission)
            m_feed->ended(*emission);
    }
    if (emission && m_emit)
        m_emit(std::move(*emission));
}

void BlockProcessor::handOver() {
    std::optional<Emission> emission = m_segmenter.handOver();
    if (emission && m_feed)
        m_feed->ended(*emission);
    if (emission && m_emit)
        m_emit(std::move(*emission));
}

} // namespace lectaro::audio
