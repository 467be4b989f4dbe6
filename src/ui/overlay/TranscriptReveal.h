#pragma once

#include "ui/overlay/TextEventHold.h"

#include <QColor>
#include <QObject>
#include <QPlainTextEdit>
#include <QPointer>

namespace lectaro::ui {

// Types transcribed text into the live transcript three characters at a time, every 12 ms. Pieces
// appended while an earlier one is still being typed start their own reveal at the end of the area.
class TranscriptReveal : public QObject {
    Q_OBJECT
public:
    static constexpr int kCharsPerStep = 3;
    static constexpr int kStepMs = 12;

    explicit TranscriptReveal(QPlainTextEdit* area);

    // Types the text followed by one space; the first three characters appear at once.
    void append(const QString& text) { type(text + QLatin1Char(' ')); }
    // Types the text as it is.
    void type(const QString& text);
    // Empties the area and ends every reveal in progress: nothing appended before is typed after.
    void clear();
    // Words still being heard, shown after everything typed in `colour` and replaced on each call
    // ("" removes them); typed text goes in front of them.
    void setTail(const QString& text, const QColor& colour);
    QString tail() const;
    // The tail as two parts, each replaced on its own: the words heard so far, and a note after
    // them ("catching up").
    void setTailWords(const QString& words, const QColor& colour);
    void setTailNote(const QString& note, const QColor& colour);
    int activeReveals() const { return m_active; }
    // Steps waiting for their timer, those of reveals that clear() ended included: at 0 nothing can
    // type into the area any more.
    int scheduledSteps() const { return m_scheduled; }

private:
    void step(const QString& text, qsizetype position, quint64 generation);

    QPointer<QPlainTextEdit> m_area;
    TextEventHold m_textEvents; // screen readers hear each piece once it is all typed
    quint64 m_generation = 0;
    int m_active = 0;
    int m_scheduled = 0;
    int m_tailLength = 0; // characters at the end of the area that are the tail
    QString m_tailWords;
    QString m_tailNote;
};

} // namespace lectaro::ui
