#pragma once

#include "core/ports/WindowCapture.h"
#include "ui/common/PopupHosts.h"

#include <QPointer>
#include <QWidget>

#include <memory>
#include <vector>

class QListWidget;

namespace lectaro::ui {

class LabelButton;

// The "Capture" popup: lists the desktop's visible windows and captures the chosen one. The
// capture goes to the host as a Base64 PNG (which the next questions send to the model) with a
// one-line note naming the window. Listing and capture run on the UI thread. Several popups may
// be open at once; each is destroyed by a capture attempt, its close dot or the owner's end.
class CaptureWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 380;
    static constexpr int kHeight = 400;

    // Builds the popup over `owner` (its child), fills the list and fades the popup in. `host`
    // must outlive the popup (the owner, as a rule).
    CaptureWindow(QWidget* owner, CaptureHost* host, std::shared_ptr<ports::WindowCapture> capture);

    // Lists the windows again ("Refresh").
    void refreshList();
    // Captures the selected window ("  Capture Selected  "); nothing selected does nothing.
    void doCapture();

    const std::vector<ports::WindowEntry>& windows() const { return m_windows; }
    QListWidget* list() const { return m_list; }

private:
    CaptureHost* m_host;
    std::shared_ptr<ports::WindowCapture> m_capture;
    std::vector<ports::WindowEntry> m_windows;
    QListWidget* m_list = nullptr;
};

} // namespace lectaro::ui
