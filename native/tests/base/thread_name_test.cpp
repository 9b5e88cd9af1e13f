/*
 * Checks that hv::nameCurrentThread keeps at most the first fifteen characters of a requested
 * name, as read back with pthread_getname_np.
 */
#include "base/thread_name.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <thread>

namespace {

// Names a fresh thread and reads the name from inside it, so the test's own thread keeps its name.
std::string nameGivenBy(const std::string& requested) {
    std::string seen;
    std::thread([&] {
        hv::nameCurrentThread(requested);
        char buffer[64] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        seen = buffer;
    }).join();
    return seen;
}

TEST(ThreadName, KeepsAtMostFifteenCharacters) {
    struct Case {
        std::string requested;
        std::string expected;
    } cases[] = {
        {"dispatch", "dispatch"},
        {"exactly-15-char", "exactly-15-char"},
        {"netloop srcPort: 0", "netloop srcPort"},
        {"netloop srcPort: 65535", "netloop srcPort"},
    };
    for (const Case& c : cases) EXPECT_EQ(nameGivenBy(c.requested), c.expected) << c.requested;
}

}  // namespace
