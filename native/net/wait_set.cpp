/*
 * Collects descriptors and the earliest deadline, then hands them to one poll or ppoll call. ready
 * reads that call's results until the next reset.
 */
#include "net/wait_set.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "base/log.h"

namespace hv {

void WaitSet::reset() {
    m_count = 0;
    m_deadline.reset();
}

void WaitSet::watch(int fd, bool readable, bool writable) {
    // A full set drops fd without a word: the 41st descriptor is never watched, and ready never
    // reports it.
    if (fd < 0 || m_count >= m_fds.size()) return;
    short events = 0;
    if (readable) events |= POLLIN;
    if (writable) events |= POLLOUT;
    m_fds[m_count++] = pollfd{fd, events, 0};
}

void WaitSet::until(Deadline deadline) {
    if (!m_deadline || deadline < *m_deadline) m_deadline = deadline;
}

bool WaitSet::watching(int fd, bool writable) const {
    for (size_t i = 0; i < m_count; ++i) {
        if (m_fds[i].fd == fd && (!writable || (m_fds[i].events & POLLOUT) != 0)) return true;
    }
    return false;
}

NetResult WaitSet::wait() {
    // revents is cleared first, so an interrupted wait, which still answers Ok, leaves ready false
    // for every descriptor.
    for (size_t i = 0; i < m_count; ++i) m_fds[i].revents = 0;
    // Nanoseconds to wait; negative: no deadline.
    int64_t waitNs = -1;
    if (m_deadline) {
        const int64_t left = *m_deadline - steadyNowNs();
        // A deadline that has already passed gives 0, a wait that only looks and does not block.
        waitNs = left > 0 ? left : 0;
    }
#ifdef __linux__
    timespec timeout{};
    timeout.tv_sec = static_cast<time_t>(waitNs / 1000000000);
    timeout.tv_nsec = static_cast<long>(waitNs % 1000000000);
    const int result = ppoll(m_fds.data(), static_cast<nfds_t>(m_count), waitNs < 0 ? nullptr : &timeout, nullptr);
#else
    // Whole milliseconds, rounded up: waking before a deadline would only
    // lead to another wait.
    int timeoutMs = -1;
    if (waitNs >= 0) {
        // For example, 1.5 ms left gives (1500000 + 999999) / 1000000 = 2 ms.
        const int64_t ms = (waitNs + 999999) / 1000000;
        timeoutMs = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }
    const int result = poll(m_fds.data(), static_cast<nfds_t>(m_count), timeoutMs);
#endif
    if (result >= 0 || errno == EINTR) return NetResult::Ok;
    logMessage("Could not wait for the network: %s", std::strerror(errno));
    return NetResult::Failed;
}

bool WaitSet::ready(int fd) const {
    for (size_t i = 0; i < m_count; ++i) {
        // Any nonzero revents counts, so POLLERR, POLLHUP or POLLNVAL make fd ready too.
        if (m_fds[i].fd == fd && m_fds[i].revents != 0) return true;
    }
    return false;
}

}  // namespace hv
