/*
 * Wires the DTLS layer's BIO calls to the MiMo that the BIO's data points to. ctrl answers
 * questions about the carrying path and passes on what the connection learnt. send and recv move
 * single datagrams and turn an IoResult into the BIO convention: a length, or -1 with a retry
 * flag.
 */
#include "multipath/mimo_bio.h"

#include "multipath/mimo.h"
#include "multipath/mimo_controls.h"

namespace hv {

namespace {

// This relies on MiMoBio::attach having set the BIO's data before any callback runs.
MiMo& owner(BIO* bio) { return *static_cast<MiMo*>(BIO_get_data(bio)); }

}  // namespace

std::optional<MiMoBio> MiMoBio::create() {
    std::optional<OwnedBio> bio =
        OwnedBio::create({&MiMoBio::ctrl, &MiMoBio::send, &MiMoBio::recv});
    if (!bio) return std::nullopt;
    return MiMoBio(std::move(*bio));
}

long MiMoBio::ctrl(BIO* bio, int command, long argument, void*) {
    switch (command) {
        // Handshake flights stall unless a flush succeeds; nothing is
        // buffered here.
        case BIO_CTRL_FLUSH: return 1;
        case BIO_CTRL_DGRAM_QUERY_MTU:
        // With no carrier, both give kMiMoSafeMtu.
        case BIO_CTRL_DGRAM_GET_FALLBACK_MTU: return owner(bio).pathMtu();
        case BIO_CTRL_MIMO_RTT: return owner(bio).pathRtt();
        case BIO_CTRL_MIMO_ORIGIN: return owner(bio).pathOrigin();
        case BIO_CTRL_MIMO_RECORD_ACCEPTED: owner(bio).onRecordAccepted(); return 1;
        case BIO_CTRL_MIMO_HANDSHAKE_DONE: owner(bio).onHandshakeDone(); return 1;
        case BIO_CTRL_MIMO_RTO: return owner(bio).pathRto();
        case BIO_CTRL_MIMO_DATA_UNANSWERED: owner(bio).onDataUnanswered(); return 1;
        // Reading the answer uses it up, so a 1 comes only once per silence.
        case BIO_CTRL_MIMO_PROOF_WANTED: return owner(bio).takeProofRequest() ? 1 : 0;
        case BIO_CTRL_MIMO_RECORD_ASKS: owner(bio).markRecordAsks(argument != 0); return 1;
        default: return 0;
    }
}

int MiMoBio::send(BIO* bio, const char* data, int length) {
    // The flags are cleared first so that a retry flag left by an earlier call cannot outlive this
    // one.
    BIO_clear_retry_flags(bio);
    const IoResult result = owner(bio).send(reinterpret_cast<const uint8_t*>(data), length);
    if (result == IoResult::Ok) return length;
    // Error or MessageTooLong returns -1 with no retry flag, which the DTLS layer sees as a hard
    // failure.
    if (result == IoResult::WouldBlock) BIO_set_retry_write(bio);
    return -1;
}

int MiMoBio::recv(BIO* bio, char* buffer, int capacity) {
    BIO_clear_retry_flags(bio);
    MiMo& mimo = owner(bio);
    int32_t size = capacity;
    const IoResult result = mimo.recv(reinterpret_cast<uint8_t*>(buffer), size);
    if (result == IoResult::Ok) return size;
    if (result == IoResult::WouldBlock) BIO_set_retry_read(bio);
    return -1;
}

}  // namespace hv
