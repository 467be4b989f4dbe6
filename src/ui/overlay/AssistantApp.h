#pragma once

#include "core/ports/WindowAttention.h"
#include "core/ports/WindowCapture.h"
#include "core/session/OverlaySession.h"
#include "core/util/ExitGate.h"
#include "ui/common/PopupHosts.h"
#include "ui/overlay/ContentColumn.h"
#include "ui/overlay/FileDialogs.h"
#include "ui/overlay/StatusHeader.h"
#include "ui/overlay/TrayIcon.h"
#include "ui/popups/CaptureLayer.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QLabel;
class QMenu;
class QMessageBox;
class QSystemTrayIcon;
class QVBoxLayout;

namespace lectaro::ui {

class AnswerLog;
class ChatsSidebar;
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
class WindowChrome;

// What the overlay works with, made by the program's composition root: the session behind it and
// the window's own ports (the attention signal after each answer, the "Capture" popup's windows).
struct OverlayParts {
    std::unique_ptr<session::OverlaySession> session;
    std::shared_ptr<ports::WindowAttention> attention;
    std::shared_ptr<ports::WindowCapture> windowCapture;
};

// The overlay the user works in after signing in: a small, always-on-top, translucent window with
// a header, the chats sidebar and a content column (audio input and language, the level meter, the
// toolbar, the live transcript, the answers and the context field). It is the view of the session
// it is given (the pipeline's, the chats' and the sound's) and owns it.
//
// Everything here runs on the UI thread.
class AssistantApp : public QWidget,
                     public session::SessionView,
                     public SettingsHost,
                     public CaptureHost,
                     public RatingHost {
    Q_OBJECT
public:
    static constexpr int kMinWidth = 580;
    static constexpr int kMinHeight = 380;
    static constexpr int kFontSizeMin = 7;
    static constexpr int kFontSizeMax = 20;
    static constexpr int kTransientStatusMs = StatusHeader::kTransientStatusMs;
    static constexpr int kStatusGap = StatusHeader::kStatusGap;
    // The status glow: one breath every 3 s in steps of 125 ms, enough for a 10-pixel ring.
    static constexpr int kGlowStepMs = StatusHeader::kGlowStepMs;
    static constexpr int kGlowPhases = StatusHeader::kGlowPhases;
    static constexpr int kResizeMinWidth = 420;
    static constexpr int kResizeMinHeight = 380;

    // Builds the window and everything in it over the session and starts capture; the event loop is
    // not yet running. No capture device: capture ends quietly.
    explicit AssistantApp(OverlayParts parts);
    ~AssistantApp() override;

    // Shows the window and runs the event loop until the close sequence has run; returns 0. The
    // platform's close request (window manager, Alt+F4) goes to onClose.
    int run();

    // ---- What popups and the later chrome use --------------------------------------------------
    QString statusVar() const { return m_header ? m_header->statusText() : QString(); }
    void setStatusVar(const QString& text) { m_header->setStatusText(text); }
    // An error: in the status line, whole in its tooltip, and as a dim line in the answer log, where
    // it can be read at any width (the same message twice in a row is logged once).
    void showError(const QString& message) override;
    // The status line's tooltip: the whole current message, then what the line is for.
    QString statusToolTip() const { return m_header->statusToolTip(); }
    // Shows a short message ("Copied!", "Exported!", ...) and "Listening..." again 1500 ms later.
    void setTransientStatus(const QString& text) { m_header->showTransient(text); }
    // The dot, the glow ring and the status text take the colour at once.
    void setStatusColor(const QString& color) { m_header->setStatusColor(color); }
    QString currentStatusColor() const { return m_header->statusColor(); }
    QString username() const { return m_session->username(); }
    const config::Settings& userSettings() const override { return m_session->settings(); }
    // Replaces the current settings (a chat's preset, the settings window) without applying the looks.
    void setUserSettings(const config::Settings& settings) { m_session->setSettings(settings); }
    // Every change the window and its popups make to config.json goes through here.
    config::SettingsWriter& settingsWriter() override { return m_session->settingsWriter(); }
    std::optional<QString> capturedScreenshot() const { return m_capture.image(); }
    void setCapturedScreenshot(std::optional<QString> base64Png) { m_capture.hold(std::move(base64Png)); }
    // What the "Capture" popup captured: held for the next questions (scaled for the model now,
    // while the capture holds the window anyway), the note after the context, one step for Ctrl+Z.
    void takeCapture(const std::optional<QString>& base64Png, const QString& note) override;
    // The rating: sent by the session; run() waits for it (at most `waitMs`) before it returns.
    void sendRating(int stars, int waitMs) override;
    // The window list and capture the "Capture" popup uses.
    std::shared_ptr<ports::WindowCapture> windowCapture() const { return m_windowCapture; }
    void setWindowCapture(std::shared_ptr<ports::WindowCapture> capture) { m_windowCapture = std::move(capture); }
    QString transcriptionLanguage() const { return m_session->language(); }

    // The close prompt (the rating window) that onClose opens; it must call `done` once it finishes.
    // Without one, onClose runs the close sequence at once.
    void setClosePrompt(std::function<void(std::function<void()> done)> prompt) { m_closePrompt = std::move(prompt); }

    // ---- Widgets and parts (tests, the later chats, settings and hotkeys work) -----------------
    TextArea* transcriptArea() const { return m_column->transcriptArea(); }
    TextArea* textArea() const { return m_column->textArea(); }
    TextArea* contextArea() const { return m_column->contextArea(); }
    AnswerLog& answerLog() const { return m_column->answerLog(); }
    TranscriptReveal& transcriptReveal() const { return m_column->transcriptReveal(); }
    LevelMeter* levelMeter() const { return m_column->levelMeter(); }
    StatusDot* statusDot() const { return m_header->statusDot(); }
    QLabel* statusLabel() const { return m_header->statusLabel(); }
    QLabel* hotkeyLabel() const { return m_column->hotkeyLabel(); }
    LabelButton* pauseButton() const { return m_column->pauseButton(); }
    LabelButton* button(const QString& text) const { return m_column->button(text); }
    ChatsSidebar* chatsSidebar() const { return m_sidebar; }
    QWidget* header() const { return m_header; }
    OptionMenu* languageMenu() const { return m_column->languageMenu(); }
    OptionMenu* deviceMenu() const { return m_column->deviceMenu(); } // null on Windows
    PinButton* pinButton() const { return m_column->pinButton(); }
    const std::vector<QLabel*>& pinnedButtons() const { return m_column->pinnedButtons(); }
    const std::vector<std::pair<int, QString>>& devices() const { return m_session->devices(); }
    session::OverlaySession& session() const { return *m_session; }
    answering::Pipeline& pipeline() const { return m_session->pipeline(); }
    audio::AudioListener& listener() const { return m_session->listener(); }
    // The chat shown and the others: its id, pairs, timed transcript, switching and the database work.
    chats::ChatSession& chatSession() const { return m_session->chats(); }

    bool isClosing() const { return m_closing.load(); }
    bool isPaused() const { return pipeline().isPaused(); }
    int fontSize() const { return m_fontSize; }
    int pulsePhase() const { return m_header->pulsePhase(); }
    bool glowPending() const { return m_header->glowPending(); }
    std::optional<QString> lastAnswer() const { return m_lastAnswer; }
    int exampleCounter() const;
    std::vector<storage::QaPair> sessionQaPairs() const { return chatSession().pairs(); }
    // Every piece heard in the current chat with the time it was heard (kept through "Clear").
    const std::vector<storage::TranscriptPiece>& timedTranscript() const { return chatSession().timedTranscript(); }
    // Never empty once constructed: "+ New" makes the new chat's id at once.
    std::optional<QString> currentSessionId() const { return chatSession().currentId(); }
    bool autosavePending() const { return chatSession().autosavePending(); }

    // ---- Chats and files -------------------------------------------------------------------------
    // What the save and open dialogs are asked for; the hook answers with the chosen path or "" when
    // cancelled. By default the platform's file dialogs (tests put their own hook in).
    using FileDialogRequest = ui::FileDialogRequest;
    using FileDialogHook = ui::FileDialogHook;
    // The dialog askForFile shows when no hook is set.
    std::unique_ptr<QFileDialog> createFileDialog(const FileDialogRequest& request);
    void setFileDialogHook(FileDialogHook hook) { m_fileDialogHook = std::move(hook); }
    // The database work of the window (chat saves, Q&A rows, the history) runs here, in order, off the UI thread.
    storage::StorageWorker& storageWorker() const { return chatSession().worker(); }
    // The chats as last listed for the sidebar, most recently updated first.
    const std::vector<storage::ChatSessionSummary>& chatList() const { return chatSession().chatList(); }
    RenameChatDialog* renameDialog() const;  // the open rename dialog, or null
    QMessageBox* deleteConfirmation() const; // while a delete asks first
    bool contextLoadRunning() const { return m_session->contextLoadRunning(); }
    // The lecture library (files loaded and every chat, searchable); null when it cannot be kept.
    library::Library* library() const { return m_session->library().get(); }
    SearchWindow* searchWindow() const;
    // Shows a chat and selects the first place its transcript or answers hold the text.
    void openChatAt(const QString& id, const QString& text);

    // ---- The session's view ----------------------------------------------------------------------
    void setStatus(const QString& text, std::optional<answering::StatusColour> colour) override;
    void typeTranscript(const QString& text) override;
    void clearTranscript() override;
    void showPartialTranscript(const QString& text) override;
    void showLiveNote(const QString& note) override;
    void dropPartialTranscript() override;
    void showTranscribeLanguages(const std::optional<QStringList>& codes) override {
        m_column->showTranscribeLanguages(codes);
    }
    void appendQa(const QString& text, const QString& tag) override;
    void startThinking() override;
    void stopThinking() override;
    void showAnswer(const QString& answer) override;
    void flashWindow() override;
    QString readContext() override;
    QString readContextNotes() override;
    QString readCapturedImage() override;
    void showPauseButton(bool paused) override;
    // Answers as they are written and their latency figures.
    void showPartialAnswer(const QString& text) override;
    void dropPartialAnswer() override;
    void showLatency(const answering::AnswerLatency& latency) override;
    void showAnswerStandIn(const QString& text) override;
    // The latency figures of the current chat's pairs, in the same order (absent for pairs stored
    // without them).
    std::vector<std::optional<answering::AnswerLatency>> sessionQaLatency() const { return chatSession().latencies(); }
    Content chatContent() override;
    void showChat(const storage::ChatSession& chat) override;
    void showEmptyChat() override;
    void showChatList(const std::vector<storage::ChatSessionSummary>& chats, const QString& currentId) override;
    void showTransientStatus(const QString& text) override { setTransientStatus(text); }
    void confirmChatDelete(const QString& id, const QString& name, const Holdings& holds) override;
    void showLevel(double level, bool loud) override { updateMeter(level, loud); }
    void showInputs(const QStringList& names, const QString& current) override { m_column->showInputs(names, current); }
    QString statusText() const override { return statusVar(); }
    // Streams answers when the service offers it (asked once, in the background).
    void checkServiceFeatures() { pipeline().checkServiceFeatures(); }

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

    // ---- Appearance ------------------------------------------------------------------------------
    // Opacity, hotkeys, their hint, font size and text colour from a whole mapping.
    void applySettings(const config::Settings& settings) override;
    void applyFontSize(int size);
    void applyTextColor(const QString& color);
    // Control with the wheel: one step per event; positive delta grows the text. Stores the size.
    void onCtrlScroll(int delta);

    // ---- Indicators ------------------------------------------------------------------------------
    // One step of the status glow; it runs while the window is shown (not in the tray, not
    // minimised), not paused, and something changed within the last breath (a status, a sound heard).
    void pulseStatusDot() { m_header->pulse(); }
    // Something changed: the glow breathes (again) for at least one more breath.
    void keepGlowing() { m_header->keepGlowing(); }
    void updateMeter(double level, bool loud);
    void appendTranscript(const QString& text);

    void togglePinLanguage() { m_column->togglePin(); }

    // ---- Chrome ----------------------------------------------------------------------------------
    void minimize();
    // The close request: through the close prompt when one is set, then doClose. Once only.
    void onClose();
    // The close sequence: closing set, chat saved, hotkeys removed, tray stopped, geometry stored,
    // listener stopped, window closed (run returns).
    void doClose();

public:
    // ---- Chrome: edge resize, tray, hotkeys, the wait for the rating ---------------------------
    unsigned resizeDir() const;
    bool hotkeysActive() const { return m_session->hotkeysActive(); }
    // Empty when global hotkeys can work in this session; otherwise what the hint's tooltip says.
    QString hotkeysUnavailableReason() const { return m_session->hotkeysUnavailableReason(); }
    QSystemTrayIcon* trayIcon() const { return m_tray ? m_tray->icon() : nullptr; }
    QMenu* trayMenu() const { return m_tray ? m_tray->menu() : nullptr; }
    bool isInTray() const { return m_tray != nullptr; }
    RatingWindow* ratingWindow() const; // while it is open
    ResizeGrip* grip() const { return m_grip; }
    // Keeps run() from returning after the close sequence until the returned function has run (on
    // this thread) or `maxMs` have passed. Used for the rating request.
    std::function<void()> holdExit(int maxMs) { return m_exit.hold(maxMs); }

    void minimizeToTray();
    void restoreFromTray(); // "Show" and a click on the icon
    void quitFromTray();    // "Quit"

Q_SIGNALS:
    void newChatRequested();
    void settingsRequested();
    void captureRequested();
    void historyRequested();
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
    AssistantApp(OverlayParts parts, BuildLater);
    // Builds the window and everything in it and starts capture (what the public constructor does).
    void build();
    // Called after each step of build(), in order ("settings", "window", ... "onboarding").
    virtual void constructionStep(const char* step) { (void)step; }

    void closeEvent(QCloseEvent* event) override;

private:
    // Construction steps, in order.
    void setWindowAttributes();
    void buildMainArea(QVBoxLayout* root);
    void buildBottomStrip(QVBoxLayout* root);
    // The close dot comes last in the Tab order that starts at the context area, where the focus
    // starts, so that a stray key never reaches it.
    void putCloseDotLast();
    void initChats();
    void revealSearchTarget();
    void stopTray();
    QString askForFile(const FileDialogRequest& request);

    std::unique_ptr<session::OverlaySession> m_session;
    std::shared_ptr<ports::WindowAttention> m_attention;
    std::shared_ptr<ports::WindowCapture> m_windowCapture;
    HeldCapture m_capture;

    QString m_lastLoggedError; // the error last written to the answer log, until an answer follows
    QString m_partialText;     // the words heard so far, shown after the live transcript
    QString m_liveNote;        // "catching up" after them
    std::optional<QString> m_lastAnswer;
    std::atomic<bool> m_closing{false};
    bool m_closeRequested = false;
    int m_fontSize = 10;
    std::function<void(std::function<void()>)> m_closePrompt;

    // Chrome, tray and the wait for the rating.
    WindowChrome* m_chrome = nullptr;
    TrayIcon* m_tray = nullptr;
    QPointer<QWidget> m_ratingWindow; // a RatingWindow
    util::ExitGate m_exit;

    // Widgets (children of the window).
    StatusHeader* m_header = nullptr;
    ChatsSidebar* m_sidebar = nullptr;
    ContentColumn* m_column = nullptr;
    ResizeGrip* m_grip = nullptr;

    QPointer<RenameChatDialog> m_renameDialog;
    QPointer<QMessageBox> m_deleteConfirm;
    FileDialogHook m_fileDialogHook;
    QPointer<QWidget> m_searchWindow;                          // a SearchWindow
    std::optional<std::pair<QString, QString>> m_searchTarget; // chat id, text to select once it is shown
};

} // namespace lectaro::ui
