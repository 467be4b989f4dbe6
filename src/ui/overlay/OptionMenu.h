#pragma once

#include "ui/theme/HoverWidget.h"

#include <QString>
#include <QStringList>

class QMenu;

namespace lectaro::ui {

// A flat drop-down option menu: the chosen entry on BG2 with a small chevron, INK_700 with white text
// under the pointer; a left press opens the list (BG2, the highlighted entry in ACCENT).
class OptionMenu : public HoverWidget {
    Q_OBJECT
public:
    explicit OptionMenu(QWidget* parent = nullptr);

    void setItems(const QStringList& items);
    QStringList items() const { return m_items; }
    QString currentText() const { return m_current; }
    // Shows the entry without emitting selected.
    void setCurrentText(const QString& text);
    // As if the user picked the entry from the list: shows it and emits selected.
    void choose(const QString& text);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    void selected(const QString& text);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    QStringList m_items;
    QString m_current;
};

} // namespace lectaro::ui
