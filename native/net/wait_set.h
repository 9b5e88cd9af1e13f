// One wait of a thread on everything that can give it work: descriptors to
// watch for reading or writing and the earliest of its deadlines (steady
// clock). Filled afresh before every wait.
#pragma once

#include <poll.h>

#include <array>
#include <cstddef>
#include <optional>

#include "base/clock.h"
#include "net/net_result.h"

namespace hv {

class WaitSet {
public:
    // The session's socket, its wake-up descriptor and one per relay tunnel.
    static constexpr size_t kMaxDescriptors = 40;

    // No descriptor, no deadline: a wait would last until a signal.
    void reset();
    // Watches fd (ignored when negative or when the set is full).
    void watch(int fd, bool readable, bool writable);
    // The wait ends by then at the latest; the earliest of all given counts.
    void until(Deadline deadline);
    // The wait only looks at the descriptors and does not block.
    void now() { until(steadyNowNs()); }

    std::optional<Deadline> deadline() const { return m_deadline; }
    size_t watched() const { return m_count; }
    bool watching(int fd, bool writable) const;

    // Blocks until a watched descriptor is ready, the deadline has come or
    // a signal arrives. Failed, after a log line, when the system cannot
    // wait.
    NetResult wait();
    // After wait: fd is ready (an error or hang-up counts as ready).
    bool ready(int fd) const;

private:
    std::array<pollfd, kMaxDescriptors> m_fds{};
    size_t m_count = 0;
    std::optional<Deadline> m_deadline;
};

}  // namespace hv
