// Test support: the library's log as a session test reads it while the
// session still runs, and the lines of it that tell where the session goes
// (carrier changes, paths validated and removed, the paths timing out), for
// the failure messages of the tests on how paths live and die.
#pragma once

#include <string>
#include <vector>

#include "file_text.h"
#include "log_lines.h"
#include "vt_session.h"

namespace hvtest {

// The library's log lines so far; a line still being written is left out.
inline std::vector<LogLine> logSoFar() {
    std::string text = readFile(isolatedLogFile());
    text.resize(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    return parseLogLines(text);
}

// The library's lines about where the session goes.
inline std::string pathLines() {
    std::string out;
    for (const LogLine& line : logSoFar()) {
        const std::string& m = line.message;
        if (m.rfind("Carrier", 0) == 0 || m.rfind("Validated", 0) == 0 || m.rfind("Removed", 0) == 0 ||
            m.rfind("MiMo timed out", 0) == 0)
            out += line.stamp + " " + m + "\n";
    }
    return out;
}

// For a failure message: the library's path lines and the agent's log.
inline std::string pathDiagnostics(const AgentSession& s) {
    return "\n--- library paths:\n" + pathLines() + "--- agent:\n" + agentLog(s);
}

}  // namespace hvtest
