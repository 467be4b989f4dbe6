#include "ui/overlay/FileDialogs.h"

#include "core/chats/TimedExport.h"
#include "ui/theme/Palette.h"

#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QLocale>
#include <QStandardPaths>
#include <QTreeView>

#include <algorithm>

namespace lectaro::ui {

QString fileDialogFolder(const QString& lastFolder) {
    if (!lastFolder.isEmpty() && QFileInfo(lastFolder).isDir())
        return lastFolder;
    if (const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        !documents.isEmpty() && QFileInfo(documents).isDir())
        return documents;
    return QDir::homePath();
}

std::unique_ptr<QFileDialog> createFileDialog(QWidget* parent, const FileDialogRequest& request) {
    auto dialog = std::make_unique<QFileDialog>(parent, request.title);
    dialog->setPalette(themePalette()); // not the light default over the dark overlay
    dialog->setNameFilters(request.filters);
    if (!request.directory.isEmpty())
        dialog->setDirectory(request.directory);
    // Wide enough that names and dates are read whole; the name column takes the room left.
    dialog->resize(std::max(dialog->width(), 820), std::max(dialog->height(), 500));
    for (QTreeView* view : dialog->findChildren<QTreeView*>()) {
        QHeaderView* header = view->header();
        header->setStretchLastSection(false);
        header->setSectionResizeMode(0, QHeaderView::Stretch);
        if (header->count() > 2) // the type column as wide as the usual kinds of file
            header->resizeSection(2, view->fontMetrics().horizontalAdvance(QStringLiteral("Markdown document")) + 16);
        if (header->count() > 3) // the date column as wide as a date and time in the user's format
            header->resizeSection(3, view->fontMetrics().horizontalAdvance(QLocale().toString(
                                         QDateTime(QDate(2000, 12, 28), QTime(23, 58, 58)), QLocale::ShortFormat)) +
                                         24);
    }
    if (request.save) {
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->setFileMode(QFileDialog::AnyFile);
        dialog->setDefaultSuffix(request.defaultSuffix);
        dialog->selectFile(request.proposedName);
        // A name typed without an ending gets the ending of the file type picked, so the file is
        // written in the format that was chosen.
        QFileDialog* raw = dialog.get();
        QObject::connect(raw, &QFileDialog::filterSelected, raw, [raw, request](const QString& filter) {
            const QString suffix = chats::suffixForFilter(filter);
            raw->setDefaultSuffix(suffix.isEmpty() ? request.defaultSuffix : suffix);
        });
    } else {
        dialog->setAcceptMode(QFileDialog::AcceptOpen);
        dialog->setFileMode(QFileDialog::ExistingFile);
    }
    return dialog;
}

} // namespace lectaro::ui
