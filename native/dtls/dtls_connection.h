// The DTLS connection of one session: an SslConnection over the session's
// datagram BIO, read and written one record at a time by the stream engine.
// On top of the plain TLS-library steps it turns a stalled retransmission
// timer into a time-out, and asks the BIO about the path that currently
// carries the session. Network thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "net/datagram_connection.h"
#include "net/io_result.h"
#include "tls/bio_pair.h"
#include "tls/ssl_connection.h"
#include "tls/ssl_context.h"

namespace hv {

class DtlsConnection : public DatagramConnection {
public:
    // Nothing when the connection object cannot be made. The context must
    // outlive the connection.
    static std::unique_ptr<DtlsConnection> create(const SslContext& context, BioPair& bioPair,
                                                  const SslOptions& options,
                                                  int64_t timeoutLimitSeconds);
    // Releases the connection object without waiting for the peer.
    ~DtlsConnection() override;
    DtlsConnection(const DtlsConnection&) = delete;
    DtlsConnection& operator=(const DtlsConnection&) = delete;

    // One record; an accepted one is reported to the BIO (its sender is the
    // peer).
    IoResult read(uint8_t* buffer, int32_t& length) override;
    // A record that asks is marked for the transport while it is written.
    IoResult write(const uint8_t* data, int32_t length, Asks asks) override;
    // One handshake step: Ok once the handshake is complete, which is
    // reported to the BIO.
    IoResult handshake();
    // Sends close_notify. With retry an unfinished shutdown keeps the
    // connection object for another attempt and a failed one answers its
    // mapped result; Ok in every other case. A connection whose handshake
    // never completed has no session to close: it is released at once.
    IoResult shutdown(bool retry);
    // The IoResult of a failed call's raw result, with the retransmission
    // timer consulted when the call has to wait for the peer: a timer that
    // has timeoutLimitSeconds or more to run means the peer has stopped
    // answering, one that has run out retransmits the last flight.
    IoResult mapResult(int32_t raw);
    // When the DTLS retransmission timer runs out (the TLS library counts
    // the last 15 ms as run out); nothing while it is not running. A read,
    // write or handshake step that has to wait for the peer at that time
    // retransmits (mapResult).
    std::optional<Deadline> retransmitAt();

    int32_t rttMs() override;
    int32_t rtoMs() override;
    void dataUnanswered() override;
    bool peerProofWanted() override;
    uint8_t origin() override;
    int32_t mtu() override;
    uint32_t payloadMtu() override;

    // The connection object, for tests that tune or inspect it.
    ::SSL* nativeHandle() const { return m_ssl.get(); }

private:
    DtlsConnection(SslConnection ssl, int64_t timeoutLimitSeconds);
    long askBio(int command, long argument = 0);

    SslConnection m_ssl;
    int64_t m_timeoutLimitSeconds;
};

}  // namespace hv
