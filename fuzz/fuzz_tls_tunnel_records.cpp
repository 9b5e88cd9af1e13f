// The TLS tunnel's record layer: one datagram per TLS record in each
// direction, over a byte stream that arrives in any pieces.
//
// Parsing the stream into records, decrypting and checking them is the TLS
// library's (BoringSSL behind the tunnel's socket BIO); what is ours, and
// what this target drives, is TlsConnection, which turns records into
// datagrams: a read gives one whole record or nothing (a record larger than
// the buffer is dropped, never split into two datagrams), a write sends one
// datagram as one record, and a write the transport cannot take yet is held
// and sent, unchanged, before the next one. The socket BIO under a real
// tunnel only passes bytes and errors; here the client's transport is a
// BIO pair the target feeds piece by piece, and the relay is a plain TLS
// server made with the TLS library (native/tests/support/raw_tls_server.h).
//
// The first byte sizes the client's outgoing transport buffer
// ((byte + 1) * 64 bytes, so that writes block); then steps, each an opcode
// byte (modulo 8) and its arguments:
//   0 the relay sends a record: [u16 length, modulo 16385][u8 pattern]
//   1 [u16 n] bytes of the relay's stream reach the client (0: all)
//   2 the client reads one datagram: [u16 capacity, modulo 20000, + 1]
//   3 the client writes one datagram: [u16 length, modulo 2200][u8 pattern]
//   4 [u16 n] bytes of the client's stream reach the relay (0: all)
//   5 the relay reads every record it can
//   6 a stranger's bytes join the client's incoming stream: [u8 length][bytes]
//   7 the relay closes (close_notify)
// Checked throughout: each datagram read is the relay's next record, whole,
// and a record that has wholly arrived is read as soon as the buffer holds
// it (dropped when it does not); each datagram written arrives at the relay
// as one record, in order, and one refused never does; empty and oversized
// datagrams are refused; a failure comes only after a stranger's bytes;
// everything written reaches a relay that has not closed.
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_input.h"
#include "raw_tls_server.h"
#include "test_pki.h"
#include "tls/ssl_context.h"
#include "tls/tls_config.h"
#include "tls/tls_connection.h"

namespace {

using hv::IoResult;
using hv_fuzz::Input;

constexpr const char* kRelayHost = "relay.test";
constexpr std::size_t kLargeBuffer = 1 << 20;

const hvtest::Credentials& relayCredentials() {
    static const hvtest::Credentials credentials = hvtest::makeEd25519Credentials(kRelayHost);
    return credentials;
}

const hv::SslContext& clientContext() {
    static const hv::SslContext context = [] {
        hv::TlsConfig config;
        config.peerCertPem = relayCredentials().certPem;
        config.peerHost = kRelayHost;
        config.cipherList = hv::kRelayTunnelCipherList;
        config.method = hv::SslMethod::Tls;
        std::optional<hv::SslContext> made = hv::SslContext::create(config);
        FUZZ_CHECK(made, "no client context");
        return std::move(*made);
    }();
    return context;
}

std::string pattern(std::size_t length, std::uint8_t seed) {
    std::string out(length, '\0');
    for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<char>(seed + i * 7 + (i >> 8));
    return out;
}

const char* name(IoResult result) {
    switch (result) {
        case IoResult::Ok: return "Ok";
        case IoResult::Error: return "Error";
        case IoResult::WouldBlock: return "WouldBlock";
        case IoResult::TimedOut: return "TimedOut";
        case IoResult::Closed: return "Closed";
        case IoResult::MessageTooLong: return "MessageTooLong";
    }
    return "?";
}

struct Record {
    std::string data;
    std::uint64_t end = 0;  // where it ends in the relay's stream
};

class Tunnel {
public:
    explicit Tunnel(std::size_t clientBuffer) {
        BIO* clientBio = nullptr;
        BIO* clientFar = nullptr;
        BIO* relayBio = nullptr;
        BIO* relayFar = nullptr;
        FUZZ_CHECK(BIO_new_bio_pair(&clientBio, clientBuffer, &clientFar, kLargeBuffer) == 1 &&
                       BIO_new_bio_pair(&relayBio, kLargeBuffer, &relayFar, kLargeBuffer) == 1,
                   "no BIO pairs");
        m_clientFar.reset(clientFar);
        m_relayFar.reset(relayFar);
        FUZZ_CHECK(m_relay.start(relayCredentials(), relayBio), "the relay does not start");
        hv::BioPair pair{clientBio, clientBio, false};
        hv::SslOptions options;
        options.sniHost = kRelayHost;
        m_client = hv::TlsConnection::create(clientContext(), pair, options);
        if (!pair.ownedBySsl) BIO_free(clientBio);
        FUZZ_CHECK(m_client, "no client connection");
    }

    void handshake() {
        bool clientDone = false;
        bool relayDone = false;
        for (int i = 0; i < 200 && !(clientDone && relayDone); ++i) {
            if (!clientDone) {
                const IoResult result = m_client->handshake();
                FUZZ_CHECK(!hv::isFatal(result), std::string("client handshake: ") + name(result));
                clientDone = result == IoResult::Ok;
            }
            toRelay(0);
            if (!relayDone) {
                const int step = m_relay.step();
                FUZZ_CHECK(step >= 0, "relay handshake failed");
                relayDone = step == 1;
            }
            toClient(0);
        }
        FUZZ_CHECK(clientDone && relayDone, "no handshake");
    }

    // --- The relay's records to the client

    void relaySends(std::size_t length, std::uint8_t seed) {
        if (length == 0 || m_relayClosed) return;
        const std::string data = pattern(length, seed);
        FUZZ_CHECK(m_relay.write(data), "the relay cannot send");
        m_toClient.push_back({data, relayStreamEnd()});
    }

    void relayCloses() {
        if (m_relayClosed) return;
        SSL_shutdown(m_relay.ssl());
        m_relayClosed = true;
    }

    void clientReads(std::size_t capacity) {
        std::vector<std::uint8_t> buffer(capacity);
        int32_t length = static_cast<int32_t>(capacity);
        const IoResult result = m_client->read(buffer.data(), length);
        const std::string got(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(length));
        const Record* front = m_toClient.empty() ? nullptr : &m_toClient.front();
        const bool arrived = front != nullptr && m_deliveredToClient >= front->end;
        // Ahead of a stranger's bytes a record is read as if they were not
        // there; behind them it can never be read.
        const bool intact = front != nullptr && (!m_intactEnd || front->end <= *m_intactEnd);
        const std::string what = std::string(name(result)) + " reading " + std::to_string(capacity) + " with " +
                                 (front ? std::to_string(front->data.size()) + " bytes next" : "nothing sent");
        switch (result) {
            case IoResult::Ok:
                FUZZ_CHECK(intact && got == front->data, what + ": read " + std::to_string(got.size()) + " bytes");
                m_toClient.pop_front();
                return;
            case IoResult::WouldBlock:
                FUZZ_CHECK(length == 0, what);
                if (!arrived || !intact) return;
                FUZZ_CHECK(front->data.size() > capacity, what + ": a whole record that fits was not read");
                m_toClient.pop_front();  // dropped
                return;
            case IoResult::Closed:
                FUZZ_CHECK(m_stranger || (m_relayClosed && m_toClient.empty()), what);
                return;
            default: FUZZ_CHECK(m_stranger && !(arrived && intact), what); return;
        }
    }

    // --- The client's datagrams to the relay

    void clientWrites(std::size_t length, std::uint8_t seed) {
        const std::string data = pattern(std::max<std::size_t>(length, 1), seed);
        const IoResult result = m_client->write(reinterpret_cast<const std::uint8_t*>(data.data()),
                                                static_cast<int32_t>(length));
        const std::string what = std::string(name(result)) + " writing " + std::to_string(length);
        if (length == 0 || length > static_cast<std::size_t>(hv::kTlsMaxDatagram)) {
            FUZZ_CHECK(result == IoResult::Error, what);
            return;
        }
        if (result == IoResult::Ok) m_toRelay.push_back(data.substr(0, length));
        FUZZ_CHECK(result == IoResult::Ok || result == IoResult::WouldBlock || m_stranger, what);
    }

    void relayReads() {
        for (std::string record = m_relay.read(); !record.empty(); record = m_relay.read()) {
            FUZZ_CHECK(!m_toRelay.empty() && record == m_toRelay.front(),
                       "the relay read " + std::to_string(record.size()) + " bytes, expected " +
                           (m_toRelay.empty() ? "nothing" : std::to_string(m_toRelay.front().size())));
            m_toRelay.pop_front();
        }
    }

    // Everything written arrives at a relay that has not closed; a
    // datagram still held goes out before the next one.
    void finish() {
        toRelay(0);
        relayReads();
        if (m_stranger || m_relayClosed) return;
        for (int i = 0; i < 100 && !m_toRelay.empty(); ++i) {
            clientWrites(1, static_cast<std::uint8_t>(i));
            toRelay(0);
            relayReads();
        }
        FUZZ_CHECK(m_toRelay.empty(), std::to_string(m_toRelay.size()) + " datagrams never arrived");
    }

    // --- The stream between them

    // Moves up to n bytes (0: all there are) from one BIO pair to the other.
    std::size_t move(BIO* from, BIO* to, std::size_t n) {
        std::size_t moved = 0;
        char chunk[4096];
        while (n == 0 || moved < n) {
            const std::size_t room = BIO_ctrl_get_write_guarantee(to);
            std::size_t want = std::min({sizeof chunk, room, n == 0 ? sizeof chunk : n - moved});
            if (want == 0) break;
            const int got = BIO_read(from, chunk, static_cast<int>(want));
            if (got <= 0) break;
            FUZZ_CHECK(BIO_write(to, chunk, got) == got, "a BIO pair lost bytes");
            moved += static_cast<std::size_t>(got);
        }
        return moved;
    }
    void toClient(std::size_t n) {
        const std::size_t moved = move(m_relayFar.get(), m_clientFar.get(), n);
        m_fromRelay += moved;
        m_deliveredToClient += moved;
    }
    void toRelay(std::size_t n) { move(m_clientFar.get(), m_relayFar.get(), n); }

    void strangerBytes(const std::vector<std::uint8_t>& bytes) {
        if (bytes.empty()) return;
        if (!m_intactEnd) m_intactEnd = m_deliveredToClient;
        BIO_write(m_clientFar.get(), bytes.data(), static_cast<int>(bytes.size()));
        m_stranger = true;
    }

private:
    std::uint64_t relayStreamEnd() const { return m_fromRelay + BIO_ctrl_pending(m_relayFar.get()); }

    bssl::UniquePtr<BIO> m_clientFar;
    bssl::UniquePtr<BIO> m_relayFar;
    hvtest::RawTlsServer m_relay;
    std::optional<hv::TlsConnection> m_client;
    std::deque<Record> m_toClient;
    std::deque<std::string> m_toRelay;
    std::uint64_t m_fromRelay = 0;          // bytes taken from the relay's stream
    std::uint64_t m_deliveredToClient = 0;  // of the relay's stream, given to the client
    bool m_relayClosed = false;
    bool m_stranger = false;
    std::optional<std::uint64_t> m_intactEnd;  // of the relay's stream, before a stranger's first bytes
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    Tunnel tunnel((std::size_t{in.u8()} + 1) * 64);
    tunnel.handshake();
    while (!in.empty()) {
        switch (in.u8() % 8) {
            case 0: {
                const std::size_t length = in.u16() % 16385;
                tunnel.relaySends(length, in.u8());
                break;
            }
            case 1: tunnel.toClient(in.u16()); break;
            case 2: tunnel.clientReads(in.u16() % 20000 + std::size_t{1}); break;
            case 3: {
                const std::size_t length = in.u16() % 2200;
                tunnel.clientWrites(length, in.u8());
                break;
            }
            case 4: tunnel.toRelay(in.u16()); break;
            case 5: tunnel.relayReads(); break;
            case 6: tunnel.strangerBytes(in.sized()); break;
            default: tunnel.relayCloses(); break;
        }
    }
    tunnel.finish();
    return 0;
}
