/* C interface of libhv_commander.
 *
 * Every export returns an int32 status. Buffers passed in belong to the
 * caller and are used only during the call; ports are in host byte order and
 * addresses are 16 raw bytes (IPv4 as IPv4-mapped IPv6). Callbacks run on the
 * library's dispatcher thread, one at a time, outside every library lock. */
#ifndef HV_COMMANDER_H
#define HV_COMMANDER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HV_EXPORT __attribute__((visibility("default")))

enum {
    HV_OK = 0,
    HV_ERROR = 1,
    HV_NOT_READY = 2,
};

enum {
    HV_MSG_STREAM_STATE = 1,
};

enum {
    HV_STREAM_CONNECTING = 0,
    HV_STREAM_CONNECTED = 1,
    HV_STREAM_DISCONNECTED = 2,
};

/* The closeReason of hv_free: why the session ended. Only the first cause
 * counts: a failure followed by the caller's hv_free stays that failure. */
enum {
    /* An orderly end: the agent closed the session (close_notify), or the
     * caller stopped it with hv_free or hv_destroy. */
    HV_CLOSE_ORDERLY = 0,
    /* Every path to the agent went silent until the transport gave up. */
    HV_CLOSE_PATHS_TIMED_OUT = 1,
    /* The DTLS session could not be set up: a certificate was refused, an
     * alert came, or the configuration of hv_stream was unusable. */
    HV_CLOSE_HANDSHAKE_FAILED = 2,
    /* The agent stopped answering DTLS: the retransmission timer passed its
     * limit, or data the library sent waited 30 s with no record from the
     * agent. */
    HV_CLOSE_DTLS_TIMED_OUT = 3,
    /* The established DTLS connection failed on a read or write. */
    HV_CLOSE_CONNECTION_FAILED = 4,
    /* The library could not run the session: its transport could not be
     * built (e.g. srcPort taken), or memory ran out. */
    HV_CLOSE_LOCAL_ERROR = 5,
};

enum {
    HV_MAX_SESSIONS = 32,
    HV_MAX_ENTRIES = 32,
    HV_STATS_JSON_MIN_CAPACITY = 1024,
    HV_MAX_VT_DATA = 255,
};

typedef void (*hv_reservedCallback)(int32_t a, int32_t b);
typedef void (*hv_streamStateCallback)(int32_t msgType, int32_t idx, int32_t state);
typedef void (*hv_vtDataCallback)(int32_t idx, const uint8_t* data, int32_t len);

HV_EXPORT int32_t hv_create(int32_t relayedRateMbps, int32_t directRateMbps,
                            hv_reservedCallback onReservedEvent,
                            hv_streamStateCallback onStreamState,
                            hv_vtDataCallback onVTData,
                            const char* relayPeerCertPem, const char* relayPeerHost,
                            int32_t platformFlag, int32_t logToStdout);
HV_EXPORT int32_t hv_destroy(void);
HV_EXPORT int32_t hv_log(const char* text, int32_t len);

HV_EXPORT int32_t hv_newVirtualTerminal(uint16_t srcPort, int32_t* idx);
HV_EXPORT int32_t hv_free(int32_t idx, char* statsJson, int32_t* statsJsonLen,
                          int32_t* closeReason);

HV_EXPORT int32_t hv_addOutputs(int32_t idx, uint16_t peerInternalPort,
                                const uint8_t (*peerInternalIpv6s)[16], int32_t peerInternalCount,
                                const uint8_t (*peerExternalIpv6s)[16],
                                const uint16_t* peerExternalPorts, int32_t peerExternalCount,
                                const uint8_t (*relayIpv6s)[16], const uint16_t* relayPorts,
                                const uint8_t (*relayApiKeys)[8], const uint8_t* relayMiMoOrigins,
                                int32_t relayCount);
HV_EXPORT int32_t hv_inputs(int32_t idx, uint16_t* internalPort,
                            uint8_t (*internalIpv6s)[16], int32_t* internalCount,
                            uint8_t (*relayIpv6s)[16], uint16_t* relayPorts,
                            uint8_t (*relayReflexiveIpv6s)[16], uint16_t* relayReflexivePorts,
                            uint16_t* relayRtts, uint8_t* relayMiMoOrigins, int32_t* relayCount);
HV_EXPORT int32_t hv_convertRelays(int32_t idx, const uint8_t (*relayIpv6s)[16],
                                   const uint16_t* relayPorts, const int32_t* priorities,
                                   const uint8_t* relayMiMoOrigins, int32_t relayCount);
HV_EXPORT int32_t hv_stream(int32_t idx, const char* certPem, const char* keyPem,
                            const char* peerCertPem);
HV_EXPORT int32_t hv_virtualTerminalMessage(int32_t idx, const uint8_t* data, int32_t len);
HV_EXPORT int32_t hv_virtualTerminalResize(int32_t idx, int32_t cols, int32_t rows);

HV_EXPORT int32_t hv_credentials(char* keyPem, int32_t* keyPemLen, char* certPem,
                                 int32_t* certPemLen);

#ifdef __cplusplus
}
#endif

#endif
