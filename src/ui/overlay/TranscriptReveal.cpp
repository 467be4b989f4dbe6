#include "ui/overlay/TranscriptReveal.h"

#include <QScrollBar>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTimer>

namespace lectaro::ui {

TranscriptReveal::TranscriptReveal(QPlainTextEdit* area) : QObject(area), m_area(area), m_textEvents(area) {
    m_textEvents.setQuietEnd([this] { return m_tailLength; });
}

void TranscriptReveal::type(const QString& text) {
    m_textEvents.hold();
    ++m_active;
    step(text, 0, m_generation);
}

void TranscriptReveal::clear() {
    ++m_generation; // pending steps of earlier reveals find a newer generation and end
    m_active = 0;
    m_textEvents.release();
    m_tailLength = 0;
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
    cursor.movePosition(QTextCursor::Left, QTextCursor::MoveAnchor, m_tailLength); // in front of the tail
    qsizetype count = kCharsPerStep;
    if (position + count <= text.size() && text.at(position + count - 1).isHighSurrogate())
        ++count;                                                     // never split a character in two
    cursor.insertText(text.mid(position, count), QTextCharFormat()); // the area's own ink
    QScrollBar* bar = m_area->verticalScrollBar();
    bar->setValue(bar->maximum());
    // Bound to this object: the chain ends quietly when the area is gone.
    ++m_scheduled;
    QTimer::singleShot(kStepMs, this, [this, text, position, count, generation] {
        --m_scheduled;
        step(text, position + count, generation);
    });
}

void TranscriptReveal::setTailWords(const QString& words, const QColor& colour) {
    m_tailWords = words;
    setTailNote(m_tailNote, colour);
}

void TranscriptReveal::setTailNote(const QString& note, const QColor& colour) {
    m_tailNote = note;
    QString tail = m_tailWords;
    if (!note.isEmpty())
        tail += (tail.isEmpty() ? QString() : QStringLiteral(" \u2026 ")) + note;
    setTail(tail, colour);
}

void TranscriptReveal::setTail(const QString& text, const QColor& colour) {
    if (!m_area || (text.isEmpty() && m_tailLength == 0))
        return;
    // Screen readers hear the final text once it is typed, not every guess before it.
    const bool typing = m_textEvents.holding();
    if (!typing)
        m_textEvents.hold();
    QTextCursor cursor(m_area->document());
    cursor.movePosition(QTextCursor::End);
    cursor.movePosition(QTextCursor::Left, QTextCursor::KeepAnchor, m_tailLength);
    cursor.removeSelectedText();
    const int before = m_area->document()->characterCount();
    if (!text.isEmpty()) {
        QTextCharFormat format;
        format.setForeground(colour);
        cursor.insertText(text, format);
    }
    m_tailLength = m_area->document()->characterCount() - before;
    if (!typing)
        m_textEvents.discard();
    QScrollBar* bar = m_area->verticalScrollBar();
    bar->setValue(bar->maximum());
}

QString TranscriptReveal::tail() const {
    if (!m_area || m_tailLength == 0)
        return {};
    const QString all = m_area->toPlainText();
    return all.right(m_tailLength);
}

} // namespace lectaro::ui
