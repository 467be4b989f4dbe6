#include "ui/overlay/DeleteChatBox.h"

#include "ui/theme/Palette.h"

#include <QMessageBox>
#include <QPushButton>

namespace lectaro::ui {

QMessageBox* askToDeleteChat(QWidget* parent, const QString& question, std::function<void()> remove) {
    auto* box =
        new QMessageBox(QMessageBox::Warning, QStringLiteral("Delete Chat"), question, QMessageBox::Cancel, parent);
    QPushButton* removeButton = box->addButton(QStringLiteral("Delete"), QMessageBox::DestructiveRole);
    box->setDefaultButton(QMessageBox::Cancel);
    box->setPalette(themePalette());
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setTextFormat(Qt::PlainText);
    QObject::connect(box, &QMessageBox::finished, box, [box, removeButton, remove = std::move(remove)] {
        if (box->clickedButton() == removeButton)
            remove();
    });
    box->open();
    return box;
}

} // namespace lectaro::ui
