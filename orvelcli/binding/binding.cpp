/*
 * Loads libhv_commander at run time and wraps its C functions for the rest of the program.
 * openLibrary opens the library file beside the executable, looks up every entry of Functions by
 * name, and installs a process-wide Binding that binding() returns. On any failure it installs a
 * Binding that holds only the error. Each operation turns the program's records into the parallel,
 * fixed-width arrays the C interface takes and goes through callLibrary, so every error has the
 * same form. Results come back by copying out of buffers of fixed capacity, with the lengths the
 * library reports clamped to those capacities.
 */
#include "binding/binding.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <type_traits>

#include "binding/event_queues.h"
#include "binding/executable_path.h"
#include "orvelapi/base64.h"
#include "text/file_util.h"
#include "text/quote.h"

namespace orvelcli::native {

namespace {

#if defined(__APPLE__)
// libraryPathFor joins this name to the directory of the running program.
constexpr const char* kLibraryFile = "libhv_commander.dylib";
#else
constexpr const char* kLibraryFile = "libhv_commander.so";
#endif

// Inputs repeats a call that returns HV_NOT_READY at this spacing until the limit below runs out,
// which is about 200 retries after the first call.
constexpr auto kInputsRetryInterval = std::chrono::milliseconds(20);
constexpr auto kInputsRetryLimit = std::chrono::seconds(4);

// g++ names its sanitizers with macros, clang answers __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORVEL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ORVEL_SANITIZED 1
#endif
#endif

// RTLD_NOW resolves the library's undefined symbols while it is opened, so a missing dependency
// makes dlopen fail instead of a later call.
int openFlags() {
    int flags = RTLD_NOW | RTLD_GLOBAL;
#if defined(RTLD_DEEPBIND) && !defined(ORVEL_SANITIZED)
    // The program has OpenSSL loaded (through libcurl); without this the
    // library's calls into its own BoringSSL would bind to OpenSSL's
    // functions of the same names. The sanitizer runtimes refuse the flag, so
    // sanitizer builds load the library without it (and cannot run sessions).
    flags |= RTLD_DEEPBIND;
#endif
    return flags;
}

// Lengths and counts come back from the library through out-parameters. Clamping keeps a resize or
// a loop within its buffer. Example: -1 becomes 0, and 5000 against a capacity of 4096 becomes
// 4096.
std::size_t clampCount(std::int32_t reported, std::int32_t capacity) {
    return static_cast<std::size_t>(std::clamp<std::int32_t>(reported, 0, capacity));
}

// Every array handed to the library has room for at least one zeroed entry,
// so that an empty group still passes a valid pointer.
using AddressArray = std::unique_ptr<std::uint8_t[][16]>;
using KeyArray = std::unique_ptr<std::uint8_t[][kRelayKeySlot]>;

// make_unique of an array value-initialises it, so every slot starts zeroed. A request for 0
// entries still allocates 1.
AddressArray addressArray(std::size_t n) { return std::make_unique<std::uint8_t[][16]>(std::max<std::size_t>(n, 1)); }
KeyArray keyArray(std::size_t n) { return std::make_unique<std::uint8_t[][kRelayKeySlot]>(std::max<std::size_t>(n, 1)); }
template <typename T>
std::unique_ptr<T[]> valueArray(std::size_t n) {
    return std::make_unique<T[]>(std::max<std::size_t>(n, 1));
}

// The count of a list as the C interface takes it.
Result<std::int32_t> countOf(std::size_t n, const char* what) {
    // Example: a list of 3000000000 relays fails as "too many relays: 3000000000" before any array
    // is allocated.
    if (n > static_cast<std::size_t>(INT32_MAX)) {
        return Result<std::int32_t>::fail(Error{std::string("too many ") + what + ": " + std::to_string(n)});
    }
    return Result<std::int32_t>::ok(static_cast<std::int32_t>(n));
}

// What a call into the library came to: its result, or the error that kept
// the call from being made (an input that cannot be passed).
using Outcome = Result<std::int32_t>;

// Decodes entry `i` of a list of addresses into its slot; a failure names
// the entry ("relay 0: ...").
Status decodeInto(std::string_view text, std::uint8_t (&slot)[16], const char* entry, std::size_t i) {
    auto bytes = decodeIPv6(text);
    if (!bytes) return Error{std::string(entry) + " " + std::to_string(i) + ": " + bytes.error->message};
    // decodeIPv6 has already checked that the decoded text is exactly 16 bytes, so the copy fills
    // the slot exactly.
    std::memcpy(slot, bytes.value->data(), 16);
    return std::nullopt;
}

std::string encodeAddress(const std::uint8_t (&address)[16]) {
    return orvelapi::base64Encode(std::string_view(reinterpret_cast<const char*>(address), 16));
}

// The static is set up on first use with a Binding that is not loaded. A call to binding() before
// openLibrary therefore gets a Binding whose operations fail with "native library not loaded: the
// library has not been opened".
Binding*& processBinding() {
    static Binding* instance = new Binding(Error{"the library has not been opened"});
    return instance;
}

// Set once at start, before any other thread exists; never destroyed, since
// the library's threads may call back until the process ends.
void install(Binding* bound) {
    // The Binding it replaces is deleted; it is either the initial placeholder or an earlier
    // installed one.
    delete processBinding();
    processBinding() = bound;
}

}  // namespace

Result<std::string> decodeIPv6(std::string_view text) {
    auto bytes = orvelapi::base64Decode(text);
    // The quoted input goes into the error only when the base64 itself cannot be decoded; a wrong
    // length reports only the byte count.
    if (!bytes) return Result<std::string>::fail(Error{"decode ipv6 " + quote(text) + ": " + bytes.error->message});
    if (bytes.value->size() != 16) {
        return Result<std::string>::fail(Error{"ipv6 must be 16 bytes, got " + std::to_string(bytes.value->size())});
    }
    return bytes;
}

std::string libraryPathFor(std::string_view programPath) {
    return cleanPath(parentDirectory(programPath) + "/" + kLibraryFile);
}

Binding::Binding(const Functions& functions) : m_fn(functions) {}

Binding::Binding(Error loadError) : m_loadErr(std::move(loadError)) {}

// The message carries the reason openLibrary recorded; "<nil>" stands in when no reason was
// stored.
Error Binding::notLoaded() const {
    return Error{"native library not loaded: " + (m_loadErr ? m_loadErr->message : std::string("<nil>"))};
}

// Every call into the library goes through here, so that each operation
// fails alike: first when its function is not bound ("native library not
// loaded: ..."), then when its input cannot be marshalled, then when the
// library answers anything but HV_OK ("<function> returned <result>").
// `call` gets the bound function and returns the library's result, or a
// Result that carries either that result or the marshalling error.
template <typename F, typename Call>
Status Binding::callLibrary(const BoundFunction<F>& function, Call&& call, const char* failureName) const {
    // The bound-function check comes first, so an unloaded library fails even for input that could
    // not have been marshalled, and even for inputs that would otherwise return HV_OK without a
    // call.
    if (function.fn == nullptr) return notLoaded();
    std::int32_t result = HV_OK;
    // Lambdas that return the library's plain int32 result take the first branch; lambdas that
    // return an Outcome take the second, which passes a marshalling error through unchanged.
    if constexpr (std::is_convertible_v<std::invoke_result_t<Call, F*>, std::int32_t>) {
        result = call(function.fn);
    } else {
        auto outcome = call(function.fn);
        if (!outcome) return outcome.error;
        result = *outcome.value;
    }
    if (result != HV_OK) {
        // A failureName replaces the C name in the text. Example: AddPeerOutputs fails as
        // "hv_addOutputs (peer) returned 3", while AddRelayOutputs fails as "hv_addOutputs
        // returned 3".
        return Error{std::string(failureName ? failureName : function.name) + " returned " + std::to_string(result)};
    }
    return std::nullopt;
}

Result<KeyAndCertificate> Binding::Credentials() {
    std::string key(kTextCapacity, '\0');
    std::string cert(kTextCapacity, '\0');
    // Each length goes in as the buffer's capacity and comes back as the length the library wrote.
    std::int32_t keyLen = kTextCapacity;
    std::int32_t certLen = kTextCapacity;
    if (auto err = callLibrary(m_fn.credentials, [&](auto* hv_credentials) {
            return hv_credentials(key.data(), &keyLen, cert.data(), &certLen);
        })) {
        return Result<KeyAndCertificate>::fail(*err);
    }
    key.resize(clampCount(keyLen, kTextCapacity));
    cert.resize(clampCount(certLen, kTextCapacity));
    return Result<KeyAndCertificate>::ok(KeyAndCertificate{std::move(key), std::move(cert)});
}

Status Binding::Create() {
    // Only the first call runs hv_create. Every later call, including one after a failing first
    // call, returns HV_OK without calling the library again.
    return callLibrary(m_fn.create, [&](auto* hv_create) {
        std::int32_t result = HV_OK;
        std::call_once(m_createOnce, [&] {
            // The queues exist before the library can post into them.
            VTDataChan();
            StreamStateChan();
            result = hv_create(kRelayedRateMbps, kDirectRateMbps, onReservedEvent, onStreamState, onVTData, "", "",
                               kPlatformFlag, kLogToStdout);
        });
        return result;
    });
}

Result<std::int32_t> Binding::NewVirtualTerminal() {
    std::int32_t idx = 0;
    if (auto err = callLibrary(m_fn.newVirtualTerminal,
                               [&](auto* hv_newVirtualTerminal) { return hv_newVirtualTerminal(kSourcePort, &idx); })) {
        return Result<std::int32_t>::fail(*err);
    }
    return Result<std::int32_t>::ok(idx);
}

Status Binding::AddRelayOutputs(std::int32_t idx, const std::vector<RelayOutput>& relays) {
    // Relays and peers share hv_addOutputs. This call fills only the trailing relay group and
    // passes the internal and external groups as empty, with zeroed one-entry placeholders.
    return callLibrary(m_fn.addOutputs, [&](auto* hv_addOutputs) -> Outcome {
        const std::size_t n = relays.size();
        auto count = countOf(n, "relays");
        // The count is checked before any array is allocated or any address is decoded. The first
        // bad entry ends the call, and the library is not called.
        if (!count) return count;
        AddressArray addresses = addressArray(n);
        auto ports = valueArray<std::uint16_t>(n);
        KeyArray keys = keyArray(n);
        auto origins = valueArray<std::uint8_t>(n);
        for (std::size_t i = 0; i < n; ++i) {
            const RelayOutput& relay = relays[i];
            if (auto err = decodeInto(relay.Addr.IPv6, addresses[i], "relay", i)) return Outcome::fail(*err);
            ports[i] = relay.Addr.Port;
            auto key = orvelapi::base64Decode(relay.ApiKey);
            if (!key) return Outcome::fail(Error{"relay " + std::to_string(i) + " api key: " + key.error->message});
            // A shorter key leaves the rest of its slot zero; a longer one is cut.
            std::memcpy(keys[i], key.value->data(), std::min(key.value->size(), kRelayKeySlot));
            origins[i] = relay.MiMoOrigin;
        }
        // One placeholder serves as both the internal and the external address array, since both
        // groups have a count of 0.
        AddressArray noAddress = addressArray(0);
        auto noPort = valueArray<std::uint16_t>(0);
        return Outcome::ok(hv_addOutputs(idx, 0, noAddress.get(), 0, noAddress.get(), noPort.get(), 0, addresses.get(),
                                         ports.get(), keys.get(), origins.get(), *count.value));
    });
}

Status Binding::AddPeerOutputs(std::int32_t idx, std::uint16_t internalPort,
                               const std::vector<std::string>& internalIPv6s,
                               const std::vector<native::Addr>& externals) {
    // The mirror of AddRelayOutputs: the internal and external groups are filled, and the relay
    // group is sent empty with a count of 0.
    const auto call = [&](auto* hv_addOutputs) -> Outcome {
        auto internalCount = countOf(internalIPv6s.size(), "internal addresses");
        if (!internalCount) return internalCount;
        auto externalCount = countOf(externals.size(), "external addresses");
        if (!externalCount) return externalCount;
        AddressArray internal = addressArray(internalIPv6s.size());
        for (std::size_t i = 0; i < internalIPv6s.size(); ++i) {
            if (auto err = decodeInto(internalIPv6s[i], internal[i], "internal ipv6", i)) return Outcome::fail(*err);
        }
        AddressArray external = addressArray(externals.size());
        auto externalPorts = valueArray<std::uint16_t>(externals.size());
        for (std::size_t i = 0; i < externals.size(); ++i) {
            if (auto err = decodeInto(externals[i].IPv6, external[i], "external ipv6", i)) return Outcome::fail(*err);
            externalPorts[i] = externals[i].Port;
        }
        AddressArray noAddress = addressArray(0);
        auto noPort = valueArray<std::uint16_t>(0);
        KeyArray noKey = keyArray(0);
        auto noOrigin = valueArray<std::uint8_t>(0);
        return Outcome::ok(hv_addOutputs(idx, internalPort, internal.get(), *internalCount.value, external.get(),
                                         externalPorts.get(), *externalCount.value, noAddress.get(), noPort.get(),
                                         noKey.get(), noOrigin.get(), 0));
    };
    return callLibrary(m_fn.addOutputs, call, "hv_addOutputs (peer)");
}

Result<InputsResult> Binding::Inputs(std::int32_t idx) {
    constexpr std::size_t n = kInputsCapacity;
    std::uint16_t internalPort = 0;
    // All the buffers live on the stack with room for 32 entries and start zeroed. Entries past
    // the count the library reports are never read.
    std::uint8_t internalIpv6s[n][16] = {};
    std::uint8_t relayIpv6s[n][16] = {};
    std::uint16_t relayPorts[n] = {};
    std::uint8_t reflexiveIpv6s[n][16] = {};
    std::uint16_t reflexivePorts[n] = {};
    std::uint16_t rtts[n] = {};
    std::uint8_t origins[n] = {};
    std::int32_t internalCount = kInputsCapacity;
    std::int32_t relayCount = kInputsCapacity;
    auto err = callLibrary(m_fn.inputs, [&](auto* hv_inputs) {
        auto call = [&] {
            // The counts are in/out parameters. They are reset to the capacity before every
            // attempt, so a retry never runs with the smaller count written back by an earlier
            // one.
            internalCount = kInputsCapacity;
            relayCount = kInputsCapacity;
            return hv_inputs(idx, &internalPort, internalIpv6s, &internalCount, relayIpv6s, relayPorts,
                             reflexiveIpv6s, reflexivePorts, rtts, origins, &relayCount);
        };
        std::int32_t result = call();
        // Only HV_NOT_READY starts the wait. Any other result, or HV_NOT_READY still standing when
        // the deadline passes, goes straight back to callLibrary.
        if (result == HV_NOT_READY) {
            const auto deadline = std::chrono::steady_clock::now() + kInputsRetryLimit;
            while (result == HV_NOT_READY && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(kInputsRetryInterval);
                result = call();
            }
        }
        return result;
    });
    if (err) return Result<InputsResult>::fail(*err);

    InputsResult inputs;
    inputs.InternalPort = internalPort;
    const std::size_t internals = clampCount(internalCount, kInputsCapacity);
    for (std::size_t i = 0; i < internals; ++i) inputs.InternalIPv6s.push_back(encodeAddress(internalIpv6s[i]));
    const std::size_t relays = clampCount(relayCount, kInputsCapacity);
    // relayCount governs all four relay lists, so entry j of each describes the same relay.
    for (std::size_t j = 0; j < relays; ++j) {
        inputs.RelayAddrs.push_back({encodeAddress(relayIpv6s[j]), relayPorts[j]});
        inputs.RelayReflexiveAddrs.push_back({encodeAddress(reflexiveIpv6s[j]), reflexivePorts[j]});
        inputs.RelayRtts.push_back(rtts[j]);
        inputs.RelayMiMoOrigins.push_back(origins[j]);
    }
    return Result<InputsResult>::ok(std::move(inputs));
}

Status Binding::ConvertRelays(std::int32_t idx, const std::vector<RelayEndpoint>& endpoints) {
    return callLibrary(m_fn.convertRelays, [&](auto* hv_convertRelays) -> Outcome {
        // An empty list ends with HV_OK without calling the library, but only after callLibrary
        // has checked that the function is bound.
        if (endpoints.empty()) return Outcome::ok(HV_OK);
        const std::size_t n = endpoints.size();
        auto count = countOf(n, "endpoints");
        if (!count) return count;
        AddressArray addresses = addressArray(n);
        auto ports = valueArray<std::uint16_t>(n);
        auto priorities = valueArray<std::int32_t>(n);
        auto origins = valueArray<std::uint8_t>(n);
        for (std::size_t i = 0; i < n; ++i) {
            if (auto err = decodeInto(endpoints[i].Addr.IPv6, addresses[i], "endpoint", i)) return Outcome::fail(*err);
            ports[i] = endpoints[i].Addr.Port;
            priorities[i] = endpoints[i].Priority;
            origins[i] = endpoints[i].MiMoOrigin;
        }
        return Outcome::ok(
            hv_convertRelays(idx, addresses.get(), ports.get(), priorities.get(), origins.get(), *count.value));
    });
}

Status Binding::Stream(std::int32_t idx, std::string_view certPem, std::string_view keyPem,
                       std::string_view peerCertPem) {
    return callLibrary(m_fn.stream, [&](auto* hv_stream) {
        // std::string adds the terminating NUL.
        const std::string cert(certPem), key(keyPem), peer(peerCertPem);
        return hv_stream(idx, cert.c_str(), key.c_str(), peer.c_str());
    });
}

Status Binding::VirtualTerminalMessage(std::int32_t idx, std::string_view data) {
    return callLibrary(m_fn.virtualTerminalMessage, [&](auto* hv_virtualTerminalMessage) -> Outcome {
        // An empty message is not sent at all.
        if (data.empty()) return Outcome::ok(HV_OK);
        auto count = countOf(data.size(), "bytes");
        if (!count) return count;
        return Outcome::ok(
            hv_virtualTerminalMessage(idx, reinterpret_cast<const std::uint8_t*>(data.data()), *count.value));
    });
}

Status Binding::VirtualTerminalResize(std::int32_t idx, std::int64_t cols, std::int64_t rows) {
    return callLibrary(m_fn.virtualTerminalResize, [&](auto* hv_virtualTerminalResize) {
        // The sizes are narrowed to the 32-bit ints the C interface takes.
        return hv_virtualTerminalResize(idx, static_cast<std::int32_t>(cols), static_cast<std::int32_t>(rows));
    });
}

FreeResult Binding::Free(std::int32_t idx) {
    std::string stats(kTextCapacity, '\0');
    std::int32_t statsLen = kTextCapacity;
    std::int32_t closeReason = 0;
    if (auto err = callLibrary(m_fn.free, [&](auto* hv_free) {
            return hv_free(idx, stats.data(), &statsLen, &closeReason);
        })) {
        // On failure the stats text is empty, and the close reason is whatever the variable holds:
        // 0 unless the library wrote one.
        return {{}, closeReason, std::move(err)};
    }
    // The text ends at the reported length or at the first NUL, whichever comes first.
    stats.resize(clampCount(statsLen, kTextCapacity));
    const auto nul = stats.find('\0');
    if (nul != std::string::npos) stats.resize(nul);
    return {std::move(stats), closeReason, std::nullopt};
}

void Binding::Log(std::string_view text) {
    if (text.empty()) return;
    // Nothing to report: without the library there is no log, and a line
    // that could not be written has nowhere else to go.
    (void)callLibrary(m_fn.log, [&](auto* hv_log) {
        (void)hv_log(text.data(), static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX)));
        return HV_OK;
    });
}

void openLibrary() {
    auto program = executablePath();
    // Every return path installs a Binding, so binding() always reflects this attempt.
    if (!program) {
        install(new Binding(*program.error));
        return;
    }
    const std::string path = libraryPathFor(*program.value);
    // Never closed: the library's threads run until the process ends.
    void* handle = dlopen(path.c_str(), openFlags());
    if (handle == nullptr) {
        const char* why = dlerror();
        install(new Binding(Error{"open library " + path + ": " + (why ? why : "unknown error")}));
        return;
    }
    Functions fn;
    std::string missing;
    // Every entry is looked up even after one is missing. Only the first missing name, in forEach
    // order, goes into the error.
    fn.forEach([&](auto& function) {
        // dlsym returns void*, which is cast to the exact pointer type that the entry's
        // BoundFunction declares.
        function.fn = reinterpret_cast<decltype(function.fn)>(dlsym(handle, function.name));
        if (function.fn == nullptr && missing.empty()) missing = function.name;
    });
    // A single missing function makes the whole binding unloaded, although the handle stays open.
    if (!missing.empty()) {
        install(new Binding(Error{"library " + path + " has no function " + missing}));
        return;
    }
    install(new Binding(fn));
}

// The reference points at the Binding installed last, which install would delete if it were called
// again.
Binding& binding() { return *processBinding(); }

}  // namespace orvelcli::native
