#include "multipath/status_line.h"

#include "base/clock.h"

namespace hv {

namespace {

constexpr uint64_t kStatusIntervalMs = 3000;

}  // namespace

void StatusLine::printIfDue(OutputTable& outputs) {
    const uint64_t now = nowMs();
    if (now <= m_lastStatusPrintMs + kStatusIntervalMs) return;
    // Taken only once the time has come, so that changes in between wait.
    if (!outputs.takeChanged()) return;
    describeOutputs("MiMo has", outputs.outputs().data(), outputs.count());
    m_lastStatusPrintMs = now;
}

std::optional<Deadline> StatusLine::nextPrintAt(const OutputTable& outputs) const {
    if (!outputs.changed()) return std::nullopt;
    return instantOfMs(m_lastStatusPrintMs + kStatusIntervalMs + 1);
}

}  // namespace hv
