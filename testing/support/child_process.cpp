/*
 * Starts a child with posix_spawnp and wires each standard stream as its ChildStream asks. The
 * owner keeps the write end of a stdin pipe and the read end of a stdout pipe. wait caches the
 * reaped status in m_status, and running and stop build on it: stop sends SIGTERM, then SIGKILL.
 * readLine and readUntil share m_buffer, which readMore fills, so text read past one line or
 * marker is kept for the next call.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "sigpipe_held.h"

extern char** environ;

namespace hvtest {

namespace {

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildStream& in, const ChildStream& out,
                           const ChildStream& err) {
    if (argv.empty()) throw std::runtime_error("cannot start a child without a program");
    // Standard error may only be inherited, go to a file, or go to a descriptor.
    if (err.kind == ChildStream::Kind::Pipe) throw std::runtime_error("standard error cannot be a pipe");
    int inPipe[2] = {-1, -1};
    int outPipe[2] = {-1, -1};
    // If either pipe fails, any ends of the input pipe are closed before throwing. The output pipe
    // is only made after the input pipe succeeded.
    if ((in.kind == ChildStream::Kind::Pipe && pipe2(inPipe, O_CLOEXEC) != 0) ||
        (out.kind == ChildStream::Kind::Pipe && pipe2(outPipe, O_CLOEXEC) != 0)) {
        const std::string reason = std::strerror(errno);
        closeFd(inPipe[0]);
        closeFd(inPipe[1]);
        throw std::runtime_error("cannot start " + argv[0] + ": pipe: " + reason);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor streams are dup2'd onto 0, 1 or 2 in the child. The owner's descriptor stays open
    // in the parent.
    for (const auto& [stream, target] : {std::pair{&in, 0}, std::pair{&out, 1}, std::pair{&err, 2}}) {
        if (stream->kind == ChildStream::Kind::Descriptor) posix_spawn_file_actions_adddup2(&actions, stream->fd, target);
    }
    if (in.kind == ChildStream::Kind::Pipe) {
        posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    } else if (in.kind == ChildStream::Kind::File) {
        posix_spawn_file_actions_addopen(&actions, 0, in.path.c_str(), O_RDONLY, 0);
    }
    if (out.kind == ChildStream::Kind::Pipe) {
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    } else if (out.kind == ChildStream::Kind::File) {
        // Output files are created with mode 0644, or truncated if they exist.
        posix_spawn_file_actions_addopen(&actions, 1, out.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    if (err.kind == ChildStream::Kind::File) {
        posix_spawn_file_actions_addopen(&actions, 2, err.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // posix_spawnp searches PATH when argv[0] has no slash, and it reports failure as its return
    // value, not in errno. O_CLOEXEC keeps the original pipe ends out of the child; only the
    // dup2'd copies on 0 and 1 survive exec.
    const int rc = posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends of the pipes. Otherwise the parent would still hold a
    // writer, and reading standard output would never see its end.
    closeFd(inPipe[0]);
    closeFd(outPipe[1]);
    m_stdin = inPipe[1];
    m_stdout = outPipe[0];
    if (rc != 0) {
        m_pid = -1;
        closeFd(m_stdin);
        closeFd(m_stdout);
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
}

ChildProcess::~ChildProcess() {
    // Input is closed first, so a child waiting on standard input sees its end before SIGTERM.
    closeInput();
    stop();
    closeFd(m_stdout);
}

// A zero timeout makes wait check once without sleeping.
bool ChildProcess::running() { return !wait(std::chrono::milliseconds(0)).has_value(); }

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    // Once the child is reaped, its status is cached, because waitpid cannot be asked again about
    // the same child.
    if (m_status) return m_status;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            // Example: a child killed by SIGKILL (9) reports 137.
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return m_status;
        }
        // Any waitpid failure other than an interrupt is stored as -1, which ends every later wait
        // at once.
        if (r < 0 && errno != EINTR) {
            m_status = -1;
            return m_status;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        // Polls every 5 ms until the deadline.
        const timespec pause{0, 5 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

int ChildProcess::stop(std::chrono::milliseconds grace) {
    if (m_status) return *m_status;
    kill(m_pid, SIGTERM);
    // A child that exits within the grace period never gets SIGKILL.
    if (auto status = wait(grace)) return *status;
    kill(m_pid, SIGKILL);
    return wait(std::chrono::hours(1)).value_or(-1);
}

bool ChildProcess::writeInput(std::string_view data) {
    if (m_stdin < 0) return false;
    const SigpipeHeld held;
    // write may take only part of data, so the loop goes on with what is left. A write of 0 bytes,
    // or an error, means the child stopped reading.
    while (!data.empty()) {
        const ssize_t n = ::write(m_stdin, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

void ChildProcess::closeInput() { closeFd(m_stdin); }

bool ChildProcess::readMore(std::chrono::steady_clock::time_point deadline) {
    if (m_stdout < 0) return false;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The remaining time is rounded down to whole milliseconds, so less than 1 ms left counts
        // as a time-out.
        if (left.count() <= 0) return false;
        pollfd p{m_stdout, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) return false;
        // On a time-out poll returns 0, and the loop then ends at the deadline check above.
        if (ready <= 0) continue;
        char chunk[65536];
        const ssize_t n = ::read(m_stdout, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // 0 bytes means every writer has closed standard output.
        if (n <= 0) return false;
        m_buffer.append(chunk, static_cast<size_t>(n));
        return true;
    }
}

bool ChildProcess::readLine(std::string& line, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // A line already buffered is returned without reading more. Any text after its newline
        // stays for the next call.
        const size_t end = m_buffer.find('\n');
        if (end != std::string::npos) {
            line = m_buffer.substr(0, end);
            m_buffer.erase(0, end + 1);
            return true;
        }
        if (!readMore(deadline)) return false;
    }
}

bool ChildProcess::readUntil(std::string_view marker, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const size_t at = m_buffer.find(marker);
        if (at != std::string::npos) {
            m_buffer.erase(0, at + marker.size());
            return true;
        }
        // Only a tail that may hold the start of the marker is worth keeping.
        if (m_buffer.size() > marker.size()) m_buffer.erase(0, m_buffer.size() - marker.size());
        if (!readMore(deadline)) return false;
    }
}

}  // namespace hvtest
