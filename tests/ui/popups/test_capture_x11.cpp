#include "app/Composition.h"
#include "platform/PlatformFactory.h"
#include "support/RecordingHttpServer.h"
#include "support/TempDataDir.h"
#include "ui/overlay/AssistantApp.h"
#include "ui/overlay/TextArea.h"
#include "ui/popups/CaptureLayer.h"
#include "ui/popups/CaptureWindow.h"
#include "ui/theme/Palette.h"

#include <QDir>
#include <QImage>
#include <QListWidget>
#include <QtTest>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>

using namespace lectaro;
using namespace lectaro::ui;

namespace {

constexpr unsigned long kRed = 0xd02040; // 24-bit TrueColor pixel values
constexpr unsigned long kBlue = 0x2050e0;
const QString kSlidesTitle = QStringLiteral("Слайды — Thermodynamics, lecture 5");

bool hasTitle(const std::vector<ports::WindowEntry>& entries, const QString& title) {
    for (const ports::WindowEntry& e : entries)
        if (e.title == title)
            return true;
    return false;
}

quint64 idOf(const std::vector<ports::WindowEntry>& entries, const QString& title) {
    for (const ports::WindowEntry& e : entries)
        if (e.title == title)
            return e.id;
    return 0;
}

QImage decode(const QString& base64) {
    QImage image;
    image.loadFromData(QByteArray::fromBase64(base64.toLatin1()), "PNG");
    return image;
}

// Every pixel of the image has the colour.
bool solid(const QImage& image, QRgb colour) {
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if ((image.pixel(x, y) & 0xffffff) != (colour & 0xffffff))
                return false;
    return !image.isNull();
}

} // namespace

class TestCaptureX11 : public QObject {
    Q_OBJECT

    Display* m_display = nullptr;
    Window m_slides = 0;
    Window m_notes = 0;
    Window m_hidden = 0;
    QString m_longTitle;

    // A top-level window at a fixed place with a solid background; titles through _NET_WM_NAME
    // (UTF-8) and/or WM_NAME.
    Window makeWindow(int x, int y, unsigned long pixel, const QString& netName, const QByteArray& wmName,
                      bool map = true) {
        const Window w = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), x, y, 200, 150, 0, 0, pixel);
        XSizeHints hints{};
        hints.flags = USPosition | USSize;
        hints.x = x;
        hints.y = y;
        hints.width = 200;
        hints.height = 150;
        XSetWMNormalHints(m_display, w, &hints);
        if (!wmName.isEmpty())
            XStoreName(m_display, w, wmName.constData());
        if (!netName.isEmpty()) {
            const QByteArray utf8 = netName.toUtf8();
            XChangeProperty(m_display, w, XInternAtom(m_display, "_NET_WM_NAME", False),
                            XInternAtom(m_display, "UTF8_STRING", False), 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(utf8.constData()), int(utf8.size()));
        }
        if (map)
            XMapWindow(m_display, w);
        XFlush(m_display);
        return w;
    }

    bool windowManagerRunning() {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        const Atom check = XInternAtom(m_display, "_NET_SUPPORTING_WM_CHECK", False);
        const bool found = XGetWindowProperty(m_display, DefaultRootWindow(m_display), check, 0, 1, False, XA_WINDOW,
                                              &type, &format, &count, &after, &data) == Success &&
                           count == 1;
        if (data)
            XFree(data);
        return found;
    }

private Q_SLOTS:
    void initTestCase() {
        m_display = XOpenDisplay(nullptr);
        QVERIFY2(m_display, "no X display (the test runs under Xvfb)");
        // with-window-manager.sh has started openbox.
        QVERIFY2(windowManagerRunning(), "no EWMH window manager on the display");

        m_longTitle = "Notes " + QString(9994, 'n'); // 10,000 characters, WM_NAME only
        m_slides = makeWindow(20, 20, kRed, kSlidesTitle, "slides fallback title");
        m_notes = makeWindow(260, 20, kBlue, {}, m_longTitle.toLatin1());
        m_hidden = makeWindow(20, 300, kBlue, "Hidden window", {}, false);
        auto capture = platform::createWindowCapture();
        const bool listed = QTest::qWaitFor(
            [&] {
                return hasTitle(capture->listWindows(), kSlidesTitle) && hasTitle(capture->listWindows(), m_longTitle);
            },
            10000);
        QStringList titles;
        for (const ports::WindowEntry& e : capture->listWindows())
            titles << e.title.left(40);
        QVERIFY2(listed, qPrintable("listed: " + titles.join(" | ")));
    }

    void cleanupTestCase() {
        if (m_display)
            XCloseDisplay(m_display);
    }

    void listsViewableClientsWithTheirTitles() {
        auto capture = platform::createWindowCapture();
        const std::vector<ports::WindowEntry> windows = capture->listWindows();
        QCOMPARE(idOf(windows, kSlidesTitle), quint64(m_slides)); // _NET_WM_NAME wins over WM_NAME
        QCOMPARE(idOf(windows, m_longTitle), quint64(m_notes));   // WM_NAME when there is no _NET_WM_NAME
        QVERIFY(!hasTitle(windows, "Hidden window"));             // never mapped
        QVERIFY(!hasTitle(windows, "slides fallback title"));
    }

    void capturesTheWindowsOwnPixels() {
        auto capture = platform::createWindowCapture();
        const std::optional<QString> red = captureWindowBase64(*capture, m_slides);
        QVERIFY(red);
        const QImage image = decode(*red);
        QCOMPARE(image.size(), QSize(200, 150));
        QVERIFY(solid(image, kRed));
        const std::optional<QImage> blue = captureWindow(*capture, m_notes);
        QVERIFY(blue);
        QVERIFY(solid(*blue, kBlue));

        // Unmapped, unknown and destroyed windows give nothing, and the program goes on.
        QVERIFY(!capture->captureWindow(m_hidden));
        QVERIFY(!capture->captureWindow(0x7ffffff0));
        const Window shortLived = makeWindow(500, 20, kRed, "Short-lived", {});
        QTRY_VERIFY_WITH_TIMEOUT(hasTitle(capture->listWindows(), "Short-lived"), 10000);
        XDestroyWindow(m_display, shortLived);
        XSync(m_display, False);
        QVERIFY(!capture->captureWindow(shortLived));
        QVERIFY(hasTitle(capture->listWindows(), kSlidesTitle));
    }

    void capturedSlideGoesWithTheNextQuestion() {
        test::TempDataDir dir;
        test::RecordingHttpServer server;
        server.setResponse("/api/ask", 200,
                           R"({"choices": [{"message": {"role": "assistant", "content": "A phase diagram."}}]})");
        auto app = std::make_unique<AssistantApp>(lectaro::app::overlayParts("token", server.url()));
        app->setGeometry(560, 150, 680, 620); // clear of the test windows
        app->show();

        app->openCapture();
        QPointer<CaptureWindow> popup = app->findChild<CaptureWindow*>();
        QVERIFY(popup);
        QStringList shown;
        for (int i = 0; i < popup->list()->count(); ++i)
            shown << popup->list()->item(i)->text();
        QVERIFY2(shown.contains(kSlidesTitle), qPrintable(shown.join(" | ")));
        // A picture of the popup for a person to look at; the accent strip tops it.
        const QImage picture = popup->grab().toImage();
        QCOMPARE(QColor(picture.pixel(picture.width() / 2, 0)).name(), QString(ACCENT));
        QVERIFY(picture.save(
            QDir(qEnvironmentVariable("LECTARO_BINARY_DIR", QDir::currentPath())).filePath("capture-window.png")));
        QVERIFY(shown.contains(m_longTitle.left(60) + "..."));
        popup->list()->setCurrentRow(int(shown.indexOf(kSlidesTitle)));
        popup->doCapture();
        QTRY_VERIFY(!popup);

        QCOMPARE(app->statusVar(), QString("Window captured"));
        QCOMPARE(app->contextArea()->toPlainText(), "[Screenshot captured: " + kSlidesTitle + "]");
        QVERIFY(app->capturedScreenshot());
        QVERIFY(solid(decode(*app->capturedScreenshot()), kRed));

        app->pipeline().handleTranscript("What does this diagram show?", true);
        QVERIFY(server.waitForRequests(1, 10000));
        const auto body = util::Json::parse(server.lastRequest().body);
        QVERIFY(body);
        const util::Json& content = (*body)[u"messages"].array().back()[u"content"];
        QVERIFY(content.isArray());
        QCOMPARE(content.array()[0][u"type"].toString(), QString("text"));
        QVERIFY(content.array()[0][u"text"].toString().contains("What does this diagram show?"));
        QCOMPARE(content.array()[1][u"type"].toString(), QString("image_url"));
        const QString url = content.array()[1][u"image_url"][u"url"].toString();
        QVERIFY(url.startsWith("data:image/png;base64,"));
        QVERIFY(solid(decode(url.mid(22)), kRed));
        QTRY_VERIFY_WITH_TIMEOUT(app->lastAnswer().has_value(), 10000);

        // A capture of a window that closed in the meantime fails without touching the context.
        const Window closing = makeWindow(500, 200, kBlue, "Closing soon", {});
        QTRY_VERIFY_WITH_TIMEOUT(hasTitle(app->windowCapture()->listWindows(), "Closing soon"), 10000);
        app->openCapture();
        popup = app->findChildren<CaptureWindow*>().last();
        popup->list()->setCurrentRow(
            int(std::distance(popup->windows().begin(),
                              std::find_if(popup->windows().begin(), popup->windows().end(),
                                           [](const ports::WindowEntry& e) { return e.title == "Closing soon"; }))));
        XDestroyWindow(m_display, closing);
        XSync(m_display, False);
        QSignalSpy status(app.get(), &AssistantApp::statusChanged);
        popup->doCapture();
        QTRY_VERIFY(!popup);
        QVERIFY(!status.isEmpty());
        QCOMPARE(status.first().first().toString(), QString("Capture failed"));
        QCOMPARE(app->contextArea()->toPlainText(), "[Screenshot captured: " + kSlidesTitle + "]");

        // Without a capture the question goes as plain text.
        app->clearChat();
        app->pipeline().handleTranscript("And the next one?", true);
        QVERIFY(server.waitForRequests(2, 10000));
        const auto plain = util::Json::parse(server.lastRequest().body);
        QVERIFY((*plain)[u"messages"].array().back()[u"content"].isString());
        QVERIFY(app->pipeline().waitForWorkers(std::chrono::seconds(10)));
        app.reset();
    }
};

QTEST_MAIN(TestCaptureX11)
#include "test_capture_x11.moc"
