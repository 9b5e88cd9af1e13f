/*
 * Cuts the name to the bytes the platform keeps, then sets it on the calling thread with that
 * platform's call.
 */
#include "base/thread_name.h"

#include <pthread.h>

#include <string>

namespace hv {

namespace {
#ifdef __APPLE__
constexpr size_t kMaxThreadNameLength = 63;
#else
// Linux holds 16 bytes including the terminating zero.
constexpr size_t kMaxThreadNameLength = 15;
#endif
}  // namespace

void nameCurrentThread(std::string_view name) {
    std::string kept(name.substr(0, kMaxThreadNameLength));
#ifdef __APPLE__
    pthread_setname_np(kept.c_str());
#else
    // Linux's form names the thread explicitly; macOS names only the caller.
    pthread_setname_np(pthread_self(), kept.c_str());
#endif
}

}  // namespace hv
