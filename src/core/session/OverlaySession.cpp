#include "core/session/OverlaySession.h"
#include "core/util/ExitGate.h"

#include "core/audio/AudioListener.h"
#include "core/chats/ExportDocument.h"
#include "core/chats/TimedExport.h"
#include "core/config/Constants.h"
#include "core/hotkeys/HotkeyNotation.h"
#include "core/library/Library.h"
#include "core/library/LibraryPassages.h"
#include "core/routing/Bootstrap.h"

#include <QDir>
#include <QFileInfo>
#include <QLocale>

namespace lectaro::session {

namespace {

const QString kNoDevices = QStringLiteral("No devices");
const QString kListening = QStringLiteral("Listening...");
const QString kSoundLost = QStringLiteral("Sound input lost, retrying...");

// A count as written in English text: "50,000".
QString englishNumber(qint64 value) {
    return QLocale(QLocale::English, QLocale::UnitedStates).toString(value);
}

// What the status line says of a loaded file once the library has indexed it; "" for nothing.
QString indexedMessage(const library::FileIndexed& outcome, bool cut) {
    const QString kept = QStringLiteral("Loaded the first %1").arg(englishNumber(chats::kContextFileMaxChars));
    if (!outcome.ok)
        return (cut ? kept + QStringLiteral(" characters; not searchable: ") : QStringLiteral("Not searchable: ")) +
               outcome.error;
    if (outcome.truncated)
        return (cut ? kept + QStringLiteral(" characters; only the first 50 MB of %1 are searchable")
                    : QStringLiteral("Only the first 50 MB of %1 are searchable"))
            .arg(outcome.title);
    if (cut && outcome.characters > chats::kContextFileMaxChars)
        return kept +
               QStringLiteral(" of %1 characters; all of it is searchable").arg(englishNumber(outcome.characters));
    return {};
}

} // namespace

OverlaySession::Options OverlaySession::storedOptions(const QString& token, const QString& baseUrl) {
    Options options;
    options.service = client::ServiceClient(baseUrl).withToken(token);
    options.username = config::loadAuthUsername();
    options.settings = config::loadSettings();
    options.language = config::loadLanguage();
    options.pinnedLanguages = config::loadPinnedLanguages();
    options.historyDbPath = config::historyDbPath();
    options.libraryPath = QDir(config::dataDir()).filePath(QStringLiteral("library.db"));
    const util::Json& shown = config::loadConfig().value(u"onboarding_shown");
    options.onboardingShown = shown.isBool() && shown.toBool();
    return options;
}

OverlaySession::OverlaySession(Options options, Ports ports)
    : m_options(std::move(options)), m_ports(std::move(ports)), m_settings(m_options.settings) {}

OverlaySession::~OverlaySession() {
    // Nothing from the capture thread, the sound server, the hotkeys or a request may reach a
    // half-destroyed session: posts end first, then each source of them is stopped.
    m_guard->release();
    m_requests.cancel(); // a rating still under way ends now; the window has waited for it long enough
    m_requests.wait();
    m_closing = true;
    m_ports.hotkeys.reset(); // its key thread ends here
    if (m_ports.soundServer && m_soundHandler)
        m_ports.soundServer->removeChangeHandler(m_soundHandler);
    if (m_pipeline)
        m_pipeline->setClosing();
    m_listener.reset();
}

void OverlaySession::open(SessionView& view) {
    m_view = &view;
    m_contextLoader = std::make_unique<chats::ContextFileLoader>();
    m_chats = std::make_unique<chats::ChatSession>(view, storage::HistoryDb(m_options.historyDbPath), m_settingsWriter);
    answering::Pipeline::Options options;
    options.service = m_options.service;
    options.username = m_options.username;
    options.language = m_options.language;
    options.settings = m_settings;
    m_pipeline =
        std::make_unique<answering::Pipeline>(view, std::move(options), answering::PipelineLinks{m_chats.get(), this});
    m_listener = std::make_unique<audio::AudioListener>(m_pipeline->timedChunkCallback(),
                                                        [this](double level, bool loud) { onRms(level, loud); });
    m_listener->setCapture(m_ports.capture);
    // Utterances go to the service while they are spoken once it says it takes them that way.
    m_listener->setUtteranceSink(m_pipeline->utteranceSink());
    m_listener->setStateCallback([guard = m_guard](bool capturing, const QString&) {
        // The capture thread; the listener stops calling before the session goes.
        guard->post([session = static_cast<OverlaySession*>(guard->receiver()), capturing] {
            if (session && !session->m_closing)
                session->onCaptureState(capturing);
        });
    });
    if (m_ports.soundServer) {
        m_soundHandler = m_ports.soundServer->addChangeHandler([guard = m_guard] {
            // The sound server's thread; removed before anything of the session goes.
            guard->post([session = static_cast<OverlaySession*>(guard->receiver())] {
                if (session && !session->m_closing)
                    session->refreshSources();
            });
        });
    }
    m_pipeline->setRetrieval(m_settings.libraryRetrieval);
}

void OverlaySession::startChats() {
    m_chats->start();
    if (m_options.libraryPath.isEmpty())
        return;
    // Opening, checking and catching up with the chats happen on the library's own worker.
    m_library = std::make_shared<library::Library>(m_options.libraryPath, m_chats->db());
    m_chats->setLibrary(m_library);
    m_pipeline->setPassageSource(std::make_shared<library::LibraryPassages>(m_library));
}

void OverlaySession::close() {
    if (m_closing.exchange(true))
        return;
    // Each step absorbs its own failures, so the close always reaches the listener.
    m_pipeline->setClosing();
    util::closeStep([this] { m_chats->close(); });
    util::closeStep([this] { removeHotkeys(); });
    util::closeStep([this] { m_listener->stop(); });
}

// ---- Settings ---------------------------------------------------------------------------------------

void OverlaySession::setSettings(const config::Settings& settings) {
    m_settings = settings;
    m_pipeline->setSettings(settings);
    m_pipeline->setRetrieval(settings.libraryRetrieval);
}

void OverlaySession::adoptChat(const storage::ChatSession* chat) {
    answering::Conversation history;
    if (chat)
        for (const storage::ChatMessage& m : chat->conversationHistory)
            history.push_back({m.role, m.content});
    m_pipeline->loadChatState(std::move(history));
    m_pipeline->refreshLectureText();
    if (!chat)
        return;
    config::Settings settings = m_settings;
    settings.presetId = chat->presetId.isEmpty() ? QStringLiteral("default") : chat->presetId;
    settings.customPrompt = chat->customPrompt;
    setSettings(settings);
}

void OverlaySession::setFontSize(int size) {
    m_settings.fontSize = size;
    m_settingsWriter.saveFontSizeLater(size); // once the wheel is still
}

// ---- Language ---------------------------------------------------------------------------------------

QString OverlaySession::languageLabel(const QString& code) {
    for (const auto& option : config::LANGUAGE_OPTIONS)
        if (code == QLatin1String(option.code))
            return QString::fromUtf8(option.label);
    return {};
}

QString OverlaySession::languageCode(const QString& label) {
    for (const auto& option : config::LANGUAGE_OPTIONS)
        if (label == QString::fromUtf8(option.label))
            return QString::fromLatin1(option.code);
    return QStringLiteral("en");
}

void OverlaySession::setLanguage(const QString& code) {
    m_options.language = code;
    m_pipeline->setLanguage(code);
    m_settingsWriter.saveLanguage(code);
}

void OverlaySession::togglePin(const QString& code) {
    QStringList& pinned = m_options.pinnedLanguages;
    if (pinned.contains(code))
        pinned.removeAll(code);
    else
        pinned << code;
    m_settingsWriter.savePinnedLanguages(pinned);
}

// ---- Sound input ------------------------------------------------------------------------------------

void OverlaySession::listInputs() {
    if (m_ports.soundServer) {
        // The sound server's sources by their descriptions; capture follows the default output's
        // monitor, so the computer's own sound is heard without any set-up.
        refreshSources();
        return;
    }
    // The capture's devices, listed once: the first device with "blackhole" in its name is captured from.
    m_devices = m_listener->inputDevices();
    QStringList names;
    for (const auto& device : m_devices)
        names << device.second;
    if (names.isEmpty())
        names << kNoDevices;
    m_shownInput = names.first();
    for (const auto& [index, name] : m_devices) {
        if (name.contains(QLatin1String("blackhole"), Qt::CaseInsensitive)) {
            m_shownInput = name;
            m_listener->setDevice(index);
            break;
        }
    }
    m_view->showInputs(names, m_shownInput);
}

void OverlaySession::refreshSources() {
    if (!m_ports.soundServer)
        return;
    m_sources = m_ports.soundServer->sources();
    QStringList names;
    for (const ports::SoundSource& source : m_sources)
        names << source.name;
    if (names.isEmpty())
        names << kNoDevices;
    // A picked source that went away stays shown: capture waits for it to come back.
    QString current = names.contains(m_shownInput) || m_sourcePicked ? m_shownInput : names.first();
    if (!m_sourcePicked) {
        const std::optional<QString> monitor = m_ports.soundServer->defaultOutputMonitor();
        for (const ports::SoundSource& source : m_sources) {
            if (monitor && source.id == *monitor) {
                current = source.name;
                break;
            }
        }
    }
    m_shownInput = current;
    m_view->showInputs(names, current);
}

void OverlaySession::chooseInput(const QString& name) {
    if (m_ports.soundServer) {
        for (const ports::SoundSource& source : m_sources) {
            if (source.name == name) {
                m_sourcePicked = true;
                m_shownInput = name;
                // The utterance in progress goes on to transcription; capture moves at once.
                m_listener->setSource(source.id);
                return;
            }
        }
        return;
    }
    for (const auto& [index, deviceName] : m_devices) {
        if (deviceName == name) {
            m_shownInput = name;
            // Capture moves at once; the utterance in progress goes on to transcription.
            m_listener->setDevice(index);
            return;
        }
    }
}

void OverlaySession::onCaptureState(bool capturing) {
    if (!capturing) {
        m_captureLost = true;
        m_view->setStatus(kSoundLost, answering::StatusColour::Warning);
        return;
    }
    if (!std::exchange(m_captureLost, false))
        return;
    // Back to listening, unless something newer took the status line meanwhile.
    if (m_view->statusText() == kSoundLost) {
        const bool paused = m_pipeline->isPaused();
        m_view->setStatus(paused ? QStringLiteral("Paused") : kListening,
                          paused ? answering::StatusColour::Warning : answering::StatusColour::Green);
    }
}

void OverlaySession::onRms(double level, bool loud) {
    // The capture thread: only a post that ends with the session.
    if (m_closing)
        return;
    // A quiet report always draws the empty meter: while it is already empty, posting another one
    // would only wake the UI thread (43 times a second on silence) for the same picture.
    if (!loud && m_meterQuietPosted.exchange(true))
        return;
    if (loud)
        m_meterQuietPosted = false;
    m_guard->post([session = static_cast<OverlaySession*>(m_guard->receiver()), level, loud] {
        if (session && !session->m_closing)
            session->m_view->showLevel(level, loud);
    });
}

void OverlaySession::forceSubmit() {
    m_listener->forceSubmit();
}

bool OverlaySession::holdsSpeech() const {
    return m_listener->holdsSpeech();
}

void OverlaySession::setPaused(bool paused) {
    m_listener->setPaused(paused);
}

// ---- Hotkeys ----------------------------------------------------------------------------------------

void OverlaySession::registerHotkeys() {
    m_hotkeysActive = false;
    ports::GlobalHotkeys* hotkeys = m_ports.hotkeys.get();
    if (!std::exchange(m_hotkeysChecked, true)) {
        m_hotkeysReason = hotkeys ? QString::fromStdString(hotkeys->unavailableReason())
                                  : QStringLiteral("Global hotkeys are not available on this system.");
        if (!m_hotkeysReason.isEmpty())
            Q_EMIT hotkeysUnavailable(m_hotkeysReason);
        if (hotkeys)
            hotkeys->setUnavailableHandler([this, hotkeys] {
                if (!m_hotkeysReason.isEmpty())
                    return;
                m_hotkeysActive = false;
                m_hotkeysReason = QString::fromStdString(hotkeys->unavailableReason());
                Q_EMIT hotkeysUnavailable(m_hotkeysReason);
            });
    }
    if (!hotkeys || !m_hotkeysReason.isEmpty())
        return;
    const std::optional<ports::KeyCombo> cut = hotkeys::parseHotkey(m_settings.hotkeyCut);
    const std::optional<ports::KeyCombo> pause = hotkeys::parseHotkey(m_settings.hotkeyPause);
    // The callbacks run on the hook's thread and only post; nothing arrives once the session goes.
    const auto onPress = [guard = m_guard](const QString& action) {
        return [guard, action] {
            guard->post([session = static_cast<OverlaySession*>(guard->receiver()), action] {
                if (!session || session->m_closing)
                    return;
                if (action == QLatin1String("cut"))
                    session->m_pipeline->cutAndSubmit();
                else
                    session->m_pipeline->togglePause();
                Q_EMIT session->hotkeyPressed(action);
            });
        };
    };
    const bool ok = cut && pause && !(*cut == *pause) &&
                    hotkeys->registerHotkey(*cut, onPress(QStringLiteral("cut"))) &&
                    hotkeys->registerHotkey(*pause, onPress(QStringLiteral("pause")));
    if (!ok) {
        // A combination that cannot be read or is taken leaves none registered, silently.
        hotkeys->unregisterAll();
        return;
    }
    m_hotkeysActive = true;
}

void OverlaySession::removeHotkeys() {
    if (!m_hotkeysActive)
        return;
    m_hotkeysActive = false;
    if (m_ports.hotkeys)
        m_ports.hotkeys->unregisterAll();
}

// ---- Context files and the library ----------------------------------------------------------------

void OverlaySession::loadContextFile(const QString& path, std::function<void(const QString& text)> show) {
    m_contextLoader->start(path, m_guard, [this, path, show = std::move(show)](chats::Extracted result) {
        if (m_closing)
            return;
        if (!result.ok) {
            m_view->showError(QStringLiteral("Load error: ") + result.error);
            return;
        }
        show(result.text);
        m_loadedTexts.insert(m_chats->currentId(), result.text); // what is typed after it is the user's own
        m_view->showTransientStatus(
            result.truncated
                ? QStringLiteral("Loaded the first %1 characters").arg(englishNumber(chats::kContextFileMaxChars))
                : QStringLiteral("Context loaded"));
        indexInLibrary(path, result.truncated);
    });
}

QString OverlaySession::contextNotes(const QString& context) const {
    const auto loaded = m_loadedTexts.constFind(m_chats->currentId());
    if (loaded == m_loadedTexts.cend() || loaded->isEmpty())
        return {};
    return context.startsWith(*loaded) ? context.mid(loaded->size()) : QString();
}

void OverlaySession::indexInLibrary(const QString& path, bool cut) {
    if (!m_library)
        return;
    m_library->addFile(path, this, [this, cut](library::FileIndexed outcome) {
        if (m_closing)
            return;
        if (const QString message = indexedMessage(outcome, cut); !message.isEmpty())
            m_view->showTransientStatus(message);
    });
}

QString OverlaySession::lastFileFolder() const {
    return config::loadConfig().value(u"last_file_folder").toString();
}

void OverlaySession::rememberFileFolder(const QString& path) {
    if (path.isEmpty())
        return;
    if (const QString folder = QFileInfo(path).absolutePath(); folder != lastFileFolder())
        m_settingsWriter.merge(util::JsonObject{{QStringLiteral("last_file_folder"), folder}});
}

// ---- Export -----------------------------------------------------------------------------------------

bool OverlaySession::hasExport(const QString& transcript, const QString& answers) const {
    return !transcript.trimmed().isEmpty() || !answers.trimmed().isEmpty() || !m_chats->entries().empty() ||
           !m_chats->timedTranscript().empty();
}

std::optional<QByteArray> OverlaySession::exportBytes(const QString& path, const QString& transcript,
                                                      const QString& answers) const {
    const std::vector<storage::TranscriptPiece>& timed = m_chats->timedTranscript();
    const chats::ExportFormat format = chats::exportFormatForPath(path);
    QString document;
    switch (format) {
    case chats::ExportFormat::Srt:
    case chats::ExportFormat::Vtt:
        // Questions without a heard piece (typed in, or from before pieces were kept) give no cue.
        if (chats::timedCues(timed).empty())
            return std::nullopt;
        document = format == chats::ExportFormat::Srt ? chats::srtDocument(timed) : chats::vttDocument(timed);
        break;
    case chats::ExportFormat::Json: {
        // Each answer with its latency figures (milliseconds from the end of speech), when kept.
        std::vector<chats::ExportedQa> questions;
        for (const chats::QaEntry& entry : m_chats->entries()) {
            util::JsonObject latency;
            if (entry.latency)
                latency = entry.latency->toJson().object();
            questions.push_back({entry.pair.question, entry.pair.answer, std::move(latency)});
        }
        document = chats::jsonDocument(m_chats->currentName(), timed, questions);
        break;
    }
    case chats::ExportFormat::Markdown:
    case chats::ExportFormat::Text:
        document = chats::exportDocument(transcript.trimmed(), answers.trimmed(), m_chats->pairs());
        break;
    }
    return chats::exportBytes(document, config::IS_WINDOWS);
}

// ---- Requests ---------------------------------------------------------------------------------------

void OverlaySession::sendRating(int stars, double timeoutSeconds, std::function<void()> sent) {
    // The session owns the request: the popup that asked for it may go at once.
    m_requests.start([service = m_options.service, stars, timeoutSeconds, guard = m_guard,
                      sent = std::move(sent)](const util::BackgroundTasks::Control& control) {
        const client::AbortScope abortWithTheSession(control.cancelFlag());
        service.rateSession(stars, timeoutSeconds); // the reply is not used
        guard->post(sent);
    });
}

void OverlaySession::checkCaptureDriver(const std::function<bool()>& confirm) {
    if (m_closing || !m_ports.commandRunner)
        return;
    routing::checkBlackhole([](const QString& path) { return QFileInfo::exists(path); }, confirm,
                            *m_ports.commandRunner, config::homebrewInstallUrl());
}

} // namespace lectaro::session
