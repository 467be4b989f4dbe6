#include "ui/overlay/RenameChatDialog.h"

#include "core/config/Constants.h"
#include "ui/theme/Fonts.h"
#include "ui/theme/HoverFade.h"
#include "ui/theme/LabelButton.h"
#include "ui/theme/Palette.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace lectaro::ui {

RenameChatDialog::RenameChatDialog(QWidget* overlay, const QString& currentName) : QDialog(overlay) {
    Qt::WindowFlags flags = Qt::Dialog | Qt::WindowStaysOnTopHint;
    if (!config::IS_MACOS)
        flags |= Qt::FramelessWindowHint;
    setWindowFlags(flags);
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Rename chat"));
    setFixedSize(kWidth, kHeight);
    const QRect g = overlay->geometry();
    move(g.x() + g.width() / 2 - kWidth / 2, g.y() + g.height() / 2 - kHeight / 2);
    setWidgetColors(this, BG);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* bar = new QWidget(this);
    bar->setFixedHeight(2);
    setWidgetColors(bar, ACCENT);
    column->addWidget(bar);

    auto* title = new QLabel(QStringLiteral("Rename chat"), this);
    title->setFont(themeFont(FONT(), 9, Weight::Bold));
    setWidgetColors(title, BG, QString(FG_DIM));
    title->setAlignment(Qt::AlignCenter);
    title->setContentsMargins(0, 8, 0, 4);
    column->addWidget(title);

    m_field = new QLineEdit(this);
    m_field->setAccessibleName(QStringLiteral("Chat name"));
    m_field->setFrame(false);
    m_field->setFont(themeFont(FONT(), 10));
    QPalette p = m_field->palette();
    p.setColor(QPalette::Base, QColor(BG2));
    p.setColor(QPalette::Text, QColor(FG));
    m_field->setPalette(p);
    m_field->setText(currentName);
    m_field->selectAll();
    auto* fieldRow = new QHBoxLayout();
    fieldRow->setContentsMargins(16, 0, 16, 0);
    fieldRow->addWidget(m_field);
    column->addLayout(fieldRow);
    column->addSpacing(6);

    auto* buttons = new QHBoxLayout();
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(2);
    buttons->addStretch(1);
    m_ok = makeLabelButton(
        this, QStringLiteral("OK"), [this] { confirm(); }, ACCENT_FILL, ACCENT_FILL_HOVER, QStringLiteral("#ffffff"),
        WHITE, themeFont(FONT(), 9, Weight::Bold), 12, 4);
    m_cancel = makeLabelButton(
        this, QStringLiteral("Cancel"), [this] { reject(); }, BG2, INK_700, FG_DIM, WHITE, themeFont(FONT(), 9), 10, 4);
    buttons->addWidget(m_ok);
    buttons->addWidget(m_cancel);
    buttons->addStretch(1);
    column->addLayout(buttons);
    column->addStretch(1);

    connect(m_field, &QLineEdit::returnPressed, this, &RenameChatDialog::confirm);
    m_field->setFocus();
}

void RenameChatDialog::confirm() {
    Q_EMIT confirmed(m_field->text());
    accept();
}

} // namespace lectaro::ui
