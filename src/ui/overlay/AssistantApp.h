#pragma once

#include "core/answering/Pipeline.h"
#include "core/chats/ChatSession.h"
#include "core/chats/ContextFileLoader.h"
#include "core/client/ServiceClient.h"
#include "core/config/ConfigStore.h"
#include "core/config/SettingsWriter.h"
#include "core/ports/GlobalHotkeys.h"
#include "core/ports/SoundServer.h"
#include "core/ports/WindowAttention.h"
#include "core/ports/WindowCapture.h"
#include "core/storage/HistoryDb.h"
#include "core/storage/StorageWorker.h"
#include "core/util/BackgroundTasks.h"
#include "core/util/PostToUi.h"

#include <QHash>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QEventLoop;
class QHBoxLayout;
class QLabel;
class QFileDialog;
class QMenu;
class QMessageBox;
class QSystemTrayIcon;
class QVBoxLayout;

namespace lectaro::library {
class Library;
}

namespace lectaro::audio {
class AudioListener;
}

namespace lectaro::ui {

class AnswerLog;
class ToolTip;
class ChatsSidebar;
class HeaderDot;
class LabelButton;
class LevelMeter;
class OptionMenu;
class PinButton;
class RenameChatDialog;
class RatingWindow;
class SearchWindow;
class ResizeGrip;
class StatusDot;
class TextArea;
class TranscriptReveal;

// The overlay the user works in after signing in: a small, always-on-top, translucent window with
// a header, the chats sidebar and a content column (audio input and language, the level meter, the
// toolbar, the live transcript, the answers and the context field). It owns the audio listener and
// the answering pipeline, and is the pipeline's view and the chat session's.
//
// Everything here runs on the UI thread, except onRms (the capture thread), which only posts.
// A count as written in English text: "50,000".
QString englishNumber(qint64 value);

class AssistantApp : public QWidget, public answering::PipelineView, public chats::ChatView {
    Q_OBJECT
public:
    static constexpr int kMinWidth = 580;
    static constexpr int kMinHeight = 380;
    static constexpr int kFontSizeMin = 7;
    static constexpr int kFontSizeMax = 20;
    static constexpr int kTransientStatusMs = 1500;
    // Pixels always kept between "Support" and the status text.
    static constexpr int kStatusGap = 12;
    // The status glow: one breath every 3 s in steps of 125 ms, enough for a 10-pixel ring.
    static constexpr int kGlowStepMs = 125;
    static constexpr int kGlowPhases = 24;
    static constexpr int kAutosaveMs = chats::ChatSession::kAutosaveMs;

    // Builds the window and everything in it and starts capture; the event loop is not yet running.
    // `serviceBaseUrl` empty: the configured service address. No capture device: capture ends quietly.
    explicit AssistantApp(const QString& authToken, const QString& serviceBaseUrl = {});
    ~AssistantApp() override;

    // Shows the window and runs the event loop until the close sequence has run; returns 0. The
    // platform's close request (window manager, Alt+F4) goes to onClose.
    int run();

    // ---- What popups and the later chrome use --------------------------------------------------
    QWidget* root() { return this; }
    QString statusVar() const { return m_statusVar; }
    void setStatusVar(const QString& text);
    // An error: in the status line, whole in its tooltip, and as a dim line in the answer log, where
    // it can be read at any width (the same message twice in a row is logged once).
    void showError(const QString& message) override;
    // The status line's tooltip: the whole current message, then what the line is for.
    QString statusToolTip() const;
    // Shows a short message ("Copied!", "Exported!", ...) and "Listening..." again 1500 ms later.
    void setTransientStatus(const QString& text);
    // The dot, the glow ring and the status text take the colour at once.
    void setStatusColor(const QString& color);
    QString currentStatusColor() const { return m_currentStatusColor; }
    QString username() const { return m_username; }
    const config::Settings& userSettings() const { return m_userSettings; }
    // Replaces the current settings (a chat's preset, the settings window) without applying the looks.
    void setUserSettings(const config::Settings& settings);
    // Every change the window and its popups make to config.json goes through here.
    config::SettingsWriter& settingsWriter() { return m_settingsWriter; }
    std::optional<QString> capturedScreenshot() const { return m_capturedScreenshot; }
    void setCapturedScreenshot(std::optional<QString> base64Png) { m_capturedScreenshot = std::move(base64Png); }
    // The window list and capture the "Capture" popup uses (the system's own unless replaced).
    std::shared_ptr<ports::WindowCapture> windowCapture();
    void setWindowCapture(std::shared_ptr<ports::WindowCapture> capture) { m_windowCapture = std::move(capture); }
    QString transcriptionLanguage() const { return m_transcriptionLanguage; }
    QStringList pinnedLangs() const { return m_pinnedLangs; }

    // The close prompt (the rating window) that onClose opens; it must call `done` once it finishes.
    // Without one, onClose runs the close sequence at once.
    void setClosePrompt(std::function<void(std::function<void()> done)> prompt) { m_closePrompt = std::move(prompt); }

    // ---- Widgets and parts (tests, the later chats, settings and hotkeys work) -----------------
    TextArea* transcriptArea() const { return m_transcriptArea; }
    TextArea* textArea() const { return m_textArea; }
    TextArea* contextArea() const { return m_contextArea; }
    AnswerLog& answerLog() const { return *m_answerLog; }
    TranscriptReveal& transcriptReveal() const { return *m_reveal; }
    LevelMeter* levelMeter() const { return m_meter; }
    StatusDot* statusDot() const { return m_statusDot; }
    QLabel* statusLabel() const { return m_statusLabel; }
    QLabel* hotkeyLabel() const { return m_hotkeyLabel; }
    LabelButton* pauseButton() const { return m_pauseBtn; }
    LabelButton* button(const QString& text) const; // a toolbar, answers-bar or context-bar button
    ChatsSidebar* chatsSidebar() const { return m_sidebar; }
    QWidget* header() const { return m_header; }
    OptionMenu* languageMenu() const { return m_langMenu; }
    OptionMenu* deviceMenu() const { return m_deviceMenu; } // null on Windows
    PinButton* pinButton() const { return m_pinBtn; }
    const std::vector<QLabel*>& pinnedButtons() const { return m_pinnedBtns; }
    const std::vector<std::pair<int, QString>>& devices() const { return m_devices; }
    // The sound server's sources in the device menu (Linux); empty where PortAudio's devices are listed.
    const std::vector<ports::SoundSource>& soundSources() const { return m_sources; }
    answering::Pipeline& pipeline() const { return *m_pipeline; }
    audio::AudioListener& listener() const { return *m_listener; }
    // The chat shown and the others: its id, pairs, timed transcript, switching and the database work.
    chats::ChatSession& chatSession() const { return *m_chats; }

    bool isClosing() const { return m_closing.load(); }
    bool isPaused() const { return m_pipeline->isPaused(); }
    int fontSize() const { return m_fontSize; }
    int pulsePhase() const { return m_pulsePhase; }
    bool glowPending() const { return m_glowTimer.isActive(); }
    std::optional<QString> lastAnswer() const { return m_lastAnswer; }
    int exampleCounter() const;
    std::vector<storage::QaPair> sessionQaPairs() const { return m_chats->pairs(); }
    // Every piece heard in the current chat with the time it was heard (kept through "Clear").
    const std::vector<storage::TranscriptPiece>& timedTranscript() const { return m_chats->timedTranscript(); }
    // Never empty once constructed: "+ New" makes the new chat's id at once.
    std::optional<QString> currentSessionId() const { return m_chats->currentId(); }
    bool autosavePending() const { return m_chats->autosavePending(); }

    // ---- Chats and files -------------------------------------------------------------------------
    // What the save and open dialogs are asked for; the hook answers with the chosen path or "" when
    // cancelled. By default the platform's file dialogs (tests put their own hook in).
    struct FileDialogRequest {
        bool save = false;
        QString title;
        QString proposedName;  // save only
        QString defaultSuffix; // save only, without the dot
        QStringList filters;   // "Markdown (*.md)", ... in order
        QString directory;     // where it opens: the folder used last, else the documents folder
    };
    using FileDialogHook = std::function<QString(const FileDialogRequest&)>;
    // The dialog askForFile shows when no hook is set: set up for the request, in the dark palette
    // (where the desktop puts its own dialog in its place, that one follows the desktop's theme).
    std::unique_ptr<QFileDialog> createFileDialog(const FileDialogRequest& request);
    void setFileDialogHook(FileDialogHook hook) { m_fileDialogHook = std::move(hook); }
    // The database work of the window (chat saves, Q&A rows, the history) runs here, in order, off the UI thread.
    storage::StorageWorker& storageWorker() const { return m_chats->worker(); }
    // The chats as last listed for the sidebar, most recently updated first.
    const std::vector<storage::ChatSessionSummary>& chatList() const { return m_chats->chatList(); }
    RenameChatDialog* renameDialog() const;  // the open rename dialog, or null
    QMessageBox* deleteConfirmation() const; // while a delete asks first
    bool contextLoadRunning() const { return m_contextLoader && m_contextLoader->isBusy(); }
    // The lecture library (files loaded and every chat, searchable); null when it cannot be kept.
    library::Library* library() const { return m_library.get(); }
    SearchWindow* searchWindow() const;
    // Shows a chat and selects the first place its transcript or answers hold the text.
    void openChatAt(const QString& id, const QString& text);

    // ---- The pipeline's view ---------------------------------------------------------------------
    void setStatus(const QString& text, std::optional<answering::StatusColour> colour) override;
    void typeTranscript(const QString& text) override;
    void clearTranscript() override;
    void showPartialTranscript(const QString& text) override;
    void showLiveNote(const QString& note) override;
    void dropPartialTranscript() override;
    void showTranscribeLanguages(const std::optional<QStringList>& codes) override;
    void appendQa(const QString& text, const QString& tag) override;
    void startThinking() override;
    void stopThinking() override;
    void showAnswer(const QString& answer) override;
    void saveQaHistory(const QString& question, const QString& answer, const QString& language,
                       const QString& username) override;
    void addPair(const QString& question, const QString& answer,
                 const std::optional<answering::AnswerLatency>& latency) override;
    void addTranscriptPiece(const storage::TranscriptPiece& piece) override;
    void scheduleAutosave() override;
    void flashWindow() override;
    QString readContext() override;
    QString readContextNotes() override;
    QStringList transcriptPieces() override;
    QString readCapturedImage() override;
    void forceSubmit() override;
    bool listenerHoldsSpeech() override;
    void setListenerPaused(bool paused) override;
    void showPauseButton(bool paused) override;
    // Answers as they are written and their latency figures.
    void showPartialAnswer(const QString& text) override;
    void dropPartialAnswer() override;
    void showLatency(const answering::AnswerLatency& latency) override;
    void showAnswerStandIn(const QString& text) override;
    // The latency figures of the current chat's pairs, in the same order (absent for pairs stored
    // without them).
    std::vector<std::optional<answering::AnswerLatency>> sessionQaLatency() const { return m_chats->latencies(); }

    // ---- The chat session's view -----------------------------------------------------------------
    Content chatContent() override;
    void showChat(const storage::ChatSession& chat) override;
    void showEmptyChat() override;
    void showChatList(const std::vector<storage::ChatSessionSummary>& chats, const QString& currentId) override;
    void showTransientStatus(const QString& text) override { setTransientStatus(text); }
    void confirmChatDelete(const QString& id, const QString& name, const Holdings& holds) override;
    // Streams answers when the service offers it (asked once, in the background).
    void checkServiceFeatures() { m_pipeline->checkServiceFeatures(); }

    // Called on the capture thread for every block; posts a meter update unless closing.
    void onRms(double level, bool loud);

public Q_SLOTS:
    // ---- Controls ------------------------------------------------------------------------------
    void cutAndSubmit();   // "Cut & Answer" and the cut hotkey
    void regenerate();     // "Regen"
    void togglePause();    // "Pause"/"Resume" and the pause hotkey
    void clearChat();      // "Clear": transcript, pending pieces, answers and the screenshot
    void copyLastAnswer(); // "Copy"
    void toggleExample(int number);
    void openSupport(); // "Support": the support chat in the browser

    // Controls that open windows or work on chats and files.
    void newChat();         // " + New "
    void openSettings();    // gear dot: a new settings window
    void openCapture();     // "Capture": a new capture popup (and captureRequested)
    void openHistory();     // "History": a new history window (and historyRequested)
    void openSearch();      // Ctrl+F: the search popup over files and chats (one at a time)
    void exportSession();   // "Export"
    void loadContextFile(); // "Load"
    void openOnboarding();  // the hints window; 500 ms after the first start, marks them shown
    void checkBlackhole();  // macOS: 1000 ms after construction, offers the driver install

    // ---- Chats -------------------------------------------------------------------------------------
    void switchChat(const QString& id);
    void renameChat(const QString& id); // opens the rename dialog
    // The sidebar's "×": a chat that holds answers, a transcript or notes is deleted only after the
    // user confirms.
    void deleteChat(const QString& id);
    void refreshChatList();
    void highlightActiveChat();

    // ---- Appearance ------------------------------------------------------------------------------
    // Opacity, hotkeys, their hint, font size and text colour from a whole mapping.
    void applySettings(const config::Settings& settings);
    void applyFontSize(int size);
    void applyTextColor(const QString& color);
    // Control with the wheel: one step per event; positive delta grows the text. Stores the size.
    void onCtrlScroll(int delta);

    // ---- Indicators ------------------------------------------------------------------------------
    // One step of the status glow; schedules the next after kGlowStepMs while the glow runs: the
    // window shown (not in the tray, not minimised), not paused, and something changed within the
    // last breath (a status, a sound heard). Otherwise the ring rests in the status colour (a breath
    // under way ends first) until the glow can run again.
    void pulseStatusDot();
    bool glowRuns() const;
    // Something changed: the glow breathes (again) for at least one more breath.
    void keepGlowing();
    void updateMeter(double level, bool loud);
    void appendTranscript(const QString& text);

    // ---- Language and device ---------------------------------------------------------------------
    void onLanguageChange(const QString& displayName);
    void togglePinLanguage();
    void selectPinnedLang(const QString& code);
    void onDeviceChange(const QString& name);
    // The sound server's sources changed: the menu lists them again; an unpicked menu shows the
    // default output's monitor, which capture follows.
    void refreshSources();
    // The capture's state, posted from the capture thread: a lost source shows in the status line.
    void onCaptureState(bool capturing, const QString& source);

    // ---- Chrome ----------------------------------------------------------------------------------
    void minimize();
    // The close request: through the close prompt when one is set, then doClose. Once only.
    void onClose();
    // The close sequence: closing set, chat saved, hotkeys removed, tray stopped, geometry stored,
    // listener stopped, window closed (run returns).
    void doClose();

public:
    // ---- Chrome: edge resize, tray, hotkeys, the wait for the rating ---------------------------
    static constexpr int kResizeEdge = 6;
    static constexpr int kResizeMinWidth = 420;
    static constexpr int kResizeMinHeight = 380;
    enum Edge : unsigned { North = 1, South = 2, East = 4, West = 8 };
    // The edges whose 6-pixel zone holds `pos` (window coordinates) in a window of `size`.
    static unsigned resizeDirection(QPoint pos, QSize size);
    static Qt::CursorShape edgeCursor(unsigned edges);
    // The geometry an edge or corner drag gives: `start` moved by `delta` on the edges of `edges`,
    // at least `minimum` in size, the opposite edge held where a west or north drag hits it.
    static QRect resizedGeometry(unsigned edges, const QRect& start, QPoint delta, QSize minimum);
    unsigned resizeDir() const { return m_resizeDir; }

    bool hotkeysActive() const { return m_hotkeysActive; }
    // Empty when global hotkeys can work in this session; otherwise what the hint's tooltip says.
    QString hotkeysUnavailableReason() const { return m_hotkeysReason; }
    QSystemTrayIcon* trayIcon() const { return m_trayIcon; }
    QMenu* trayMenu() const { return m_trayMenu; }
    bool isInTray() const { return m_trayIcon != nullptr; }
    RatingWindow* ratingWindow() const; // while it is open
    ResizeGrip* grip() const { return m_grip; }
    // The signed-in connection to the service, for requests of the popups.
    const client::ServiceClient& serviceClient() const { return m_service; }
    // What workers post to; released when the window goes.
    std::shared_ptr<util::PostGuard> postGuard() const { return m_postGuard; }
    // Keeps run() from returning after the close sequence until the returned function has run (on
    // this thread) or `maxMs` have passed. Used for the rating request.
    std::function<void()> holdExit(int maxMs);
    // Requests that may outlive the popup that made them (the rating); the window's going ends them
    // and waits for them.
    util::BackgroundTasks& requests() { return m_requests; }

    void minimizeToTray();
    void restoreFromTray(); // "Show" and a click on the icon
    void doRestore();
    void quitFromTray(); // "Quit"

Q_SIGNALS:
    void newChatRequested();
    void settingsRequested();
    void captureRequested();
    void historyRequested();
    void exportRequested();
    void loadContextRequested();
    void onboardingRequested();
    void minimizeRequested();
    void supportRequested(const QString& url);
    void statusChanged(const QString& text);
    // An answer was rendered (after the separator line).
    void answerShown(const QString& answer);
    // The close sequence ran; the window is hidden and run() returns.
    void closed();
    // A global hotkey fired: "cut" or "pause" (its action has run).
    void hotkeyPressed(const QString& action);

protected:
    // For a subclass that watches construction: the members are made, nothing is built yet; the
    // subclass's constructor then calls build(), and constructionStep reaches its override.
    struct BuildLater {};
    AssistantApp(const QString& authToken, const QString& serviceBaseUrl, BuildLater);
    // Builds the window and everything in it and starts capture (what the public constructor does).
    void build();
    // Called after each step of build(), in order ("settings", "window", ... "onboarding").
    virtual void constructionStep(const char* step) { (void)step; }

    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showTail();
    // Construction steps, in order.
    void setWindowAttributes();
    void setupResize();
    void createListener();
    void buildHeader(QVBoxLayout* root);
    void buildMainArea(QVBoxLayout* root);
    void buildContentColumn(QWidget* column);
    void buildAudioInputRow(QVBoxLayout* column);
    void buildLanguageRow(QVBoxLayout* column);
    void buildLevelRow(QVBoxLayout* column);
    void buildToolbar(QVBoxLayout* column);
    void buildTextCards(QVBoxLayout* column);
    void buildBottomStrip(QVBoxLayout* root);
    // The close dot comes last in the Tab order that starts at the context area, where the focus
    // starts, so that a stray key never reaches it.
    void putCloseDotLast();
    void createAnswerTags();
    void initChatSessions();
    // The library (AssistantAppLibrary.cpp).
    void initLibrary();
    // `cut`: the context holds only the first part of the file; the status then says how much of it.
    void indexInLibrary(const QString& path, bool cut = false);
    void revealSearchTarget();
    void setupHotkeys();
    void removeHotkeys();
    void stopTray();
    void scheduleOnboarding();
    // Chats and files (AssistantAppSessions.cpp).

    QString askForFile(const FileDialogRequest& request);
    // Edge resize, the header drag and the one-shot return from the taskbar (application filter).
    bool chromeEvent(QObject* watched, QEvent* event);
    void quitIfDone();

    QString hotkeyHint(const config::Settings& settings) const;
    void drawPinIcon();
    void rebuildPinned();
    void setupSoundServer();
    void fillDeviceMenu();
    QString currentLangCode() const;

    // State (names follow the window's data model).
    QString m_username;
    config::Settings m_userSettings;
    std::optional<QString> m_capturedScreenshot;
    QString m_statusVar;
    QString m_currentStatusColor;
    // The colour of the state the window is in (listening, thinking, paused): an error's red lasts
    // until the next status, which comes back in this colour unless it brings its own.
    QString m_restingStatusColor;
    int m_pulsePhase = 0;
    int m_dragX = 0;
    int m_dragY = 0;
    QPoint m_gripStart;
    QSize m_gripSize;
    std::vector<std::pair<int, QString>> m_devices;
    // The desktop sound server (Linux) when one answers: its sources replace PortAudio's devices.
    std::shared_ptr<ports::SoundServer> m_soundServer;
    std::vector<ports::SoundSource> m_sources;
    int m_soundHandler = 0;
    bool m_sourcePicked = false; // the user chose a source; until then capture follows the default output
    bool m_captureLost = false;
    QString m_transcriptionLanguage;
    QString m_partialText; // the words heard so far, shown after the live transcript
    QString m_liveNote;    // "catching up" after them
    QStringList m_pinnedLangs;
    std::vector<QLabel*> m_pinnedBtns;
    std::optional<QString> m_lastAnswer;
    std::atomic<bool> m_closing{false};
    std::atomic<bool> m_meterQuietPosted{false}; // capture thread: the last posted report was quiet
    bool m_closeRequested = false;
    int m_extraCloseRequests = 0; // close requests while the rating window is up
    bool m_hotkeysActive = false;
    int m_fontSize = 10;
    std::function<void(std::function<void()>)> m_closePrompt;

    // Chrome, tray and hotkeys.
    unsigned m_resizeDir = 0;
    QPoint m_resizeStart;
    QRect m_resizeStartGeometry;
    Qt::CursorShape m_edgeCursor = Qt::ArrowCursor;
    bool m_headerDragging = false;
    bool m_restoreBorderless = false; // minimised to the taskbar with the frame given back
    client::ServiceClient m_service;  // signed in with the session token
    QString m_hotkeysReason;
    std::unique_ptr<ports::GlobalHotkeys> m_hotkeys;
    QSystemTrayIcon* m_trayIcon = nullptr;
    QMenu* m_trayMenu = nullptr;
    QPointer<QWidget> m_ratingWindow; // a RatingWindow
    int m_exitHolds = 0;
    QTimer m_exitDeadline;
    std::shared_ptr<util::PostGuard> m_postGuard = util::PostGuard::create(this);
    util::BackgroundTasks m_requests;
    config::SettingsWriter m_settingsWriter; // every change to config.json after start-up

    QTimer m_glowTimer;
    QObject* m_glowWake = nullptr;                       // starts the glow again when the window comes back
    std::chrono::steady_clock::time_point m_glowUntil{}; // one breath after the last change
    QTimer m_transientTimer;
    QPointer<QEventLoop> m_runLoop;

    std::shared_ptr<ports::WindowAttention> m_attention;

    // Window capture: the port, and the held capture as it goes to the model (scaled once per capture).
    std::shared_ptr<ports::WindowCapture> m_windowCapture;
    QString m_modelImageSource;
    QString m_modelImage;
    // The pipeline is declared before the listener so that the listener (whose worker calls into the
    // pipeline's shared state) goes first.
    std::unique_ptr<answering::Pipeline> m_pipeline;
    std::unique_ptr<audio::AudioListener> m_listener;

    // Widgets (children of the window).
    QWidget* m_header = nullptr;
    StatusDot* m_statusDot = nullptr;
    QLabel* m_statusLabel = nullptr;
    ToolTip* m_statusTip = nullptr;
    QString m_lastLoggedError; // the error last written to the answer log, until an answer follows
    ChatsSidebar* m_sidebar = nullptr;
    OptionMenu* m_deviceMenu = nullptr;
    OptionMenu* m_langMenu = nullptr;
    QWidget* m_pinnedFrame = nullptr;
    QHBoxLayout* m_pinnedLayout = nullptr;
    PinButton* m_pinBtn = nullptr;
    LevelMeter* m_meter = nullptr;
    QLabel* m_hotkeyLabel = nullptr;
    LabelButton* m_pauseBtn = nullptr;
    std::vector<LabelButton*> m_buttons;
    TextArea* m_transcriptArea = nullptr;
    TextArea* m_textArea = nullptr;
    TextArea* m_contextArea = nullptr;
    AnswerLog* m_answerLog = nullptr;
    TranscriptReveal* m_reveal = nullptr;
    ResizeGrip* m_grip = nullptr;

    // Chats and files. Declared last so they go first: queued saves still run, a context read
    // under way is cancelled, and neither hands anything to a half-destroyed window.
    QPointer<RenameChatDialog> m_renameDialog;
    QPointer<QMessageBox> m_deleteConfirm;
    FileDialogHook m_fileDialogHook;
    std::shared_ptr<library::Library> m_library;
    QPointer<QWidget> m_searchWindow;                          // a SearchWindow
    std::optional<std::pair<QString, QString>> m_searchTarget; // chat id, text to select once it is shown
    std::unique_ptr<chats::ContextFileLoader> m_contextLoader;
    QHash<QString, QString> m_loadedTexts; // chat id -> the text a file load put into its context
    std::unique_ptr<chats::ChatSession> m_chats;
};

} // namespace lectaro::ui
