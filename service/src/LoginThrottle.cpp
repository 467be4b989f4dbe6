#include "LoginThrottle.h"

#include <algorithm>

namespace lectaro::svc {

std::int64_t retryAfterMs(const FailureCount& failures, const ThrottlePolicy& policy, std::int64_t nowMs) {
    if (failures.count < policy.freeFailures || nowMs - failures.lastMs >= kFailureWindowMs)
        return 0;
    const int doublings = std::min(failures.count - policy.freeFailures, 20);
    const std::int64_t delay = std::min(policy.baseDelayMs << doublings, policy.maxDelayMs);
    return std::max<std::int64_t>(0, failures.lastMs + delay - nowMs);
}

} // namespace lectaro::svc
