/*
 * Keeps accounts, session tokens, code sign-in attempts, ratings and login failure counters in one
 * SQLite file. open() prepares the file, the connection and the tables before it hands out a
 * store, and the store closes the connection when it is destroyed. Each query method then locks
 * m_mutex, prepares a Statement, binds its values, steps it and turns the step code into its
 * result. The lock must span the whole method because sqlite3_changes() and the error code belong
 * to the shared connection and the next statement overwrites them. An attempt moves from pending
 * to confirmed in confirmCode() and on to used in claimConfirmed().
 */
#include "ServiceStore.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lectaro::svc {

namespace {

// A prepared statement that finalises itself.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) {
        // A failed prepare leaves a null statement: binds then do nothing and step() returns
        // SQLITE_ERROR, so callers can chain bind().step() and test the outcome once.
        if (sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) != SQLITE_OK)
            m_stmt = nullptr;
    }
    ~Statement() { sqlite3_finalize(m_stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return m_stmt != nullptr; }
    // Parameter indexes start at 1, while the column numbers of integer() and text() start at 0.
    // SQLITE_TRANSIENT makes SQLite copy the text, so the string need not outlive the call.
    Statement& bind(int index, const std::string& text) {
        if (m_stmt)
            sqlite3_bind_text(m_stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& bind(int index, std::int64_t value) {
        if (m_stmt)
            sqlite3_bind_int64(m_stmt, index, value);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return m_stmt ? sqlite3_step(m_stmt) : SQLITE_ERROR; }
    // For statements that return no rows; a row counts as failure here, so a SELECT or a RETURNING
    // clause needs step().
    bool run() { return step() == SQLITE_DONE; }
    std::int64_t integer(int column) const { return sqlite3_column_int64(m_stmt, column); }
    // The text is copied because SQLite's pointer dies with the next step or the finalise. The
    // byte count is asked for after sqlite3_column_text(), which may convert the value and so
    // change its length. SQL NULL becomes an empty string.
    std::string text(int column) const {
        const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
        return data ? std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, column))) : std::string();
    }

private:
    sqlite3_stmt* m_stmt = nullptr;
};

// Runs at each open: IF NOT EXISTS keeps existing tables and their rows, but it also means that a
// changed column here does not reach a table that already exists. The ON DELETE CASCADE clauses
// work because open() switches foreign keys on for the connection; SQLite has them off by default.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS users (
    id INTEGER PRIMARY KEY,
    username TEXT NOT NULL UNIQUE,
    password_hash TEXT NOT NULL,
    created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS tokens (
    token_hash TEXT PRIMARY KEY,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    created_ms INTEGER NOT NULL,
    expires_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS tokens_user ON tokens(user_id);
CREATE TABLE IF NOT EXISTS sign_in_attempts (
    auth_hash TEXT PRIMARY KEY,
    code TEXT NOT NULL UNIQUE,
    created_ms INTEGER NOT NULL,
    expires_ms INTEGER NOT NULL,
    state TEXT NOT NULL DEFAULT 'pending',
    user_id INTEGER REFERENCES users(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS ratings (
    id INTEGER PRIMARY KEY,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    rating INTEGER NOT NULL CHECK (rating BETWEEN 1 AND 5),
    created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS login_failures (
    key TEXT PRIMARY KEY,
    count INTEGER NOT NULL,
    last_ms INTEGER NOT NULL
);
)sql";

// Text other than the two names tested reads as Pending, including the column's default 'pending'.
// The strings must match those written by the UPDATE statements below.
AttemptState stateFromText(const std::string& text) {
    if (text == "confirmed")
        return AttemptState::Confirmed;
    if (text == "used")
        return AttemptState::Used;
    return AttemptState::Pending;
}

} // namespace

ServiceStore::ServiceStore(sqlite3* db) : m_db(db) {}

ServiceStore::~ServiceStore() {
    sqlite3_close_v2(m_db);
}

std::unique_ptr<ServiceStore> ServiceStore::open(const std::string& path, std::string* error) {
    // Create the file owner-only before SQLite opens it; its journal files inherit the mode.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
    // The mode given above applies when the call creates the file; a file that already exists
    // keeps its own.
    if (fd < 0) {
        if (error)
            *error = "cannot open " + path;
        return nullptr;
    }
    ::close(fd);

    sqlite3* db = nullptr;
    const int rc =
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually returns a handle even when opening fails, and it carries the detailed
        // message; without one, the text for the bare code is used. The handle still has to be
        // closed, and closing null does nothing.
        if (error)
            *error = std::string("cannot open ") + path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close_v2(db);
        return nullptr;
    }
    // From here the store owns the handle, so the early return below closes it too.
    std::unique_ptr<ServiceStore> store(new ServiceStore(db));
    sqlite3_busy_timeout(db, 5000);
    // WAL lets the command-line tool write while the server reads.
    if (!store->exec("PRAGMA journal_mode=WAL") || !store->exec("PRAGMA foreign_keys=ON") || !store->exec(kSchema)) {
        if (error)
            *error = std::string("cannot prepare ") + path + ": " + sqlite3_errmsg(db);
        return nullptr;
    }
    return store;
}

// Takes no lock itself: setPassword() calls it with m_mutex held, and open() before anyone else
// has the store.
bool ServiceStore::exec(const char* sql) {
    return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool ServiceStore::addUser(const std::string& username, const std::string& passwordHash, const std::string& createdAt,
                           bool* exists) {
    std::lock_guard lock(m_mutex);
    Statement st(m_db, "INSERT INTO users (username, password_hash, created_at) VALUES (?, ?, ?)");
    const int rc = st.bind(1, username).bind(2, passwordHash).bind(3, createdAt).step();
    // username is the one UNIQUE column of the table, so this code means the name is taken; other
    // failures leave *exists false.
    if (exists)
        *exists = sqlite3_extended_errcode(m_db) == SQLITE_CONSTRAINT_UNIQUE;
    return rc == SQLITE_DONE;
}

std::optional<UserRecord> ServiceStore::findUser(const std::string& username) {
    std::lock_guard lock(m_mutex);
    Statement st(m_db, "SELECT id, username, password_hash FROM users WHERE username = ?");
    if (st.bind(1, username).step() != SQLITE_ROW)
        return std::nullopt;
    return UserRecord{st.integer(0), st.text(1), st.text(2)};
}

std::optional<std::string> ServiceStore::usernameById(std::int64_t id) {
    std::lock_guard lock(m_mutex);
    Statement st(m_db, "SELECT username FROM users WHERE id = ?");
    if (st.bind(1, id).step() != SQLITE_ROW)
        return std::nullopt;
    return st.text(0);
}

// The new hash and the removal of the user's tokens commit together, so no old session survives a
// changed password. BEGIN IMMEDIATE takes the write lock at once, before either statement runs.
bool ServiceStore::setPassword(const std::string& username, const std::string& passwordHash) {
    std::lock_guard lock(m_mutex);
    if (!exec("BEGIN IMMEDIATE"))
        return false;
    Statement update(m_db, "UPDATE users SET password_hash = ? WHERE username = ?");
    // The count is read before the DELETE below replaces it. An unknown name updates 0 rows, which
    // leads to the rollback.
    const bool updated = update.bind(1, passwordHash).bind(2, username).run() && sqlite3_changes(m_db) == 1;
    Statement revoke(m_db, "DELETE FROM tokens WHERE user_id = (SELECT id FROM users WHERE username = ?)");
    if (!updated || !revoke.bind(1, username).run()) {
        exec("ROLLBACK");
        return false;
    }
    return exec("COMMIT");
}

bool ServiceStore::deleteUser(const std::string& username) {
    std::lock_guard lock(m_mutex);
    Statement st(m_db, "DELETE FROM users WHERE username = ?");
    // Tokens, attempts and ratings go through the cascades. sqlite3_changes() leaves cascaded rows
    // out, so a user with 3 tokens still gives 1.
    return st.bind(1, username).run() && sqlite3_changes(m_db) == 1;
}

std::optional<std::vector<std::string>> ServiceStore::listUsers() {
    std::lock_guard lock(m_mutex);
    Statement st(m_db, "SELECT username FROM users ORDER BY username");
    if (!st.ok())
        return std::nullopt;
    std::vector<std::string> names;
    int rc;
    while ((rc = st.step()) == SQLITE_ROW)
        names.push_back(st.text(0));
    // The loop also ends on an error; returning nothing then keeps a partial list from passing for
    // a complete one. No users at all gives an empty list.
    if (rc != SQLITE_DONE)
        return std::nullopt;
    return names;
}

bool ServiceStore::storeToken(const std::string& tokenDigest, std::int64_t userId, std::int64_t createdMs,
                              std::int64_t expiresMs) {
    std::lock_guard lock(m_mutex);
    Statement st(m_db, "INSERT INTO tokens (token_hash, user_id, created_ms, expires_ms) VALUES (?, ?, ?, ?)");
    // An unknown userId fails on the foreign key and a repeated digest on the primary key; both
    // give false.
    return st.bind(1, tokenDigest).bind(2, userId).bind(3, createdMs).bind(4, expiresMs).run();
}

std::optional<UserRecord> ServiceStore::tokenUser(const std::string& tokenDigest, std::int64_t nowMs) {
    std::lock_guard lock(m_mutex);
    // A token ends at the very millisecond it expires: with expires_ms 1000 it is found at 999 but
    // not at 1000, the same limit purgeExpired() deletes by.
    Statement st(m_db, "SELECT u.id, u.username FROM tokens t JOIN users u ON u.id = t.user_id "
                       "WHERE t.token_hash = ? AND t.expires_ms > ?");
    if (st.bind(1, tokenDigest).bind(2, nowMs).step() != SQLITE_ROW)
        return std::nullopt;
    return UserRecord{st.integer(0), st.text(1), {}};
}

void ServiceStore::purgeExpired(std::int64_t nowMs, std::int64_t attemptRetentionMs) {
    std::lock_guard lock(m_mutex);
    Statement tokens(m_db, "DELETE FROM tokens WHERE expires_ms <= ?");
    tokens.bind(1, nowMs).run();
    Statement attempts(m_db, "DELETE FROM sign_in_attempts WHERE expires_ms <= ?");
    // Attempts outlive their expiry by the retention, so confirmCode() can answer Expired instead
    // of NoSuchCode. With expiry 1000 and retention 500, the row goes once nowMs reaches 1500;
    // until then its code stays taken.
    attempts.bind(1, nowMs - attemptRetentionMs).run();
}

void ServiceStore::purgeFailures(std::int64_t olderThanMs) {
    std::lock_guard lock(m_mutex);
    Statement st(m_db, "DELETE FROM login_failures WHERE last_ms <= ?");
    st.bind(1, olderThanMs).run();
}

bool ServiceStore::addAttempt(const std::string& authDigest, const std::string& code, std::int64_t createdMs,
                              std::int64_t expiresMs, bool* codeTaken) {
    std::lock_guard lock(m_mutex);
    Statement st(m_db, "INSERT INTO sign_in_attempts (auth_hash, code, created_ms, expires_ms) VALUES (?, ?, ?, ?)");
    const int rc = st.bind(1, authDigest).bind(2, code).bind(3, createdMs).bind(4, expiresMs).step();
    // A repeated auth_hash violates the primary key, which has a different extended code, so the
    // flag points to the code column.
    if (codeTaken)
        *codeTaken = rc != SQLITE_DONE && sqlite3_extended_errcode(m_db) == SQLITE_CONSTRAINT_UNIQUE;
    return rc == SQLITE_DONE;
}

std::optional<int> ServiceStore::pendingAttempts(std::int64_t nowMs) {
    std::lock_guard lock(m_mutex);
    Statement st(m_db, "SELECT COUNT(*) FROM sign_in_attempts WHERE state = 'pending' AND expires_ms > ?");
    // COUNT(*) yields a row even when nothing matches, so a missing row means the query failed.
    if (st.bind(1, nowMs).step() != SQLITE_ROW)
        return std::nullopt;
    return static_cast<int>(st.integer(0));
}

// Expired attempts are returned as well; the caller has to compare expiresMs. An attempt nobody
// confirmed has user 0.
std::optional<AttemptRecord> ServiceStore::attempt(const std::string& authDigest) {
    std::lock_guard lock(m_mutex);
    Statement st(m_db, "SELECT state, expires_ms, COALESCE(user_id, 0) FROM sign_in_attempts WHERE auth_hash = ?");
    if (st.bind(1, authDigest).step() != SQLITE_ROW)
        return std::nullopt;
    return AttemptRecord{stateFromText(st.text(0)), st.integer(1), st.integer(2)};
}

bool ServiceStore::claimConfirmed(const std::string& authDigest) {
    std::lock_guard lock(m_mutex);
    // Test and change are one statement, so of several callers with the same digest one changes
    // the row; the others match nothing and get false.
    Statement st(m_db, "UPDATE sign_in_attempts SET state = 'used' WHERE auth_hash = ? AND state = 'confirmed'");
    return st.bind(1, authDigest).run() && sqlite3_changes(m_db) == 1;
}

ConfirmResult ServiceStore::confirmCode(const std::string& code, std::int64_t userId, std::int64_t nowMs) {
    std::lock_guard lock(m_mutex);
    Statement find(m_db, "SELECT state, expires_ms FROM sign_in_attempts WHERE code = ?");
    const int rc = find.bind(1, code).step();
    if (rc == SQLITE_DONE)
        return ConfirmResult::NoSuchCode;
    if (rc != SQLITE_ROW)
        return ConfirmResult::Failed;
    // Covers used attempts too, and comes before the expiry test: a confirmed code past its expiry
    // still reports AlreadyConfirmed.
    if (stateFromText(find.text(0)) != AttemptState::Pending)
        return ConfirmResult::AlreadyConfirmed;
    if (find.integer(1) <= nowMs)
        return ConfirmResult::Expired;
    // The state and expiry are checked again in the update so a race cannot confirm twice.
    Statement update(m_db, "UPDATE sign_in_attempts SET state = 'confirmed', user_id = ? "
                           "WHERE code = ? AND state = 'pending' AND expires_ms > ?");
    if (!update.bind(1, userId).bind(2, code).bind(3, nowMs).run())
        return ConfirmResult::Failed;
    return sqlite3_changes(m_db) == 1 ? ConfirmResult::Confirmed : ConfirmResult::Expired;
}

bool ServiceStore::addRating(std::int64_t userId, int rating, const std::string& createdAt) {
    std::lock_guard lock(m_mutex);
    Statement st(m_db, "INSERT INTO ratings (user_id, rating, created_at) VALUES (?, ?, ?)");
    // The table's CHECK refuses ratings outside 1 to 5, which gives false.
    return st.bind(1, userId).bind(2, std::int64_t{rating}).bind(3, createdAt).run();
}

std::optional<std::vector<RatingRecord>> ServiceStore::listRatings() {
    std::lock_guard lock(m_mutex);
    Statement st(m_db, "SELECT r.created_at, u.username, r.rating FROM ratings r JOIN users u ON u.id = r.user_id "
                       "ORDER BY r.id");
    if (!st.ok())
        return std::nullopt;
    std::vector<RatingRecord> out;
    int rc;
    while ((rc = st.step()) == SQLITE_ROW)
        out.push_back(RatingRecord{st.text(0), st.text(1), static_cast<int>(st.integer(2))});
    if (rc != SQLITE_DONE)
        return std::nullopt;
    return out;
}

FailureCount ServiceStore::failures(const std::string& key) {
    std::lock_guard lock(m_mutex);
    Statement st(m_db, "SELECT count, last_ms FROM login_failures WHERE key = ?");
    // An unknown key and a failed read both give a zero count. The count comes back as stored,
    // however old; the caller can judge its age by lastMs.
    if (st.bind(1, key).step() != SQLITE_ROW)
        return {};
    return FailureCount{static_cast<int>(st.integer(0)), st.integer(1)};
}

// Inserts or updates in one statement, so no failure is lost between reading and writing the
// count. With nowMs 10000 and windowMs 3000, a last failure at 7000 or earlier restarts the count
// at 1, while one at 7001 adds to it. Each failure moves last_ms, so the window runs from the
// latest one.
FailureCount ServiceStore::recordFailure(const std::string& key, std::int64_t nowMs, std::int64_t windowMs) {
    std::lock_guard lock(m_mutex);
    Statement st(m_db, "INSERT INTO login_failures (key, count, last_ms) VALUES (?1, 1, ?2) "
                       "ON CONFLICT(key) DO UPDATE SET "
                       "count = CASE WHEN last_ms <= ?2 - ?3 THEN 1 ELSE count + 1 END, last_ms = ?2 "
                       "RETURNING count, last_ms");
    // RETURNING delivers the stored values as a row, hence step() and not run(). A zero count
    // means that the write failed.
    if (st.bind(1, key).bind(2, nowMs).bind(3, windowMs).step() != SQLITE_ROW)
        return {};
    return FailureCount{static_cast<int>(st.integer(0)), st.integer(1)};
}

void ServiceStore::clearFailures(const std::string& key) {
    std::lock_guard lock(m_mutex);
    Statement st(m_db, "DELETE FROM login_failures WHERE key = ?");
    st.bind(1, key).run();
}

} // namespace lectaro::svc
