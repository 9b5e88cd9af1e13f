// Test support: runs a program to completion as a child process and collects
// what it wrote, so that tests exercise real binaries.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace hvtest {

// Every member has an initializer, so that a designated initializer may
// leave any of them out without a warning.
struct RunOptions {
    // Variables to set (a value) or remove (nullopt) on top of the test's
    // own environment.
    std::map<std::string, std::optional<std::string>> env{};
    std::string input{};             // written to standard input, which is then closed
    std::string workingDirectory{};  // empty: the test's own
    std::chrono::seconds timeout{60};  // the child is killed after this
};

struct ProcessResult {
    bool started = false;
    bool timedOut = false;
    int exitStatus = -1;  // valid when the child exited
    int termSignal = 0;   // non-zero when a signal ended it
    long peakRssKiB = 0;  // the child's largest resident set, in KiB
    std::string out;
    std::string err;
    std::string describe() const;  // for failure messages
};

// argv[0] is looked up on PATH when it has no "/". Never throws: a program
// that cannot be started gives started == false and the reason in err.
ProcessResult runProcess(const std::vector<std::string>& argv, const RunOptions& options = {});

}  // namespace hvtest
