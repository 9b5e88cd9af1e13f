/*
 * Tests the datagram rules of TlsConnection over an in-memory stream, with a TLS server built
 * directly on the TLS library at the far end. SetUp makes the context and the client connection,
 * then runs the handshake by stepping the client and the server in turn. PendingWrite covers
 * writes: a write that cannot go out is held, and later writes are refused until it leaves. It
 * also checks the size bounds on writes and reads. RecordRead covers the other direction: each
 * read returns exactly one record, and a record larger than the read capacity is dropped whole.
 */
#include "tls/tls_connection.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "byte_pattern.h"
#include "log_capture.h"
#include "memory_link.h"
#include "raw_tls_server.h"
#include "test_pki.h"
#include "tls/ssl_context.h"
#include "tls/tls_config.h"

namespace {

using hv::IoResult;

// The pending-write rule needs a transport that would block on demand: an
// in-memory stream under the client, a TLS server made directly with the
// TLS library at the other end.
class PendingWrite : public testing::Test {
protected:
    void SetUp() override {
        const hvtest::Credentials credentials = hvtest::makeEd25519Credentials("relay.test");
        // The server's SSL takes the server end's read BIO, so the next line marks it owned and
        // the link no longer frees it.
        ASSERT_TRUE(server.start(credentials, link.server().bioPair().readBio));
        link.server().bioPair().ownedBySsl = true;
        hv::TlsConfig config;
        config.peerCertPem = credentials.certPem;
        config.peerHost = "relay.test";
        config.cipherList = hv::kRelayTunnelCipherList;
        config.method = hv::SslMethod::Tls;
        context = hv::SslContext::create(config);
        ASSERT_TRUE(context);
        hv::SslOptions options;
        options.sniHost = "relay.test";
        client = hv::TlsConnection::create(*context, link.client().bioPair(), options);
        ASSERT_TRUE(client);
        bool clientDone = false;
        bool serverDone = false;
        // Client and server each move only when the other has answered, so they alternate; 100
        // rounds bound a handshake that never settles.
        for (int i = 0; i < 100 && !(clientDone && serverDone); ++i) {
            if (!clientDone) {
                const IoResult result = client->handshake();
                ASSERT_FALSE(hv::isFatal(result));
                // WouldBlock keeps the client looping; any fatal result has already ended the
                // test.
                clientDone = result == IoResult::Ok;
            }
            if (!serverDone) {
                const int step = server.step();
                ASSERT_GE(step, 0);
                // A step of 1 means the server finished, a negative one is a failure, and anything
                // else means more is needed.
                serverDone = step == 1;
            }
        }
        ASSERT_TRUE(clientDone && serverDone);
    }

    IoResult write(const std::string& datagram) {
        return client->write(reinterpret_cast<const uint8_t*>(datagram.data()),
                             static_cast<int32_t>(datagram.size()));
    }

    std::vector<std::string> serverReads() {
        std::vector<std::string> out;
        // The first empty read ends the loop, so the result holds every record received so far, in
        // order.
        for (std::string record = server.read(); !record.empty(); record = server.read()) {
            out.push_back(record);
        }
        return out;
    }

    hvtest::MemoryLink link{hvtest::MemoryLink::Kind::Stream};
    hvtest::RawTlsServer server;
    std::optional<hv::SslContext> context;
    std::optional<hv::TlsConnection> client;
};

TEST_F(PendingWrite, HeldDatagramGoesOutUnchangedBeforeTheNext) {
    link.client().holdWrites(true);
    std::string first = hvtest::bytePattern(1200, 'p');
    const std::string original = first;
    // The write is accepted and kept pending even though nothing reaches the server.
    EXPECT_EQ(write(first), IoResult::Ok);  // held
    // The server's bytes are compared with original below, so the held record must not depend on
    // this buffer after write returned.
    first.assign(first.size(), 'X');        // the caller's buffer is reused

    // While the held one cannot go out, new ones are refused.
    EXPECT_EQ(write(hvtest::bytePattern(10, 'q')), IoResult::WouldBlock);
    EXPECT_EQ(write(hvtest::bytePattern(20, 'r')), IoResult::WouldBlock);
    EXPECT_TRUE(serverReads().empty());

    // Once writes pass again, the next write sends the held record first and then its own; the
    // refused q and r records never appear.
    link.client().holdWrites(false);
    const std::string next = hvtest::bytePattern(300, 's');
    EXPECT_EQ(write(next), IoResult::Ok);
    EXPECT_EQ(serverReads(), (std::vector<std::string>{original, next}));
}

TEST_F(PendingWrite, RefusesEmptyAndOversizedDatagrams) {
    // Empty writes and writes over 2048 bytes are errors; exactly 2048 goes out as one record.
    EXPECT_EQ(write(""), IoResult::Error);
    EXPECT_EQ(write(hvtest::bytePattern(2049, 'z')), IoResult::Error);
    EXPECT_EQ(write(hvtest::bytePattern(2048, 'z')), IoResult::Ok);
    EXPECT_EQ(serverReads(), (std::vector<std::string>{hvtest::bytePattern(2048, 'z')}));
    // A read capacity of 0 is an error before anything is read.
    uint8_t buffer[8];
    int32_t length = 0;
    EXPECT_EQ(client->read(buffer, length), IoResult::Error);
}

// The other direction over the same connection: records the server sends.
class RecordRead : public PendingWrite {
protected:
    IoResult read(int32_t capacity, std::string& datagram) {
        std::vector<uint8_t> buffer(static_cast<size_t>(capacity));
        // length goes in as the capacity and comes back as the byte count.
        int32_t length = capacity;
        const IoResult result = client->read(buffer.data(), length);
        // The datagram takes whatever length was reported, so a WouldBlock that reports 0 bytes
        // leaves it empty.
        datagram.assign(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(length));
        return result;
    }
};

TEST_F(RecordRead, EachReadIsOneRecordAndOneTooLargeIsDroppedWhole) {
    const std::string tooLarge = hvtest::bytePattern(3000, 'a');
    const std::string small = hvtest::bytePattern(100, 'b');
    const std::string exact = hvtest::bytePattern(2048, 'c');
    ASSERT_TRUE(server.write(tooLarge));
    ASSERT_TRUE(server.write(small));
    ASSERT_TRUE(server.write(exact));
    hvtest::LogCapture log;
    std::string datagram = "unread";
    // The 3000-byte record exceeds the 2048 capacity. It is consumed and logged, and this read
    // yields WouldBlock with no bytes instead of the next record.
    EXPECT_EQ(read(2048, datagram), IoResult::WouldBlock);
    EXPECT_EQ(datagram, "");
    EXPECT_EQ(log.count("Dropped a tunnel record larger than 2048 bytes"), 1);
    // Nothing of the dropped record is left to read as a datagram.
    EXPECT_EQ(read(2048, datagram), IoResult::Ok);
    EXPECT_EQ(datagram, small);
    EXPECT_EQ(read(2048, datagram), IoResult::Ok);
    EXPECT_EQ(datagram, exact);
    // All three records are used up, so nothing is left to read.
    EXPECT_EQ(read(2048, datagram), IoResult::WouldBlock);
    // Still one drop line, so the 2048-byte record was not treated as too large.
    EXPECT_EQ(log.count("Dropped"), 1);
}

}  // namespace
