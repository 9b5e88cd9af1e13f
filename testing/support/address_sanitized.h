// Test support: HV_ADDRESS_SANITIZED is defined in an AddressSanitizer build,
// whose red zones and quarantine of freed blocks change what a test may
// expect of stack depth and memory. g++ names its sanitizers with macros,
// clang answers __has_feature.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define HV_ADDRESS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HV_ADDRESS_SANITIZED 1
#endif
#endif
