#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace lectaro::svc {

struct UserRecord {
    std::int64_t id = 0;
    std::string username;
    std::string passwordHash;
};

// State of a code sign-in attempt: waiting for the operator, confirmed (token not yet handed
// out), or used (its token went out once).
enum class AttemptState { Pending, Confirmed, Used };

struct AttemptRecord {
    AttemptState state = AttemptState::Pending;
    std::int64_t expiresMs = 0;
    std::int64_t userId = 0; // set once confirmed
};

enum class ConfirmResult { Confirmed, NoSuchCode, Expired, AlreadyConfirmed, Failed };

struct RatingRecord {
    std::string createdAt;
    std::string username;
    int rating = 0;
};

struct FailureCount {
    int count = 0;
    std::int64_t lastMs = 0;
};

// The service's own SQLite file: accounts, session tokens (hashes only), code sign-in attempts
// (id hashes only), ratings and failed-login counters. One connection, serialised by a mutex;
// every method is one short statement or transaction. Methods that can fail report it as false
// or an empty optional; nothing throws.
class ServiceStore {
public:
    ~ServiceStore();
    ServiceStore(const ServiceStore&) = delete;
    ServiceStore& operator=(const ServiceStore&) = delete;

    // Opens (creating with owner-only permissions) the file and its tables.
    static std::unique_ptr<ServiceStore> open(const std::string& path, std::string* error);

    // False with *exists set when the name is taken.
    bool addUser(const std::string& username, const std::string& passwordHash, const std::string& createdAt,
                 bool* exists);
    std::optional<UserRecord> findUser(const std::string& username);
    std::optional<std::string> usernameById(std::int64_t id);
    // Replaces the password and revokes the user's sessions; false when there is no such user.
    bool setPassword(const std::string& username, const std::string& passwordHash);
    // Removes the user with their sessions, attempts and ratings; false when there is no such user.
    bool deleteUser(const std::string& username);
    std::optional<std::vector<std::string>> listUsers();

    bool storeToken(const std::string& tokenDigest, std::int64_t userId, std::int64_t createdMs,
                    std::int64_t expiresMs);
    // The user (id and name, no hash) behind an unexpired token, or nothing.
    std::optional<UserRecord> tokenUser(const std::string& tokenDigest, std::int64_t nowMs);
    void purgeExpired(std::int64_t nowMs, std::int64_t attemptRetentionMs);

    // False with *codeTaken set when the code is in use by another attempt.
    bool addAttempt(const std::string& authDigest, const std::string& code, std::int64_t createdMs,
                    std::int64_t expiresMs, bool* codeTaken);
    std::optional<int> pendingAttempts(std::int64_t nowMs);
    std::optional<AttemptRecord> attempt(const std::string& authDigest);
    // Moves a confirmed attempt to used; true only for the one caller that made the move.
    bool claimConfirmed(const std::string& authDigest);
    ConfirmResult confirmCode(const std::string& code, std::int64_t userId, std::int64_t nowMs);

    bool addRating(std::int64_t userId, int rating, const std::string& createdAt);
    // Every rating, oldest first.
    std::optional<std::vector<RatingRecord>> listRatings();

    FailureCount failures(const std::string& key);
    // Counts one failure; a count whose last failure is older than windowMs starts again at 1.
    FailureCount recordFailure(const std::string& key, std::int64_t nowMs, std::int64_t windowMs);
    void clearFailures(const std::string& key);
    // Forgets counts whose last failure is at or before the time.
    void purgeFailures(std::int64_t olderThanMs);

private:
    explicit ServiceStore(sqlite3* db);
    bool exec(const char* sql);

    sqlite3* m_db;
    std::mutex m_mutex;
};

} // namespace lectaro::svc
