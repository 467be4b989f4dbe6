#include "ui/overlay/TextEventHold.h"

#include <QAccessible>
#include <QSet>
#include <QTextDocument>

#include <algorithm>
#include <utility>

namespace lectaro::ui {

namespace {

// The areas whose text events are held back now, and where the other events go on to: the handler
// that was there before ours, or, when there was none, the platform's own bridge.
QSet<QObject*>& heldAreas() {
    static QSet<QObject*> areas;
    return areas;
}
QAccessible::UpdateHandler g_next = nullptr;

bool isTextChange(QAccessible::Event type) {
    return type == QAccessible::TextInserted || type == QAccessible::TextRemoved || type == QAccessible::TextUpdated;
}

void filterUpdate(QAccessibleEvent* event);

void forward(QAccessibleEvent* event) {
    if (g_next) {
        g_next(event);
        return;
    }
    // Without a handler Qt hands the event to the platform bridge; ours steps aside for it.
    QAccessible::installUpdateHandler(nullptr);
    QAccessible::updateAccessibility(event);
    QAccessible::installUpdateHandler(&filterUpdate);
}

void filterUpdate(QAccessibleEvent* event) {
    if (isTextChange(event->type()) && heldAreas().contains(event->object()))
        return;
    forward(event);
}

// Puts the filter in front of whatever handles accessibility updates now (once; again after
// someone else put their own handler in front of it).
void installFilter() {
    const QAccessible::UpdateHandler previous = QAccessible::installUpdateHandler(&filterUpdate);
    if (previous != &filterUpdate)
        g_next = previous;
}

} // namespace

TextEventHold::TextEventHold(QPlainTextEdit* area) : m_area(area) {}

TextEventHold::~TextEventHold() {
    if (m_holding)
        heldAreas().remove(m_heldObject);
}

void TextEventHold::hold() {
    if (m_holding || !m_area)
        return;
    installFilter();
    m_heldObject = m_area;
    heldAreas().insert(m_heldObject);
    m_before = spokenText();
    m_holding = true;
}

QString TextEventHold::spokenText() const {
    const QString text = m_area->document()->toPlainText();
    return m_quietEnd ? text.left(std::max<qsizetype>(0, text.size() - m_quietEnd())) : text;
}

bool TextEventHold::stopHolding() {
    if (!m_holding)
        return false;
    m_holding = false;
    heldAreas().remove(m_heldObject);
    m_heldObject = nullptr;
    return true;
}

void TextEventHold::discard() {
    if (stopHolding())
        m_before.clear();
}

void TextEventHold::release() {
    if (!stopHolding())
        return;
    const QString before = std::exchange(m_before, QString());
    if (!m_area || !QAccessible::isActive())
        return;
    const QString after = spokenText();
    // What changed is what lies between the common beginning and the common end.
    const qsizetype shorter = std::min(before.size(), after.size());
    qsizetype head = 0;
    while (head < shorter && before.at(head) == after.at(head))
        ++head;
    qsizetype tail = 0;
    while (tail < shorter - head && before.at(before.size() - 1 - tail) == after.at(after.size() - 1 - tail))
        ++tail;
    const QString removed = before.mid(head, before.size() - head - tail);
    const QString inserted = after.mid(head, after.size() - head - tail);
    if (removed.isEmpty() && inserted.isEmpty())
        return;
    if (removed.isEmpty()) {
        QAccessibleTextInsertEvent event(m_area, int(head), inserted);
        QAccessible::updateAccessibility(&event);
    } else if (inserted.isEmpty()) {
        QAccessibleTextRemoveEvent event(m_area, int(head), removed);
        QAccessible::updateAccessibility(&event);
    } else {
        QAccessibleTextUpdateEvent event(m_area, int(head), removed, inserted);
        QAccessible::updateAccessibility(&event);
    }
}

} // namespace lectaro::ui
