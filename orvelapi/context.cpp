/*
 * Builds the two kinds of ending context and reports which end has been reached; copies share the
 * cancel flag through a shared pointer.
 */
#include "orvelapi/context.h"

namespace orvelapi {

Context Context::WithDeadline(Clock::time_point deadline) {
    Context ctx;
    ctx.m_deadline = deadline;
    return ctx;
}

Context Context::WithCancel() {
    Context ctx;
    ctx.m_cancelled = std::make_shared<std::atomic<bool>>(false);
    return ctx;
}

void Context::cancel() const {
    if (m_cancelled) m_cancelled->store(true, std::memory_order_release);
}

Status Context::err() const {
    // Cancellation is reported ahead of an expired deadline.
    if (m_cancelled && m_cancelled->load(std::memory_order_acquire)) return makeError("context canceled");
    if (m_deadline && Clock::now() >= *m_deadline) return makeError("context deadline exceeded");
    return std::nullopt;
}

}  // namespace orvelapi
