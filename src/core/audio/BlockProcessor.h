#pragma once

#include "core/audio/Segmenter.h"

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

    // The flags belong to the listener and are set from the owner's thread.
    BlockProcessor(int rate, const std::atomic<bool>& paused, std::atomic<bool>& forceSubmit, RmsCallback onRms,
                   EmitFn emit);

    // Handles one block that arrived at `arrival`. While paused the block is dropped and nothing else
    // changes (a pending force-submit waits for the first block after resuming).
    void process(QByteArray block, Clock::time_point arrival);

    // Hands the utterance in progress on without submit (see Segmenter::handOver).
    void handOver();

    const Segmenter& segmenter() const { return m_segmenter; }

private:
    Segmenter m_segmenter;
    const std::atomic<bool>& m_paused;
    std::atomic<bool>& m_forceSubmit;
    RmsCallback m_onRms;
    EmitFn m_emit;
};

} // namespace lectaro::audio
