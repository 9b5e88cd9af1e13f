// How much terminal output of one session may wait in the program's queue.
// A fast agent and a slow terminal would otherwise grow the queue without
// end; dropping is no answer (what the user sees would be corrupt), so the
// poster (the library's dispatcher thread, which only delivers events) waits
// until the reader has taken some.
//
// Only a claimed session is held to the limit: one whose output a reader
// takes (binding/event_queues.h, ClaimedOutput). Output of a session nobody
// claims is queued without waiting, so that no reader's absence can hold the
// dispatcher for good; in this program a session has output only between its
// established and ended states, while one of the modes claims it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

namespace orvelcli::native {

class SessionOutputBound {
public:
    static constexpr std::size_t kLimitBytes = 4 * 1024 * 1024;
    // A waiting poster goes on once the reader has taken the queue down to
    // here, so that poster and reader do not take turns event by event.
    static constexpr std::size_t kResumeBytes = kLimitBytes / 2;

    void claim(std::int32_t idx) { m_claimed.insert(idx); }
    void release(std::int32_t idx) { m_claimed.erase(idx); }
    bool claimed(std::int32_t idx) const { return m_claimed.count(idx) != 0; }
    // Bytes of this session's output in the queue.
    std::size_t queued(std::int32_t idx) const;

    template <typename Event>
    bool full(const Event& e) const {
        return claimed(e.Idx) && queued(e.Idx) + e.Data.size() > kLimitBytes;
    }
    template <typename Event>
    bool hasRoom(const Event& e) const {
        return !claimed(e.Idx) || queued(e.Idx) <= kResumeBytes;
    }
    template <typename Event>
    void added(const Event& e) {
        m_queued[e.Idx] += e.Data.size();
    }
    template <typename Event>
    bool taken(const Event& e) {
        return take(e.Idx, e.Data.size());
    }

private:
    // True when the session's queue just came down to the resume mark.
    bool take(std::int32_t idx, std::size_t bytes);

    std::unordered_map<std::int32_t, std::size_t> m_queued;
    std::unordered_set<std::int32_t> m_claimed;
};

}  // namespace orvelcli::native
