#pragma once

#include <QString>
#include <QStringList>

#include <memory>

class QFileDialog;
class QWidget;

namespace lectaro::ui {

// What the overlay's save and open dialogs are asked for.
struct FileDialogRequest {
    bool save = false;
    QString title;
    QString proposedName;  // save only
    QString defaultSuffix; // save only, without the dot
    QStringList filters;   // "Markdown (*.md)", ... in order
    QString directory;     // where it opens: the folder used last, else the documents folder
};

// The dialog for a request, over `parent`, in the dark palette (where the desktop puts its own
// dialog in its place, that one follows the desktop's theme). A name typed without an ending gets
// the ending of the file type picked.
std::unique_ptr<QFileDialog> createFileDialog(QWidget* parent, const FileDialogRequest& request);

// Where a file dialog opens: `lastFolder` while it exists, else the user's documents, else home;
// never the program's folder.
QString fileDialogFolder(const QString& lastFolder);

} // namespace lectaro::ui
