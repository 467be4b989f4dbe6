#include "core/answering/StreamingTranscriber.h"

#include "core/client/ServiceClient.h"
#include "core/util/Diagnostics.h"

#include <QStringList>

#include <utility>

namespace lectaro::answering {

StreamingTranscriber::StreamingTranscriber(client::ServiceClient service, InfoFn info, PartialFn onPartial,
                                           BehindFn onBehind)
    : m_service(std::move(service)), m_info(std::move(info)), m_onPartial(std::move(onPartial)),
      m_onBehind(std::move(onBehind)) {
    m_sender = std::thread([this] { run(); });
}

StreamingTranscriber::~StreamingTranscriber() {
    stopAndJoin();
}

void StreamingTranscriber::stopAndJoin() {
    stop();
    if (!m_sender.joinable())
        return;
    // Left to run on, the sender would go on using this object's segments after it is freed.
    if (m_sender.get_id() == std::this_thread::get_id())
        qFatal("A streaming transcriber was destroyed by its own sender thread");
    m_sender.join();
}

void StreamingTranscriber::stop() {
    {
        std::lock_guard lock(m_mutex);
        m_abort = true;
        for (Segment& segment : m_segments)
            segment.body->finish();
    }
    m_changed.notify_all();
}

StreamingTranscriber::Segment* StreamingTranscriber::find(quint64 utterance, int index) {
    for (Segment& segment : m_segments)
        if (segment.utterance == utterance && segment.index == index)
            return &segment;
    return nullptr;
}

void StreamingTranscriber::open(quint64 utterance, int segment) {
    {
        std::lock_guard lock(m_mutex);
        if (stopping())
            return;
        Segment opened;
        opened.utterance = utterance;
        opened.index = segment;
        m_segments.push_back(std::move(opened));
    }
    m_changed.notify_all();
}

void StreamingTranscriber::audio(quint64 utterance, int segment, const QByteArray& pcm) {
    std::shared_ptr<client::StreamBody> body;
    {
        std::lock_guard lock(m_mutex);
        if (Segment* found = find(utterance, segment))
            body = found->body;
    }
    // Waits in the body until the request starts, or goes straight out while it runs.
    if (body)
        body->append(pcm);
}

void StreamingTranscriber::close(quint64 utterance, int segment) {
    std::shared_ptr<client::StreamBody> body;
    {
        std::lock_guard lock(m_mutex);
        if (Segment* found = find(utterance, segment))
            body = found->body;
    }
    if (body)
        body->finish();
}

void StreamingTranscriber::run() {
    for (;;) {
        Segment* next = nullptr;
        QString earlier; // the final texts of this chunk's earlier segments
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [&] {
                if (stopping())
                    return true;
                next = nullptr;
                for (Segment& segment : m_segments) {
                    if (segment.state == State::Waiting) {
                        next = &segment;
                        break;
                    }
                }
                // Earlier chunks are finished first: the service takes one transcription at a time.
                return next && m_resolvedThrough + 1 >= next->utterance;
            });
            if (stopping())
                return;
            QStringList texts;
            bool failed = false;
            for (const Segment& segment : m_segments) {
                if (segment.utterance != next->utterance || segment.index >= next->index)
                    continue;
                failed |= segment.state == State::Failed;
                if (!segment.text.isEmpty())
                    texts << segment.text;
            }
            if (failed) {
                // The chunk goes whole anyway: this part of it is not worth a request.
                next->state = State::Failed;
                m_changed.notify_all();
                continue;
            }
            earlier = texts.join(QLatin1Char(' '));
            next->state = State::Running;
        }
        send(*next, earlier);
    }
}

void StreamingTranscriber::send(Segment& segment, const QString& earlier) {
    // Segments are removed only by the worker once they are final or failed, so this one stays put.
    const RequestInfo info = m_info ? m_info() : RequestInfo{};
    const quint64 utterance = segment.utterance;
    const client::AbortScope abortOnStop(m_abort);
    auto progress = [this, utterance, &earlier](const QString& text) {
        if (stopping())
            return false;
        if (m_onPartial) {
            const QString words = text.trimmed();
            m_onPartial(utterance, earlier.isEmpty() ? words
                                   : words.isEmpty() ? earlier
                                                     : earlier + QLatin1Char(' ') + words);
        }
        return true;
    };
    bool behind = false;
    client::BehindProgress lagging;
    if (m_saysBehind && m_onBehind)
        lagging = [this, utterance, &behind](bool on) {
            if (on != behind && !stopping())
                m_onBehind(utterance, behind = on);
        };
    const client::Result<client::TranscribeReply> reply =
        m_service.transcribeStreaming(segment.body, info.language, progress, info.context, lagging);
    if (behind)
        m_onBehind(utterance, false);
    if (!reply) {
        ++m_failures;
        // The message names what failed (never what was said); the chunk goes whole instead.
        util::debugLine(QStringLiteral("[DEBUG] transcription stream failed, sending the chunk whole: ") +
                        reply.error());
    }
    {
        std::lock_guard lock(m_mutex);
        segment.state = reply ? State::Final : State::Failed;
        if (reply)
            segment.text = reply.value().text.trimmed();
    }
    m_changed.notify_all();
}

std::optional<QString> StreamingTranscriber::awaitText(quint64 utterance, int segments) {
    std::unique_lock lock(m_mutex);
    // The worker takes chunks in order: every earlier one is finished, even one that never reached it.
    if (utterance > 0 && utterance - 1 > m_resolvedThrough) {
        m_resolvedThrough = utterance - 1;
        m_changed.notify_all();
    }
    bool failed = false;
    m_changed.wait(lock, [&] {
        if (stopping())
            return true;
        failed = false;
        for (int i = 0; i < segments; ++i) {
            const Segment* segment = find(utterance, i);
            if (!segment)
                return failed = true; // never opened: nothing to wait for
            if (segment->state == State::Failed)
                failed = true;
            else if (segment->state != State::Final)
                return false;
        }
        return true;
    });
    if (stopping())
        return std::nullopt;
    QStringList texts;
    for (int i = 0; i < segments && !failed; ++i) {
        const QString& text = find(utterance, i)->text;
        if (!text.isEmpty())
            texts << text;
    }
    // This chunk's segments are done with (and any older ones left behind). Only the front goes, so
    // the segment the sender holds stays where it is.
    while (!m_segments.empty() && m_segments.front().utterance <= utterance &&
           m_segments.front().state != State::Running)
        m_segments.pop_front();
    if (failed)
        return std::nullopt;
    return texts.join(QLatin1Char(' '));
}

void StreamingTranscriber::resolved(quint64 utterance) {
    {
        std::lock_guard lock(m_mutex);
        if (utterance > m_resolvedThrough)
            m_resolvedThrough = utterance;
    }
    m_changed.notify_all();
}

} // namespace lectaro::answering
