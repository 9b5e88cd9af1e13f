// A shared object that has only the first of the functions the program
// binds: it must count as no library at all.
#include <cstdint>

extern "C" __attribute__((visibility("default"))) std::int32_t hv_credentials(char*, std::int32_t*, char*,
                                                                              std::int32_t*) {
    return 1;
}
