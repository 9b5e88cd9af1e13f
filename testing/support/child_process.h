// Test support: a child process owned by a test (a test peer, a server, a
// helper program) that runs beside it: stopped (SIGTERM, then SIGKILL) and
// reaped when the owner goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hvtest {

// Where one of a child's standard streams goes.
struct ChildStream {
    enum class Kind { Inherit, File, Pipe, Descriptor };
    Kind kind = Kind::Inherit;
    std::string path;
    int fd = -1;

    // The test's own stream.
    static ChildStream inherit() { return {}; }
    // Standard input is read from the file; output is written to it
    // (created, or truncated).
    static ChildStream file(std::string path) { return {Kind::File, std::move(path)}; }
    // A pipe that the owner holds: it writes standard input (writeInput,
    // closeInput) and reads standard output (readLine, readUntil). Not for
    // standard error.
    static ChildStream pipe() { return {Kind::Pipe, {}}; }
    // A descriptor of the owner's, as it is (blocking or not); the owner
    // keeps it and closes its own copy when it likes.
    static ChildStream descriptor(int fd) { return {Kind::Descriptor, {}, fd}; }
};

class ChildProcess {
public:
    // argv[0] is looked up on PATH when it has no "/". Throws
    // std::runtime_error when the process cannot be started.
    ChildProcess(const std::vector<std::string>& argv, const ChildStream& in, const ChildStream& out,
                 const ChildStream& err);
    // Standard output and error in files, standard input from a file.
    ChildProcess(const std::vector<std::string>& argv, const std::string& stdoutPath, const std::string& stderrPath,
                 const std::string& stdinPath = "/dev/null")
        : ChildProcess(argv, ChildStream::file(stdinPath), ChildStream::file(stdoutPath),
                       ChildStream::file(stderrPath)) {}
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool running();
    pid_t pid() const { return m_pid; }
    // The exit status (128 + signal for a signalled process), or nothing when
    // the process is still running after the timeout.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    // SIGTERM, then SIGKILL after the grace period; returns the exit status.
    int stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

    // With standard input on a pipe: writes all of data; false when the
    // child no longer reads.
    bool writeInput(std::string_view data);
    void closeInput();
    // With standard output on a pipe: the next line, without its newline;
    // false when none came within the time or the output ended.
    bool readLine(std::string& line, std::chrono::milliseconds timeout);
    // With standard output on a pipe: reads until marker has come, and
    // drops the output up to and including it; false when it did not come
    // within the time or the output ended.
    bool readUntil(std::string_view marker, std::chrono::milliseconds timeout);

private:
    // Reads what standard output has by the deadline into m_buffer; false
    // on time-out or at its end.
    bool readMore(std::chrono::steady_clock::time_point deadline);

    pid_t m_pid = -1;
    std::optional<int> m_status;
    int m_stdin = -1;
    int m_stdout = -1;
    std::string m_buffer;
};

}  // namespace hvtest
