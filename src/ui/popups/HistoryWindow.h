#pragma once

#include "core/storage/HistoryPager.h"

#include <QWidget>

class QLabel;
class QMessageBox;
class QPlainTextEdit;

namespace lectaro::ui {

class LabelButton;

// The "History" popup: the signed-in user's question/answer pairs, twenty a page, newest first,
// with paging, "Copy All" (the shown page) and "Clear History" (all of the user's pairs, after a
// confirmation). The paging state lives in a HistoryPager; the window only draws it. Several may
// be open at once, each with its own page and count.
class HistoryWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 480;
    static constexpr int kHeight = 520;

    // Opens over `anchor` (the overlay), counts the user's pairs, renders the first page and fades in.
    // `worker`: the overlay's storage worker, so reading and "Clear" queue with its other database work.
    HistoryWindow(QWidget* anchor, const QString& username, storage::HistoryDb db = {},
                  storage::StorageWorker* worker = nullptr);

    void prevPage(); // "Prev"
    void nextPage(); // "Next"
    void copyAll();  // "Copy All"
    void clearAll(); // "Clear History": asks first, then clears

    storage::HistoryPager& pager() { return *m_pager; }
    QPlainTextEdit* content() const { return m_content; }
    QLabel* titleLabel() const { return m_title; }
    QLabel* pageLabel() const { return m_pageLabel; }
    LabelButton* prevButton() const { return m_prevBtn; }
    LabelButton* nextButton() const { return m_nextBtn; }
    // The confirmation of "Clear History" while it is shown.
    QMessageBox* clearConfirmation() const { return m_confirm; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Shows the pager's page, its label and the paging buttons' states.
    void loadPage();

    storage::HistoryPager* m_pager = nullptr;
    QPlainTextEdit* m_content = nullptr;
    QLabel* m_title = nullptr;
    QLabel* m_pageLabel = nullptr;
    LabelButton* m_prevBtn = nullptr;
    LabelButton* m_nextBtn = nullptr;
    QMessageBox* m_confirm = nullptr;
};

} // namespace lectaro::ui
