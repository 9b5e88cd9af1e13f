// Test support: the real libhv_commander loaded with dlopen, its C interface
// resolved by name, as a program that ships beside it would see it.
#pragma once

#include <string>

#include "hv_commander.h"

namespace hvtest {

struct HvApi {
    decltype(&::hv_create) create = nullptr;
    decltype(&::hv_destroy) destroy = nullptr;
    decltype(&::hv_log) log = nullptr;
    decltype(&::hv_newVirtualTerminal) newVirtualTerminal = nullptr;
    decltype(&::hv_free) free = nullptr;
    decltype(&::hv_addOutputs) addOutputs = nullptr;
    decltype(&::hv_inputs) inputs = nullptr;
    decltype(&::hv_convertRelays) convertRelays = nullptr;
    decltype(&::hv_stream) stream = nullptr;
    decltype(&::hv_virtualTerminalMessage) virtualTerminalMessage = nullptr;
    decltype(&::hv_virtualTerminalResize) virtualTerminalResize = nullptr;
    decltype(&::hv_credentials) credentials = nullptr;
};

// Opens the library once per process (it stays loaded). Functions that the
// library does not export yet stay nullptr; error() tells why loading failed.
const HvApi& hvApi();
const std::string& hvLoadError();
void* hvHandle();

}  // namespace hvtest
