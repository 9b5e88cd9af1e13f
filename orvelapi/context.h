// The request context: the caller's cancellation signal and deadline for one
// operation. It travels with the request to the editors and the HTTP doer,
// which abandons the exchange when the context ends.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "orvelapi/error.h"

namespace orvelapi {

class Context {
public:
    using Clock = std::chrono::steady_clock;

    // A context that never ends.
    static Context Background() { return Context{}; }
    // A context that ends at the deadline.
    static Context WithDeadline(Clock::time_point deadline);
    static Context WithTimeout(Clock::duration timeout) { return WithDeadline(Clock::now() + timeout); }
    // A context that ends when cancel() is called on it or on a copy of it.
    static Context WithCancel();

    // Ends a context made by WithCancel (and every copy of it); no effect on others.
    void cancel() const;

    std::optional<Clock::time_point> deadline() const { return m_deadline; }
    // Empty while the context has not ended; else "context canceled" or
    // "context deadline exceeded".
    Status err() const;

private:
    std::optional<Clock::time_point> m_deadline;
    std::shared_ptr<std::atomic<bool>> m_cancelled;
};

}  // namespace orvelapi
