// The transport's description of its outputs in the log: "MiMo has" and one
// line per output, at most once per 3 s and only when the list changed
// since the last print (changes in between are printed together). Network
// thread only.
#pragma once

#include <cstdint>
#include <optional>

#include "base/clock.h"
#include "multipath/output_table.h"

namespace hv {

class StatusLine {
public:
    void printIfDue(OutputTable& outputs);
    // When printIfDue would print; nothing while the list is unchanged.
    std::optional<Deadline> nextPrintAt(const OutputTable& outputs) const;

private:
    uint64_t m_lastStatusPrintMs = 0;
};

}  // namespace hv
