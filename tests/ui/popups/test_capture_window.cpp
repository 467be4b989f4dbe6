#include "app/Composition.h"
#include "support/RecordingHttpServer.h"
#include "support/TempDataDir.h"
#include "ui/overlay/AssistantApp.h"
#include "ui/overlay/TextArea.h"
#include "ui/popups/CaptureLayer.h"
#include "ui/popups/CaptureWindow.h"
#include "ui/theme/LabelButton.h"

#include <QImage>
#include <QListWidget>
#include <QtTest>

#include <map>
#include <memory>

using namespace lectaro;
using namespace lectaro::ui;

namespace {

// A desktop with scripted windows: each id has a title and, while it "exists", a solid colour.
class ScriptedDesktop : public ports::WindowCapture {
public:
    std::vector<ports::WindowEntry> windows;
    std::map<quint64, std::pair<QSize, QRgb>> pixels; // absent: the window has gone
    int captures = 0;

    std::vector<ports::WindowEntry> listWindows() override { return windows; }
    std::optional<ports::WindowImage> captureWindow(quint64 id) override {
        ++captures;
        const auto it = pixels.find(id);
        if (it == pixels.end())
            return std::nullopt;
        ports::WindowImage image;
        image.width = it->second.first.width();
        image.height = it->second.first.height();
        const QRgb c = it->second.second;
        const char rgb[3] = {char(qRed(c)), char(qGreen(c)), char(qBlue(c))};
        image.rgb.reserve(image.width * image.height * 3);
        for (int i = 0; i < image.width * image.height; ++i)
            image.rgb.append(rgb, 3);
        return image;
    }
};

QImage decode(const QString& base64) {
    QImage image;
    image.loadFromData(QByteArray::fromBase64(base64.toLatin1()), "PNG");
    return image;
}

LabelButton* button(QWidget* window, const QString& text) {
    for (LabelButton* b : window->findChildren<LabelButton*>())
        if (b->text() == text)
            return b;
    return nullptr;
}

} // namespace

class TestCaptureWindow : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempDataDir> m_dir;
    std::unique_ptr<test::RecordingHttpServer> m_server;
    std::shared_ptr<ScriptedDesktop> m_desktop;
    std::unique_ptr<AssistantApp> m_app;

    CaptureWindow* openPopup() {
        m_app->openCapture();
        const auto popups = m_app->findChildren<CaptureWindow*>();
        return popups.isEmpty() ? nullptr : popups.last();
    }

private Q_SLOTS:
    void init() {
        m_dir = std::make_unique<test::TempDataDir>();
        m_server = std::make_unique<test::RecordingHttpServer>();
        m_server->setResponse("/api/ask", 200,
                              R"({"choices": [{"message": {"role": "assistant", "content": "It shows a graph."}}]})");
        m_desktop = std::make_shared<ScriptedDesktop>();
        m_app = std::make_unique<AssistantApp>(lectaro::app::overlayParts("token", m_server->url()));
        m_app->setWindowCapture(m_desktop);
        m_app->setGeometry(200, 100, 680, 620);
        m_app->show();
    }
    void cleanup() {
        QVERIFY(m_app->pipeline().waitForWorkers(std::chrono::seconds(10)));
        m_app.reset();
        m_server.reset();
        m_dir.reset();
    }

    void listShowsTitlesOnOneLineCutAt60() {
        const QString sixty(60, 'x');
        m_desktop->windows = {
            {1, sixty + "y"}, {2, sixty}, {3, "  Tab\tand\nnewline  "}, {4, " \t\n "}, {5, "Лекция 5"}};
        CaptureWindow* popup = openPopup();
        QVERIFY(popup);
        QCOMPARE(popup->windowTitle(), QString("Capture Window"));
        QCOMPARE(popup->size(), QSize(380, 400));
        QCOMPARE(popup->pos(), QPoint(200 + 340 - 190, 140));
        QStringList shown;
        for (int i = 0; i < popup->list()->count(); ++i)
            shown << popup->list()->item(i)->text();
        QCOMPARE(shown, (QStringList{sixty + "...", sixty, "Tab and newline", "Лекция 5"}));

        // "Refresh" lists again.
        m_desktop->windows = {{9, "Slides"}};
        QTest::mouseClick(button(popup, "Refresh"), Qt::LeftButton, {}, QPoint(3, 3));
        QCOMPARE(popup->list()->count(), 1);
        QCOMPARE(popup->windows().front().id, quint64(9));
    }

    // The overlay and the popups are never offered: matched by their window id and title.
    void ownWindowsAreLeftOut() {
        QVERIFY(QTest::qWaitForWindowExposed(m_app.get()));
        const quint64 overlayId = m_app->winId();
        m_desktop->windows = {{overlayId, m_app->windowTitle()},
                              {overlayId + 1000, "Lecture slides"},
                              {overlayId + 1001, m_app->windowTitle()}}; // same title, another program's window
        CaptureWindow* popup = openPopup();
        QVERIFY(popup);
        QStringList shown;
        for (int i = 0; i < popup->list()->count(); ++i)
            shown << popup->list()->item(i)->text();
        QCOMPARE(shown, (QStringList{"Lecture slides", m_app->windowTitle()}));

        // The popup itself, once it has a window, is left out too.
        QVERIFY(QTest::qWaitForWindowExposed(popup));
        m_desktop->windows.push_back({static_cast<quint64>(popup->winId()), popup->windowTitle()});
        popup->refreshList();
        QCOMPARE(popup->list()->count(), 2);
    }

    void nothingSelectedChangesNothing() {
        m_desktop->windows = {{1, "Slides"}};
        m_app->contextArea()->setPlainText("my notes");
        QPointer<CaptureWindow> popup = openPopup();
        QVERIFY(popup);
        QTest::mouseClick(button(popup, "  Capture Selected  "), Qt::LeftButton, {}, QPoint(3, 3));
        QCoreApplication::processEvents();
        QVERIFY(popup);
        QCOMPARE(m_desktop->captures, 0);
        QCOMPARE(m_app->contextArea()->toPlainText(), QString("my notes"));
        QVERIFY(!m_app->capturedScreenshot());
    }

    void captureJoinsTheContextAndGoesToTheModel() {
        const QString title = QString("Lecture slides — chapter 3: ").leftJustified(80, 'z');
        m_desktop->windows = {{7, title}};
        m_desktop->pixels[7] = {QSize(2400, 1200), qRgb(200, 30, 60)};
        m_app->contextArea()->setPlainText("earlier context");
        m_app->contextArea()->moveCursor(QTextCursor::End);
        QTest::keyClicks(m_app->contextArea(), " typed");
        QPointer<CaptureWindow> popup = openPopup();
        QVERIFY(popup);
        popup->list()->setCurrentRow(0);
        QTest::mouseClick(button(popup, "  Capture Selected  "), Qt::LeftButton, {}, QPoint(3, 3));
        QTRY_VERIFY(!popup);

        QVERIFY(m_app->capturedScreenshot());
        const QImage stored = decode(*m_app->capturedScreenshot());
        QCOMPARE(stored.size(), QSize(2400, 1200));
        QCOMPARE(stored.pixel(1200, 600), qRgb(200, 30, 60));
        // Nothing of the context is lost: the note goes on a line of its own after it.
        QCOMPARE(m_app->contextArea()->toPlainText(),
                 "earlier context typed\n[Screenshot captured: " + title.left(50) + "]");
        QCOMPARE(m_app->statusVar(), QString("Window captured"));
        QTRY_COMPARE_WITH_TIMEOUT(m_app->statusVar(), QString("Listening..."), 5000);

        // The next question carries the capture, scaled to 1600 pixels on its long side.
        m_app->pipeline().handleTranscript("What is on the slide?", true);
        QVERIFY(m_server->waitForRequests(1, 10000));
        const auto body = util::Json::parse(m_server->lastRequest().body);
        QVERIFY(body);
        const util::Json& content = (*body)[u"messages"].array().back()[u"content"];
        QVERIFY(content.isArray());
        QVERIFY(content.array()[0][u"text"].toString().contains("[Screenshot captured: Lecture slides"));
        const QString url = content.array()[1][u"image_url"][u"url"].toString();
        QVERIFY(url.startsWith("data:image/png;base64,"));
        const QImage sent = decode(url.mid(22));
        QCOMPARE(sent.size(), QSize(1600, 800));
        QCOMPARE(sent.pixel(800, 400), qRgb(200, 30, 60));

        // Ctrl+Z takes the note back, and then what was typed before it.
        QTest::keyClick(m_app->contextArea(), Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(m_app->contextArea()->toPlainText(), QString("earlier context typed"));
        QTest::keyClick(m_app->contextArea(), Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(m_app->contextArea()->toPlainText(), QString("earlier context"));
        QTRY_VERIFY(m_app->lastAnswer().has_value());

        // "Clear" lets the capture go: the next question is text only again.
        m_app->clearChat();
        QVERIFY(!m_app->capturedScreenshot());
        m_app->pipeline().handleTranscript("And now?", true);
        QVERIFY(m_server->waitForRequests(2, 10000));
        const auto plain = util::Json::parse(m_server->lastRequest().body);
        QVERIFY((*plain)[u"messages"].array().back()[u"content"].isString());
    }

    void windowGoneGivesCaptureFailed() {
        m_desktop->windows = {{3, "Closed meanwhile"}};
        m_app->contextArea()->setPlainText("notes stay");
        QPointer<CaptureWindow> popup = openPopup();
        QVERIFY(popup);
        popup->list()->setCurrentRow(0);
        popup->doCapture();
        QTRY_VERIFY(!popup);
        QCOMPARE(m_app->statusVar(), QString("Capture failed"));
        QCOMPARE(m_app->contextArea()->toPlainText(), QString("notes stay"));
        QVERIFY(!m_app->capturedScreenshot());
    }

    void severalPopupsAtOnce() {
        m_desktop->windows = {{1, "One"}};
        QPointer<CaptureWindow> first = openPopup();
        QPointer<CaptureWindow> second = openPopup();
        QVERIFY(first && second && first != second);
        first->close();
        QTRY_VERIFY(!first);
        QVERIFY(second && second->isVisible());
    }
};

QTEST_MAIN(TestCaptureWindow)
#include "test_capture_window.moc"
