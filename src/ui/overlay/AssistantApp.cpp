#include "ui/overlay/AssistantApp.h"

#include "core/audio/AudioListener.h"
#include "core/config/Constants.h"
#include "core/util/DisplayText.h"
#include "core/util/PostToUi.h"
#include "platform/PlatformFactory.h"
#include "ui/overlay/AnswerLog.h"
#include "ui/overlay/LevelMeter.h"
#include "ui/overlay/TextArea.h"
#include "ui/overlay/TranscriptReveal.h"
#include "ui/overlay/WindowGeometry.h"
#include "ui/popups/CaptureLayer.h"
#include "ui/popups/CaptureWindow.h"
#include "ui/popups/HistoryWindow.h"
#include "ui/popups/OnboardingWindow.h"
#include "ui/settings/SettingsWindow.h"
#include "ui/theme/LabelButton.h"
#include "ui/theme/Palette.h"
#include "ui/theme/Resources.h"
#include "ui/theme/ToolTip.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QFileInfo>
#include <QIcon>
#include <QLabel>
#include <QMouseEvent>
#include <QScreen>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QWindow>

namespace lectaro::ui {

namespace {

const QString kListening = QStringLiteral("Listening...");

// Outside text in the status line and the live transcript: cleaned of control and direction
// characters and bounded, so no reply can stall the window in text layout. A status message is
// one line of at most kStatusMaxChars; one transcript piece (a few seconds of speech) at most
// kTranscriptMaxChars, with a break opportunity in every long run.
constexpr qsizetype kStatusMaxChars = 120;
// The whole message, as the status line's tooltip and the answer log show it.
constexpr qsizetype kMessageMaxChars = 2000;
constexpr qsizetype kMessageLongRun = 48;
const QString kStatusPurpose =
    QStringLiteral("Connection status: shows if the app is listening, transcribing, or paused");
constexpr qsizetype kTranscriptMaxChars = 1000;
constexpr qsizetype kTranscriptLongRun = 64;
const QString kDefaultGeometry = QStringLiteral("680x620+50+50");

} // namespace

AssistantApp::AssistantApp(const QString& authToken, const QString& serviceBaseUrl)
    : AssistantApp(authToken, serviceBaseUrl, BuildLater{}) {
    build();
}

AssistantApp::AssistantApp(const QString& authToken, const QString& serviceBaseUrl, BuildLater)
    : QWidget(nullptr), m_service(client::ServiceClient(serviceBaseUrl).withToken(authToken)) {}

void AssistantApp::build() {
    // The token, the stored user name and the settings.
    m_username = config::loadAuthUsername();
    m_userSettings = config::loadSettings();
    m_fontSize = m_userSettings.fontSize;
    constructionStep("settings");

    // The window and its attributes, then the edge-resize handlers.
    setWindowAttributes();
    constructionStep("window");
    setupResize();
    constructionStep("resize");

    // Not paused, no screenshot; the listener with its two callbacks (its worker starts, capture
    // does not).
    m_capturedScreenshot.reset();
    createListener();
    constructionStep("listener");

    // Stripe, header, sidebar and content column, bottom strip.
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    auto* stripe = new QWidget(this);
    stripe->setFixedHeight(2);
    setWidgetColors(stripe, ACCENT);
    root->addWidget(stripe);
    buildHeader(root);
    constructionStep("header");
    buildMainArea(root);
    constructionStep("content");
    buildBottomStrip(root);
    constructionStep("bottom");

    // The remaining state.
    m_currentStatusColor = GREEN;
    m_pulsePhase = 0;
    m_dragX = m_dragY = 0;
    m_lastAnswer.reset();
    m_glowTimer.setSingleShot(true);
    m_glowTimer.setInterval(kGlowStepMs);
    connect(&m_glowTimer, &QTimer::timeout, this, &AssistantApp::pulseStatusDot);
    // The lecture's text that goes with each transcription follows the context area.
    connect(m_contextArea, &QPlainTextEdit::textChanged, this, [this] { m_pipeline->refreshLectureText(); });
    m_attention = platform::createWindowAttention();
    constructionStep("state");

    // The chat sessions.
    initChatSessions();
    initLibrary();
    constructionStep("chats");

    // Font size and text colour.
    applyFontSize(m_userSettings.fontSize);
    applyTextColor(m_userSettings.textColor);
    constructionStep("appearance");

    // Control with the wheel, anywhere in the window.
    qApp->installEventFilter(this);
    constructionStep("ctrl-wheel");

    // Global hotkeys.
    setupHotkeys();
    constructionStep("hotkeys");

    // Status.
    setStatusVar(kListening);
    m_restingStatusColor = GREEN;
    setStatusColor(GREEN);
    constructionStep("status");

    // Capture.
    m_listener->start();
    constructionStep("capture");

    // The status glow.
    pulseStatusDot();
    constructionStep("glow");

    // The hints on the first start only.
    scheduleOnboarding();
    constructionStep("onboarding");

    // The keyboard starts in the context area, where a stray Space or Escape does no harm.
    putCloseDotLast();
    m_contextArea->setFocus(Qt::OtherFocusReason);

    // macOS: the capture driver's files are checked a second later.
    if (config::IS_MACOS)
        QTimer::singleShot(1000, this, &AssistantApp::checkBlackhole);
}

AssistantApp::~AssistantApp() {
    // Nothing from the capture thread or the workers may reach a half-destroyed window: closing
    // first, then the listener goes (its threads are joined) before any widget.
    m_postGuard->release(); // hotkeys and the rating request post nothing from now on
    m_requests.cancel();    // a rating still under way ends now; run() has waited for it long enough
    m_requests.wait();
    m_closing = true;
    m_hotkeys.reset(); // its key thread ends here
    if (m_soundServer && m_soundHandler)
        m_soundServer->removeChangeHandler(m_soundHandler); // no post to this window after here
    if (m_pipeline)
        m_pipeline->setClosing();
    m_listener.reset();
    if (qApp)
        qApp->removeEventFilter(this);
}

void AssistantApp::setWindowAttributes() {
    setWindowTitle(QStringLiteral("Lectaro  v") + QString::fromLatin1(config::APP_VERSION));
    Qt::WindowFlags flags = Qt::Window | Qt::WindowStaysOnTopHint;
    if (!config::IS_MACOS)
        flags |= Qt::FramelessWindowHint; // our own close and minimise dots
    setWindowFlags(flags);
    setWindowOpacity(config::clampOpacity(m_userSettings.opacity));
    const QString stored = config::loadWindowGeometry();
    std::optional<QRect> geometry = stored.isEmpty() ? std::nullopt : parseGeometry(stored);
    if (!geometry)
        geometry = parseGeometry(kDefaultGeometry);
    setMinimumSize(kMinWidth, kMinHeight);
    // A stored place on a monitor that is gone, or a size no screen holds, is brought back.
    QList<QRect> screens;
    if (QScreen* primary = QGuiApplication::primaryScreen())
        screens << primary->availableGeometry();
    for (QScreen* screen : QGuiApplication::screens())
        if (screen != QGuiApplication::primaryScreen())
            screens << screen->availableGeometry();
    geometry = clampToScreens(*geometry, screens, parseGeometry(kDefaultGeometry)->size());
    resize(geometry->size());
    move(geometry->topLeft());
    setWidgetColors(this, BG);
    const QString icon = resourcePath(QStringLiteral("icon.ico"));
    if (QFileInfo::exists(icon))
        setWindowIcon(QIcon(icon));
}

void AssistantApp::createListener() {
    m_transcriptionLanguage = config::loadLanguage();
    answering::Pipeline::Options options;
    options.service = m_service;
    options.username = m_username;
    options.language = m_transcriptionLanguage;
    options.settings = m_userSettings;
    m_pipeline = std::make_unique<answering::Pipeline>(*this, std::move(options));
    m_listener = std::make_unique<audio::AudioListener>(m_pipeline->timedChunkCallback(),
                                                        [this](double level, bool loud) { onRms(level, loud); });
    // Every system's own device list; on Windows it knows WASAPI's loopback twins of the outputs.
    m_listener->setAudioDevices(platform::createAudioDevices());
    // Utterances go to the service while they are spoken once it says it takes them that way.
    m_listener->setUtteranceSink(m_pipeline->utteranceSink());
    setupSoundServer();
}

void AssistantApp::scheduleOnboarding() {
    const util::JsonObject cfg = config::loadConfig();
    const util::Json& shown = cfg.value(u"onboarding_shown");
    if (shown.isBool() && shown.toBool())
        return;
    // The mark is stored by openOnboarding once the hints are on screen, so a start that ends
    // before they appear shows them next time.
    QTimer::singleShot(500, this, &AssistantApp::openOnboarding);
}

int AssistantApp::run() {
    if (m_closing)
        return 0;
    show();
    QEventLoop loop;
    m_runLoop = &loop;
    loop.exec();
    m_runLoop = nullptr;
    return 0;
}

void AssistantApp::closeEvent(QCloseEvent* event) {
    if (m_closing) {
        event->accept();
        return;
    }
    // The window manager's close goes through the orderly close.
    event->ignore();
    onClose();
}

// ---- Status ------------------------------------------------------------------------------------

void AssistantApp::setStatusVar(const QString& text) {
    if (text != m_statusVar)
        keepGlowing();
    m_statusVar = text;
    if (m_statusLabel)
        m_statusLabel->setText(util::oneLineForDisplay(text, kStatusMaxChars));
    if (m_statusTip)
        m_statusTip->setText(statusToolTip());
    Q_EMIT statusChanged(text);
}

QString AssistantApp::statusToolTip() const {
    const QString whole = util::breakLongRuns(util::oneLineForDisplay(m_statusVar, kMessageMaxChars), kMessageLongRun);
    return whole.isEmpty() ? kStatusPurpose : whole + QStringLiteral("\n\n") + kStatusPurpose;
}

void AssistantApp::showError(const QString& message) {
    setStatusVar(message);
    setStatusColor(RED); // as the dot's tooltip says: red is an error
    if (m_closing || !m_answerLog)
        return;
    const QString whole = util::breakLongRuns(util::oneLineForDisplay(message, kMessageMaxChars), kMessageLongRun);
    if (whole == m_lastLoggedError)
        return; // a service that is down fails every chunk the same way
    m_lastLoggedError = whole;
    m_answerLog->appendNote(whole);
}

void AssistantApp::setTransientStatus(const QString& text) {
    setStatusVar(text);
    setStatusColor(m_restingStatusColor);
    QTimer::singleShot(kTransientStatusMs, this, [this] { setStatusVar(kListening); });
}

void AssistantApp::setStatus(const QString& text, std::optional<answering::StatusColour> colour) {
    setStatusVar(text);
    if (colour) {
        switch (*colour) {
        case answering::StatusColour::Accent:
            m_restingStatusColor = ACCENT;
            break;
        case answering::StatusColour::Green:
            m_restingStatusColor = GREEN;
            break;
        case answering::StatusColour::Warning:
            m_restingStatusColor = WARNING;
            break;
        }
    }
    setStatusColor(m_restingStatusColor); // also ends an error's red
}

void AssistantApp::setUserSettings(const config::Settings& settings) {
    m_userSettings = settings;
    m_pipeline->setSettings(settings);
}

LabelButton* AssistantApp::button(const QString& text) const {
    for (LabelButton* b : m_buttons)
        if (b->text() == text)
            return b;
    return nullptr;
}

// ---- The pipeline's view -------------------------------------------------------------------------

void AssistantApp::typeTranscript(const QString& text) {
    m_reveal->type(util::boundedForDisplay(text, kTranscriptMaxChars, kTranscriptLongRun));
}

void AssistantApp::clearTranscript() {
    m_reveal->clear();
}

void AssistantApp::showPartialTranscript(const QString& text) {
    m_partialText = text;
    showTail();
}

void AssistantApp::dropPartialTranscript() {
    m_partialText.clear();
    showTail();
}

void AssistantApp::showLiveNote(const QString& note) {
    m_liveNote = note;
    showTail();
}

void AssistantApp::showTail() {
    // Words still being heard stand after the final texts in a dimmer ink until theirs arrives.
    QString tail = util::boundedForDisplay(m_partialText, kTranscriptMaxChars, kTranscriptLongRun);
    if (!m_liveNote.isEmpty())
        tail += (tail.isEmpty() ? QString() : QStringLiteral(" \u2026 ")) + m_liveNote;
    m_reveal->setTail(tail, QColor(INK_400));
}

void AssistantApp::appendQa(const QString& text, const QString& tag) {
    m_lastLoggedError.clear(); // a question between two failures: the second is written too
    m_answerLog->appendQa(text, tag);
}

void AssistantApp::startThinking() {
    m_answerLog->startThinking();
}

void AssistantApp::stopThinking() {
    m_answerLog->stopThinking();
}

void AssistantApp::showAnswer(const QString& answer) {
    m_lastLoggedError.clear();
    m_lastAnswer = answer;
    m_answerLog->renderAnswer(answer, m_userSettings.collapseExamples);
    Q_EMIT answerShown(answer);
}

int AssistantApp::exampleCounter() const {
    return m_answerLog->exampleCounter();
}

void AssistantApp::addPair(const QString& question, const QString& answer,
                           const std::optional<answering::AnswerLatency>& latency) {
    m_chats->addPair(question, answer, latency);
}

void AssistantApp::showPartialAnswer(const QString& text) {
    m_answerLog->showPartial(text);
}

void AssistantApp::dropPartialAnswer() {
    m_answerLog->dropPartial();
}

void AssistantApp::showLatency(const answering::AnswerLatency& latency) {
    m_answerLog->appendLatencyNote(latency.note(), latency.stagesText());
}

void AssistantApp::showAnswerStandIn(const QString& text) {
    m_answerLog->appendQa(text + QLatin1Char('\n'), QStringLiteral("note"));
    m_answerLog->appendSeparator();
}

void AssistantApp::addTranscriptPiece(const storage::TranscriptPiece& piece) {
    m_chats->addTranscriptPiece(piece);
}

void AssistantApp::scheduleAutosave() {
    m_chats->scheduleAutosave();
}

void AssistantApp::flashWindow() {
    if (m_attention && windowHandle())
        m_attention->requestAttention(windowHandle());
}

QString AssistantApp::readContext() {
    return m_contextArea->toPlainText();
}

QString AssistantApp::readContextNotes() {
    const auto loaded = m_loadedTexts.constFind(m_chats->currentId());
    if (loaded == m_loadedTexts.cend() || loaded->isEmpty())
        return {};
    const QString context = m_contextArea->toPlainText();
    return context.startsWith(*loaded) ? context.mid(loaded->size()) : QString();
}

QStringList AssistantApp::transcriptPieces() {
    QStringList texts;
    texts.reserve(static_cast<qsizetype>(timedTranscript().size()));
    for (const storage::TranscriptPiece& piece : timedTranscript())
        texts << piece.text;
    return texts;
}

QString AssistantApp::readCapturedImage() {
    if (!m_capturedScreenshot || m_capturedScreenshot->isEmpty())
        return {};
    if (*m_capturedScreenshot != m_modelImageSource) {
        m_modelImageSource = *m_capturedScreenshot;
        m_modelImage = imageForModel(m_modelImageSource);
    }
    return m_modelImage;
}

std::shared_ptr<ports::WindowCapture> AssistantApp::windowCapture() {
    if (!m_windowCapture)
        m_windowCapture = platform::createWindowCapture();
    return m_windowCapture;
}

void AssistantApp::forceSubmit() {
    m_listener->forceSubmit();
}

bool AssistantApp::listenerHoldsSpeech() {
    return m_listener->holdsSpeech();
}

void AssistantApp::setListenerPaused(bool paused) {
    m_listener->setPaused(paused);
    m_meter->setPaused(paused); // nothing is heard: the meter does not keep the last level
}

void AssistantApp::showPauseButton(bool paused) {
    if (paused) {
        m_pauseBtn->setText(QStringLiteral("Resume"));
        m_pauseBtn->hoverRetarget(BTN_DANGER, BTN_DANGER_HOVER, INK_300, WHITE);
    } else {
        m_pauseBtn->setText(QStringLiteral("Pause"));
        m_pauseBtn->hoverRetarget(BTN_NEUTRAL, BTN_NEUTRAL_HOVER, INK_300, WHITE);
    }
}

// ---- Controls ------------------------------------------------------------------------------------

void AssistantApp::cutAndSubmit() {
    m_pipeline->cutAndSubmit();
}

void AssistantApp::regenerate() {
    m_pipeline->regenerate();
}

void AssistantApp::togglePause() {
    m_pipeline->togglePause();
}

void AssistantApp::clearChat() {
    clearTranscript();
    m_pipeline->clearTranscriptBuffer();
    m_answerLog->clear();
    m_capturedScreenshot.reset();
}

void AssistantApp::toggleExample(int number) {
    m_answerLog->toggleExample(number);
}

void AssistantApp::openSettings() {
    new SettingsWindow(this); // shows itself; a child window, it goes with the overlay
    Q_EMIT settingsRequested();
}

void AssistantApp::openCapture() {
    auto* popup = new CaptureWindow(this, windowCapture());
    popup->show();
    Q_EMIT captureRequested();
}

void AssistantApp::openHistory() {
    auto* popup = new HistoryWindow(this, m_username, m_chats->db(), &m_chats->worker());
    popup->show();
    Q_EMIT historyRequested();
}

void AssistantApp::openOnboarding() {
    if (m_closing)
        return;
    new OnboardingWindow(this); // shows itself; a child window, it goes with the overlay
    m_settingsWriter.markOnboardingShown();
    Q_EMIT onboardingRequested();
}

// ---- Window-wide events ----------------------------------------------------------------------------

bool AssistantApp::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Wheel) {
        auto* widget = qobject_cast<QWidget*>(watched);
        auto* wheel = static_cast<QWheelEvent*>(event);
        if (widget && widget->window() == this && (wheel->modifiers() & Qt::ControlModifier)) {
            const int delta = wheel->angleDelta().y() != 0 ? wheel->angleDelta().y() : wheel->angleDelta().x();
            onCtrlScroll(delta);
            return true; // the text areas' own Control-wheel zoom never runs
        }
        return false;
    }
    return chromeEvent(watched, event);
}

} // namespace lectaro::ui
