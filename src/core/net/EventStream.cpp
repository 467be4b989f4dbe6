#include "core/net/EventStream.h"

#include <utility>

namespace lectaro::net {

EventStreamReader::EventStreamReader(EventFn onEvent, qsizetype maxLineBytes)
    : m_onEvent(std::move(onEvent)), m_maxLineBytes(maxLineBytes) {}

bool EventStreamReader::feed(QByteArrayView bytes) {
    if (m_failed)
        return false;
    qsizetype start = 0;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c != '\n' && c != '\r')
            continue;
        const bool lfOfCrLf = c == '\n' && m_afterCr && i == start && m_line.isEmpty();
        m_afterCr = c == '\r';
        if (lfOfCrLf) {
            start = i + 1;
            continue;
        }
        if (m_line.size() + (i - start) > m_maxLineBytes) {
            m_lineTooLong = m_failed = true;
            return false;
        }
        m_line.append(bytes.sliced(start, i - start));
        const bool ok = takeLine(m_line);
        m_line.clear();
        start = i + 1;
        if (!ok) {
            m_failed = true;
            return false;
        }
    }
    if (start < bytes.size()) {
        m_afterCr = false;
        if (m_line.size() + (bytes.size() - start) > m_maxLineBytes) {
            m_lineTooLong = m_failed = true;
            return false;
        }
        m_line.append(bytes.sliced(start));
    }
    return true;
}

bool EventStreamReader::takeLine(QByteArrayView line) {
    if (line.isEmpty()) {
        m_dispatchedName = std::exchange(m_eventName, {});
        if (!m_hasData)
            return true;
        const QByteArray data = std::exchange(m_data, {});
        m_hasData = false;
        return !m_onEvent || m_onEvent(data);
    }
    if (line.front() == ':')
        return !m_onComment || m_onComment(line.sliced(1).toByteArray()); // a comment: a keep-alive
    const qsizetype colon = line.indexOf(':');
    const QByteArrayView field = colon < 0 ? line : line.first(colon);
    QByteArrayView value = colon < 0 ? QByteArrayView() : line.sliced(colon + 1);
    if (value.startsWith(' '))
        value = value.sliced(1);
    if (field == "event") {
        m_eventName = value.toByteArray();
        return true;
    }
    if (field != "data")
        return true; // id, retry: nothing here uses them
    if (m_data.size() + value.size() > m_maxLineBytes) {
        m_lineTooLong = true;
        return false;
    }
    if (m_hasData)
        m_data.append('\n');
    m_data.append(value);
    m_hasData = true;
    return true;
}

} // namespace lectaro::net
