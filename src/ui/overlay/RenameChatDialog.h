#pragma once

#include <QDialog>
#include <QString>

class QLineEdit;

namespace lectaro::ui {

class LabelButton;

// The small "Rename chat" dialog: 280 x 90, centred on the overlay, always on top, frameless except
// on macOS, with the name field focused and all of it selected. Enter or "OK" confirms, Escape or
// "Cancel" closes it; it deletes itself once closed.
class RenameChatDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int kWidth = 280;
    static constexpr int kHeight = 90;

    RenameChatDialog(QWidget* overlay, const QString& currentName);

    QLineEdit* field() const { return m_field; }
    LabelButton* okButton() const { return m_ok; }
    LabelButton* cancelButton() const { return m_cancel; }

Q_SIGNALS:
    // The field's text as typed (the caller trims it and ignores blanks).
    void confirmed(const QString& text);

private:
    void confirm();

    QLineEdit* m_field = nullptr;
    LabelButton* m_ok = nullptr;
    LabelButton* m_cancel = nullptr;
};

} // namespace lectaro::ui
