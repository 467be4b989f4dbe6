#include "ui/overlay/StatusHeader.h"

#include "core/config/Constants.h"
#include "core/util/DisplayText.h"
#include "ui/overlay/HeaderDot.h"
#include "ui/overlay/StatusDot.h"
#include "ui/theme/Fonts.h"
#include "ui/theme/HoverFade.h"
#include "ui/theme/Palette.h"
#include "ui/theme/PressLabel.h"
#include "ui/theme/Resources.h"
#include "ui/theme/ToolTip.h"

#include <QEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPixmap>

#include <cmath>
#include <numbers>

namespace lectaro::ui {

namespace {

// A status message is one line of at most kStatusMaxChars; the tooltip shows the whole message.
constexpr qsizetype kStatusMaxChars = 120;
constexpr qsizetype kMessageMaxChars = 2000;
constexpr qsizetype kMessageLongRun = 48;
const QString kStatusPurpose =
    QStringLiteral("Connection status: shows if the app is listening, transcribing, or paused");

QLabel* makeLabel(QWidget* parent, const QString& text, const QString& color, const QFont& font) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText); // the status line carries server messages
    label->setFont(font);
    setWidgetColors(label, HEADER_BG, color);
    return label;
}

// Starts the glow again when the window is shown or restored after it rested.
class GlowWake : public QObject {
public:
    GlowWake(QWidget* window, std::function<void()> wake) : QObject(window), m_window(window), m_wake(std::move(wake)) {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == m_window && (event->type() == QEvent::Show || event->type() == QEvent::WindowStateChange))
            m_wake();
        return false;
    }

private:
    QWidget* m_window;
    std::function<void()> m_wake;
};

} // namespace

StatusHeader::StatusHeader(QWidget* window, const QString& title, Actions actions, std::function<bool()> glowMayRun)
    : QWidget(window), m_window(window), m_glowMayRun(std::move(glowMayRun)), m_color(GREEN), m_restingColor(GREEN) {
    setWidgetColors(this, HEADER_BG);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 7, 10, 7);
    row->setSpacing(0);
    if (!config::IS_MACOS) {
        m_close = new HeaderDot(HeaderDot::Kind::Close, std::move(actions.close), this);
        new ToolTip(m_close, QStringLiteral("Close"));
        row->addWidget(m_close);
        row->addSpacing(5);
        auto* minimise = new HeaderDot(HeaderDot::Kind::Minimize, std::move(actions.minimize), this);
        new ToolTip(minimise, QStringLiteral("Minimize to tray"));
        row->addWidget(minimise);
        row->addSpacing(5);
    }
    auto* gear = new HeaderDot(HeaderDot::Kind::Gear, std::move(actions.settings), this);
    new ToolTip(gear, QStringLiteral("Settings"));
    row->addWidget(gear);

    if (!config::IS_MACOS) {
        QString logoPath = resourcePath(QStringLiteral("icon_white.png"));
        if (!QFileInfo::exists(logoPath))
            logoPath = resourcePath(QStringLiteral("icon.png"));
        const QImage logo(logoPath);
        row->addSpacing(14);
        if (!logo.isNull()) { // a missing or unreadable logo is simply left out
            auto* label = new QLabel(this);
            label->setPixmap(QPixmap::fromImage(logo.scaled(18, 18, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)));
            label->setFixedSize(18, 18);
            row->addWidget(label);
            row->addSpacing(4);
        }
        row->addWidget(makeLabel(this, title, INK_300, themeFont(FONT(), 9)));
    }

    auto* support = new PressLabel(QStringLiteral("Support"), this, std::move(actions.support), QAccessible::Link);
    support->setFont(themeFont(FONT(), 8));
    setWidgetColors(support, HEADER_BG, QString(INK_400));
    attachHoverFade(support, HEADER_BG, HEADER_BG, INK_400, ACCENT, 1, 1); // one step: an instant change
    new ToolTip(support, QStringLiteral("Open support chat"));
    support->setObjectName(QStringLiteral("supportLink"));
    row->addSpacing(14);
    row->addWidget(support);
    row->addStretch(1);
    row->addSpacing(kStatusGap); // a long message never runs up against "Support"

    m_label = makeLabel(this, QString(), GREEN, themeFont(MONO(), 8));
    m_label->setMinimumWidth(1); // a long message is cut at the window's edge, never widens it
    // "Listening", "Paused" and errors are read out as they come, without moving the user's focus.
    setAccessibleRole(m_label, QAccessible::StatusBar);
    m_label->setAccessibleDescription(QStringLiteral("What the assistant is doing now"));
    m_tip = new ToolTip(m_label, statusToolTip()); // the whole message is read here
    row->addWidget(m_label);
    row->addSpacing(4);
    m_dot = new StatusDot(this);
    new ToolTip(m_dot, QStringLiteral("Green = active, Yellow = paused, Red = error"));
    row->addWidget(m_dot);

    m_glowTimer.setSingleShot(true);
    m_glowTimer.setInterval(kGlowStepMs);
    connect(&m_glowTimer, &QTimer::timeout, this, &StatusHeader::pulse);
}

void StatusHeader::setStatusText(const QString& text) {
    if (text != m_text)
        keepGlowing();
    m_text = text;
    m_label->setText(util::oneLineForDisplay(text, kStatusMaxChars));
    m_tip->setText(statusToolTip());
    Q_EMIT statusChanged(text);
}

void StatusHeader::showStatus(const QString& text, std::optional<answering::StatusColour> colour) {
    setStatusText(text);
    if (colour) {
        switch (*colour) {
        case answering::StatusColour::Accent:
            m_restingColor = ACCENT;
            break;
        case answering::StatusColour::Green:
            m_restingColor = GREEN;
            break;
        case answering::StatusColour::Warning:
            m_restingColor = WARNING;
            break;
        }
    }
    setStatusColor(m_restingColor);
}

void StatusHeader::showError(const QString& text) {
    setStatusText(text);
    setStatusColor(RED); // as the dot's tooltip says: red is an error
}

void StatusHeader::showTransient(const QString& text) {
    setStatusText(text);
    setStatusColor(m_restingColor);
    QTimer::singleShot(kTransientStatusMs, this, [this] { setStatusText(QStringLiteral("Listening...")); });
}

QString StatusHeader::statusToolTip() const {
    const QString whole = util::breakLongRuns(util::oneLineForDisplay(m_text, kMessageMaxChars), kMessageLongRun);
    return whole.isEmpty() ? kStatusPurpose : whole + QStringLiteral("\n\n") + kStatusPurpose;
}

void StatusHeader::setStatusColor(const QString& color) {
    // The same colour again (every "Listening..." after a chunk) repaints nothing.
    if (color == m_color && m_label->palette().color(QPalette::WindowText) == qcolor(color))
        return;
    m_color = color;
    const QColor c = qcolor(color);
    m_dot->setDotColor(c);
    m_dot->setRingColor(c);
    setWidgetColors(m_label, HEADER_BG, color);
    keepGlowing(); // paused, the glow rests; resumed (a new colour), it runs again
}

void StatusHeader::keepGlowing() {
    m_glowUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGlowPhases * kGlowStepMs);
    if (m_glowWake && !m_glowTimer.isActive() && m_glowMayRun())
        pulse();
}

void StatusHeader::pulse() {
    if (!m_glowWake)
        m_glowWake = new GlowWake(m_window, [this] { keepGlowing(); });
    // Nothing changed for a breath: the glow ends where the ring is at the status colour.
    const bool settled = std::chrono::steady_clock::now() >= m_glowUntil && m_pulsePhase == kGlowPhases / 4;
    if (!m_glowMayRun() || settled) {
        // Nothing to see, or nothing going on: the ring rests at the status colour, no step is
        // scheduled and nothing is drawn until the glow runs again.
        m_dot->setRingColor(qcolor(m_color));
        return;
    }
    m_pulsePhase = (m_pulsePhase + 1) % kGlowPhases;
    const double t = (std::sin(m_pulsePhase * 2.0 * std::numbers::pi / kGlowPhases) + 1.0) / 2.0;
    // The colour current at this step: a status change shows on the ring from the next step.
    const QString dim = lerpColor(m_color, BG, 0.7);
    m_dot->setRingColor(qcolor(lerpColor(dim, m_color, t)));
    m_glowTimer.start(); // one pending step, however often this is called
}

} // namespace lectaro::ui
