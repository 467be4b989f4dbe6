#include "ui/popups/CaptureWindow.h"

#include "ui/popups/CaptureLayer.h"
#include "ui/popups/PopupChrome.h"
#include "ui/theme/FadeIn.h"
#include "ui/theme/LabelButton.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QListWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace lectaro::ui {

CaptureWindow::CaptureWindow(QWidget* owner, CaptureHost* host, std::shared_ptr<ports::WindowCapture> capture)
    : QWidget(owner), m_host(host), m_capture(std::move(capture)) {
    setPopupWindowFlags(this);
    setWindowTitle(QStringLiteral("Capture Window"));
    resize(kWidth, kHeight);
    if (owner)
        move(owner->x() + owner->width() / 2 - kWidth / 2, owner->y() + 40);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    addPopupHeader(this, root, QStringLiteral("  Capture Window"));

    auto* top = new QWidget(this);
    setWidgetColors(top, BG);
    auto* topRow = new QHBoxLayout(top);
    topRow->setContentsMargins(10, 4, 10, 4);
    topRow->addStretch(1);
    topRow->addWidget(makeLabelButton(
        top, QStringLiteral("Refresh"), [this] { refreshList(); }, INK_700, INK_600, INK_300, INK_100,
        themeFont(FONT(), 9), 10, 3));
    root->addWidget(top);

    m_list = new QListWidget(this);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setFrameShape(QFrame::NoFrame);
    // The arrow keys choose a window, as a click does.
    m_list->setFocusPolicy(Qt::StrongFocus);
    m_list->setAccessibleName(QStringLiteral("Windows"));
    m_list->setFont(themeFont(MONO(), 9));
    m_list->setTextElideMode(Qt::ElideNone);
    // A plain list, as the rest of the theme: no light scroll bars (the wheel still scrolls).
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setStyleSheet(QStringLiteral("QListWidget { background: %1; color: %2; border: none; outline: none; }"
                                         "QListWidget::item:selected { background: %3; color: #ffffff; }")
                              .arg(BG2, FG, ACCENT_DEEP));
    auto* listBox = new QWidget(this);
    setWidgetColors(listBox, BG);
    auto* listLayout = new QVBoxLayout(listBox);
    listLayout->setContentsMargins(10, 0, 10, 4);
    listLayout->addWidget(m_list);
    root->addWidget(listBox, 1);

    auto* bottom = new QWidget(this);
    setWidgetColors(bottom, BG);
    auto* bottomRow = new QHBoxLayout(bottom);
    bottomRow->setContentsMargins(10, 6, 10, 6);
    bottomRow->addStretch(1);
    bottomRow->addWidget(makeLabelButton(
        bottom, QStringLiteral("  Capture Selected  "), [this] { doCapture(); }, ACCENT_DEEP, ACCENT_HOV, WHITE, WHITE,
        themeFont(FONT(), 10, Weight::Bold), 0, 5));
    root->addWidget(bottom);

    refreshList();
    QPointer<CaptureWindow> self(this);
    QTimer::singleShot(0, this, [self] {
        if (self)
            fadeInWindow(self);
    });
}

void CaptureWindow::refreshList() {
    m_list->clear();
    // The program's own windows (the overlay, this popup, the hints ...) are left out of the list.
    std::vector<ports::WindowEntry> own;
    for (const QWidget* window : QApplication::topLevelWidgets())
        if (const WId id = window->internalWinId())
            own.push_back({static_cast<quint64>(id), window->windowTitle()});
    m_windows = m_capture ? withoutWindows(listWindows(*m_capture), own) : std::vector<ports::WindowEntry>{};
    for (const ports::WindowEntry& entry : m_windows)
        m_list->addItem(listTitle(entry.title)); // items are plain text
}

void CaptureWindow::doCapture() {
    const QList<QListWidgetItem*> selected = m_list->selectedItems();
    if (selected.isEmpty())
        return;
    const int row = m_list->row(selected.first());
    if (row < 0 || row >= static_cast<int>(m_windows.size()))
        return;
    const ports::WindowEntry entry = m_windows[static_cast<std::size_t>(row)];
    const std::optional<QString> image = m_capture ? captureWindowBase64(*m_capture, entry.id) : std::nullopt;
    if (m_host)
        m_host->takeCapture(image && !image->isEmpty() ? image : std::nullopt, captureNote(entry.title));
    close(); // deletes the popup
}

} // namespace lectaro::ui
