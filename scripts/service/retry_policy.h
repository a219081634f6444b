// When a request to the object store is sent again after it failed, and how
// long to wait first.
//
// Only requests that can be repeated without effect are ever retried here:
// the PUT of an object or of one of its parts (the same bytes under the same
// name again), and the abort of a multipart upload. The upload token, the
// registration and every draft write are not: each one repeated would hand
// out, record or write something a second time.
//
// A failure is worth another try when it says nothing about the request
// itself: the connection could not be made or broke off, the peer stalled
// past the wait's time-out, or the store answered 408, 429 or a 5xx. Any
// other answer (a 4xx: a bad signature, a digest that does not match, a
// refused key) would come back the same, and a call that ran past its whole
// limit means a line slower than the floor rate, which another try only
// makes longer.
#pragma once

#include <chrono>
#include <optional>

#include "service/http_client.h"

namespace gadri::service {

// Tries in all, the first one included.
inline constexpr int kMaxTries = 5;

// The wait before try n+1 after n failed tries (n from 1) grows as
// kRetryBase * 2^(n-1), capped at kRetryCap; half of it is fixed and the
// other half drawn at random, so that parts that failed together do not all
// come back at the same moment.
inline constexpr std::chrono::milliseconds kRetryBase{200};
inline constexpr std::chrono::milliseconds kRetryCap{5000};

// How one try ended, as far as the decision needs: the reply's status, or
// the kind of transport failure.
struct TryOutcome {
    long status = 0;                                  // 0: no reply
    std::optional<TransportError::Kind> transport;  // set when there was no reply
};

// Whether the failed try is worth another.
bool worth_retrying(const TryOutcome& outcome);

// The wait after `failed_tries` (from 1) failed tries, for a draw `unit` in
// [0, 1): between half the grown wait and all of it.
std::chrono::milliseconds retry_delay(int failed_tries, double unit);

}  // namespace gadri::service
