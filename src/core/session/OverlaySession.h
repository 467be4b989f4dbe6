#pragma once

#include "core/answering/Pipeline.h"
#include "core/answering/PipelinePorts.h"
#include "core/chats/ChatSession.h"
#include "core/chats/ContextFileLoader.h"
#include "core/client/ServiceClient.h"
#include "core/config/ConfigStore.h"
#include "core/config/SettingsWriter.h"
#include "core/ports/AudioCapture.h"
#include "core/ports/CommandRunner.h"
#include "core/ports/GlobalHotkeys.h"
#include "core/ports/SoundServer.h"
#include "core/util/BackgroundTasks.h"
#include "core/util/PostToUi.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace lectaro::audio {
class AudioListener;
}

namespace lectaro::library {
class Library;
}

namespace lectaro::session {

// What the session shows: the pipeline's view, the chat's view, and the sound it hears.
class SessionView : public answering::PipelineView, public chats::ChatView {
public:
    // The level of the latest sound block (a run of quiet blocks is shown once).
    virtual void showLevel(double level, bool loud) = 0;
    // The sound inputs to choose from and the one shown as chosen.
    virtual void showInputs(const QStringList& names, const QString& current) = 0;
    // The status line's text now (a lost sound input gives way only to its own recovery).
    virtual QString statusText() const = 0;
    // A short message in the status line, for the pipeline and the chats alike.
    void showTransientStatus(const QString& text) override = 0;
};

// The lecture session behind the overlay: the settings in force and the writer that keeps them, the
// answering pipeline, the chat session, the audio listener, the lecture library, the global hotkeys
// and the requests that outlive a popup, wired to one another. No widget: the overlay is its view.
//
// Lives on the UI thread. The listener's threads, the sound server's and the hotkeys' reach it only
// through posts that end with it; destroying it stops every one of them first.
class OverlaySession : public QObject, private answering::ListenerControl {
    Q_OBJECT
public:
    struct Options {
        client::ServiceClient service; // signed in: the token goes with every request
        QString username;              // keys the Q&A history
        config::Settings settings;     // in force at start
        QString language;              // the transcription language code
        QStringList pinnedLanguages;   // the language chips, in order
        QString historyDbPath;         // the chats and the Q&A history
        QString libraryPath;           // the lecture library; "" keeps none
        bool onboardingShown = false;  // the hints were shown on an earlier start
    };
    // The options as config.json and the data folder give them.
    static Options storedOptions(const QString& token, const QString& baseUrl = {});

    // The system's parts the session works through; any may be null.
    struct Ports {
        std::shared_ptr<ports::AudioCapture> capture;        // what records the sound; null: nothing is heard
        std::shared_ptr<ports::SoundServer> soundServer;     // its sources are listed; null: the capture's devices
        std::unique_ptr<ports::GlobalHotkeys> hotkeys;       // null: none on this system
        std::shared_ptr<ports::CommandRunner> commandRunner; // the capture driver's install (macOS)
    };

    OverlaySession(Options options, Ports ports);
    // Stops the hotkeys, the sound server's reports and the listener, ends the requests still under
    // way, then lets the chat session run its queued database work.
    ~OverlaySession() override;
    OverlaySession(const OverlaySession&) = delete;
    OverlaySession& operator=(const OverlaySession&) = delete;

    // Builds the pipeline, the chat session and the listener for `view`, which must outlive them.
    // Capture waits for listener().start(), the first chat and the library for startChats().
    void open(SessionView& view);
    // Shows the chat shown last, else the most recently updated one, else a new one (reading the
    // database on this thread: for start-up), then opens the library, which catches up with every
    // chat on its own worker and is told of each one saved from then on.
    void startChats();
    // The orderly close: answers and chunks dropped, the chat saved, hotkeys removed, capture stopped.
    void close();
    bool isClosing() const { return m_closing.load(); }

    answering::Pipeline& pipeline() const { return *m_pipeline; }
    chats::ChatSession& chats() const { return *m_chats; }
    audio::AudioListener& listener() const { return *m_listener; }
    // Null when the library cannot be kept.
    const std::shared_ptr<library::Library>& library() const { return m_library; }
    config::SettingsWriter& settingsWriter() { return m_settingsWriter; }
    const QString& username() const { return m_options.username; }
    bool onboardingShown() const { return m_options.onboardingShown; }

    // ---- Settings ---------------------------------------------------------------------------------
    const config::Settings& settings() const { return m_settings; }
    // Replaces the settings in force (a chat's preset, the settings window): the pipeline's prompt
    // and the passages follow; the hotkeys follow at the next registerHotkeys().
    void setSettings(const config::Settings& settings);
    // The chat the view now shows (null: a new, empty one): the pipeline takes its conversation and
    // the lecture's text anew, and a stored chat's preset is in force.
    void adoptChat(const storage::ChatSession* chat);
    // The wheel's font size: in force at once, in the file once the wheel is still.
    void setFontSize(int size);

    // ---- Language -----------------------------------------------------------------------------
    const QString& language() const { return m_options.language; }
    const QStringList& pinnedLanguages() const { return m_options.pinnedLanguages; }
    // Transcription in `code` from now on, and stored.
    void setLanguage(const QString& code);
    // Pins the language, or unpins it when pinned; stored.
    void togglePin(const QString& code);
    // The menu's label of a language code and the code of a label ("en" for none known).
    static QString languageLabel(const QString& code);
    static QString languageCode(const QString& label);

    // ---- Sound input -------------------------------------------------------------------------------
    // Lists the inputs to the view (the sound server's sources, else the capture's devices, of which the
    // first "blackhole" is chosen). Call once before capture starts.
    void listInputs();
    // The user chose an input by its name: capture moves to it at once.
    void chooseInput(const QString& name);
    const std::vector<std::pair<int, QString>>& devices() const { return m_devices; }
    const std::vector<ports::SoundSource>& soundSources() const { return m_sources; }
    // The capture thread's level of every block: posts what the view shows.
    void onRms(double level, bool loud);

    // ---- Hotkeys --------------------------------------------------------------------------------
    // Registers the settings' cut and pause combinations; none when one cannot be read or is taken.
    void registerHotkeys();
    void removeHotkeys();
    bool hotkeysActive() const { return m_hotkeysActive; }
    // Empty while global hotkeys can work in this session; else why not.
    const QString& hotkeysUnavailableReason() const { return m_hotkeysReason; }

    // ---- Context files and the library ------------------------------------------------------------
    bool contextLoadRunning() const { return m_contextLoader && m_contextLoader->isBusy(); }
    // Reads the file in the background and, unless the session closed meanwhile, hands its text to
    // `show` (for the context area) and says in the status line how much of it the context holds;
    // the file then goes to the library. A file that cannot be read is an error in the view.
    void loadContextFile(const QString& path, std::function<void(const QString& text)> show);
    // What the user added to `context` after the current chat's loaded file, if any.
    QString contextNotes(const QString& context) const;

    // Where files were last loaded or exported; "" when never.
    QString lastFileFolder() const;
    // The folder of a chosen file (nothing for ""), for the next dialog.
    void rememberFileFolder(const QString& path);

    // ---- Export ---------------------------------------------------------------------------------
    // Whether a chat showing `transcript` and `answers` holds anything to export.
    bool hasExport(const QString& transcript, const QString& answers) const;
    // The current chat as a document for `path` (its ending chooses the format); nothing when the
    // format has nothing to show (subtitles without a heard piece).
    std::optional<QByteArray> exportBytes(const QString& path, const QString& transcript, const QString& answers) const;

    // ---- Requests that outlive their popup ----------------------------------------------------------
    // Sends the session's rating in the background; `sent` runs on this thread once it has ended.
    void sendRating(int stars, double timeoutSeconds, std::function<void()> sent);
    // The capture driver's check (macOS): offers its install when `confirm` says yes.
    void checkCaptureDriver(const std::function<bool()>& confirm);

Q_SIGNALS:
    // A global hotkey fired ("cut" or "pause"); its action has run.
    void hotkeyPressed(const QString& action);
    // Global hotkeys cannot work in this session (at start, or found out later); `reason` says why.
    void hotkeysUnavailable(const QString& reason);

private:
    // The listener as the pipeline steers it.
    void forceSubmit() override;
    bool holdsSpeech() const override;
    void setPaused(bool paused) override;

    void refreshSources();
    // Indexes a loaded file for search and questions; `cut`: the context holds only its first part.
    // A file cut short says so: how much of it there was and that search and questions reach all of it.
    void indexInLibrary(const QString& path, bool cut);
    void onCaptureState(bool capturing);

    Options m_options;
    Ports m_ports;
    SessionView* m_view = nullptr;
    config::Settings m_settings;
    config::SettingsWriter m_settingsWriter;
    std::atomic<bool> m_closing{false};
    std::atomic<bool> m_meterQuietPosted{false}; // capture thread: the last posted report was quiet
    std::shared_ptr<util::PostGuard> m_guard = util::PostGuard::create(this);
    util::BackgroundTasks m_requests;

    std::vector<std::pair<int, QString>> m_devices;
    std::vector<ports::SoundSource> m_sources;
    QString m_shownInput;
    int m_soundHandler = 0;
    bool m_sourcePicked = false; // until then capture follows the default output's monitor
    bool m_captureLost = false;
    bool m_hotkeysActive = false;
    bool m_hotkeysChecked = false;
    QString m_hotkeysReason;

    QHash<QString, QString> m_loadedTexts; // chat id -> the text a file load put into its context
    // The pipeline before the listener, whose worker calls into the pipeline's shared state; the
    // chats last, so that they go first and their queued saves still run.
    std::unique_ptr<answering::Pipeline> m_pipeline;
    std::unique_ptr<audio::AudioListener> m_listener;
    std::shared_ptr<library::Library> m_library;
    std::unique_ptr<chats::ContextFileLoader> m_contextLoader;
    std::unique_ptr<chats::ChatSession> m_chats;
};

} // namespace lectaro::session
