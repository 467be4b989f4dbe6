#pragma once

#include <QString>
#include <QStringList>

#include <functional>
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

    // "Export": the chat as Markdown, text, subtitles or JSON.
    static FileDialogRequest exportChat();
    // "Load": a context file.
    static FileDialogRequest contextFile();
};

// The dialog for a request, over `parent`, in the dark palette (where the desktop puts its own
// dialog in its place, that one follows the desktop's theme). A name typed without an ending gets
// the ending of the file type picked.
std::unique_ptr<QFileDialog> createFileDialog(QWidget* parent, const FileDialogRequest& request);

// Answers a request with the chosen path or "" when cancelled.
using FileDialogHook = std::function<QString(const FileDialogRequest&)>;

// Asks for a file, opening where files were last loaded or exported (`lastFolder` while it exists),
// else in the user's documents, else home, never in the program's folder: through `hook` when set,
// else the dialog of createFileDialog. The chosen path, or "" when cancelled.
QString askForFile(QWidget* parent, FileDialogRequest request, const QString& lastFolder, const FileDialogHook& hook);

} // namespace lectaro::ui
