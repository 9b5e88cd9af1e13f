// The owner of a socket descriptor: it closes it exactly once, wherever the
// owner moved to.
#include "net/socket_descriptor.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <utility>

#include "log_capture.h"

namespace {

using hv::NetResult;
using hv::SocketDescriptor;
using hv::SocketType;

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(SocketDescriptor, ClosedOnceByItsLastOwner) {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    {
        SocketDescriptor first(fd, SocketType::Udp);
        SocketDescriptor second(std::move(first));
        EXPECT_FALSE(first.valid());
        EXPECT_EQ(second.get(), fd);
        SocketDescriptor third;
        third = std::move(second);
        EXPECT_EQ(third.get(), fd);
        EXPECT_TRUE(isOpen(fd));
    }
    EXPECT_FALSE(isOpen(fd));
}

TEST(SocketDescriptor, AFailedCloseIsLoggedAndStillReleases) {
    // The capture opens its files first, so that none of them can take over
    // the number closed below.
    hvtest::LogCapture log;
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    SocketDescriptor descriptor(fd, SocketType::Tcp);
    ASSERT_EQ(::close(fd), 0);  // someone else closed it
    EXPECT_EQ(descriptor.close(), NetResult::Failed);
    EXPECT_FALSE(descriptor.valid());
    EXPECT_EQ(descriptor.close(), NetResult::Ok);  // nothing left to close
    EXPECT_EQ(log.count("Could not close socket, error: "), 1) << log.text();
}

}  // namespace
