#include "multipath/mimo_bio.h"

#include "multipath/mimo.h"

namespace hv {

namespace {

MiMo& owner(BIO* bio) { return *static_cast<MiMo*>(BIO_get_data(bio)); }

constexpr int kDefaultMtu = 1024;

}  // namespace

int MiMo::pathMtu() const {
    const int32_t i = carrier();
    return i >= 0 ? m_outputs[i].endpoint.mtu : kDefaultMtu;
}

int MiMo::pathRtt() const {
    const int32_t i = carrier();
    return i >= 0 ? roundedMeanRtt(m_outputs[i].endpoint.rtt) : 0;
}

int MiMo::pathRto() const {
    const int32_t i = carrier();
    return i >= 0 ? retransmissionTimeoutMs(m_outputs[i].endpoint.rtt, m_outputs[i].endpoint.rttIndex)
                  : 0;
}

int MiMo::pathOrigin() const {
    const int32_t i = carrier();
    return i >= 0 ? static_cast<int>(m_outputs[i].origin)
                  : static_cast<int>(MiMoOrigin::Unestablished);
}

IoResult MiMo::recv(uint8_t* buffer, int32_t& size) {
    // The connection reading now is about to be given up for a new attempt:
    // what is kept back is for that one.
    if (m_restartHandshake) {
        size = 0;
        return IoResult::WouldBlock;
    }
    if (!m_stash.empty()) {
        const DatagramSource source = m_stash.source();
        const IoResult result = m_stash.deliver(buffer, size);
        if (result == IoResult::Ok) m_lastDelivered = source;
        return result;
    }
    DatagramSource from;
    const IoResult result = receiveDtls(buffer, size, from);
    if (result == IoResult::Ok) m_lastDelivered = from;
    return result;
}

std::optional<MiMoBio> MiMoBio::create() {
    std::optional<OwnedBio> bio =
        OwnedBio::create({&MiMoBio::ctrl, &MiMoBio::send, &MiMoBio::recv});
    if (!bio) return std::nullopt;
    return MiMoBio(std::move(*bio));
}

long MiMoBio::ctrl(BIO* bio, int command, long, void*) {
    switch (command) {
        // Handshake flights stall unless a flush succeeds; nothing is
        // buffered here.
        case BIO_CTRL_FLUSH: return 1;
        case BIO_CTRL_DGRAM_QUERY_MTU:
        case BIO_CTRL_DGRAM_GET_FALLBACK_MTU: return owner(bio).pathMtu();
        case BIO_CTRL_MIMO_RTT: return owner(bio).pathRtt();
        case BIO_CTRL_MIMO_ORIGIN: return owner(bio).pathOrigin();
        case BIO_CTRL_MIMO_RECORD_ACCEPTED: owner(bio).onRecordAccepted(); return 1;
        case BIO_CTRL_MIMO_HANDSHAKE_DONE: owner(bio).onHandshakeDone(); return 1;
        case BIO_CTRL_MIMO_RTO: return owner(bio).pathRto();
        default: return 0;
    }
}

int MiMoBio::send(BIO* bio, const char* data, int length) {
    BIO_clear_retry_flags(bio);
    const IoResult result = owner(bio).send(reinterpret_cast<const uint8_t*>(data), length);
    if (result == IoResult::Ok) return length;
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
