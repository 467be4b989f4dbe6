#pragma once

#include "core/answering/Latency.h"
#include "core/answering/Message.h"
#include "core/answering/PipelinePorts.h"
#include "core/config/SettingsWriter.h"
#include "core/storage/HistoryDb.h"
#include "core/storage/StorageWorker.h"
#include "core/util/PostToUi.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>
#include <optional>
#include <vector>

namespace lectaro::library {
class Library;
}

namespace lectaro::chats {

// One question with its answer and, when they were measured, the figures of how long the answer
// took (none for pairs stored before figures were kept). Kept together so they never part.
struct QaEntry {
    storage::QaPair pair;
    std::optional<answering::AnswerLatency> latency;
};

// What the chat session asks of the window that shows the chat.
class ChatView {
public:
    virtual ~ChatView() = default;

    // What a save stores, as the window shows it now.
    struct Content {
        QString transcript;
        QString answers;
        QString context;
        answering::Conversation history;
        QString presetId;
        QString customPrompt;
    };
    virtual Content chatContent() = 0;
    // Shows a chat read from the database: every area, the conversation and the chat's preset.
    virtual void showChat(const storage::ChatSession& chat) = 0;
    // Shows a new chat: every area empty, no conversation; the preset in force stays.
    virtual void showEmptyChat() = 0;
    // The sidebar's list, most recently updated first, with the current chat marked.
    virtual void showChatList(const std::vector<storage::ChatSessionSummary>& chats, const QString& currentId) = 0;
    // A short message in the status line ("Cannot delete last chat").
    virtual void showTransientStatus(const QString& text) = 0;
    // What a chat holds that a delete would take with it.
    struct Holdings {
        std::size_t answers = 0;
        bool transcript = false;
        bool notes = false; // the context area's text
        bool empty() const { return answers == 0 && !transcript && !notes; }
        // What the confirmation asks: 'Delete "Week 3" and its 2 answers and its notes? ...'.
        QString question(const QString& chatName) const;
    };
    // A chat that holds anything is deleted only once the user confirms: the view asks and, on
    // "Delete", calls ChatSession::removeChat.
    virtual void confirmChatDelete(const QString& id, const QString& name, const Holdings& holds) = 0;
};

// The chat the user works in and the others in the sidebar: the current chat's id, its question and
// answer pairs with their figures, its timed transcript, switching, the autosave, and the one
// storage worker every database write of the window goes through, in order.
//
// The current id is never empty: "+ New" makes the new chat's id at once, on the calling thread,
// and queues the row's creation ahead of any save under that id. Results of database reads come
// back through a PostGuard and are dropped once the session is closed or gone. Lives on the
// window's thread; the view must outlive it.
class ChatSession : public QObject, public answering::ChatRecords {
    Q_OBJECT
public:
    static constexpr int kAutosaveMs = 3000;

    ChatSession(ChatView& view, storage::HistoryDb db, config::SettingsWriter& settings, QObject* parent = nullptr);
    // Stops taking results, then runs every database job still queued (nothing handed in is lost).
    ~ChatSession() override;

    // Shows the chat shown last, else the most recently updated one, else a new one. Reads the
    // database on the calling thread: for start-up, before the window is shown.
    void start();
    // The library the search uses: told of every chat saved, renamed or deleted.
    void setLibrary(std::shared_ptr<library::Library> library) { m_library = std::move(library); }

    const QString& currentId() const { return m_currentId; }
    const std::vector<QaEntry>& entries() const { return m_entries; }
    std::vector<storage::QaPair> pairs() const;
    std::vector<std::optional<answering::AnswerLatency>> latencies() const;
    const std::vector<storage::TranscriptPiece>& timedTranscript() const { return m_timedTranscript; }
    const std::vector<storage::ChatSessionSummary>& chatList() const { return m_chatList; }
    QString currentName() const;
    // The name of a chat in the list; nothing for an id the list does not hold.
    std::optional<QString> name(const QString& id) const;
    const storage::HistoryDb& db() const { return m_db; }
    storage::StorageWorker& worker() { return *m_worker; }
    bool autosavePending() const { return m_autosave.isActive(); }
    bool isClosed() const { return m_closed; }

    // ---- The current chat (the pipeline's records) --------------------------------------------
    void addPair(const QString& question, const QString& answer,
                 const std::optional<answering::AnswerLatency>& latency) override;
    void addTranscriptPiece(const storage::TranscriptPiece& piece) override;
    // (Re)starts the 3000 ms autosave: a run of answers is saved once, after the last.
    void scheduleAutosave() override;
    QStringList transcriptPieces() const override;
    // Queues a save of the current chat as the view shows it now.
    void save();
    // Queues one row of the Q&A history.
    void saveQaHistory(const QString& question, const QString& answer, const QString& language,
                       const QString& username) override;
    // The close: the chat is saved, the autosave stopped, and no later result is shown.
    void close();

    // ---- The sidebar ----------------------------------------------------------------------------
    void newChat();
    void switchTo(const QString& id);
    void rename(const QString& id, const QString& name);
    // The "×": removed at once when the chat holds nothing (no answers, transcript or notes), else
    // the view asks first. The last chat is never removed.
    void requestDelete(const QString& id);
    void removeChat(const QString& id);
    void refreshList();

Q_SIGNALS:
    // A chat read from the database is shown (start, switch, or the next one after a delete); the
    // sidebar marks it.
    void chatShown(const QString& id);

private:
    void apply(const storage::ChatSession& chat);
    void showList(std::vector<storage::ChatSessionSummary> chats);

    ChatView& m_view;
    storage::HistoryDb m_db;
    config::SettingsWriter& m_settings;
    std::shared_ptr<library::Library> m_library;
    QString m_currentId;
    std::optional<QString> m_pendingSwitch;
    std::vector<QaEntry> m_entries;
    std::vector<storage::TranscriptPiece> m_timedTranscript;
    std::vector<storage::ChatSessionSummary> m_chatList;
    QTimer m_autosave;
    bool m_closed = false;
    std::shared_ptr<util::PostGuard> m_guard = util::PostGuard::create(this);
    // Last, so it goes first: its queued jobs run before the rest of the session is destroyed.
    std::unique_ptr<storage::StorageWorker> m_worker = std::make_unique<storage::StorageWorker>();
};

} // namespace lectaro::chats
