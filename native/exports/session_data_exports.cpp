// The exports that feed a session in use and read back what it learnt:
// outputs, inputs, relay conversions, the DTLS session request, terminal
// input and window size. They copy what they are given and hand it to the
// session's network thread; they never touch the transport's live state.
#include <netinet/in.h>

#include <span>

#include "base/log.h"
#include "exports/session_export_checks.h"
#include "hv_commander.h"
#include "multipath/mimo.h"
#include "dtls/mimo_dtls.h"
#include "net/address.h"
#include "session/session_table.h"
#include "stream/vt_mailbox.h"
#include "tls/tls_config.h"

// Hands the caller's peer internal addresses (all on peerInternalPort), peer external address and
// port pairs, and relays with their API keys and origins to the session's MiMo as one batch of
// outputs.
extern "C" int32_t hv_addOutputs(int32_t idx, uint16_t peerInternalPort,
                                 const uint8_t (*peerInternalIpv6s)[16], int32_t peerInternalCount,
                                 const uint8_t (*peerExternalIpv6s)[16],
                                 const uint16_t* peerExternalPorts, int32_t peerExternalCount,
                                 const uint8_t (*relayIpv6s)[16], const uint16_t* relayPorts,
                                 const uint8_t (*relayApiKeys)[8], const uint8_t* relayMiMoOrigins,
                                 int32_t relayCount) {
    auto complaint = [&]() -> const char* {
        // This runs only after the index check has passed. A zero count needs no array, so NULL
        // arrays with zero counts are accepted.
        if (peerInternalCount < 0 || peerExternalCount < 0 || relayCount < 0)
            return "hv_addOutputs called with a negative count";
        if ((peerInternalCount > 0 && peerInternalIpv6s == nullptr) ||
            (peerExternalCount > 0 && (peerExternalIpv6s == nullptr || peerExternalPorts == nullptr)) ||
            (relayCount > 0 && (relayIpv6s == nullptr || relayPorts == nullptr ||
                                relayApiKeys == nullptr || relayMiMoOrigins == nullptr)))
            return "hv_addOutputs called without the arrays its counts announce";
        return nullptr;
    };
    return hv::runTransportExport("hv_addOutputs", idx, complaint, [&](hv::MiMoDTLS& transport) -> int32_t {
        hv::MiMoOutput outputs[hv::kMiMoMaxOutputs];
        // count starts as the capacity of outputs; any answer from the build other than Built ends
        // the export before anything reaches the MiMo.
        int32_t count = hv::kMiMoMaxOutputs;
        if (hv::buildMiMoOutputs(peerInternalPort, peerInternalIpv6s, peerInternalCount,
                                 peerExternalIpv6s, peerExternalPorts, peerExternalCount,
                                 relayIpv6s, relayPorts, relayApiKeys, relayMiMoOrigins, relayCount,
                                 outputs, count) != hv::OutputsBuilt::Built) {
            // Taking only the groups that fit would tell the caller that all
            // of its outputs are being tried.
            hv::logMessage("hv_addOutputs: more than %i outputs given, none handed over",
                           static_cast<int>(hv::kMiMoMaxOutputs));
            return HV_ERROR;
        }
        hv::MiMo& mimo = transport.mimo();
        // This loop runs with apiMutex held, so while the network thread stays busy every other
        // export waits, for about a second at most. Busy wakes the thread so that it takes the
        // pending batch; Busy after the time limit and Refused both become HV_ERROR.
        const auto answer = hv::handOverWithRetry([&] {
            const hv::HandOver handedOver = mimo.queueOutputs(outputs, count);
            if (handedOver == hv::HandOver::Busy) transport.wake();
            return handedOver;
        });
        return answer == hv::HandOver::Taken ? HV_OK : HV_ERROR;
    });
}

extern "C" int32_t hv_inputs(int32_t idx, uint16_t* internalPort, uint8_t (*internalIpv6s)[16],
                             int32_t* internalCount, uint8_t (*relayIpv6s)[16],
                             uint16_t* relayPorts, uint8_t (*relayReflexiveIpv6s)[16],
                             uint16_t* relayReflexivePorts, uint16_t* relayRtts,
                             uint8_t* relayMiMoOrigins, int32_t* relayCount) {
    auto complaint = [&]() -> const char* {
        // The pointers are tested before the capacities are read through them, so this order has
        // to stay.
        if (internalPort == nullptr || internalCount == nullptr || relayCount == nullptr)
            return "hv_inputs called without a pointer for the port or a count";
        // On entry *internalCount and *relayCount are the capacities of the caller's arrays.
        if (*internalCount < 0 || *relayCount < 0) return "hv_inputs called with a negative capacity";
        if ((*internalCount > 0 && internalIpv6s == nullptr) ||
            (*relayCount > 0 &&
             (relayIpv6s == nullptr || relayPorts == nullptr || relayReflexiveIpv6s == nullptr ||
              relayReflexivePorts == nullptr || relayRtts == nullptr ||
              relayMiMoOrigins == nullptr)))
            return "hv_inputs called without the arrays its capacities announce";
        return nullptr;
    };
    return hv::runTransportExport("hv_inputs", idx, complaint, [&](hv::MiMoDTLS& transport) -> int32_t {
        hv::MiMo& mimo = transport.mimo();
        const auto answer = mimo.queryInputs(*internalPort, internalIpv6s, *internalCount,
                                             relayIpv6s, relayPorts, relayReflexiveIpv6s,
                                             relayReflexivePorts, relayRtts, relayMiMoOrigins,
                                             *relayCount);
        // Only inputs that were actually written are echoed to the log.
        if (answer == hv::InputsQuery::Written) {
            mimo.logInputs(*internalPort, internalIpv6s, *internalCount, relayIpv6s, relayPorts,
                           relayReflexiveIpv6s, relayReflexivePorts, relayRtts, relayMiMoOrigins,
                           *relayCount);
            return HV_OK;
        }
        // NotReady is not treated as an error: the export answers HV_NOT_READY without a log line,
        // so the caller may ask again in a later call.
        if (answer == hv::InputsQuery::NotReady) return HV_NOT_READY;
        hv::logMessage("hv_inputs could not query inputs from MiMoBio");
        return HV_ERROR;
    });
}

extern "C" int32_t hv_convertRelays(int32_t idx, const uint8_t (*relayIpv6s)[16],
                                    const uint16_t* relayPorts, const int32_t* priorities,
                                    const uint8_t* relayMiMoOrigins, int32_t relayCount) {
    // relayCount is clamped into 0..HV_MAX_ENTRIES. A count of -3 becomes 0, which then needs no
    // arrays and hands over an empty batch; a count above HV_MAX_ENTRIES keeps only the first
    // HV_MAX_ENTRIES entries and logs nothing about the rest.
    const int32_t n = relayCount < 0 ? 0 : (relayCount > HV_MAX_ENTRIES ? HV_MAX_ENTRIES : relayCount);
    auto complaint = [&]() -> const char* {
        if (n > 0 && (relayIpv6s == nullptr || relayPorts == nullptr || priorities == nullptr ||
                      relayMiMoOrigins == nullptr))
            return "hv_convertRelays called without the arrays its count announces";
        return nullptr;
    };
    return hv::runTransportExport("hv_convertRelays", idx, complaint, [&](hv::MiMoDTLS& transport) -> int32_t {
        // These are fixed-size, zero-filled locals, and only the first n slots are filled. Ports
        // arrive in host order and are stored in network order via htons.
        sockaddr_in6 addresses[HV_MAX_ENTRIES] = {};
        int32_t prios[HV_MAX_ENTRIES] = {};
        uint8_t origins[HV_MAX_ENTRIES] = {};
        for (int32_t i = 0; i < n; ++i) {
            hv::toSockaddrIn6(relayIpv6s[i], htons(relayPorts[i]), addresses[i]);
            prios[i] = priorities[i];
            origins[i] = relayMiMoOrigins[i];
        }
        hv::MiMo& mimo = transport.mimo();
        // This is the same busy rule as in hv_addOutputs: a wake on each Busy, retried under
        // apiMutex until the time limit.
        const auto answer = hv::handOverWithRetry([&] {
            const hv::HandOver handedOver = mimo.queueConversions(addresses, prios, origins, n);
            if (handedOver == hv::HandOver::Busy) transport.wake();
            return handedOver;
        });
        return answer == hv::HandOver::Taken ? HV_OK : HV_ERROR;
    });
}

extern "C" int32_t hv_stream(int32_t idx, const char* certPem, const char* keyPem,
                             const char* peerCertPem) {
    auto complaint = [&]() -> const char* {
        if (certPem == nullptr || keyPem == nullptr || peerCertPem == nullptr)
            return "hv_stream called without a certificate, key or peer certificate";
        return nullptr;
    };
    return hv::runTransportExport("hv_stream", idx, complaint, [&](hv::MiMoDTLS& transport) -> int32_t {
        // The DTLS configuration is built from the caller's PEM texts, and the library takes the
        // Accept side of the handshake.
        hv::TlsConfig config;
        config.certAndKey = hv::CertAndKey{certPem, keyPem};
        config.peerCertPem = peerCertPem;
        config.cipherList = hv::kDtlsCipherList;
        config.method = hv::SslMethod::Dtls;
        // createSession answers only Taken or Refused, so no retry loop is needed. A second
        // hv_stream on the same session is Refused and answers HV_ERROR.
        const auto answer = transport.createSession(config, hv::SslMode::Accept);
        return answer == hv::HandOver::Taken ? HV_OK : HV_ERROR;
    });
}

// This uses runSessionExport rather than the transport variant, so terminal input is accepted even
// for a session whose thread built no transport.
extern "C" int32_t hv_virtualTerminalMessage(int32_t idx, const uint8_t* data, int32_t len) {
    auto complaint = [&]() -> const char* {
        // A zero length with NULL data passes the check and appends an empty span.
        if (len < 0 || (len > 0 && data == nullptr))
            return "hv_virtualTerminalMessage called with a negative length or without data";
        return nullptr;
    };
    return hv::runSessionExport("hv_virtualTerminalMessage", idx, complaint,
                                [&](hv::NetSession& entry, hv::VtMailbox& mailbox) -> int32_t {
        mailbox.appendInput(std::span<const uint8_t>(data, static_cast<size_t>(len)));
        // The append comes before the wake, so the round that the wake starts can already find the
        // new input.
        hv::wakeNetThread(entry);
        return HV_OK;
    });
}

extern "C" int32_t hv_virtualTerminalResize(int32_t idx, int32_t cols, int32_t rows) {
    // Nothing is checked but the index, so any cols and rows, zero or negative included, reach the
    // mailbox as given.
    return hv::runSessionExport("hv_virtualTerminalResize", idx, hv::noArgumentComplaint,
                                [&](hv::NetSession& entry, hv::VtMailbox& mailbox) -> int32_t {
        mailbox.setSize(hv::WindowSize{cols, rows});
        hv::wakeNetThread(entry);
        return HV_OK;
    });
}
