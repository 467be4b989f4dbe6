// Measures how long the history window waits for one page of a user's Q&A history when the
// database holds many rows of several users. Every call opens its own connection, as the
// program does. Prints figures; asserts nothing.

#include "core/storage/HistoryDb.h"
#include "core/storage/Sqlite.h"

#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <vector>

using namespace lectaro::storage;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRows = 100000;
constexpr int kPageSize = 20;
constexpr int kSamples = 2000;

const QStringList kUsers{QStringLiteral("alice"), QStringLiteral("bob"), QStringLiteral("carol"),
                         QStringLiteral("dmitri"), QStringLiteral("")};

struct Figures {
    double median;
    double p90;
    double max;
    double cpuMedian; // processor time of the call: what it costs on an idle machine
};

Figures measure(const std::function<void(int)>& call) {
    std::vector<double> micros;
    std::vector<double> cpuMicros;
    micros.reserve(kSamples);
    cpuMicros.reserve(kSamples);
    for (int i = 0; i < kSamples; ++i) {
        const std::clock_t cpuStart = std::clock();
        const auto start = Clock::now();
        call(i);
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        cpuMicros.push_back(1e6 * static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC);
    }
    std::sort(micros.begin(), micros.end());
    std::sort(cpuMicros.begin(), cpuMicros.end());
    return {micros[micros.size() / 2], micros[micros.size() * 9 / 10], micros.back(), cpuMicros[cpuMicros.size() / 2]};
}

void print(const char* what, const Figures& f) {
    std::printf("%-48s median %8.1f us   p90 %8.1f us   max %8.1f us   cpu median %8.1f us\n", what, f.median, f.p90,
                f.max, f.cpuMedian);
}

// Fills the table in one transaction; the rows of the users are interleaved as real use would mix them.
bool fill(const QString& path) {
    SqliteConnection db = SqliteConnection::open(path, kBusyTimeoutMs);
    SqliteTransaction transaction(db);
    SqliteStatement insert = db.prepare("INSERT INTO qa_history (username, question, answer, language, created_at) "
                                        "VALUES (?1, ?2, ?3, 'en', '2025-03-01T12:00:00.123456')");
    const QString answer = QStringLiteral("An answer of ordinary length, a few sentences explaining the point that "
                                          "was asked, with an example block after it. ")
                               .repeated(3);
    for (int i = 0; i < kRows; ++i) {
        if (!insert.bind(1, kUsers[i % kUsers.size()]) ||
            !insert.bind(2, QStringLiteral("Question number %1 about the lecture?").arg(i)) ||
            !insert.bind(3, answer) || !insert.run())
            return false;
        insert.reset();
    }
    return transaction.commit();
}

} // namespace

int main() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("history.db"));
    HistoryDb db(path);
    db.countQaHistory(); // prepares the schema (and the index) on the new file
    if (!fill(path)) {
        std::fprintf(stderr, "could not fill the database\n");
        return 1;
    }
    const qint64 perUser = db.countQaHistory(QStringLiteral("carol"));
    std::printf("history.db with %d rows across %lld users (%lld rows for the measured user), %d calls each\n", kRows,
                static_cast<long long>(kUsers.size()), static_cast<long long>(perUser), kSamples);

    const auto firstPage = measure([&](int) { db.loadQaHistory(kPageSize, 0, QStringLiteral("carol")); });
    print("load_qa_history(20, 0, user): first page", firstPage);

    const qint64 pages = perUser / kPageSize;
    const auto anyPage = measure([&](int i) {
        db.loadQaHistory(kPageSize, (i % 50) * kPageSize, QStringLiteral("carol")); // the first 50 pages
    });
    print("load_qa_history(20, 20*k, user): pages 1-50", anyPage);

    const auto lastPage =
        measure([&](int) { db.loadQaHistory(kPageSize, (pages - 1) * kPageSize, QStringLiteral("carol")); });
    print("load_qa_history(20, ..., user): last page", lastPage);

    const auto count = measure([&](int) { db.countQaHistory(QStringLiteral("carol")); });
    print("count_qa_history(user)", count);

    // What the history window waits for when it opens: the count, then the first page.
    const auto open = measure([&](int) {
        db.countQaHistory(QStringLiteral("carol"));
        db.loadQaHistory(kPageSize, 0, QStringLiteral("carol"));
    });
    print("history window opening: count + first page", open);

    std::printf("target: median page load <= 1000 us -> %s\n", firstPage.median <= 1000.0 ? "met" : "NOT met");
    const bool windowTarget = open.median <= 5000.0 && lastPage.median <= 5000.0;
    std::printf("target: opening and last page <= 5000 us each (median) -> %s\n", windowTarget ? "met" : "NOT met");
    return 0;
}
