/*
 * Starts argv with posix_spawnp, with pipes for its three standard streams and the merged
 * environment, then runs one poll loop that writes input without blocking and reads output and
 * error until both close. At the deadline the child gets SIGKILL, and what its pipes still hold is
 * read for ten more seconds. wait4 then reaps it for its status and peak resident set. Failures
 * before the spawn return with started false and the reason in err.
 */
#include "run_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "sigpipe_held.h"

extern char** environ;

namespace hvtest {

namespace {

// A map keeps one entry per name, so for a name repeated in environ the last one wins, and the
// output comes out sorted; entries without '=' are dropped.
std::vector<std::string> mergedEnvironment(const std::map<std::string, std::optional<std::string>>& changes) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const size_t eq = entry.find('=');
        if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : changes) {
        if (value) {
            vars[name] = *value;
        } else {
            vars.erase(name);
        }
    }
    std::vector<std::string> merged;
    for (const auto& [name, value] : vars) merged.push_back(name + "=" + value);
    return merged;
}

// The pointers point into the strings, which must outlive the result and stay unchanged; the null
// ends the array as the spawn call requires.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (std::string& s : strings) result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

void closeFd(int& fd) {
    // Setting -1 makes a second call on the same variable do nothing, which the cleanup paths rely
    // on.
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

std::string ProcessResult::describe() const {
    std::ostringstream text;
    if (!started) {
        text << "not started: " << err;
        return text.str();
    }
    if (timedOut) text << "timed out; ";
    if (termSignal != 0) {
        text << "killed by signal " << termSignal;
    } else {
        text << "exit code " << exitStatus;
    }
    text << "\n--- stdout ---\n" << out << "\n--- stderr ---\n" << err;
    return text.str();
}

ProcessResult runProcess(const std::vector<std::string>& argv, const RunOptions& options) {
    ProcessResult result;
    if (argv.empty()) {
        result.err = "no program";
        return result;
    }
    // Starting at -1 lets the cleanup after a failed pipe2 close only the ends that were made.
    int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};  // standard input, output, error
    for (auto& p : pipes) {
        // O_CLOEXEC keeps the parent's pipe ends out of the child; dup2 clears the flag on the
        // copies at 0, 1 and 2.
        if (pipe2(p, O_CLOEXEC) != 0) {
            result.err = std::string("pipe: ") + std::strerror(errno);
            for (auto& q : pipes) {
                closeFd(q[0]);
                closeFd(q[1]);
            }
            return result;
        }
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipes[0][0], 0);
    posix_spawn_file_actions_adddup2(&actions, pipes[1][1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipes[2][1], 2);
    if (!options.workingDirectory.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
    }
    // A copy, because pointers needs mutable strings.
    std::vector<std::string> args = argv;
    std::vector<std::string> envStrings = mergedEnvironment(options.env);
    std::vector<char*> argp = pointers(args);
    std::vector<char*> envp = pointers(envStrings);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes the child's ends, so that a read returns 0 once the child and anything it
    // started close theirs.
    closeFd(pipes[0][0]);
    closeFd(pipes[1][1]);
    closeFd(pipes[2][1]);
    int inFd = pipes[0][1];
    int outFd = pipes[1][0];
    int errFd = pipes[2][0];
    // posix_spawnp returns the error number itself rather than setting errno.
    if (rc != 0) {
        result.err = "posix_spawnp " + args[0] + ": " + std::strerror(rc);
        closeFd(inFd);
        closeFd(outFd);
        closeFd(errFd);
        return result;
    }
    result.started = true;

    std::optional<SigpipeHeld> sigpipeHeld;
    if (options.input.empty()) {
        // With no input the child sees end of file on its first read.
        closeFd(inFd);
    } else {
        // Never blocks, so that output keeps being read while input waits.
        fcntl(inFd, F_SETFL, fcntl(inFd, F_GETFL) | O_NONBLOCK);
        // Held from here to the end of the function, so a write after the child stopped reading
        // fails with EPIPE instead of raising the signal.
        sigpipeHeld.emplace();
    }
    size_t written = 0;
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    // Once the child is killed, what it left in the pipes is still read, for
    // a while: a grandchild may hold them open.
    const auto drainDeadline = deadline + std::chrono::seconds(10);
    // Only the output pipes keep the loop going; pending input alone does not.
    while (outFd >= 0 || errFd >= 0) {
        const auto now = std::chrono::steady_clock::now();
        // timedOut ensures the kill happens once; closing inFd stops further writes.
        if (now >= deadline && !result.timedOut) {
            result.timedOut = true;
            kill(pid, SIGKILL);
            closeFd(inFd);
        }
        if (now >= drainDeadline) break;
        // 0.4 ms left truncates to 0, and the +1 below makes that a 1 ms poll rather than a busy
        // loop.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            (result.timedOut ? drainDeadline : deadline) - now);
        pollfd fds[3];
        int* owners[3];
        nfds_t n = 0;
        for (int* fd : {&outFd, &errFd}) {
            if (*fd >= 0) {
                owners[n] = fd;
                fds[n++] = {*fd, POLLIN, 0};
            }
        }
        if (inFd >= 0) {
            owners[n] = &inFd;
            fds[n++] = {inFd, POLLOUT, 0};
        }
        const int ready = poll(fds, n, static_cast<int>(left.count()) + 1);
        if (ready < 0 && errno != EINTR) break;
        for (nfds_t i = 0; ready > 0 && i < n; ++i) {
            // Hang-up and error also set revents, so the read below returns 0 or fails and the
            // descriptor is closed.
            if (fds[i].revents == 0) continue;
            int& fd = *owners[i];
            if (&fd == &inFd) {
                const ssize_t w = ::write(fd, options.input.data() + written, options.input.size() - written);
                if (w > 0) written += static_cast<size_t>(w);
                // EAGAIN and EINTR are retried at the next poll; any other error, EPIPE included,
                // or a finished write closes input.
                if ((w < 0 && errno != EINTR && errno != EAGAIN) || written == options.input.size()) closeFd(fd);
                continue;
            }
            char buffer[65536];
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got > 0) {
                (&fd == &outFd ? result.out : result.err).append(buffer, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                closeFd(fd);
            }
        }
    }
    // Descriptors still open after the drain deadline are closed here.
    closeFd(inFd);
    closeFd(outFd);
    closeFd(errFd);

    int status = 0;
    rusage usage{};
    // Blocks until the child ends, retrying on EINTR; on Linux ru_maxrss is in kilobytes.
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    result.peakRssKiB = usage.ru_maxrss;
    // A child ended by a signal keeps exitStatus at -1.
    if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.termSignal = WTERMSIG(status);
    return result;
}

}  // namespace hvtest
