#pragma once

#include "core/ports/WindowCapture.h"

#include <QImage>
#include <QString>

#include <optional>
#include <vector>

namespace lectaro::ui {

// Titles in the capture list are cut to this many characters (followed by "...").
inline constexpr int kCaptureListTitleChars = 60;
// The context note names the captured window with at most this many characters of its title.
inline constexpr int kCaptureNoteTitleChars = 50;
// A capture sent to the language model is scaled down to at most this many pixels on its long side.
inline constexpr int kModelImageLongSide = 1600;

// list_windows: the port's windows with their titles on one line (control characters become
// blanks, surrounding white space goes); entries whose title is then blank are left out.
std::vector<ports::WindowEntry> listWindows(ports::WindowCapture& capture);

// The entries that are none of `own` (the program's own windows, by id and title): the overlay and
// its popups are never offered for capture.
std::vector<ports::WindowEntry> withoutWindows(std::vector<ports::WindowEntry> entries,
                                               const std::vector<ports::WindowEntry>& own);

// capture_window: the window's pixels as an RGB image; absent when the port gives none.
std::optional<QImage> captureWindow(ports::WindowCapture& capture, quint64 id);

// capture_window_base64: the capture encoded as PNG, then as Base64 text; absent stays absent.
std::optional<QString> captureWindowBase64(ports::WindowCapture& capture, quint64 id);

// The title as the list shows it: the first 60 characters and "..." when longer, else in full.
QString listTitle(const QString& title);
// "[Screenshot captured: " + the first 50 characters of the title + "]".
QString captureNote(const QString& title);

// The stored capture (Base64 PNG) as it goes to the language model: scaled down with smooth
// filtering so its long side is at most 1600 pixels (unchanged when it already fits). Empty when
// the text is not a readable image.
QString imageForModel(const QString& base64Png);

// The capture held for the next questions: kept as it was taken, scaled for the model once.
class HeldCapture {
public:
    const std::optional<QString>& image() const { return m_image; }
    void hold(std::optional<QString> base64Png) { m_image = std::move(base64Png); }
    // The held capture as it goes to the model; "" while none is held.
    QString forModel();

private:
    std::optional<QString> m_image;
    QString m_scaledFrom;
    QString m_scaled;
};

} // namespace lectaro::ui
