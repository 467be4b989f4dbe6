#pragma once

#include "core/library/LibraryIndex.h"

#include <QTimer>
#include <QWidget>

#include <memory>
#include <vector>

class QLabel;
class QLineEdit;
class QPlainTextEdit;

namespace lectaro::library {
class Library;
}

namespace lectaro::ui {

class LabelButton;

// The "Search" popup: one box; results from the loaded files and every chat, best first, each
// under its source with the matched words highlighted. Up and Down pick a result; Enter opens a
// chat's result in its chat (openChatRequested) and copies a file's passage. The search runs on
// the library's worker as the user types; the window only draws what comes back.
class SearchWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 520;
    static constexpr int kHeight = 540;
    // At most this many results are shown.
    static constexpr int kMaxResults = 50;

    SearchWindow(QWidget* anchor, std::shared_ptr<library::Library> library);

    // Searches for the text now (typing waits a moment for the next key first).
    void searchFor(const QString& text);
    // Picks a result by its index in the list (clamped).
    void select(int index);
    // Enter: opens or copies the picked result.
    void activate();
    // Copies the picked result's whole text.
    void copySelected();

    QLineEdit* queryField() const { return m_query; }
    QPlainTextEdit* results() const { return m_results; }
    QLabel* summaryLabel() const { return m_summary; }
    const std::vector<library::Hit>& hits() const { return m_hits; }
    int selected() const { return m_selected; }
    // Searches answered so far, and the text whose results are shown (tests wait on them).
    int answered() const { return m_answered; }
    QString shownQuery() const { return m_shownQuery; }

Q_SIGNALS:
    // Enter on a chat's result: show that chat with this text found in it.
    void openChatRequested(const QString& chatId, const QString& textToFind);
    void passageCopied(const QString& text);
    // A search's results are drawn.
    void resultsShown();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void runSearch();
    void showResults(const QString& query, library::SearchOutcome outcome);
    void drawSelection();
    int resultAt(int position) const;

    std::shared_ptr<library::Library> m_library;
    QLineEdit* m_query = nullptr;
    QPlainTextEdit* m_results = nullptr;
    QLabel* m_summary = nullptr;
    LabelButton* m_copyBtn = nullptr;
    QTimer m_debounce;
    std::vector<library::Hit> m_hits;
    std::vector<std::pair<int, int>> m_ranges;               // each result's span in the results text
    std::vector<std::vector<std::pair<int, int>>> m_matches; // each result's matched words
    int m_selected = -1;
    quint64 m_sent = 0; // the newest search sent; older answers are dropped
    int m_answered = 0;
    QString m_shownQuery;
};

} // namespace lectaro::ui
