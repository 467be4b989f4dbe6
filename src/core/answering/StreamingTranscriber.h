#pragma once

#include "core/audio/UtteranceFeed.h"
#include "core/client/ServiceClient.h"

#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace lectaro::answering {

// Sends each utterance to the service's streamed transcription while it is spoken, on a sender
// thread of its own, and keeps the final text of every segment until the listener's worker takes
// it with the finished chunk. The capture thread only appends audio (audio::UtteranceSink).
//
// The service transcribes one request of a user at a time, so the sender starts a segment only
// after the worker has finished every earlier chunk (final text taken, or the whole chunk sent in
// its place) and after the previous segment's final; audio spoken meanwhile waits in the segment's
// body. A segment whose request failed in any way leaves its chunk to the ordinary whole-chunk
// request, and the later segments of that chunk are not sent at all.
class StreamingTranscriber : public audio::UtteranceSink {
public:
    // What one request carries besides the audio, read on the sender thread as each segment starts.
    struct RequestInfo {
        QString language;
        std::optional<QString> context;
    };
    using InfoFn = std::function<RequestInfo()>;
    // The words heard so far of the chunk `utterance` (the final texts of its earlier segments
    // followed by the current segment's partial words), on the sender thread; must return at once.
    using PartialFn = std::function<void(quint64 utterance, const QString& text)>;
    // Whether the service's words so far for the chunk `utterance` lag its audio, on the sender
    // thread; false again once the segment has ended. Only while setSaysBehind() is on.
    using BehindFn = std::function<void(quint64 utterance, bool behind)>;

    StreamingTranscriber(client::ServiceClient service, InfoFn info, PartialFn onPartial, BehindFn onBehind = {});
    // Stops: a request under way is cancelled and the sender thread is joined (see stopAndJoin).
    ~StreamingTranscriber() override;
    StreamingTranscriber(const StreamingTranscriber&) = delete;
    StreamingTranscriber& operator=(const StreamingTranscriber&) = delete;

    // Utterances that begin from now on are sent while they are spoken (or, off, go whole).
    void setEnabled(bool on) { m_enabled = on; }
    bool enabled() const { return m_enabled; }
    // While held (the chosen language is one the service does not hear), utterances are not sent.
    void setHeld(bool held) { m_held = held; }
    // The service says when its words lag the audio (/me "stream_behind"); segments that start
    // from now on pass that on to onBehind.
    void setSaysBehind(bool on) { m_saysBehind = on; }

    // audio::UtteranceSink, on the capture thread.
    bool wanted() const override { return m_enabled && !m_held && !stopping(); }
    void open(quint64 utterance, int segment) override;
    void audio(quint64 utterance, int segment, const QByteArray& pcm) override;
    void close(quint64 utterance, int segment) override;

    // The listener's worker, for a finished chunk of which `segments` segments were sent: waits for
    // their outcome and returns their final texts joined by blanks (trimmed), or nothing when any of
    // them failed (the chunk then goes whole) or the transcriber stops.
    std::optional<QString> awaitText(quint64 utterance, int segments);
    // The listener's worker is done with the chunk `utterance` (whatever became of it): the next
    // utterance may be sent.
    void resolved(quint64 utterance);

    // Ends every request and the sender; awaitText returns nothing from then on. Idempotent.
    void stop();
    // stop(), then waits for the sender thread to end; once it returns no callback runs any more.
    // The owner calls it before it lets go of what the callbacks reach: a callback that dropped the
    // last reference to the transcriber would leave the sender to join itself. Idempotent; from one
    // thread at a time, never from a callback.
    void stopAndJoin();

    // Segments whose request failed, since construction (tests and diagnostics).
    int failures() const { return m_failures; }

private:
    enum class State { Waiting, Running, Final, Failed };
    struct Segment {
        quint64 utterance = 0;
        int index = 0;
        std::shared_ptr<client::StreamBody> body = std::make_shared<client::StreamBody>();
        State state = State::Waiting;
        QString text; // the final text
    };

    bool stopping() const { return m_abort.load(); }
    Segment* find(quint64 utterance, int index);
    void run();
    void send(Segment& segment, const QString& earlier);

    client::ServiceClient m_service;
    InfoFn m_info;
    PartialFn m_onPartial;
    BehindFn m_onBehind;
    std::atomic<bool> m_saysBehind{false};
    std::atomic<bool> m_enabled{false};
    std::atomic<bool> m_held{false};
    std::atomic<bool> m_abort{false}; // also cancels the request under way
    std::atomic<int> m_failures{0};

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Segment> m_segments; // in the order they opened
    quint64 m_resolvedThrough = 0;
    std::thread m_sender;
};

} // namespace lectaro::answering
