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

FileDialogRequest FileDialogRequest::exportChat() {
    FileDialogRequest request;
    request.save = true;
    request.title = QStringLiteral("Export Session");
    request.proposedName = QStringLiteral("session_export.md");
    request.defaultSuffix = QStringLiteral("md");
    request.filters = chats::exportFilters();
    return request;
}

FileDialogRequest FileDialogRequest::contextFile() {
    FileDialogRequest request;
    request.title = QStringLiteral("Load Context File");
    request.filters = {QStringLiteral("Documents (*.txt *.md *.docx *.pdf)"),
                       QStringLiteral("Text files (*.txt *.md *.py *.js *.html *.css *.json *.csv)"),
                       QStringLiteral("Word documents (*.docx)"), QStringLiteral("PDF documents (*.pdf)"),
                       QStringLiteral("All files (*.*)")};
    return request;
}

QString askForFile(QWidget* parent, FileDialogRequest request, const QString& lastFolder, const FileDialogHook& hook) {
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (!lastFolder.isEmpty() && QFileInfo(lastFolder).isDir())
        request.directory = lastFolder;
    else if (!documents.isEmpty() && QFileInfo(documents).isDir())
        request.directory = documents;
    else
        request.directory = QDir::homePath();
    if (hook)
        return hook(request);
    const std::unique_ptr<QFileDialog> dialog = createFileDialog(parent, request);
    if (dialog->exec() == QDialog::Accepted && !dialog->selectedFiles().isEmpty())
        return dialog->selectedFiles().constFirst();
    return {};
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
