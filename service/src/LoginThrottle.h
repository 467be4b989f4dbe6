#pragma once

#include "ServiceStore.h"

#include <cstdint>

namespace lectaro::svc {

// How many failed sign-ins a key (a user name or an address) may have before each further
// attempt must wait, and how that wait grows: base, doubling per failure, up to the cap.
struct ThrottlePolicy {
    int freeFailures;
    std::int64_t baseDelayMs;
    std::int64_t maxDelayMs;
};

inline constexpr std::int64_t kThrottleBaseDelayMs = 30'000;
inline constexpr std::int64_t kThrottleMaxDelayMs = 15 * 60'000;
// Failures older than this no longer count.
inline constexpr std::int64_t kFailureWindowMs = 60 * 60'000;

// Milliseconds until the key may try again; 0 when it may try now.
std::int64_t retryAfterMs(const FailureCount& failures, const ThrottlePolicy& policy, std::int64_t nowMs);

} // namespace lectaro::svc
