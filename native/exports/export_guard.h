// Keeps C++ exceptions from crossing the C interface: an export whose body
// throws (in practice only std::bad_alloc) logs one line and fails.
#pragma once

#include <cstdint>
#include <exception>

#include "base/log.h"
#include "hv_commander.h"

namespace hv {

template <typename Body>
int32_t runExport(const char* name, Body&& body) noexcept {
    try {
        return body();
    } catch (const std::exception& e) {
        logMessage("%s failed: %s", name, e.what());
    } catch (...) {
        logMessage("%s failed", name);
    }
    return HV_ERROR;
}

}  // namespace hv
