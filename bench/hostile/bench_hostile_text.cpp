// Prints, for each way a 1 MB reply from the service reaches a window, the longest time the UI
// thread was busy in one go (its longest stall) while the reply was received and shown: the
// overlay's status line, live transcript and answer log, and the sign-in window's status line.
// The replies come from a recording server on loopback through the real service client. Target:
// 100 ms or less each. Runs on the offscreen platform unless QT_QPA_PLATFORM says otherwise.
//   bench_hostile_text [--runs N]   (default 3; the median and the worst of the runs are printed)
#include "support/RecordingHttpServer.h"
#include "support/TempDataDir.h"
#include "ui/login/LoginWindow.h"
#include "ui/overlay/AssistantApp.h"
#include "ui/overlay/TextArea.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

using namespace lectaro;
using test::RecordingHttpServer;

namespace {

constexpr int kMegabyte = 1 << 20;

// Runs the event loop until `done` or the deadline and returns the longest gap between two
// turns of a zero-interval timer: the longest time the UI thread was busy with something else.
double longestStallMs(const std::function<bool()>& done, int deadlineMs = 60000) {
    QElapsedTimer clock;
    clock.start();
    qint64 last = clock.nsecsElapsed();
    qint64 longest = 0;
    QTimer tick;
    tick.setInterval(0);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        longest = std::max(longest, now - last);
        last = now;
    });
    tick.start();
    while (!done() && clock.elapsed() < deadlineMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    // A few more turns, so the paint that follows the last change is inside the figure.
    const qint64 settleUntil = clock.elapsed() + 300;
    while (clock.elapsed() < settleUntil)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    tick.stop();
    if (!done())
        std::printf("  (not finished within %d ms)\n", deadlineMs);
    return longest / 1e6;
}

QByteArray detail(const QByteArray& text) {
    return "{\"detail\": \"" + text + "\"}";
}

QByteArray unbroken(char c) {
    return QByteArray(kMegabyte, c);
}

// A megabyte of ordinary words.
QByteArray words() {
    QByteArray out;
    while (out.size() < kMegabyte)
        out += "lorem ipsum dolor sit amet ";
    return out.left(kMegabyte);
}

struct Case {
    const char* name;
    std::function<double(RecordingHttpServer&)> run;
};

double overlayTranscribeError(RecordingHttpServer& server, const QByteArray& body) {
    RecordingHttpServer::Response response = RecordingHttpServer::Response::json(body, 500);
    server.setResponse("/api/transcribe", response);
    ui::AssistantApp app(QStringLiteral("token"), server.url());
    app.show();
    QCoreApplication::processEvents();
    std::thread worker([&app] { app.pipeline().onAudioChunk(QByteArray("RIFF"), false); });
    const double ms = longestStallMs([&] { return app.statusVar().startsWith(QStringLiteral("Transcribe error")); });
    worker.join();
    app.doClose();
    return ms;
}

double overlayTranscript(RecordingHttpServer& server, const QByteArray& text) {
    server.setResponse("/api/transcribe", 200, "{\"text\": \"" + text + "\"}");
    ui::AssistantApp app(QStringLiteral("token"), server.url());
    app.show();
    QCoreApplication::processEvents();
    std::thread worker([&app] { app.pipeline().onAudioChunk(QByteArray("RIFF"), false); });
    // Until the whole (bounded) piece has been typed.
    const double ms =
        longestStallMs([&] { return app.transcriptArea()->toPlainText().contains(QStringLiteral("not shown]")); });
    worker.join();
    app.doClose();
    return ms;
}

double overlayAnswer(RecordingHttpServer& server, int status, const QByteArray& body) {
    server.setResponse("/api/ask", RecordingHttpServer::Response::json(body, status));
    ui::AssistantApp app(QStringLiteral("token"), server.url());
    app.show();
    QCoreApplication::processEvents();
    app.pipeline().handleTranscript(QStringLiteral("What is a monad?"), true);
    const double ms = longestStallMs([&] { return app.lastAnswer().has_value(); });
    app.doClose();
    return ms;
}

double loginError(RecordingHttpServer& server, const QByteArray& body) {
    server.setResponse("/login", RecordingHttpServer::Response::json(body, 401));
    ui::LoginWindow window;
    window.setServiceClient(lectaro::client::ServiceClient(server.url()));
    window.show();
    window.usernameEntry()->setText(QStringLiteral("ann"));
    window.passwordEntry()->setText(QStringLiteral("pw"));
    QCoreApplication::processEvents();
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(window.passwordEntry(), &enter); // the window signs in on Return
    return longestStallMs([&] { return window.statusText() != QStringLiteral("Logging in..."); });
}

// The window's own part alone: one call of the view on the UI thread with the reply's text, and
// the layout and paint that follow it (no network, no database).
double viewCallMs(const std::function<void(ui::AssistantApp&)>& call) {
    ui::AssistantApp app(QStringLiteral("token"), QStringLiteral("http://127.0.0.1:9"));
    app.show();
    QCoreApplication::processEvents();
    QElapsedTimer t;
    t.start();
    call(app);
    app.repaint();
    const double ms = t.nsecsElapsed() / 1e6;
    app.doClose();
    return ms;
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("no_proxy", "*");
    QApplication qapp(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption(
        {QStringLiteral("runs"), QStringLiteral("Runs of each case."), QStringLiteral("n"), QStringLiteral("3")});
    parser.process(qapp);
    const int runs = std::max(1, parser.value(QStringLiteral("runs")).toInt());

    test::TempDataDir dataDir;
    RecordingHttpServer server;
    const QByteArray answerWithExample = unbroken('y') + "[EXAMPLE]" + unbroken('z');

    const std::vector<Case> cases = {
        {"overlay status line, 1 MB error without a space",
         [](RecordingHttpServer& s) { return overlayTranscribeError(s, detail(unbroken('x'))); }},
        {"overlay status line, 1 MB HTML error page",
         [](RecordingHttpServer& s) { return overlayTranscribeError(s, "<p>" + words() + "</p>"); }},
        {"overlay transcript, 1 MB without a space",
         [](RecordingHttpServer& s) { return overlayTranscript(s, unbroken('w')); }},
        {"overlay answer, 2 x 1 MB without a space (answer and example)",
         [&](RecordingHttpServer& s) {
             return overlayAnswer(s, 200, R"({"choices": [{"message": {"content": ")" + answerWithExample + R"("}}]})");
         }},
        {"overlay answer, 1 MB of words",
         [](RecordingHttpServer& s) {
             return overlayAnswer(s, 200, R"({"choices": [{"message": {"content": ")" + words() + R"("}}]})");
         }},
        {"overlay answer log, 1 MB error detail without a space",
         [](RecordingHttpServer& s) { return overlayAnswer(s, 500, detail(unbroken('e'))); }},
        {"sign-in status line, 1 MB error detail without a space",
         [](RecordingHttpServer& s) { return loginError(s, detail(unbroken('l'))); }},
    };

    std::printf("Longest UI-thread stall while a 1 MB reply is received and shown (target <= 100 ms), %d runs:\n",
                runs);
    for (const Case& c : cases) {
        std::vector<double> figures;
        for (int r = 0; r < runs; ++r)
            figures.push_back(c.run(server));
        std::sort(figures.begin(), figures.end());
        std::printf("  %-62s median %7.1f ms   worst %7.1f ms\n", c.name, figures[figures.size() / 2], figures.back());
        std::fflush(stdout);
    }

    const QString unbrokenText = QString::fromLatin1(unbroken('v'));
    const QString wordsText = QString::fromLatin1(words());
    const std::vector<std::pair<const char*, std::function<void(ui::AssistantApp&)>>> calls = {
        {"setStatus, 1 MB without a space",
         [&](ui::AssistantApp& a) { a.setStatus(QStringLiteral("Transcribe error: ") + unbrokenText, std::nullopt); }},
        {"typeTranscript, 1 MB without a space (first step)",
         [&](ui::AssistantApp& a) { a.typeTranscript(unbrokenText); }},
        {"showAnswer, 2 x 1 MB without a space",
         [&](ui::AssistantApp& a) { a.showAnswer(unbrokenText + QStringLiteral("[EXAMPLE]") + unbrokenText); }},
        {"showAnswer, 1 MB of words", [&](ui::AssistantApp& a) { a.showAnswer(wordsText); }},
    };
    std::printf("The window's own part: one view call with the text, then layout and paint, %d runs:\n", runs);
    for (const auto& [name, call] : calls) {
        std::vector<double> figures;
        for (int r = 0; r < runs; ++r)
            figures.push_back(viewCallMs(call));
        std::sort(figures.begin(), figures.end());
        std::printf("  %-62s median %7.1f ms   worst %7.1f ms\n", name, figures[figures.size() / 2], figures.back());
        std::fflush(stdout);
    }
    return 0;
}
