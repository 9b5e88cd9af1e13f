/*
 * Runs a program as a child process and collects its output: runProcess builds the environment and
 * argument arrays, forks, and in the child wires three pipes to standard input, output and error
 * before execve, with no PATH lookup. The parent then drives all three pipes from one poll loop,
 * writing the input while reading both outputs, kills the child once the timeout has passed, and
 * waits for its status. TempDir makes a unique directory under TMPDIR or /tmp and deletes the
 * whole tree when it goes; readFile returns a file's bytes.
 */
#include "support/process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace orveltest {

namespace {

// Collected into a map, so the result is sorted by name, a duplicate name keeps its last value,
// and entries without '=' are dropped.
std::vector<std::string> buildEnvironment(const std::map<std::string, std::optional<std::string>>& changes) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : changes) {
        if (value) {
            env[name] = *value;
        } else {
            env.erase(name);
        }
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : env) out.push_back(name + "=" + value);
    return out;
}

}  // namespace

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options) {
    // Ignored for the whole test process, so writing to a child that has closed its input fails
    // with EPIPE instead of killing the caller.
    std::signal(SIGPIPE, SIG_IGN);
    int inPipe[2], outPipe[2], errPipe[2];
    // Close-on-exec keeps the unused pipe ends out of the child; dup2 clears that flag on the
    // copies it makes, so only descriptors 0, 1 and 2 survive execve.
    if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const std::vector<std::string> envStrings = buildEnvironment(options.env);
    std::vector<char*> envp;
    for (const auto& e : envStrings) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(inPipe[0], 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        // 126 for a failed chdir and 127 for a failed execve reach the caller as exitStatus.
        if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0) _exit(126);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // The parent must drop its copies of the child's ends, otherwise the output pipes would never
    // reach end of file.
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);

    ProcessResult result;
    std::size_t written = 0;
    int inFd = inPipe[1];
    // With no input, standard input is closed at once, so a child that reads it sees end of file
    // immediately.
    if (options.input.empty()) {
        close(inFd);
        inFd = -1;
    }
    int outFd = outPipe[0], errFd = errPipe[0];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
    bool killed = false;
    while (outFd >= 0 || errFd >= 0) {
        pollfd fds[3];
        int n = 0;
        if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
        if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
        if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
        // The 200 ms timeout lets the deadline check run even while the child stays silent.
        const int ready = poll(fds, static_cast<nfds_t>(n), 200);
        if (ready < 0 && errno != EINTR) break;
        // Killed only once; the loop still runs until both output pipes close, which collects
        // whatever the child wrote before it died.
        if (std::chrono::steady_clock::now() > deadline && !killed) {
            kill(pid, SIGKILL);
            killed = true;
        }
        for (int i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == inFd) {
                const ssize_t w = write(inFd, options.input.data() + written, options.input.size() - written);
                if (w > 0) written += static_cast<std::size_t>(w);
                // Partial writes advance `written`; the pipe is closed once all the input has
                // gone, or on an error.
                if (w < 0 || written == options.input.size()) {
                    close(inFd);
                    inFd = -1;
                }
                continue;
            }
            char buf[65536];
            const ssize_t r = read(fds[i].fd, buf, sizeof buf);
            std::string& sink = fds[i].fd == outFd ? result.out : result.err;
            if (r > 0) {
                sink.append(buf, static_cast<std::size_t>(r));
            } else if (r == 0 || errno != EINTR) {
                close(fds[i].fd);
                (fds[i].fd == outFd ? outFd : errFd) = -1;
            }
        }
    }
    if (inFd >= 0) close(inFd);
    (void)killed;
    int status = 0;
    // Retried on EINTR so that the child is reaped and its status is read.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // After a signal, exitStatus keeps its default of -1 and only signal is set.
    if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/orvel-test-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so pattern becomes the real path.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir() {
    // FTW_DEPTH visits contents before their directory, so each directory is already empty when it
    // is removed; FTW_PHYS removes symbolic links themselves instead of following them.
    nftw(
        m_path.c_str(),
        [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

// A file that cannot be opened yields an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace orveltest
