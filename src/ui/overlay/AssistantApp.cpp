#include "ui/overlay/AssistantApp.h"

#include "core/audio/AudioListener.h"
#include "core/config/Constants.h"
#include "core/util/DisplayText.h"
#include "ui/overlay/AnswerLog.h"
#include "ui/overlay/LevelMeter.h"
#include "ui/overlay/TextArea.h"
#include "ui/overlay/TranscriptReveal.h"
#include "ui/overlay/WindowChrome.h"
#include "ui/overlay/WindowGeometry.h"
#include "ui/popups/CaptureLayer.h"
#include "ui/popups/CaptureWindow.h"
#include "ui/popups/HistoryWindow.h"
#include "ui/popups/OnboardingWindow.h"
#include "ui/settings/SettingsWindow.h"
#include "ui/theme/HoverFade.h"
#include "ui/theme/Palette.h"
#include "ui/theme/Resources.h"
#include "ui/theme/ToolTip.h"

#include <QCloseEvent>
#include <QFileInfo>
#include <QIcon>
#include <QLabel>
#include <QVBoxLayout>
#include <QWindow>

namespace lectaro::ui {

namespace {

const QString kListening = QStringLiteral("Listening...");

// Outside text in the answer log and the live transcript: cleaned of control and direction
// characters and bounded, so no reply can stall the window in text layout. An error is whole (as
// in the status line's tooltip); one transcript piece (a few seconds of speech) at most
// kTranscriptMaxChars, with a break opportunity in every long run.
constexpr qsizetype kMessageMaxChars = 2000;
constexpr qsizetype kMessageLongRun = 48;
constexpr qsizetype kTranscriptMaxChars = 1000;
constexpr qsizetype kTranscriptLongRun = 64;
const QString kDefaultGeometry = QStringLiteral("680x620+50+50");

} // namespace

AssistantApp::AssistantApp(OverlayParts parts) : AssistantApp(std::move(parts), BuildLater{}) {
    build();
}

AssistantApp::AssistantApp(OverlayParts parts, BuildLater)
    : QWidget(nullptr), m_session(std::move(parts.session)), m_attention(std::move(parts.attention)),
      m_windowCapture(std::move(parts.windowCapture)) {}

void AssistantApp::build() {
    // The settings the session started with.
    m_fontSize = userSettings().fontSize;
    constructionStep("settings");

    // The window and its attributes, then the edge and corner resize.
    setWindowAttributes();
    constructionStep("window");
    m_chrome = new WindowChrome(this, QSize(kResizeMinWidth, kResizeMinHeight));
    m_chrome->onShown([this] { stopTray(); }); // shown by other means while in the tray
    constructionStep("resize");

    // The session's pipeline, chats, library and listener (its worker starts, capture does not).
    m_session->open(*this);
    connect(m_session.get(), &session::OverlaySession::hotkeyPressed, this, &AssistantApp::hotkeyPressed);
    connect(m_session.get(), &session::OverlaySession::hotkeysUnavailable, this, [this](const QString& reason) {
        if (m_column)
            new ToolTip(hotkeyLabel(), reason);
    });
    constructionStep("listener");

    // Stripe, header, sidebar and content column, bottom strip.
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    auto* stripe = new QWidget(this);
    stripe->setFixedHeight(2);
    setWidgetColors(stripe, ACCENT);
    root->addWidget(stripe);
    m_header = new StatusHeader(
        this, windowTitle(),
        {[this] { onClose(); }, [this] { minimize(); }, [this] { openSettings(); }, [this] { openSupport(); }},
        [this] { return !m_closing && isVisible() && !isMinimized() && !isPaused(); });
    connect(m_header, &StatusHeader::statusChanged, this, &AssistantApp::statusChanged);
    root->addWidget(m_header);
    m_chrome->setHeader(m_header);
    constructionStep("header");
    buildMainArea(root);
    constructionStep("content");
    buildBottomStrip(root);
    constructionStep("bottom");

    // The remaining state.
    // The lecture's text that goes with each transcription follows the context area.
    connect(contextArea(), &QPlainTextEdit::textChanged, this, [this] { pipeline().refreshLectureText(); });
    constructionStep("state");

    // The chats, the first one shown (read here: the window is not shown yet, nothing is queued).
    initChats();
    constructionStep("chats");

    // Font size and text colour.
    applyFontSize(userSettings().fontSize);
    applyTextColor(userSettings().textColor);
    constructionStep("appearance");

    // Control with the wheel, anywhere in the window.
    m_chrome->onControlWheel([this](int delta) { onCtrlScroll(delta); });
    constructionStep("ctrl-wheel");

    // Global hotkeys.
    m_session->registerHotkeys();
    constructionStep("hotkeys");

    // Status.
    m_header->showStatus(kListening, answering::StatusColour::Green);
    constructionStep("status");

    // Capture.
    listener().start();
    constructionStep("capture");

    // The status glow.
    m_header->pulse();
    constructionStep("glow");

    // The hints on the first start only. The mark is stored by openOnboarding once the hints are on
    // screen, so a start that ends before they appear shows them next time.
    if (!m_session->onboardingShown())
        QTimer::singleShot(500, this, &AssistantApp::openOnboarding);
    constructionStep("onboarding");

    // The keyboard starts in the context area, where a stray Space or Escape does no harm.
    putCloseDotLast();
    contextArea()->setFocus(Qt::OtherFocusReason);

    // macOS: the capture driver's files are checked a second later.
    if (config::IS_MACOS)
        QTimer::singleShot(1000, this, &AssistantApp::checkBlackhole);
}

AssistantApp::~AssistantApp() {
    // Nothing from the capture thread or the workers may reach a half-destroyed window: the session
    // (its listener, hotkeys and requests) goes before any widget.
    m_closing = true;
    m_session.reset();
}

void AssistantApp::setWindowAttributes() {
    setWindowTitle(QStringLiteral("Lectaro  v") + QString::fromLatin1(config::APP_VERSION));
    Qt::WindowFlags flags = Qt::Window | Qt::WindowStaysOnTopHint;
    if (!config::IS_MACOS)
        flags |= Qt::FramelessWindowHint; // our own close and minimise dots
    setWindowFlags(flags);
    setWindowOpacity(config::clampOpacity(userSettings().opacity));
    setMinimumSize(kMinWidth, kMinHeight);
    const QRect geometry = openingGeometry(config::loadWindowGeometry(), kDefaultGeometry);
    resize(geometry.size());
    move(geometry.topLeft());
    setWidgetColors(this, BG);
    const QString icon = resourcePath(QStringLiteral("icon.ico"));
    if (QFileInfo::exists(icon))
        setWindowIcon(QIcon(icon));
}

int AssistantApp::run() {
    if (m_closing)
        return 0;
    show();
    m_exit.run();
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

void AssistantApp::showError(const QString& message) {
    m_header->showError(message);
    if (m_closing || !m_column)
        return;
    const QString whole = util::breakLongRuns(util::oneLineForDisplay(message, kMessageMaxChars), kMessageLongRun);
    if (whole == m_lastLoggedError)
        return; // a service that is down fails every chunk the same way
    m_lastLoggedError = whole;
    answerLog().appendNote(whole);
}

void AssistantApp::setStatus(const QString& text, std::optional<answering::StatusColour> colour) {
    m_header->showStatus(text, colour);
}

// ---- The pipeline's view -------------------------------------------------------------------------

void AssistantApp::typeTranscript(const QString& text) {
    transcriptReveal().type(util::boundedForDisplay(text, kTranscriptMaxChars, kTranscriptLongRun));
}

void AssistantApp::clearTranscript() {
    transcriptReveal().clear();
}

void AssistantApp::showPartialTranscript(const QString& text) {
    // Words still being heard stand after the final texts in a dimmer ink until theirs arrives.
    transcriptReveal().setTailWords(util::boundedForDisplay(text, kTranscriptMaxChars, kTranscriptLongRun),
                                    QColor(INK_400));
}

void AssistantApp::dropPartialTranscript() {
    transcriptReveal().setTailWords({}, QColor(INK_400));
}

void AssistantApp::showLiveNote(const QString& note) {
    transcriptReveal().setTailNote(note, QColor(INK_400));
}

void AssistantApp::appendQa(const QString& text, const QString& tag) {
    m_lastLoggedError.clear(); // a question between two failures: the second is written too
    answerLog().appendQa(text, tag);
}

void AssistantApp::startThinking() {
    answerLog().startThinking();
}

void AssistantApp::stopThinking() {
    answerLog().stopThinking();
}

void AssistantApp::showAnswer(const QString& answer) {
    m_lastLoggedError.clear();
    m_lastAnswer = answer;
    answerLog().renderAnswer(answer, userSettings().collapseExamples);
    Q_EMIT answerShown(answer);
}

int AssistantApp::exampleCounter() const {
    return answerLog().exampleCounter();
}

void AssistantApp::showPartialAnswer(const QString& text) {
    answerLog().showPartial(text);
}

void AssistantApp::dropPartialAnswer() {
    answerLog().dropPartial();
}

void AssistantApp::showLatency(const answering::AnswerLatency& latency) {
    answerLog().appendLatencyNote(latency.note(), latency.stagesText());
}

void AssistantApp::showAnswerStandIn(const QString& text) {
    answerLog().appendQa(text + QLatin1Char('\n'), QStringLiteral("note"));
    answerLog().appendSeparator();
}

void AssistantApp::flashWindow() {
    if (m_attention && windowHandle())
        m_attention->requestAttention(windowHandle());
}

QString AssistantApp::readContext() {
    return contextArea()->toPlainText();
}

QString AssistantApp::readContextNotes() {
    return m_session->contextNotes(contextArea()->toPlainText());
}

QString AssistantApp::readCapturedImage() {
    return m_capture.forModel();
}

void AssistantApp::updateMeter(double level, bool loud) {
    levelMeter()->updateMeter(level, loud);
    if (loud)
        keepGlowing(); // sound is heard: the glow breathes
}

void AssistantApp::appendTranscript(const QString& text) {
    transcriptReveal().append(text);
}

void AssistantApp::showPauseButton(bool paused) {
    m_column->showPaused(paused);
}

// ---- Controls ------------------------------------------------------------------------------------

void AssistantApp::cutAndSubmit() {
    pipeline().cutAndSubmit();
}

void AssistantApp::regenerate() {
    pipeline().regenerate();
}

void AssistantApp::togglePause() {
    pipeline().togglePause();
}

void AssistantApp::clearChat() {
    clearTranscript();
    pipeline().clearTranscriptBuffer();
    answerLog().clear();
    m_capture.hold(std::nullopt);
}

void AssistantApp::toggleExample(int number) {
    answerLog().toggleExample(number);
}

void AssistantApp::openSettings() {
    new SettingsWindow(this, this); // shows itself; a child window, it goes with the overlay
    Q_EMIT settingsRequested();
}

void AssistantApp::openCapture() {
    auto* popup = new CaptureWindow(this, this, windowCapture());
    popup->show();
    Q_EMIT captureRequested();
}

void AssistantApp::takeCapture(const std::optional<QString>& base64Png, const QString& note) {
    if (!base64Png) {
        showError(QStringLiteral("Capture failed"));
        return;
    }
    setCapturedScreenshot(*base64Png);
    readCapturedImage();
    m_column->appendContextNote(note);
    setTransientStatus(QStringLiteral("Window captured"));
}

void AssistantApp::openHistory() {
    auto* popup = new HistoryWindow(this, username(), chatSession().db(), &chatSession().worker());
    popup->show();
    Q_EMIT historyRequested();
}

void AssistantApp::openOnboarding() {
    if (m_closing)
        return;
    new OnboardingWindow(this); // shows itself; a child window, it goes with the overlay
    settingsWriter().markOnboardingShown();
    Q_EMIT onboardingRequested();
}

} // namespace lectaro::ui
