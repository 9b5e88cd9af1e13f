// Test support: runs a program as a child process and collects what it
// wrote, so that tests exercise real binaries.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace hvtest {

struct ProcessResult {
    bool started = false;
    bool timedOut = false;
    int exitCode = -1;    // valid when the child exited
    int termSignal = 0;   // non-zero when a signal ended it
    std::string out;
    std::string err;
    std::string describe() const;  // for failure messages
};

// argv[0] is looked up on PATH. env entries "NAME=value" replace or extend
// the test's own environment; "NAME" alone removes the variable.
ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env = {},
                         std::chrono::seconds timeout = std::chrono::seconds(120));

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

}  // namespace hvtest
