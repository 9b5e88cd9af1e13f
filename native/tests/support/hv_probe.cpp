// Test program: loads the real libhv_commander with dlopen and calls its C
// interface step by step, as named on the command line, in a process of its
// own. Each step's result goes to standard error as "<step> <result>";
// standard output is left to the library's log echo.
//
// Steps:
//   create, create-quiet   hv_create with NULL callbacks and relay settings,
//                          log echo on or off
//   destroy                hv_destroy
//   log:<text>             hv_log with the text and its length
//   log-empty              hv_log with length 0
//   log-nul                hv_log of "ab\0cd" with length 5
//   log-negative           hv_log of "abc" with length -1
//   log-null               hv_log of NULL with length 3
//   credentials            hv_credentials with 4096-byte buffers
//   new-vt                 hv_newVirtualTerminal on a port the system chooses
//   stream-self:<idx>      hv_stream on idx with fresh credentials that pin
//                          themselves (the session waits for a peer)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dl_library.h"

namespace {

int run(const hvtest::HvApi& api, const std::string& step) {
    if (step == "create") return api.create(100, 100, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 1);
    if (step == "create-quiet")
        return api.create(100, 100, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0);
    if (step == "destroy") return api.destroy();
    if (step.rfind("log:", 0) == 0) {
        std::string text = step.substr(4);
        return api.log(text.data(), static_cast<int32_t>(text.size()));
    }
    if (step == "log-empty") return api.log("unused", 0);
    if (step == "log-nul") return api.log("ab\0cd", 5);
    if (step == "log-negative") return api.log("abc", -1);
    if (step == "log-null") return api.log(nullptr, 3);
    if (step == "credentials") {
        static char key[4096];
        static char cert[4096];
        int32_t keyLen = sizeof key;
        int32_t certLen = sizeof cert;
        return api.credentials(key, &keyLen, cert, &certLen);
    }
    if (step == "new-vt") {
        int32_t idx = -1;
        return api.newVirtualTerminal(0, &idx);
    }
    if (step.rfind("stream-self:", 0) == 0) {
        static char key[4096];
        static char cert[4096];
        int32_t keyLen = sizeof key - 1;
        int32_t certLen = sizeof cert - 1;
        if (api.credentials(key, &keyLen, cert, &certLen) != 0) return 1;
        key[keyLen] = '\0';
        cert[certLen] = '\0';
        return api.stream(std::atoi(step.c_str() + 12), cert, key, cert);
    }
    fprintf(stderr, "unknown step: %s\n", step.c_str());
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    const hvtest::HvApi& api = hvtest::hvApi();
    if (!hvtest::hvLoadError().empty()) {
        fprintf(stderr, "cannot load the library: %s\n", hvtest::hvLoadError().c_str());
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        int result = run(api, argv[i]);
        if (result < 0) return 2;
        fprintf(stderr, "%s %d\n", argv[i], result);
    }
    return 0;
}
