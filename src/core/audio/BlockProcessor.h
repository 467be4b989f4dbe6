#pragma once

#include "core/audio/Segmenter.h"
#include "core/audio/UtteranceFeed.h"

#include <QByteArray>

#include <atomic>
#include <functional>
#include <vector>

namespace lectaro::audio {

// The capture thread's work for each block read: the pause, the level and its report, the
// force-submit request and the segmentation. Finished chunks go to `emit` with their raw blocks.
class BlockProcessor {
public:
    using Clock = Segmenter::Clock;
    using RmsCallback = std::function<void(double level, bool loud)>;
    using EmitFn = std::function<void(std::vector<QByteArray>&& blocks, bool submit)>;
    // Receives the whole emission, with the moments its speech ended and it was cut.
    using TimedEmitFn = std::function<void(Emission&& emission)>;
    struct WithTimes {};

    // The flags belong to the listener and are set from the owner's thread.
    BlockProcessor(int rate, const std::atomic<bool>& paused, std::atomic<bool>& forceSubmit, RmsCallback onRms,
                   EmitFn emit);
    BlockProcessor(int rate, const std::atomic<bool>& paused, std::atomic<bool>& forceSubmit, RmsCallback onRms,
                   TimedEmitFn emit, WithTimes);

    // Handles one block that arrived at `arrival`. While paused the block is dropped and nothing else
    // changes (a pending force-submit waits for the first block after resuming).
    void process(QByteArray block, Clock::time_point arrival);

    // Hands the utterance in progress on without submit (see Segmenter::handOver).
    void handOver();

    const Segmenter& segmenter() const { return m_segmenter; }
    // Follows the utterances for sending them while they are spoken and numbers every chunk; set
    // before the first block. Not owned.
    void setFeed(UtteranceFeed* feed) { m_feed = feed; }

private:
    Segmenter m_segmenter;
    const std::atomic<bool>& m_paused;
    std::atomic<bool>& m_forceSubmit;
    RmsCallback m_onRms;
    TimedEmitFn m_emit;
    UtteranceFeed* m_feed = nullptr;
};

} // namespace lectaro::audio
