// The overlay's UI thread while chats change and while another process holds history.db's lock:
//  1. switching between two chats that each hold 500 answered questions;
//  2. answers saved (Q&A rows and chat saves) while a `sqlite3` process holds the exclusive lock.
// Prints the longest stall of the UI thread's event loop in each case.
#include "app/Composition.h"
#include "core/config/ConfigStore.h"
#include "core/storage/HistoryDb.h"
#include "ui/overlay/AssistantApp.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>

using namespace lectaro;

namespace {

// Ticks every millisecond on the UI thread and keeps the longest gap between ticks.
class StallMeter {
public:
    StallMeter() {
        m_timer.setInterval(1);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { m_max = std::max(m_max, m_clock.restart()); });
    }
    void start() {
        m_max = 0;
        m_clock.start();
        m_timer.start();
    }
    qint64 stop() {
        m_timer.stop();
        return std::max(m_max, m_clock.elapsed());
    }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_max = 0;
};

// CPU time of the calling thread, in ms: the UI thread's own work, whatever else loads the machine.
double threadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

void spinUntil(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

void spinFor(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

storage::ChatSession bigChat(const QString& topic) {
    storage::ChatSession chat;
    QString log;
    for (int i = 0; i < 500; ++i) {
        const QString q =
            QStringLiteral("What does %1 say about case %2 in this part of the lecture?").arg(topic).arg(i);
        const QString a = QStringLiteral("In short, %1 case %2 follows from the definitions given earlier; ")
                              .arg(topic)
                              .arg(i)
                              .repeated(6);
        log += QStringLiteral("\nQ: ") + q + QStringLiteral("\n\nA: ") + a + QStringLiteral("\n") +
               QString(40, QChar(0x2500)) + QStringLiteral("\n");
        chat.sessionQaPairs.push_back({q, a});
        chat.conversationHistory.push_back({QStringLiteral("user"), q});
        chat.conversationHistory.push_back({QStringLiteral("assistant"), a});
    }
    chat.answersText = log;
    chat.transcript = QStringLiteral("live words ").repeated(300);
    chat.context = QStringLiteral("course notes ").repeated(500);
    return chat;
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("PULSE_SERVER", "unix:/nonexistent/lectaro-no-server");
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
    QApplication qapp(argc, argv);
    config::ensureDataDir();

    storage::HistoryDb db(config::historyDbPath());
    QStringList ids;
    for (const QString& topic : {QStringLiteral("thermodynamics"), QStringLiteral("genetics")}) {
        const storage::ChatSession chat = bigChat(topic);
        const QString id = db.createChatSession().id;
        db.saveChatSession(id, chat.transcript, chat.answersText, chat.context, chat.conversationHistory,
                           chat.sessionQaPairs);
        ids << id;
    }

    auto app = std::make_unique<ui::AssistantApp>(
        lectaro::app::overlayParts(QStringLiteral("token"), QStringLiteral("http://127.0.0.1:9")));
    app->show();
    spinFor(200);

    // 1. Switching: each switch's whole UI-thread work, and the longest stall over 20 switches.
    StallMeter meter;
    meter.start();
    QElapsedTimer total;
    total.start();
    double worstCpu = 0;
    for (int i = 0; i < 20; ++i) {
        const QString target = ids[i % 2] == app->currentSessionId() ? ids[(i + 1) % 2] : ids[i % 2];
        const double cpu = threadCpuMs();
        app->switchChat(target);
        spinUntil([&] { return app->currentSessionId() == target; }, 10000);
        QCoreApplication::processEvents(); // the repaint that follows
        worstCpu = std::max(worstCpu, threadCpuMs() - cpu);
    }
    const qint64 switching = total.elapsed();
    const qint64 switchStall = meter.stop();
    app->storageWorker().waitIdle();
    std::printf("chat switch, 2 x 500 answers: longest UI-thread stall %lld ms, most UI-thread CPU for one switch "
                "%.1f ms (20 switches in %lld ms)\n",
                static_cast<long long>(switchStall), worstCpu, static_cast<long long>(switching));

    // 2. Another process holds the exclusive lock for 3 s while answers keep coming.
    QProcess holder;
    holder.start(QStringLiteral("sqlite3"), {config::historyDbPath()});
    holder.waitForStarted();
    holder.write("BEGIN EXCLUSIVE;\nSELECT 'locked';\n");
    spinUntil([&] { return holder.readAllStandardOutput().contains("locked"); }, 5000);
    meter.start();
    QElapsedTimer held;
    held.start();
    int answers = 0;
    while (held.elapsed() < 3000) {
        app->chatSession().saveQaHistory(QStringLiteral("q%1").arg(answers), QStringLiteral("a"), QStringLiteral("en"),
                                         {});
        app->chatSession().scheduleAutosave();
        ++answers;
        spinFor(100);
    }
    const qint64 lockedStall = meter.stop();
    const int queued = app->storageWorker().pending();
    holder.write("COMMIT;\n.quit\n");
    holder.closeWriteChannel();
    holder.waitForFinished();
    app->storageWorker().waitIdle();
    std::printf("history.db locked by another process for 3 s, %d answers saved: longest UI-thread stall %lld ms; "
                "%d writes were waiting, %lld rows stored after the lock went\n",
                answers, static_cast<long long>(lockedStall), queued, static_cast<long long>(db.countQaHistory()));

    // For comparison: the same write on the UI thread, as before the storage worker.
    holder.start(QStringLiteral("sqlite3"), {config::historyDbPath()});
    holder.waitForStarted();
    holder.write("BEGIN EXCLUSIVE;\nSELECT 'locked';\n");
    spinUntil([&] { return holder.readAllStandardOutput().contains("locked"); }, 5000);
    QElapsedTimer direct;
    direct.start();
    db.saveQaHistory(QStringLiteral("direct"), QStringLiteral("a"));
    std::printf("the same write on the UI thread would stall it %lld ms\n", static_cast<long long>(direct.elapsed()));
    holder.write("COMMIT;\n.quit\n");
    holder.closeWriteChannel();
    holder.waitForFinished();
    app.reset();
    return 0;
}
