#pragma once

#include <QPlainTextEdit>
#include <QPointer>
#include <QString>

#include <functional>

namespace lectaro::ui {

// Holds back what a text area tells screen readers about its text while a piece of it is still
// being written (an answer that streams in, a transcript typed a few letters at a time), and then
// tells them the whole piece at once: one insertion instead of one per word.
class TextEventHold {
public:
    explicit TextEventHold(QPlainTextEdit* area);
    TextEventHold(const TextEventHold&) = delete;
    TextEventHold& operator=(const TextEventHold&) = delete;
    ~TextEventHold();

    // From now on the area's text changes are not reported one by one. Does nothing while holding.
    void hold();
    // Reports everything that changed since hold() as one event (an insertion when text was only
    // added) and goes back to reporting each change. Does nothing while not holding.
    void release();
    // Goes back to reporting each change without reporting what changed while holding.
    void discard();
    bool holding() const { return m_holding; }
    // The last `length()` characters of the area are never spoken (words still being heard, which
    // their final text replaces): what is reported leaves them out.
    void setQuietEnd(std::function<int()> length) { m_quietEnd = std::move(length); }

private:
    // Ends the hold, if there is one; false when nothing was held.
    bool stopHolding();
    QPointer<QPlainTextEdit> m_area;
    QObject* m_heldObject = nullptr; // the area while holding, as the events name it
    QString m_before;                // the text when holding began
    bool m_holding = false;
    std::function<int()> m_quietEnd;

    QString spokenText() const;
};

} // namespace lectaro::ui
