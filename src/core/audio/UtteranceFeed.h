#pragma once

#include "core/audio/Segmenter.h"
#include "core/audio/StreamConditioner.h"

#include <QByteArray>

#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace lectaro::audio {

// Receives the utterance being spoken, conditioned piece by piece, so that it can be transcribed
// while it goes on. Every call comes from the capture thread and must return at once: the network
// belongs to another thread. An utterance is sent as one or more segments (a pause ends the
// segment being sent; speech after it goes as the next one), numbered from 0 within it.
class UtteranceSink {
public:
    virtual ~UtteranceSink() = default;
    // Whether an utterance that begins now is sent while it is spoken.
    virtual bool wanted() const = 0;
    virtual void open(quint64 utterance, int segment) = 0;
    // 16 kHz mono 16-bit little-endian samples.
    virtual void audio(quint64 utterance, int segment, const QByteArray& pcm) = 0;
    // The segment has ended: no more audio comes for it.
    virtual void close(quint64 utterance, int segment) = 0;
};

// The capture thread's side of an utterance sent while it is spoken: follows the segmentation
// (speech starting, each block added, the chunk ending, the pause), conditions the blocks in
// streaming form and hands them to the sink. Numbers every chunk, sent or not, so that each
// finished chunk can be matched with what was sent of it.
class UtteranceFeed {
public:
    explicit UtteranceFeed(std::shared_ptr<UtteranceSink> sink);

    // The capture's format; set whenever a capture opens (an utterance never spans two captures).
    void setFormat(int channels, int rate);
    // Speech began with these blocks (the pre-roll and the first loud block).
    void started(const std::vector<QByteArray>& blocks);
    // One more block of the utterance in progress, and whether it is loud. After EARLY_CLOSE_SECONDS
    // of quiet the segment being sent ends, so that its final text is back before the pause is
    // over; should speech go on, it goes as the next segment, led by the quiet blocks before it.
    void extended(const QByteArray& block, bool loud);
    // The capture is paused: the segment being sent ends now with what was said.
    void paused();
    // The chunk is finished: what is sent of it ends, and the emission learns its number and how many
    // segments of it were sent (0: none, it goes whole).
    void ended(Emission& emission);

    // Quiet after speech that ends the segment being sent (the chunk itself ends only after the
    // whole pause).
    static constexpr double EARLY_CLOSE_SECONDS = 1.0;

private:
    void openSegment();
    void closeSegment();
    void send(const std::vector<QByteArray>& blocks);

    std::shared_ptr<UtteranceSink> m_sink;
    int m_channels = 1;
    int m_rate = 16000;
    quint64 m_utterance = 1;
    bool m_streamed = false; // this utterance is being sent
    int m_segments = 0;
    std::optional<StreamConditioner> m_open; // the segment being sent
    double m_quietSeconds = 0;               // of quiet since the last loud block
    std::deque<QByteArray> m_held;           // quiet blocks since the segment ended early
};

} // namespace lectaro::audio
