#pragma once

#include "core/storage/Sqlite.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

// Failed sign-ins counted for one key of the login throttle.
struct FailureCount {
    int count = 0;
    std::int64_t lastMs = 0;
};

// The throttle's record for a sign-in from one address under one name: the failures of this
// name from this address, the failures of the address under any name, and when this name last
// signed in from this address (0: never).
struct ThrottleState {
    FailureCount pair;
    FailureCount address;
    std::int64_t signedInMs = 0;
};

// What the throttle decided for an attempt: refused (nothing is written), or allowed with the
// counts to store before the password is checked.
struct ThrottleStep {
    bool allowed = false;
    std::int64_t retryAfterMs = 0;
    FailureCount pair;    // to store when allowed
    FailureCount address; // to store when allowed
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
    // Replaces the password, revokes the user's sessions and lifts their sign-in delays; false
    // when there is no such user.
    bool setPassword(const std::string& username, const std::string& passwordHash);
    // Removes the user with their sessions, attempts and ratings; false when there is no such user.
    bool deleteUser(const std::string& username);
    std::optional<std::vector<std::string>> listUsers();

    bool storeToken(const std::string& tokenDigest, std::int64_t userId, std::int64_t createdMs,
                    std::int64_t expiresMs);
    // The user (id and name, no hash) behind an unexpired token, or nothing.
    std::optional<UserRecord> tokenUser(const std::string& tokenDigest, std::int64_t nowMs);
    void purgeExpired(std::int64_t nowMs, std::int64_t attemptRetentionMs);

    // False with *codeTaken set when the code is in use by another attempt. Makes room first: an
    // address keeps at most perAddress pending attempts and the service at most total, the
    // oldest giving way, so nobody is refused a code because others asked for many.
    bool addAttempt(const std::string& authDigest, const std::string& code, std::int64_t createdMs,
                    std::int64_t expiresMs, const std::string& address, int perAddress, int total, bool* codeTaken);
    std::optional<int> pendingAttempts(std::int64_t nowMs);
    std::optional<AttemptRecord> attempt(const std::string& authDigest);
    // Moves a confirmed attempt to used; true only for the one caller that made the move.
    bool claimConfirmed(const std::string& authDigest);
    ConfirmResult confirmCode(const std::string& code, std::int64_t userId, std::int64_t nowMs);

    bool addRating(std::int64_t userId, int rating, const std::string& createdAt);
    // Every rating, oldest first.
    std::optional<std::vector<RatingRecord>> listRatings();

    // In one transaction: reads the throttle state of (name, address), lets decide() rule on it
    // and, when it allows the attempt, stores its counts. Nothing when the state cannot be read;
    // *stored tells whether the counts reached the file.
    std::optional<ThrottleStep> stepThrottle(const std::string& name, const std::string& address,
                                             const std::function<ThrottleStep(const ThrottleState&)>& decide,
                                             bool* stored);
    // After a correct password: the pair's failures are forgotten and it is remembered as known;
    // the failure counted for the address before the check is taken back.
    bool recordSignIn(const std::string& name, const std::string& address, std::int64_t nowMs);
    // Lifts every sign-in delay of the name; false when there is no such user.
    bool unlockUser(const std::string& username);
    // Forgets failures older than the window and known pairs older than the retention.
    void purgeThrottle(std::int64_t nowMs, std::int64_t failureWindowMs, std::int64_t knownRetentionMs);

private:
    explicit ServiceStore(storage::SqliteConnection db);

    storage::SqliteConnection m_db;
    std::mutex m_mutex;
};

} // namespace lectaro::svc
