// Which datagram an accepted record is credited to, with a real DTLS session
// over the transport's socket on loopback: the session's DTLS connection
// reads through the transport's BIO, the agent's DTLS client runs in memory
// and its datagrams reach the transport from a UDP socket of the test, which
// also answers the transport's pings. Only the sender of the datagram the
// DTLS layer read a record from may be vouched for, never one whose datagram
// the transport received meanwhile.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dtls/dtls_connection.h"
#include "dtls_config.h"
#include "log_capture.h"
#include "memory_link.h"
#include "mimo_harness.h"
#include "mimo_wire.h"
#include "multipath/mimo.h"
#include "net/address.h"
#include "session_identities.h"
#include "tls/ssl_context.h"
#include "udp_peer.h"

namespace {

using hv::DtlsConnection;
using hv::IoResult;
using hv::SslMode;
using hvtest::Bytes;
using hvtest::dtlsConfig;
using hvtest::ids;

// Runs step until it answers true; false after ten seconds.
bool until(const std::function<bool()>& step) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!step()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::unique_ptr<DtlsConnection> connection(std::optional<hv::SslContext>& context, const hv::TlsConfig& config,
                                           hv::BioPair& bio, SslMode mode) {
    context = hv::SslContext::create(config);
    if (!context) return nullptr;
    hv::SslOptions options;
    options.mode = mode;
    return DtlsConnection::create(*context, bio, options, 30);
}

class RecordCredit : public testing::Test {
protected:
    void SetUp() override {
        mimo = hv::MiMo::create(0, hv::TlsConfig{});
        ASSERT_NE(mimo, nullptr);
        ASSERT_EQ(hvtest::handOver(*mimo, {hvtest::endpointRecord(agent.address())}), hv::HandOver::Taken);
        server = connection(serverContext, dtlsConfig(ids().commander, ids().agent.certPem), mimo->bioPair(),
                            SslMode::Accept);
        ASSERT_NE(server, nullptr);
        client = connection(clientContext, dtlsConfig(ids().agent, ids().commander.certPem), link.client().bioPair(),
                            SslMode::Connect);
        ASSERT_NE(client, nullptr);
    }
    void TearDown() override { ERR_clear_error(); }

    // The client's datagrams, as it wrote them.
    std::vector<Bytes> fromClient() {
        std::vector<Bytes> out;
        uint8_t buffer[2048];
        int n = 0;
        while ((n = BIO_read(link.server().bioPair().readBio, buffer, sizeof buffer)) > 0) {
            out.emplace_back(buffer, buffer + n);
        }
        return out;
    }
    // What the transport sent the agent: pings are answered, DTLS goes to
    // the client.
    void agentTakes() {
        for (const hvtest::UdpDatagram& d : agent.drain()) {
            if (hvtest::isProbe(d.data)) {
                if (hvtest::probeType(d.data) == hvtest::kPing) {
                    agent.sendTo(mimo->internalPort(), hvtest::pongFor(d.data, 1));
                }
                continue;
            }
            BIO_write(link.server().bioPair().writeBio, d.data.data(), static_cast<int>(d.data.size()));
        }
    }

    hvtest::UdpPeer agent;
    std::unique_ptr<hv::MiMo> mimo;
    hvtest::MemoryLink link{hvtest::MemoryLink::Kind::Datagram};
    std::optional<hv::SslContext> serverContext;
    std::optional<hv::SslContext> clientContext;
    std::unique_ptr<DtlsConnection> server;  // after the transport: it goes first
    std::unique_ptr<DtlsConnection> client;
};

TEST_F(RecordCredit, RecordsOfOneDatagramAreCreditedToItsSenderNotToOneReceivedMeanwhile) {
    // The handshake, over the agent's path.
    bool serverDone = false;
    bool clientDone = false;
    ASSERT_TRUE(until([&] {
        clientDone = clientDone || client->handshake() == IoResult::Ok;
        for (const Bytes& d : fromClient()) agent.sendTo(mimo->internalPort(), d);
        mimo->poll();
        serverDone = serverDone || server->handshake() == IoResult::Ok;
        agentTakes();
        return serverDone && clientDone;
    }));

    // Strangers hold every slot; one more source floods the port.
    std::vector<std::unique_ptr<hvtest::UdpPeer>> strangers;
    for (int i = 0; i < hv::kMiMoMaxStrangers; ++i) {
        strangers.push_back(std::make_unique<hvtest::UdpPeer>());
        strangers.back()->sendTo(mimo->internalPort(), Bytes(60, 0x17));
    }
    ASSERT_TRUE(until([&] {
        mimo->poll();
        return mimo->outputCount() == 1 + hv::kMiMoMaxStrangers;
    }));
    // What the DTLS layer was given of theirs, it refuses.
    uint8_t buffer[2048];
    int32_t length = 0;
    ASSERT_TRUE(until([&] {
        mimo->poll();
        length = sizeof buffer;
        return server->read(buffer, length) == IoResult::WouldBlock && mimo->stashLength() == 0;
    }));
    hvtest::UdpPeer flood;

    // Two records of the agent's in one datagram.
    const std::string first = "first record";
    const std::string second = "second record";
    ASSERT_EQ(client->write(reinterpret_cast<const uint8_t*>(first.data()), static_cast<int32_t>(first.size()), hv::Asks::No),
              IoResult::Ok);
    ASSERT_EQ(client->write(reinterpret_cast<const uint8_t*>(second.data()), static_cast<int32_t>(second.size()), hv::Asks::No),
              IoResult::Ok);
    const std::vector<Bytes> records = fromClient();
    ASSERT_EQ(records.size(), 2u);
    Bytes both = records[0];
    both.insert(both.end(), records[1].begin(), records[1].end());
    ASSERT_TRUE(agent.sendTo(mimo->internalPort(), both));

    // The DTLS layer reads the datagram and returns its first record.
    ASSERT_TRUE(until([&] {
        length = sizeof buffer;
        return server->read(buffer, length) == IoResult::Ok;
    }));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), static_cast<size_t>(length)), first);

    // Meanwhile the flood's datagram comes, and the poll keeps it for the
    // DTLS layer; then the layer returns the second record of the agent's
    // datagram.
    ASSERT_TRUE(flood.sendTo(mimo->internalPort(), Bytes{0x17, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, 9, 0, 3, 1, 2, 3}));
    ASSERT_TRUE(until([&] {
        mimo->poll();
        return mimo->stashLength() > 0;
    }));
    std::string secondRecord;
    IoResult afterwards = IoResult::Ok;
    std::string log;
    {
        hvtest::LogCapture capture;
        length = sizeof buffer;
        if (server->read(buffer, length) == IoResult::Ok) {
            secondRecord.assign(reinterpret_cast<char*>(buffer), static_cast<size_t>(length));
        }
        // The flood's datagram is read too, and refused.
        length = sizeof buffer;
        afterwards = server->read(buffer, length);
        log = capture.take();
    }
    EXPECT_EQ(secondRecord, second);
    EXPECT_EQ(afterwards, IoResult::WouldBlock);
    EXPECT_EQ(mimo->stashLength(), 0);

    // Only the agent was vouched for.
    EXPECT_EQ(log.find(" Validated "), std::string::npos) << log;
    for (int32_t i = 0; i < mimo->outputCount(); ++i) {
        const hv::MiMoOutput& o = mimo->output(i);
        EXPECT_FALSE(hv::sameEndpoint(o.address, flood.address())) << "the flood's source has an output";
        EXPECT_EQ(o.validated, hv::sameEndpoint(o.address, agent.address()));
    }
}

}  // namespace
