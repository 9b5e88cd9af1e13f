// What the echoes of one kind of this side's stamps (its pings, or its
// pongs) are worth on one path. The stamp key tells whether an echo is a
// stamp this side made for the path and when it left; an echo proves that
// the path's address receives, and counts once. Echoes are matched by age,
// so that no number of forged messages between a stamp and its echo can push
// the stamp out. Network thread only.
#pragma once

#include <cstdint>
#include <optional>

namespace hv {

class EchoWindow {
public:
    // What an echoed stamp is.
    enum class Echo : uint8_t {
        Foreign,  // not one this side wrote on the path within the window
        Stale,    // written here, but not after the newest one taken
        Fresh,    // written here, after the newest one taken
    };

    // A window for records that are not used yet.
    EchoWindow() = default;
    // The window of a path that starts at openedMs: a stamp written for its
    // address before then was written for a path that is gone, whose echoes
    // (replays included) prove nothing about this one.
    explicit EchoWindow(uint64_t openedMs) : m_openedMs(openedMs) {}

    // What an echo is, given when its stamp left (nothing: no stamp of this
    // side's for the path and kind within the window).
    Echo classify(std::optional<uint64_t> sentAtMs) const;
    // As classify; a fresh echo is taken, so that it and every echo of an
    // earlier stamp count no more: a replay proves nothing.
    Echo take(std::optional<uint64_t> sentAtMs);
    // Some echo was taken: the path's address has shown that it receives.
    bool anyTaken() const { return m_anyTaken; }

private:
    uint64_t m_openedMs = 0;
    uint64_t m_lastTakenMs = 0;  // when the newest stamp taken was sent
    bool m_anyTaken = false;
};

}  // namespace hv
