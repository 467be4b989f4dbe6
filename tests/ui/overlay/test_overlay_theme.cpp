// The overlay's theme where it had gaps: the latency note's tooltip is the program's own dark one,
// separators span the answer area at any font size and width, file dialogs take the dark palette,
// "中文" has real glyphs, and the hotkey hint keeps whole key names at the narrowest window.
// Offscreen; writes file-dialog.png and answers-large-font.png into the build folder.
#include "app/Composition.h"
#include "support/RecordingHttpServer.h"
#include "support/TempDataDir.h"
#include "ui/overlay/AnswerLog.h"
#include "ui/overlay/AssistantApp.h"
#include "ui/overlay/HintLabel.h"
#include "ui/overlay/OptionMenu.h"
#include "ui/overlay/TextArea.h"
#include "ui/theme/Palette.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QGlyphRun>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QRawFont>
#include <QTextBlock>
#include <QTextLayout>
#include <QTreeView>
#include <QtTest>

using namespace lectaro;
using namespace lectaro::ui;

namespace {

QString savePath(const QString& name) {
    return QDir(qEnvironmentVariable("LECTARO_BINARY_DIR", QDir::currentPath())).filePath(name);
}

// The separator lines of the answer area with how many lines each is laid out on and its width.
QList<std::pair<int, qreal>> separatorLines(QPlainTextEdit* area) {
    QList<std::pair<int, qreal>> lines;
    for (QTextBlock block = area->document()->begin(); block.isValid(); block = block.next()) {
        if (block.text() != QString(40, QLatin1Char('-')) || !block.layout())
            continue;
        const QTextLayout* layout = block.layout();
        qreal width = 0;
        for (int i = 0; i < layout->lineCount(); ++i)
            width = std::max(width, layout->lineAt(i).naturalTextWidth());
        lines.push_back({layout->lineCount(), width});
    }
    return lines;
}

} // namespace

class TestOverlayTheme : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempDataDir> m_dir;
    std::unique_ptr<AssistantApp> m_app;

    AssistantApp& app() {
        if (!m_app) {
            m_app = std::make_unique<AssistantApp>(
                lectaro::app::overlayParts(QStringLiteral("token"), QStringLiteral("http://127.0.0.1:9")));
            m_app->show();
            [this] { QVERIFY(QTest::qWaitForWindowExposed(m_app.get())); }();
        }
        return *m_app;
    }

private Q_SLOTS:
    void init() {
        m_dir = std::make_unique<test::TempDataDir>();
        config::saveConfig(util::JsonObject{{QStringLiteral("onboarding_shown"), true}});
    }
    void cleanup() {
        m_app.reset();
        m_dir.reset();
    }

    void latencyTipIsTheProgramsOwn() {
        AssistantApp& a = app();
        a.showAnswer(QStringLiteral("An answer."));
        a.answerLog().appendLatencyNote(QStringLiteral("2.4 s"), QStringLiteral("transcribed 1.1 s, answered 1.3 s"));
        QPlainTextEdit* area = a.textArea();
        QTextCursor at(area->document()->lastBlock().previous());
        at.movePosition(QTextCursor::Right, QTextCursor::MoveAnchor, 3);
        const QPoint over = area->cursorRect(at).center();
        QCOMPARE(a.answerLog().toolTipAt(over), QStringLiteral("transcribed 1.1 s, answered 1.3 s"));

        QHelpEvent help(QEvent::ToolTip, over, area->viewport()->mapToGlobal(over));
        QApplication::sendEvent(area->viewport(), &help);
        QWidget* tip = a.answerLog().textTipWindow();
        QVERIFY(tip);
        auto* label = tip->findChild<QLabel*>();
        QVERIFY(label);
        QCOMPARE(label->text(), QStringLiteral("transcribed 1.1 s, answered 1.3 s"));
        QCOMPARE(label->palette().color(QPalette::Window).name(), QString(INK_800));
        QCOMPARE(label->palette().color(QPalette::WindowText).name(), QString(INK_200));
        QVERIFY(QFontInfo(label->font()).fixedPitch());

        // Off the note, the tip goes.
        const QPointF away = QRectF(area->cursorRect(QTextCursor(area->document()->firstBlock()))).center() +
                             QPointF(12, 0); // over the answer's line
        QVERIFY(a.answerLog().toolTipAt(away.toPoint()).isEmpty());
        QMouseEvent move(QEvent::MouseMove, away, area->viewport()->mapToGlobal(away), Qt::NoButton, Qt::NoButton,
                         Qt::NoModifier);
        QApplication::sendEvent(area->viewport(), &move);
        QVERIFY(!a.answerLog().textTipWindow());
    }

    // Every line the answers hold reads on the area's background, drawn as it is drawn: what the
    // pipeline writes for a remark that is no question, a question, an answer with its example, the
    // latency note, an error line; separators (dividers) at 3:1, all text at 4.5:1. Writes
    // answers-every-line.png.
    void everyLineOfTheAnswersReads() {
        test::RecordingHttpServer server;
        server.setResponse("/api/ask", 200, R"({"choices": [{"message": {"content": "[NOT_A_QUESTION]"}}]})");
        m_app = std::make_unique<AssistantApp>(lectaro::app::overlayParts(QStringLiteral("token"), server.url()));
        m_app->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_app.get()));
        AssistantApp& a = *m_app;
        a.pipeline().handleTranscript(QStringLiteral("so that was the first part"), false);
        a.pipeline().submitQuestion();
        QTRY_VERIFY(a.textArea()->toPlainText().contains(QStringLiteral("(no question detected)")));
        a.appendQa(QStringLiteral("\nQ: What is entropy?\n"), QStringLiteral("question"));
        a.showAnswer(QStringLiteral("A measure of disorder.\n[EXAMPLE]\nA melting ice cube."));
        a.answerLog().appendLatencyNote(QStringLiteral("2.4 s"), QStringLiteral("stages"));
        a.showError(QStringLiteral("Transcribe error: the service did not answer"));

        const QPlainTextEdit* area = a.textArea();
        const QColor background = area->palette().color(QPalette::Base);
        const QColor plain = area->palette().color(QPalette::Text);
        QStringList problems;
        for (QTextBlock block = area->document()->begin(); block.isValid(); block = block.next()) {
            const bool divider = block.text() == QString(40, QLatin1Char('-'));
            for (auto it = block.begin(); !it.atEnd(); ++it) {
                const QTextFragment fragment = it.fragment();
                if (fragment.text().trimmed().isEmpty())
                    continue;
                const QBrush brush = fragment.charFormat().foreground();
                const QColor ink = brush.style() == Qt::NoBrush ? plain : brush.color();
                const double least = divider ? 3.0 : 4.5;
                const double ratio = contrastRatio(ink.name(), background.name());
                if (ratio < least)
                    problems << QStringLiteral("\"%1\" in %2 on %3: %4:1, below %5:1")
                                    .arg(fragment.text().trimmed(), ink.name(), background.name(),
                                         QString::number(ratio, 'f', 2), QString::number(least, 'f', 1));
            }
        }
        QVERIFY(a.grab().save(savePath(QStringLiteral("answers-every-line.png"))));
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
    }

    void separatorsSpanTheAnswers_data() {
        QTest::addColumn<int>("fontSize");
        QTest::addColumn<int>("width");
        QTest::newRow("default font, default width") << 10 << 680;
        QTest::newRow("largest font, narrowest window") << 20 << int(AssistantApp::kResizeMinWidth);
        QTest::newRow("largest font, wide window") << 20 << 1100;
    }
    void separatorsSpanTheAnswers() {
        QFETCH(int, fontSize);
        QFETCH(int, width);
        AssistantApp& a = app();
        a.showAnswer(QStringLiteral("First answer."));
        a.applyFontSize(fontSize);
        a.resize(width, 620);
        a.showAnswer(QStringLiteral("Second answer."));
        // A stored chat's separators come back as plain text and are fitted as well.
        a.answerLog().setPlainText(a.textArea()->toPlainText());
        a.showAnswer(QStringLiteral("Third answer."));
        QPlainTextEdit* area = a.textArea();
        const qreal room = area->viewport()->width() - 2 * area->document()->documentMargin();
        QTRY_COMPARE(separatorLines(area).size(), 3);
        QTRY_VERIFY2(std::all_of(separatorLines(area).begin(), separatorLines(area).end(),
                                 [room](const auto& line) {
                                     return line.first == 1 && line.second <= room && line.second >= room - 4;
                                 }),
                     qPrintable(QString("room %1, first %2 lines %3 px")
                                    .arg(room)
                                    .arg(separatorLines(area).front().first)
                                    .arg(separatorLines(area).front().second)));
        if (fontSize == 20 && width == AssistantApp::kResizeMinWidth)
            QVERIFY(a.grab().save(savePath("answers-large-font.png")));
    }

    void fileDialogsAreDark() {
        AssistantApp& a = app();
        AssistantApp::FileDialogRequest request;
        request.title = QStringLiteral("Load Context File");
        request.filters = {QStringLiteral("Documents (*.txt *.md *.docx *.pdf)")};
        request.directory = QDir::homePath();
        QFile sample(QDir::home().filePath(QStringLiteral("Lecture notes, week 12 - thermodynamics and entropy.pdf")));
        QVERIFY(sample.open(QIODevice::WriteOnly));
        sample.close();
        std::unique_ptr<QFileDialog> dialog = a.createFileDialog(request);
        // It opens in the folder asked for, wide, with the name column taking the room.
        QCOMPARE(dialog->directory().absolutePath(), QDir(QDir::homePath()).absolutePath());
        QVERIFY(dialog->width() >= 820);
        for (QTreeView* view : dialog->findChildren<QTreeView*>()) {
            QCOMPARE(view->header()->sectionResizeMode(0), QHeaderView::Stretch);
            const QString date = QLocale().toString(QDateTime::currentDateTime(), QLocale::ShortFormat);
            QVERIFY(view->header()->sectionSize(3) > view->fontMetrics().horizontalAdvance(date));
        }
        QCOMPARE(dialog->palette().color(QPalette::Window).name(), QString(BG));
        QCOMPARE(dialog->palette().color(QPalette::Base).name(), QString(BG2));
        QCOMPARE(dialog->palette().color(QPalette::Text).name(), QString(FG));
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
        const QImage picture = dialog->grab().toImage();
        QVERIFY(picture.save(savePath("file-dialog.png")));
        // Mostly dark: the average lightness of the picture.
        qint64 sum = 0;
        for (int y = 0; y < picture.height(); y += 4)
            for (int x = 0; x < picture.width(); x += 4)
                sum += QColor(picture.pixel(x, y)).lightness();
        const qint64 samples = qint64((picture.height() + 3) / 4) * ((picture.width() + 3) / 4);
        QVERIFY2(sum / samples < 80, qPrintable(QString::number(sum / samples)));
    }

    void chineseHasRealGlyphs() {
        // "中文" of the language menu, in the menu's font, laid out as the menu draws it.
        QTextLayout layout(QStringLiteral("\u4e2d\u6587  ZH"), app().languageMenu()->font());
        layout.beginLayout();
        layout.createLine();
        layout.endLayout();
        int checked = 0;
        for (const QGlyphRun& run : layout.glyphRuns()) {
            for (const quint32 glyph : run.glyphIndexes())
                QVERIFY2(glyph != 0, "a CJK character has no glyph (scripts/setup installs fonts-noto-cjk)");
            checked += int(run.glyphIndexes().size());
        }
        QVERIFY(checked >= 4);
        QVERIFY(QRawFont::fromFont(app().languageMenu()->font(), QFontDatabase::SimplifiedChinese).isValid());
    }

    void hotkeyHintKeepsWholeKeys() {
        AssistantApp& a = app();
        a.resize(1, 620);                                      // the narrowest the window goes
        QTRY_COMPARE(a.width(), int(AssistantApp::kMinWidth)); // whole keys do not make it wider
        auto* hint = qobject_cast<HintLabel*>(a.hotkeyLabel());
        QVERIFY(hint);
        QTRY_VERIFY(hint->width() < hint->sizeHint().width()); // too narrow for the whole hint
        const QStringList lines = hint->shownLines();
        QVERIFY2(!lines.isEmpty(), "nothing shown");
        for (const QString& line : lines)
            QVERIFY2(!line.contains(QChar(0x2026)), qPrintable(lines.join(" / ")));
        QVERIFY2(lines.join(' ').contains(a.userSettings().hotkeyCut), qPrintable(lines.join(" / ")));
        QVERIFY2(lines.join(' ').contains(a.userSettings().hotkeyPause), qPrintable(lines.join(" / ")));
    }
};

QTEST_MAIN(TestOverlayTheme)
#include "test_overlay_theme.moc"
