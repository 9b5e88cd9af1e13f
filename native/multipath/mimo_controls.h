// The BIO controls of the library's own by which the session's DTLS
// connection and the transport under it talk: the connection asks about the
// path that carries the session and tells what it learnt about the datagram
// it read last. The DTLS connection sends them through its BIO; MiMoBio
// answers them for the MiMo.
#pragma once

namespace hv {

// Asked: the round-trip time (ms), the MiMo origin and the retransmission
// time-out (ms, 0 while unmeasured) of the path that carries the session.
inline constexpr int BIO_CTRL_MIMO_RTT = 1337;
inline constexpr int BIO_CTRL_MIMO_ORIGIN = 1338;
inline constexpr int BIO_CTRL_MIMO_RTO = 1341;
// Told: a record of the datagram read last was accepted, or the handshake
// completed with it. Either way its sender is the peer.
inline constexpr int BIO_CTRL_MIMO_RECORD_ACCEPTED = 1339;
inline constexpr int BIO_CTRL_MIMO_HANDSHAKE_DONE = 1340;
// Told: the stream above sent data again that the peer had not
// acknowledged within a retransmission time-out.
inline constexpr int BIO_CTRL_MIMO_DATA_UNANSWERED = 1342;
// Asked, and answered 1 once per silence: no path vouched for has shown a
// sign of life for a while, so the stream above should ask the peer for a
// record at once.
inline constexpr int BIO_CTRL_MIMO_PROOF_WANTED = 1343;
// Told, with 1 before and 0 after the record is written: the record asks
// the peer for an answer, so it may go to every address the peer may be on
// (see MiMo::send).
inline constexpr int BIO_CTRL_MIMO_RECORD_ASKS = 1344;

}  // namespace hv
