#include "core/storage/HistoryPager.h"

#include "core/util/PostToUi.h"

#include <algorithm>
#include <mutex>
#include <thread>

namespace lectaro::storage {

std::vector<StyledRun> renderHistoryPage(const std::vector<QaRecord>& rows) {
    std::vector<StyledRun> runs;
    if (rows.empty()) {
        runs.push_back({QStringLiteral("  No history yet.\n"), QStringLiteral("date_tag")});
        return runs;
    }
    const QString separator = QString(50, QLatin1Char('-')) + QLatin1Char('\n');
    for (const QaRecord& row : rows) {
        QString date = row.createdAt.left(16);
        date.replace(QLatin1Char('T'), QLatin1Char(' '));
        runs.push_back({QStringLiteral("  ") + date + QLatin1Char('\n'), QStringLiteral("date_tag")});
        runs.push_back({QStringLiteral("Q: ") + row.question + QLatin1Char('\n'), QStringLiteral("q_tag")});
        runs.push_back({QStringLiteral("A: ") + row.answer + QLatin1Char('\n'), QStringLiteral("a_tag")});
        runs.push_back({separator, QStringLiteral("sep_tag")});
    }
    return runs;
}

// What the workers share with the pager: where results go, cleared when the pager goes, so a
// worker that outlives its window drops its result.
struct HistoryPager::Shared {
    std::mutex mutex;
    HistoryPager* receiver = nullptr;
};

HistoryPager::HistoryPager(HistoryDb db, QString username, QObject* parent)
    : QObject(parent), m_db(std::move(db)), m_username(std::move(username)), m_shared(std::make_shared<Shared>()) {
    m_shared->receiver = this;
}

HistoryPager::~HistoryPager() {
    std::lock_guard lock(m_shared->mutex);
    m_shared->receiver = nullptr;
}

void HistoryPager::open() {
    m_offset = 0;
    start(true, false);
}

void HistoryPager::prevPage() {
    m_offset = std::max<qint64>(0, m_offset - PER_PAGE);
    start(false, false);
}

void HistoryPager::nextPage() {
    m_offset += PER_PAGE;
    start(false, false);
}

void HistoryPager::clearAll() {
    m_total = 0;
    m_offset = 0;
    start(true, true); // counted again after the delete, so the title says what is left
}

QString HistoryPager::pageLabel() const {
    const qint64 page = m_offset / PER_PAGE + 1;
    const qint64 pages = std::max<qint64>(1, (m_total + PER_PAGE - 1) / PER_PAGE);
    return QStringLiteral("%1/%2").arg(page).arg(pages);
}

void HistoryPager::start(bool count, bool clear) {
    const quint64 request = ++m_request;
    ++m_pending;
    std::thread([shared = m_shared, db = m_db, user = m_username, offset = m_offset, request, count, clear] {
        Result result;
        result.request = request;
        if (clear)
            db.clearQaHistory(user);
        if (count) {
            result.counted = true;
            result.total = db.countQaHistory(user);
        }
        result.rows = db.loadQaHistory(PER_PAGE, offset, user);
        std::lock_guard lock(shared->mutex);
        if (HistoryPager* pager = shared->receiver)
            util::postTo(pager, [pager, result = std::move(result)]() mutable { pager->apply(std::move(result)); });
    }).detach();
}

void HistoryPager::apply(Result result) {
    --m_pending;
    // The title shows the newest count taken: the one at opening, or the one after a clear (an
    // opening count arriving after the clear's own is out of date).
    if (result.counted && result.request > m_countedRequest) {
        m_countedRequest = result.request;
        Q_EMIT counted(result.total);
    }
    if (result.request != m_request)
        return; // a newer request is under way; its result is the one to show
    if (result.counted)
        m_total = result.total;
    m_rows = std::move(result.rows);
    Q_EMIT pageLoaded();
}

} // namespace lectaro::storage
