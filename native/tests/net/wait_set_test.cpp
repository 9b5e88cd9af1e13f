// The wait of a network thread: it ends when a watched descriptor is ready,
// when its earliest deadline comes, or when another thread signals the
// wake-up descriptor; a drained signal does not end the next wait.
#include "net/wait_set.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/clock.h"
#include "loopback.h"
#include "net/wake_signal.h"

namespace {

using namespace std::chrono_literals;

TEST(WaitSet, TheEarliestDeadlineCounts) {
    hv::WaitSet waits;
    EXPECT_EQ(waits.deadline(), std::nullopt);
    const hv::Deadline now = hv::steadyNowNs();
    waits.until(now + 5000000);
    waits.until(now + 1000000);
    waits.until(now + 9000000);
    EXPECT_EQ(waits.deadline(), now + 1000000);
    // A deadline in the past only looks at the descriptors.
    waits.reset();
    waits.until(now - 1);
    EXPECT_EQ(waits.wait(), hv::NetResult::Ok);
    EXPECT_GE(hv::steadyNowNs(), now);
}

TEST(WaitSet, AReadableSocketEndsTheWaitAndIsReported) {
    uint16_t port = 0;
    hvtest::Fd receiver = hvtest::loopbackSocket(SOCK_DGRAM, port);
    uint16_t other = 0;
    hvtest::Fd sender = hvtest::loopbackSocket(SOCK_DGRAM, other);
    ASSERT_GE(receiver.get(), 0);
    hv::WaitSet waits;
    waits.watch(receiver.get(), true, false);
    waits.watch(sender.get(), false, true);
    EXPECT_TRUE(waits.watching(sender.get(), true));
    EXPECT_FALSE(waits.watching(receiver.get(), true));
    // A socket with room to send is writable at once.
    ASSERT_EQ(waits.wait(), hv::NetResult::Ok);
    EXPECT_TRUE(waits.ready(sender.get()));
    EXPECT_FALSE(waits.ready(receiver.get()));

    waits.reset();
    waits.watch(receiver.get(), true, false);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(sendto(sender.get(), "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 1);
    ASSERT_EQ(waits.wait(), hv::NetResult::Ok);  // no deadline: only the datagram ends it
    EXPECT_TRUE(waits.ready(receiver.get()));
}

TEST(WakeSignal, AnotherThreadEndsTheWaitAndADrainedSignalIsGone) {
    std::optional<hv::WakeSignal> wake = hv::WakeSignal::create();
    ASSERT_TRUE(wake.has_value());
    hv::WaitSet waits;
    waits.watch(wake->descriptor(), true, false);
    std::thread signaller([&] {
        std::this_thread::sleep_for(20ms);
        wake->signal();
        wake->signal();  // several signals add up to one wake-up
    });
    ASSERT_EQ(waits.wait(), hv::NetResult::Ok);
    signaller.join();
    EXPECT_TRUE(waits.ready(wake->descriptor()));
    wake->drain();

    // Drained: the next wait runs to its deadline.
    waits.reset();
    waits.watch(wake->descriptor(), true, false);
    waits.until(hv::steadyNowNs() + 2000000);
    ASSERT_EQ(waits.wait(), hv::NetResult::Ok);
    EXPECT_FALSE(waits.ready(wake->descriptor()));

    // A signal given before the wait is not lost.
    wake->signal();
    waits.reset();
    waits.watch(wake->descriptor(), true, false);
    ASSERT_EQ(waits.wait(), hv::NetResult::Ok);
    EXPECT_TRUE(waits.ready(wake->descriptor()));

    // Moved, the descriptor goes with it.
    const int fd = wake->descriptor();
    hv::WakeSignal moved = std::move(*wake);
    EXPECT_EQ(moved.descriptor(), fd);
    EXPECT_EQ(wake->descriptor(), -1);
}

}  // namespace
