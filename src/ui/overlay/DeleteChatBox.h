#pragma once

#include <QString>

#include <functional>

class QMessageBox;
class QWidget;

namespace lectaro::ui {

// The question a delete asks first, over `parent`: "Delete" and "Cancel" (the default), in the dark
// palette, the text plain. `remove` runs on "Delete"; the box deletes itself once answered.
QMessageBox* askToDeleteChat(QWidget* parent, const QString& question, std::function<void()> remove);

} // namespace lectaro::ui
