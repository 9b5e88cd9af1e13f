// Test support: keeps the library's log away from the machine's real log,
// which every process on the machine that uses the library writes.
//
// Before main runs, a process that links this file moves into a mount
// namespace of its own and mounts an empty tmpfs over /var/log, so that the
// library writes /var/log/Halvenro/hv_commander.log there; child processes
// inherit the namespace. Without the privilege for that, a process whose
// /var/log is not writable points HOME at a temporary directory instead, so
// that the library falls back to it. Either way the log holds this process's
// lines (and its children's) alone. Tests and the benchmark that read the
// log check logIsolated() first; GoogleTest cases do it with
// HV_REQUIRE_ISOLATED_LOG() (log_lines.h in native/tests/support).
//
// No test framework here: the benchmark links it too.
#pragma once

#include <string>

namespace hvtest {

bool logIsolated();
// Why the log could not be isolated; empty when it is.
const std::string& logIsolationProblem();
// The folder and the file the library uses in this process and its children.
std::string isolatedLogFolder();
std::string isolatedLogFile();
// Removes the folder with the file, as on a machine that never ran the library.
void resetIsolatedLog();

// Stacks a read-only file system over /var/log while it lives, so that the
// library must fall back to HOME. ok() is false (with problem()) when the
// process has no private namespace to do it in; in the HOME fallback mode
// /var/log is already not writable and nothing needs doing.
class ReadOnlyVarLog {
public:
    ReadOnlyVarLog();
    ~ReadOnlyVarLog();
    ReadOnlyVarLog(const ReadOnlyVarLog&) = delete;
    ReadOnlyVarLog& operator=(const ReadOnlyVarLog&) = delete;
    bool ok() const { return m_problem.empty(); }
    const std::string& problem() const { return m_problem; }

private:
    bool m_mounted = false;
    std::string m_problem;
};

}  // namespace hvtest
