// Runs a program as a child process with chosen arguments, environment and
// standard input, and collects its output and exit status.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orveltest {

struct ProcessResult {
    int exitStatus = -1;  // -1 when the child did not exit normally
    int signal = 0;       // the signal that ended it, if any
    std::string out;
    std::string err;
};

struct ProcessOptions {
    // Variables to set (a value) or remove (nullopt) on top of this process's
    // environment.
    std::map<std::string, std::optional<std::string>> env;
    std::string input;  // written to standard input, which is then closed
    std::string workingDirectory;
    int timeoutSeconds = 60;  // the child is killed after this
};

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options = {});

// A directory that is removed with its content when the object goes.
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

std::string readFile(const std::string& path);

}  // namespace orveltest
