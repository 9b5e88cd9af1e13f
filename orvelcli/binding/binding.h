// The program's run-time binding to libhv_commander. The program does not
// link against the library: at start it opens the library file next to its
// own path and binds eleven of its functions by name. A failure is only
// remembered and reported by the commands that need the library.
//
// The operations marshal the program's records into the C interface's
// parallel arrays and back, and turn every failure into an error with a fixed
// text. The library's events arrive through process-wide queues
// (binding/event_queues.h).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "hv_commander.h"
#include "orvelapi/error.h"

namespace orvelcli::native {

using orvelapi::Error;
using orvelapi::Result;
using orvelapi::Status;

// An address of the binding: base64 (standard, padded) of 16 address bytes
// and a port in host order.
struct Addr {
    std::string IPv6;
    std::uint16_t Port = 0;
};

// A relay the session may send through.
struct RelayOutput {
    native::Addr Addr;
    std::string ApiKey;          // base64 of the relay's 8-byte key
    std::uint8_t MiMoOrigin = 0;  // 0 udp_proxy, 1 tls_tunnel
};

// A relay input to become a data-carrying endpoint.
struct RelayEndpoint {
    native::Addr Addr;
    std::int32_t Priority = 0;  // higher is preferred
    std::uint8_t MiMoOrigin = 0;
};

// The session's connection inputs. The four relay lists are parallel: entry
// j of each describes the same answering relay. An empty list stands for
// "no entry".
struct InputsResult {
    std::uint16_t InternalPort = 0;
    std::vector<std::string> InternalIPv6s;
    std::vector<native::Addr> RelayAddrs;
    std::vector<native::Addr> RelayReflexiveAddrs;
    std::vector<std::uint16_t> RelayRtts;
    std::vector<std::uint8_t> RelayMiMoOrigins;
};

struct KeyAndCertificate {
    std::string KeyPem;
    std::string CertPem;
};

struct FreeResult {
    std::string StatsJson;
    std::int32_t CloseReason = 0;
    Status Err;
};

// One entry of the bound function table: the function, absent until bound,
// and its C name, by which it is looked up and which its failures carry.
template <typename F>
struct BoundFunction {
    F* fn = nullptr;
    const char* name = "";

    BoundFunction& operator=(F* function) {
        fn = function;
        return *this;
    }
};

// The bound functions, with the exact C types of the library's interface, in
// the order they are looked up.
struct Functions {
    BoundFunction<decltype(hv_credentials)> credentials{nullptr, "hv_credentials"};
    BoundFunction<decltype(hv_log)> log{nullptr, "hv_log"};
    BoundFunction<decltype(hv_create)> create{nullptr, "hv_create"};
    BoundFunction<decltype(hv_newVirtualTerminal)> newVirtualTerminal{nullptr, "hv_newVirtualTerminal"};
    BoundFunction<decltype(hv_addOutputs)> addOutputs{nullptr, "hv_addOutputs"};
    BoundFunction<decltype(hv_inputs)> inputs{nullptr, "hv_inputs"};
    BoundFunction<decltype(hv_stream)> stream{nullptr, "hv_stream"};
    BoundFunction<decltype(hv_convertRelays)> convertRelays{nullptr, "hv_convertRelays"};
    BoundFunction<decltype(hv_virtualTerminalMessage)> virtualTerminalMessage{nullptr, "hv_virtualTerminalMessage"};
    BoundFunction<decltype(hv_virtualTerminalResize)> virtualTerminalResize{nullptr, "hv_virtualTerminalResize"};
    BoundFunction<decltype(hv_free)> free{nullptr, "hv_free"};

    // Calls `visit` with every entry, in the order above.
    template <typename Visit>
    void forEach(Visit&& visit) {
        visit(credentials), visit(log), visit(create), visit(newVirtualTerminal), visit(addOutputs), visit(inputs);
        visit(stream), visit(convertRelays), visit(virtualTerminalMessage), visit(virtualTerminalResize), visit(free);
    }
};

// Capacities and fixed arguments of the calls.
inline constexpr std::int32_t kRelayedRateMbps = 100;
inline constexpr std::int32_t kDirectRateMbps = 100;
inline constexpr std::int32_t kPlatformFlag = 0;
inline constexpr std::int32_t kLogToStdout = 0;
inline constexpr std::uint16_t kSourcePort = 0;  // the system picks the port
inline constexpr std::int32_t kTextCapacity = 4096;
inline constexpr std::int32_t kInputsCapacity = 32;
inline constexpr std::size_t kRelayKeySlot = 8;

class Binding {
public:
    // A loaded library: every function bound.
    explicit Binding(const Functions& functions);
    // No library: every operation fails with "native library not loaded".
    explicit Binding(Error loadError);
    Binding(const Binding&) = delete;
    Binding& operator=(const Binding&) = delete;

    // Why the library is not usable; empty when it is loaded and bound.
    const Status& loadErr() const { return m_loadErr; }

    Result<KeyAndCertificate> Credentials();
    // Initialises the library at most once; later calls return nothing.
    Status Create();
    Result<std::int32_t> NewVirtualTerminal();
    Status AddRelayOutputs(std::int32_t idx, const std::vector<RelayOutput>& relays);
    Status AddPeerOutputs(std::int32_t idx, std::uint16_t internalPort, const std::vector<std::string>& internalIPv6s,
                          const std::vector<native::Addr>& externals);
    // Retries every 20 ms for up to 4 s while the library is not ready.
    Result<InputsResult> Inputs(std::int32_t idx);
    Status ConvertRelays(std::int32_t idx, const std::vector<RelayEndpoint>& endpoints);
    Status Stream(std::int32_t idx, std::string_view certPem, std::string_view keyPem, std::string_view peerCertPem);
    Status VirtualTerminalMessage(std::int32_t idx, std::string_view data);
    Status VirtualTerminalResize(std::int32_t idx, std::int64_t cols, std::int64_t rows);
    FreeResult Free(std::int32_t idx);
    // One line in the library's log; nothing when the library is not loaded.
    void Log(std::string_view text);

private:
    Error notLoaded() const;
    // The one road into the library (binding.cpp).
    template <typename F, typename Call>
    Status callLibrary(const BoundFunction<F>& function, Call&& call, const char* failureName = nullptr) const;

    Functions m_fn;
    Status m_loadErr;
    std::once_flag m_createOnce;
};

// Opens the library next to the program's own path and binds it; run once at
// start, before the command tree is built.
void openLibrary();

// The process's binding; not loaded until openLibrary() has bound it.
Binding& binding();

// The path of the library for a program started as `programPath` (absolute,
// not resolved through symbolic links).
std::string libraryPathFor(std::string_view programPath);

// Base64 text of 16 address bytes to the bytes.
Result<std::string> decodeIPv6(std::string_view text);

}  // namespace orvelcli::native
