#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <functional>
#include <utility>

namespace lectaro::net {

// Reads server-sent events from a byte stream that arrives in pieces of any size: lines end with
// LF, CR LF or CR (also when the two halves of a CR LF arrive apart); "data:" lines of one event
// are joined with LF; a blank line hands the event on; comments (":", a server's keep-alive) go
// to their own receiver when one is set; "event:" names the event (see eventName()); other fields are skipped. A line
// longer than the limit is a fault: a stream that never ends its line cannot make the reader hold it without bound.
class EventStreamReader {
public:
    // Receives each event's data; returns false to stop reading.
    using EventFn = std::function<bool(const QByteArray& data)>;

    explicit EventStreamReader(EventFn onEvent, qsizetype maxLineBytes = 1024 * 1024);
    // Receives each comment line's text (after the ":"); returns false to stop reading.
    void setCommentFn(EventFn onComment) { m_onComment = std::move(onComment); }

    // Reads the next piece; false once a line was too long or the receiver stopped (later pieces
    // are ignored).
    bool feed(QByteArrayView bytes);
    bool failed() const { return m_failed; }
    bool lineTooLong() const { return m_lineTooLong; }
    // Inside the event receiver: the event's "event:" name, "" when it has none.
    const QByteArray& eventName() const { return m_dispatchedName; }

private:
    bool takeLine(QByteArrayView line);

    EventFn m_onEvent;
    EventFn m_onComment;
    qsizetype m_maxLineBytes;
    QByteArray m_line;
    QByteArray m_data;
    QByteArray m_eventName;
    QByteArray m_dispatchedName;
    bool m_hasData = false;
    bool m_afterCr = false;
    bool m_failed = false;
    bool m_lineTooLong = false;
};

} // namespace lectaro::net
