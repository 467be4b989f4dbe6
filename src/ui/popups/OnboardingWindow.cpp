#include "ui/popups/OnboardingWindow.h"

#include "core/config/Constants.h"
#include "ui/theme/FadeIn.h"
#include "ui/theme/Fonts.h"
#include "ui/theme/HoverFade.h"
#include "ui/theme/LabelButton.h"
#include "ui/theme/Palette.h"
#include "ui/theme/Resources.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace lectaro::ui {

namespace {

QLabel* makeText(QWidget* parent, const QString& color, const QFont& font) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    setWidgetColors(label, BG, color);
    return label;
}

} // namespace

OnboardingWindow::OnboardingWindow(QWidget* app)
    : QWidget(app, Qt::Window), m_app(app), m_lang(onboarding::languages().constFirst()) {
    setAttribute(Qt::WA_DeleteOnClose);
    Qt::WindowFlags flags = windowFlags() | Qt::WindowStaysOnTopHint;
    if constexpr (!config::IS_MACOS)
        flags |= Qt::FramelessWindowHint;
    setWindowFlags(flags);
    setWidgetColors(this, BG);
    resize(kSizeText);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    root->setSizeConstraint(QLayout::SetNoConstraint); // render() sizes the window for each step
    auto* stripe = new QWidget(this);
    stripe->setFixedHeight(2);
    setWidgetColors(stripe, ACCENT);
    root->addWidget(stripe);

    // Top bar: the language buttons on the right.
    auto* top = new QWidget(this);
    setWidgetColors(top, BG);
    auto* topRow = new QHBoxLayout(top);
    topRow->setContentsMargins(20, 6, 20, 6);
    topRow->setSpacing(2);
    topRow->addStretch(1);
    for (const QString& code : onboarding::languages()) {
        auto* button = makeLabelButton(
            top, QLatin1Char(' ') + code + QLatin1Char(' '), [this, code] { setLang(code); }, INK_700, INK_700, INK_300,
            INK_300, ui::font(FONT(), 8, Weight::Bold), 6, 2);
        m_langButtons.emplace_back(code, button);
        topRow->addWidget(button);
    }
    root->addWidget(top);

    // Body: title, description, picture, and the bar with the counter and the two buttons.
    auto* body = new QWidget(this);
    setWidgetColors(body, BG);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(20, 0, 20, 0);
    column->setSpacing(0);
    m_titleLbl = makeText(body, ACCENT, ui::font(FONT(), 12, Weight::Bold));
    column->addWidget(m_titleLbl);
    column->addSpacing(6);
    m_descLbl = makeText(body, FG, ui::font(FONT(), 10));
    m_descLbl->setWordWrap(true);
    m_descLbl->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    column->addWidget(m_descLbl, 0, Qt::AlignLeft | Qt::AlignTop);
    column->addSpacing(6);
    m_imgLbl = makeText(body, FG_DIM, ui::font(FONT(), 9));
    m_imgLbl->setAlignment(Qt::AlignCenter);
    m_imgLbl->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    column->addWidget(m_imgLbl, 1);

    auto* bar = new QWidget(body);
    setWidgetColors(bar, BG);
    auto* barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(0, 4, 0, 4);
    barRow->setSpacing(4);
    m_counterLbl = makeText(bar, FG_DIM, ui::font(MONO(), 8));
    barRow->addWidget(m_counterLbl);
    barRow->addStretch(1);
    m_prevBtn = makeLabelButton(
        bar, QStringLiteral("Back"), [this] { prev(); }, INK_700, INK_600, INK_300, INK_100, ui::font(FONT(), 9), 10,
        3);
    m_nextBtn = makeLabelButton(
        bar, QStringLiteral("Next"), [this] { next(); }, ACCENT_DEEP, ACCENT_HOV, WHITE, WHITE,
        ui::font(FONT(), 9, Weight::Bold), 12, 3);
    barRow->addWidget(m_prevBtn);
    barRow->addWidget(m_nextBtn);
    column->addWidget(bar);
    root->addWidget(body, 1);

    render();
    show();
    fadeInWindow(this, 1.0);
}

const std::vector<onboarding::HintStep>& OnboardingWindow::currentSteps() const {
    return onboarding::steps(m_lang);
}

void OnboardingWindow::setLang(const QString& code) {
    m_lang = code;
    m_step = std::min(m_step, static_cast<int>(currentSteps().size()) - 1);
    render();
}

void OnboardingWindow::prev() {
    if (m_step > 0) {
        --m_step;
        render();
    }
}

void OnboardingWindow::next() {
    if (m_step < static_cast<int>(currentSteps().size()) - 1) {
        ++m_step;
        render();
    } else {
        close();
    }
}

std::optional<QPixmap> OnboardingWindow::loadImage(const QString& fileName) {
    if (const auto it = m_photoCache.constFind(fileName); it != m_photoCache.constEnd())
        return *it;
    const QString path = resourcePath(fileName);
    if (!QFileInfo::exists(path))
        return std::nullopt;
    QImageReader reader(path);
    QImage image = reader.read();
    if (image.isNull() || image.width() <= 0 || image.height() <= 0)
        return std::nullopt;
    const double ratio = std::min(static_cast<double>(kPictureBox.width()) / image.width(),
                                  static_cast<double>(kPictureBox.height()) / image.height());
    if (ratio < 1.0) {
        const int w = std::max(1, static_cast<int>(std::floor(image.width() * ratio)));
        const int h = std::max(1, static_cast<int>(std::floor(image.height() * ratio)));
        image = image.scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    QPixmap pixmap = QPixmap::fromImage(image);
    if (pixmap.isNull())
        return std::nullopt;
    m_photoCache.insert(fileName, pixmap);
    return pixmap;
}

void OnboardingWindow::render() {
    const auto& all = currentSteps();
    const int count = static_cast<int>(all.size());
    const onboarding::HintStep& current = all[static_cast<size_t>(m_step)];

    QSize size = current.image.isEmpty() ? kSizeText : kSizeImage;
    m_descLbl->setFixedWidth(size.width() - 40);
    m_titleLbl->setText(current.title);
    m_descLbl->setText(current.desc);
    m_counterLbl->setText(QStringLiteral("%1/%2").arg(m_step + 1).arg(count));
    // A description that needs more lines than the step's height holds (a large system font, a
    // longer translation) makes the window taller rather than cutting the text off.
    if (layout()->hasHeightForWidth())
        size.setHeight(std::max(size.height(), layout()->totalHeightForWidth(size.width())));
    const QRect area = m_app ? m_app->geometry() : QRect(QPoint(0, 0), size);
    setGeometry(area.x() + area.width() / 2 - size.width() / 2, area.y() + area.height() / 2 - size.height() / 2,
                size.width(), size.height());

    m_imgLbl->clear();
    if (!current.image.isEmpty()) {
        if (const std::optional<QPixmap> picture = loadImage(current.image))
            m_imgLbl->setPixmap(*picture);
        else
            m_imgLbl->setText(QStringLiteral("[screenshot]"));
    }

    m_prevBtn->setState(m_step > 0 ? QStringLiteral("normal") : QStringLiteral("disabled"));
    m_nextBtn->setText(m_step == count - 1 ? QStringLiteral("Done") : QStringLiteral("Next"));

    for (const auto& [code, button] : m_langButtons) {
        if (code == m_lang)
            button->hoverRetarget(ACCENT_DEEP, ACCENT_DEEP, WHITE, WHITE);
        else
            button->hoverRetarget(INK_700, INK_700, INK_300, INK_300);
    }
}

} // namespace lectaro::ui
