#pragma once

#include "core/config/ConfigStore.h"
#include "core/session/OverlaySession.h"

#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QHBoxLayout;
class QLabel;
class QVBoxLayout;

namespace lectaro::ui {

class AnswerLog;
class LabelButton;
class LevelMeter;
class OptionMenu;
class PinButton;
class TextArea;
class TranscriptReveal;

// The overlay's content column, top to bottom: the audio input (not on Windows, which records its
// default output), the language with its pinned chips and the pin, the level meter, the toolbar
// with the hotkey hint, and the three cards (live transcript, answers, context) with their bars.
// Language, pins and the input chosen go to the session; the buttons run the window's actions.
class ContentColumn : public QWidget {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> cut, capture, clear, pause;        // the toolbar
        std::function<void()> search, exportChat, history, copy; // the answers bar
        std::function<void()> regen, load;                       // the context bar
    };
    // `closing`: the window's close has begun (the answer log then stops its timers).
    ContentColumn(QWidget* parent, session::OverlaySession& session, const config::Settings& settings,
                  const Actions& actions, std::function<bool()> closing);

    // The inputs to choose from and the one shown as chosen (nothing on Windows).
    void showInputs(const QStringList& names, const QString& current);
    // The language menu marks the languages the service does not transcribe.
    void showTranscribeLanguages(const std::optional<QStringList>& codes);
    // Pins the current language, or unpins it.
    void togglePin();
    // Paused: the button says "Resume" in the danger colours and the meter keeps no level.
    void showPaused(bool paused);
    // The hotkey hint for the settings' combinations.
    void showHotkeys(const config::Settings& settings);
    void applyFontSize(int size);
    void applyTextColor(const QString& color);
    // A note after what the context holds (typed notes, a loaded file), on a line of its own, as one
    // step that Ctrl+Z takes back.
    void appendContextNote(const QString& note);
    // Selects and shows the first place the transcript or the answers hold `text`.
    void selectText(const QString& text);

    TextArea* transcriptArea() const { return m_transcriptArea; }
    TextArea* textArea() const { return m_textArea; }
    TextArea* contextArea() const { return m_contextArea; }
    AnswerLog& answerLog() const { return *m_answerLog; }
    TranscriptReveal& transcriptReveal() const { return *m_reveal; }
    LevelMeter* levelMeter() const { return m_meter; }
    QLabel* hotkeyLabel() const { return m_hotkeyLabel; }
    LabelButton* pauseButton() const { return m_pauseBtn; }
    LabelButton* button(const QString& text) const; // a toolbar, answers-bar or context-bar button
    OptionMenu* languageMenu() const { return m_langMenu; }
    OptionMenu* deviceMenu() const { return m_deviceMenu; } // null on Windows
    PinButton* pinButton() const { return m_pinBtn; }
    const std::vector<QLabel*>& pinnedButtons() const { return m_pinnedBtns; }

private:
    void buildAudioInputRow(QVBoxLayout* column);
    void buildLanguageRow(QVBoxLayout* column);
    void buildLevelRow(QVBoxLayout* column);
    void buildToolbar(QVBoxLayout* column, const config::Settings& settings, const Actions& actions);
    void buildTextCards(QVBoxLayout* column, const Actions& actions, std::function<bool()> closing);
    void createAnswerTags();
    QString currentLangCode() const;
    void drawPinIcon();
    void rebuildPinned();
    static QString hotkeyHint(const config::Settings& settings);

    session::OverlaySession& m_session;
    OptionMenu* m_deviceMenu = nullptr;
    OptionMenu* m_langMenu = nullptr;
    QWidget* m_pinnedFrame = nullptr;
    QHBoxLayout* m_pinnedLayout = nullptr;
    std::vector<QLabel*> m_pinnedBtns;
    PinButton* m_pinBtn = nullptr;
    LevelMeter* m_meter = nullptr;
    QLabel* m_hotkeyLabel = nullptr;
    LabelButton* m_pauseBtn = nullptr;
    std::vector<LabelButton*> m_buttons;
    TextArea* m_transcriptArea = nullptr;
    TextArea* m_textArea = nullptr;
    TextArea* m_contextArea = nullptr;
    AnswerLog* m_answerLog = nullptr;
    TranscriptReveal* m_reveal = nullptr;
};

} // namespace lectaro::ui
