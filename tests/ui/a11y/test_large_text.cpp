// At the largest text size the settings offer (20), nothing in the overlay or its popups is cut off
// or pushed out of its window at the default window size. Writes large-text-*.png into the build
// folder for a person to look at.
#include "app/Composition.h"
#include "core/config/ConfigStore.h"
#include "support/TempDataDir.h"
#include "ui/login/LoginWindow.h"
#include "ui/overlay/AssistantApp.h"
#include "ui/overlay/HintLabel.h"
#include "ui/overlay/TextArea.h"
#include "ui/overlay/TranscriptReveal.h"
#include "ui/popups/RatingWindow.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPointer>
#include <QtTest>

#include <memory>

using namespace lectaro;
using namespace lectaro::ui;

namespace {

constexpr int kLargest = 20;

QString nameOf(const QWidget* w) {
    const QString text = qobject_cast<const QLabel*>(w) ? qobject_cast<const QLabel*>(w)->text() : w->accessibleName();
    return QString::fromLatin1(w->metaObject()->className()) + QStringLiteral(" \"") + text + QLatin1Char('"');
}

// What is cut off in a window: a visible widget that reaches past the window's edges, a one-line
// label whose text is wider than the label, a text area that shows less than `lines` lines of its
// font. `cutOnPurpose` are widgets that shorten their text by design (their tooltip has it whole).
QStringList cutOff(QWidget* window, const QList<QWidget*>& cutOnPurpose = {}) {
    QStringList problems;
    const QRect inside = window->rect();
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(window) || w->isWindow() || cutOnPurpose.contains(w))
            continue;
        // Only what is on screen counts: a widget inside a scrolled view may lie outside the window.
        bool scrolled = false;
        for (QWidget* p = w->parentWidget(); p && p != window; p = p->parentWidget())
            scrolled = scrolled || qobject_cast<QAbstractScrollArea*>(p);
        if (scrolled)
            continue;
        const QRect at(w->mapTo(window, QPoint(0, 0)), w->size());
        if (!w->size().isEmpty() && !inside.contains(at))
            problems << nameOf(w) + QStringLiteral(" reaches outside the window: %1,%2 %3x%4")
                                        .arg(at.x())
                                        .arg(at.y())
                                        .arg(at.width())
                                        .arg(at.height());
        if (auto* label = qobject_cast<QLabel*>(w)) {
            if (label->wordWrap() || label->text().isEmpty() || Qt::mightBeRichText(label->text()) ||
                !label->pixmap().isNull())
                continue;
            const QFontMetrics fm(label->font());
            const QSize need = fm.size(0, label->text());
            const QRect room = label->contentsRect();
            if (need.width() > room.width() || need.height() > room.height())
                problems << nameOf(w) + QStringLiteral(" needs %1x%2 and has %3x%4")
                                            .arg(need.width())
                                            .arg(need.height())
                                            .arg(room.width())
                                            .arg(room.height());
        }
    }
    return problems;
}

void saveShot(QWidget* window, const QString& name) {
    const QString path = QDir(qEnvironmentVariable("LECTARO_BINARY_DIR", QDir::currentPath()))
                             .filePath(QStringLiteral("large-text-%1.png").arg(name));
    QVERIFY2(window->grab().save(path), qPrintable(path));
}

} // namespace

class TestLargeText : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempDataDir> m_dir;
    std::unique_ptr<AssistantApp> m_app;

private Q_SLOTS:
    void init() {
        m_dir = std::make_unique<test::TempDataDir>();
        config::saveConfig(util::JsonObject{{QStringLiteral("onboarding_shown"), true}});
        m_app = std::make_unique<AssistantApp>(
            lectaro::app::overlayParts(QStringLiteral("token"), QStringLiteral("http://127.0.0.1:9")));
        config::Settings settings = m_app->userSettings();
        settings.fontSize = kLargest;
        m_app->applySettings(settings);
        m_app->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_app.get()));
    }
    void cleanup() {
        m_app.reset();
        m_dir.reset();
    }

    // The three text areas at size 20 still show their lines (the answers five, the transcript and
    // the context two each), and every label of the overlay keeps its whole text.
    void overlayFits() {
        QCOMPARE(m_app->textArea()->font().pointSize(), kLargest);
        QVERIFY2(m_app->width() >= 680 && m_app->height() >= 620,
                 qPrintable(QStringLiteral("%1x%2").arg(m_app->width()).arg(m_app->height())));
        m_app->typeTranscript(QStringLiteral("entropy measures the number of microstates"));
        m_app->appendQa(QStringLiteral("Q: What does entropy measure?\n"), QStringLiteral("question"));
        m_app->showAnswer(QStringLiteral("The number of microstates that fit the macrostate."));
        QTRY_COMPARE(m_app->transcriptReveal().activeReveals(), 0);
        struct Area {
            TextArea* area;
            int lines;
        };
        for (const Area& a :
             {Area{m_app->transcriptArea(), 2}, Area{m_app->textArea(), 5}, Area{m_app->contextArea(), 2}}) {
            const int line = QFontMetrics(a.area->font()).lineSpacing();
            QVERIFY2(a.area->viewport()->height() >= a.lines * line,
                     qPrintable(QStringLiteral("%1 shows %2 px for %3 lines of %4 px")
                                    .arg(a.area->accessibleName())
                                    .arg(a.area->viewport()->height())
                                    .arg(a.lines)
                                    .arg(line)));
        }
        // The hotkey hint folds onto two lines where the row is narrow, but never cuts a key name.
        auto* hint = m_app->findChild<HintLabel*>();
        QVERIFY(hint);
        const QString shown = hint->shownLines().join(QLatin1Char('\n'));
        QVERIFY2(!shown.contains(QChar(0x2026)), qPrintable(shown));
        const QStringList problems = cutOff(m_app.get(), {m_app->statusLabel(), hint});
        saveShot(m_app.get(), QStringLiteral("overlay"));
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
    }

    // The answers get the room first: at every text size in the default window they show at least
    // five lines, and never fewer than the transcript; the transcript keeps its four lines and the
    // context its three as long as that leaves the answers theirs. Writes large-text-answers-N.png.
    void answersGetTheRoomFirst_data() {
        QTest::addColumn<int>("size");
        for (int size : {10, 14, 16, 17, 18, 19, 20})
            QTest::newRow(qPrintable(QStringLiteral("size %1").arg(size))) << size;
    }
    void answersGetTheRoomFirst() {
        QFETCH(int, size);
        config::Settings settings = m_app->userSettings();
        settings.fontSize = size;
        m_app->applySettings(settings);
        // The new font's layout, and the one the cards' new heights ask for.
        for (int pass = 0; pass < 3; ++pass)
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        auto shown = [](TextArea* area) {
            return area->viewport()->height() / QFontMetrics(area->font()).lineSpacing();
        };
        TextArea* transcript = m_app->transcriptArea();
        TextArea* answers = m_app->textArea();
        TextArea* context = m_app->contextArea();
        QVERIFY2(shown(answers) >= 5, qPrintable(QStringLiteral("answers %1, transcript %2, context %3")
                                                     .arg(shown(answers))
                                                     .arg(shown(transcript))
                                                     .arg(shown(context))));
        QVERIFY(shown(answers) >= shown(transcript));
        QVERIFY(shown(transcript) >= 2 && shown(context) >= 2);
        if (size <= 10) { // the default size gives up nothing
            QCOMPARE(shown(transcript), 4);
            QCOMPARE(shown(context), 3);
        }
        qInfo("size %d: answers %d, transcript %d, context %d lines", size, shown(answers), shown(transcript),
              shown(context));
        saveShot(m_app.get(), QStringLiteral("answers-%1").arg(size));
    }

    // Every popup, opened over the overlay at size 20, keeps all its controls and texts whole.
    void popupsFit_data() {
        QTest::addColumn<QString>("which");
        for (const char* name : {"settings", "history", "capture", "search", "hints", "rating", "rename", "sign-in"})
            QTest::newRow(name) << QString::fromLatin1(name);
    }
    void popupsFit() {
        QFETCH(QString, which);
        const QWidgetList before = QApplication::topLevelWidgets();
        std::unique_ptr<QWidget> owned;
        if (which == QLatin1String("settings"))
            m_app->openSettings();
        else if (which == QLatin1String("history"))
            m_app->openHistory();
        else if (which == QLatin1String("capture"))
            m_app->openCapture();
        else if (which == QLatin1String("search"))
            m_app->openSearch();
        else if (which == QLatin1String("hints"))
            m_app->openOnboarding();
        else if (which == QLatin1String("rating"))
            new RatingWindow(m_app.get(), m_app.get(), [] {});
        else if (which == QLatin1String("rename"))
            m_app->renameChat(m_app->currentSessionId().value_or(QStringLiteral("none")));
        else
            owned = std::make_unique<LoginWindow>();
        QPointer<QWidget> popup = owned.get();
        if (owned)
            owned->show();
        for (QWidget* w : QApplication::topLevelWidgets())
            if (!popup && !before.contains(w) && w->isVisible() && w->isWindow() && w->inherits("QWidget") &&
                !w->inherits("QMenu"))
                popup = w;
        QVERIFY2(popup, "the popup did not open");
        QVERIFY(QTest::qWaitForWindowExposed(popup));
        const QStringList problems = cutOff(popup);
        saveShot(popup, which);
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
        if (!owned)
            popup->close();
    }
};

QTEST_MAIN(TestLargeText)
#include "test_large_text.moc"
