/*
 * Runs a program as a child with stdin read from /dev/null and stdout and stderr caught through
 * close-on-exec pipes, under an environment merged from the test's own and the requested changes.
 * runProcess reads both pipes until they close or the deadline passes, when it kills the child
 * with SIGKILL, then reaps it and fills a ProcessResult, which describe() turns into failure text.
 * Whole-file read and write helpers and a TempDir made with mkdtemp and removed with remove_all
 * complete it.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace hvtest {

namespace {

// Builds a map from environ, then applies changes in order, so a later change to the same name
// wins. For example, changes {"A=1", "B"} set A to 1 and drop any B. The map also returns the
// entries sorted by name.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& changes) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        size_t eq = entry.find('=');
        if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const std::string& change : changes) {
        size_t eq = change.find('=');
        if (eq == std::string::npos) {
            vars.erase(change);
        } else {
            vars[change.substr(0, eq)] = change.substr(eq + 1);
        }
    }
    std::vector<std::string> merged;
    for (const auto& [name, value] : vars) merged.push_back(name + "=" + value);
    return merged;
}

// The pointers point into the strings' own buffers, so the strings must outlive them and must not
// change size. The trailing null ends the argv and envp arrays that posix_spawnp expects.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (std::string& s : strings) result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

}  // namespace

std::string ProcessResult::describe() const {
    std::ostringstream text;
    // Without a start there is no status or output to report, only the spawn error kept in err.
    if (!started) {
        text << "not started: " << err;
        return text.str();
    }
    if (timedOut) text << "timed out; ";
    if (termSignal != 0) {
        text << "killed by signal " << termSignal;
    } else {
        text << "exit code " << exitCode;
    }
    text << "\n--- stdout ---\n" << out << "\n--- stderr ---\n" << err;
    return text.str();
}

ProcessResult runProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         std::chrono::seconds timeout) {
    ProcessResult result;
    int outPipe[2];
    int errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
        result.err = strerror(errno);
        return result;
    }
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        result.err = strerror(errno);
        close(outPipe[0]);
        close(outPipe[1]);
        return result;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 in the child clears close-on-exec on fds 1 and 2, so only those pipe ends reach the
    // program.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);

    std::vector<std::string> args = argv;
    std::vector<std::string> envStrings = mergedEnvironment(env);
    std::vector<char*> argp = pointers(args);
    std::vector<char*> envp = pointers(envStrings);

    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write ends, or its reads would never see end of file.
    close(outPipe[1]);
    close(errPipe[1]);
    if (rc != 0) {
        result.err = std::string("posix_spawnp ") + args[0] + ": " + strerror(rc);
        close(outPipe[0]);
        close(errPipe[0]);
        return result;
    }
    result.started = true;

    auto deadline = std::chrono::steady_clock::now() + timeout;
    struct pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    // Both pipes are drained together so a child filling one of them never blocks on it.
    while (open > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Once time is up, the child is killed and any pipes still open are closed after the loop.
        if (left.count() <= 0) {
            result.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        int n = poll(fds, 2, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& fd : fds) {
        if (fd.fd >= 0) close(fd.fd);
    }

    int status = 0;
    // The child is reaped even after a kill. exitCode stays -1 when a signal ended it.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.termSignal = WTERMSIG(status);
    return result;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// The file is truncated, and a failed open or write throws.
void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path);
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "hvtest.XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, so pattern then holds the created path.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir() {
    // Errors are swallowed so the destructor never throws.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

}  // namespace hvtest
