#pragma once

#include <QScrollArea>
#include <QWidget>

class QVBoxLayout;

namespace lectaro::ui {

class LabelButton;

// The chats column on the left: "Chats" with the " + New " button, a thin line and a scrollable
// list. The list frame always takes the list area's width; the wheel scrolls the list by one row
// per notch wherever the pointer is over it. The items themselves are made by the chat sessions.
class ChatsSidebar : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 170;

    explicit ChatsSidebar(QWidget* parent = nullptr);

    // The frame that holds the chat items, top to bottom; add items to listLayout().
    QWidget* listFrame() const { return m_listFrame; }
    QVBoxLayout* listLayout() const { return m_listLayout; }
    QScrollArea* listArea() const { return m_scroll; }
    LabelButton* newButton() const { return m_newButton; }
    // Pixels the list moves for one wheel notch.
    int scrollUnit() const;

Q_SIGNALS:
    void newChatRequested();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QScrollArea* m_scroll = nullptr;
    QWidget* m_listFrame = nullptr;
    QVBoxLayout* m_listLayout = nullptr;
    LabelButton* m_newButton = nullptr;
};

} // namespace lectaro::ui
