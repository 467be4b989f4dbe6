#include "ui/overlay/TranscriptReveal.h"

#include <QScrollBar>
#include <QTimer>

namespace lectaro::ui {

TranscriptReveal::TranscriptReveal(QPlainTextEdit* area) : QObject(area), m_area(area), m_textEvents(area) {}

void TranscriptReveal::type(const QString& text) {
    m_textEvents.hold();
    ++m_active;
    step(text, 0, m_generation);
}

void TranscriptReveal::clear() {
    ++m_generation; // pending steps of earlier reveals find a newer generation and end
    m_active = 0;
    m_textEvents.release();
    if (m_area)
        m_area->clear();
}

void TranscriptReveal::step(const QString& text, qsizetype position, quint64 generation) {
    if (generation != m_generation || !m_area)
        return;
    if (position >= text.size()) {
        if (--m_active == 0)
            m_textEvents.release(); // what was typed meanwhile, as one piece
        return;
    }
    QTextCursor cursor(m_area->document());
    cursor.movePosition(QTextCursor::End);
    qsizetype count = kCharsPerStep;
    if (position + count <= text.size() && text.at(position + count - 1).isHighSurrogate())
        ++count; // never split a character in two
    cursor.insertText(text.mid(position, count));
    QScrollBar* bar = m_area->verticalScrollBar();
    bar->setValue(bar->maximum());
    // Bound to this object: the chain ends quietly when the area is gone.
    ++m_scheduled;
    QTimer::singleShot(kStepMs, this, [this, text, position, count, generation] {
        --m_scheduled;
        step(text, position + count, generation);
    });
}

} // namespace lectaro::ui
