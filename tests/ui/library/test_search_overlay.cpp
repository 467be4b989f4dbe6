#include "support/TempDataDir.h"

#include "app/Composition.h"
#include "core/library/Library.h"
#include "ui/overlay/AssistantApp.h"
#include "ui/overlay/TextArea.h"
#include "ui/popups/SearchWindow.h"
#include "ui/theme/LabelButton.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScreen>
#include <QtTest>

using namespace lectaro;
using namespace lectaro::ui;

// The overlay with its library on a real X server: a file loaded into the context and a chat with
// an answer both turn up in the search, Ctrl+F opens it, Enter on the chat's result goes there.
class TestSearchOverlay : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void searchFromTheOverlay() {
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        test::TempDataDir dir;
        QTemporaryDir files;
        const QString reader = files.filePath("Course reader.md");
        {
            QFile file(reader);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QString text = "# Week 1\n\nIntroduction to the course.\n\n";
            for (int i = 0; i < 300; ++i)
                text += QStringLiteral("Paragraph %1 restates the course rules at length for review.\n\n").arg(i);
            text += "# Week 9: Photosynthesis\n\nPhotosynthesis turns light, water and carbon dioxide into "
                    "glucose and oxygen in the chloroplasts.\n";
            file.write(text.toUtf8());
        }

        AssistantApp app(lectaro::app::overlayParts(QStringLiteral("token"), QStringLiteral("http://127.0.0.1:9")));
        app.setFileDialogHook([&](const AssistantApp::FileDialogRequest&) { return reader; });
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(&app));
        QVERIFY(app.library());
        QTRY_VERIFY(app.currentSessionId().has_value());
        const QString firstChat = *app.currentSessionId();

        // A question answered in this chat, saved as the autosave does.
        app.appendQa(QStringLiteral("\nQ: Where does photosynthesis happen?\n"), QStringLiteral("question"));
        app.showAnswer(QStringLiteral("In the chloroplasts of plant cells."));
        app.chatSession().addPair(QStringLiteral("Where does photosynthesis happen?"),
                                  QStringLiteral("In the chloroplasts of plant cells."), std::nullopt);
        app.chatSession().scheduleAutosave();
        app.loadContextFile();
        QTRY_VERIFY_WITH_TIMEOUT(app.library()->searchNow("chloroplasts", 10).hits.size() == 2, 20000);

        // Another chat is shown when the search begins.
        app.newChat();
        QTRY_VERIFY(app.currentSessionId() && *app.currentSessionId() != firstChat);

        app.activateWindow();
        QTRY_VERIFY(app.isActiveWindow());
        QTest::keyClick(&app, Qt::Key_F, Qt::ControlModifier);
        QTRY_VERIFY(app.searchWindow());
        SearchWindow* search = app.searchWindow();
        QVERIFY(QTest::qWaitForWindowExposed(search));
        QTRY_VERIFY(search->queryField()->hasFocus());
        QTest::keyClicks(search->queryField(), "photosynthesis");
        QTRY_COMPARE(search->shownQuery(), QStringLiteral("photosynthesis"));
        QCOMPARE(search->summaryLabel()->text(), QStringLiteral("2 results"));
        const QString shown = search->results()->toPlainText();
        QVERIFY2(shown.contains("Course reader.md \u00B7 Week 9: Photosynthesis\n"), qPrintable(shown));
        QVERIFY(shown.contains(" \u00B7 question and answer\nQ: Where does photosynthesis happen?"));
        QTest::qWait(100); // let the X server draw the last frame

        // The whole screen: the overlay with the search popup over it.
        QImage image = app.screen()->grabWindow(0).toImage();
        if (image.isNull())
            image = search->grab().toImage();
        QVERIFY(!image.isNull());
        const QString path =
            QDir(qEnvironmentVariable("LECTARO_BINARY_DIR", QDir::currentPath())).filePath("search.png");
        QVERIFY(image.save(path));
        qInfo("search picture: %s", qPrintable(path));

        // Enter on the chat's result shows that chat with the question selected.
        int chatResult = -1;
        for (int i = 0; i < int(search->hits().size()); ++i)
            if (search->hits()[std::size_t(i)].source == library::SourceKind::Chat)
                chatResult = i;
        QVERIFY(chatResult >= 0);
        search->select(chatResult);
        QTest::keyClick(search->queryField(), Qt::Key_Return);
        QTRY_COMPARE(app.currentSessionId().value_or(QString()), firstChat);
        QTRY_COMPARE(app.textArea()->textCursor().selectedText(), QStringLiteral("Where does photosynthesis happen?"));

        // Ctrl+F again brings the same popup back rather than a second one.
        app.activateWindow();
        QTRY_VERIFY(app.isActiveWindow());
        QTest::keyClick(&app, Qt::Key_F, Qt::ControlModifier);
        QCOMPARE(app.searchWindow(), search);

        // For a mouse user: the "Search" button above the answers opens it too.
        QPointer<SearchWindow> closing = search;
        search->close();
        QTRY_VERIFY(closing.isNull());
        QVERIFY(app.button(QStringLiteral("Search")));
        QTest::mouseClick(app.button(QStringLiteral("Search")), Qt::LeftButton);
        QTRY_VERIFY(app.searchWindow());
        QVERIFY(QTest::qWaitForWindowExposed(app.searchWindow()));
        app.doClose();
    }
};

QTEST_MAIN(TestSearchOverlay)
#include "test_search_overlay.moc"
