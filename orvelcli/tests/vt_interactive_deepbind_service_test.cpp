// Interactive vt in a real terminal: the program runs on a pseudo-terminal
// that the test drives like a user: it types, resizes the window, sends an
// interrupt, and checks the terminal's settings before, during and after.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <thread>

#include "probe_responder.h"
#include "support/vt_fixture.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;
using orveltest::kVtAgent;

constexpr std::string_view kReset = "\x1b[!p\x1b[?9001l\x1b[?2004l\x1b[?1l\x1b[?25h";

// A program on a pseudo-terminal of its own, started as a job-control shell
// starts a job: a session leader holds the terminal as its controlling
// terminal and runs the program in a process group of its own in the
// foreground, so that a stop signal stops the program (the process group of
// a session leader alone is orphaned, and the system ignores stop signals
// there). The leader exits with the program's status.
class Terminal {
public:
    Terminal(unsigned short cols, unsigned short rows) {
        winsize ws{};
        ws.ws_col = cols;
        ws.ws_row = rows;
        if (openpty(&m_master, &m_slave, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty failed");
        fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
        fcntl(m_master, F_SETFD, FD_CLOEXEC);
        fcntl(m_slave, F_SETFD, FD_CLOEXEC);
    }
    ~Terminal() {
        if (m_job > 0) kill(m_job, SIGKILL);
        if (m_pid > 0 && !m_exited) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        close(m_master);
        close(m_slave);
    }

    void start(const std::string& program, const std::vector<std::string>& args, const std::string& home) {
        std::vector<std::string> env = {"HOME=" + home, "TZ=UTC"};
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        int jobPid[2], foreground[2];
        if (pipe2(jobPid, O_CLOEXEC) != 0 || pipe2(foreground, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        m_pid = fork();
        if (m_pid < 0) throw std::runtime_error("fork failed");
        if (m_pid == 0) {
            // Only async-signal-safe calls from here: the test has threads.
            setsid();
            ioctl(m_slave, TIOCSCTTY, 0);
            const pid_t job = fork();
            if (job == 0) {
                setpgid(0, 0);
                char go = 0;
                if (read(foreground[0], &go, 1) != 1) _exit(125);
                dup2(m_slave, 0);
                dup2(m_slave, 1);
                dup2(m_slave, 2);
                if (chdir(home.c_str()) != 0) _exit(126);
                execve(program.c_str(), argv.data(), envp.data());
                _exit(127);
            }
            if (job < 0) _exit(125);
            setpgid(job, job);
            tcsetpgrp(m_slave, job);
            (void)!write(foreground[1], "g", 1);
            (void)!write(jobPid[1], &job, sizeof job);
            int status = 0;
            while (waitpid(job, &status, 0) < 0) {
                if (errno != EINTR) _exit(125);
            }
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        }
        close(jobPid[1]);
        close(foreground[0]);
        close(foreground[1]);
        if (read(jobPid[0], &m_job, sizeof m_job) != static_cast<ssize_t>(sizeof m_job)) m_job = -1;
        close(jobPid[0]);
        if (m_job <= 0) throw std::runtime_error("the job did not start");
    }

    // The program (the job), for signals.
    pid_t pid() const { return m_job; }

    // Everything the terminal has shown so far.
    const std::string& screen() {
        pump(0ms);
        return m_screen;
    }

    // Reads until `needle` shows after position `from`; false on timeout.
    bool waitFor(std::string_view needle, std::chrono::milliseconds timeout = 60s, std::size_t from = 0) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (m_screen.find(needle, from) != std::string::npos) return true;
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return false;
            pump(std::min<std::chrono::milliseconds>(100ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)));
        }
    }

    void type(std::string_view text) {
        while (!text.empty()) {
            const ssize_t n = write(m_master, text.data(), text.size());
            if (n > 0) {
                text.remove_prefix(static_cast<std::size_t>(n));
            } else {
                pump(10ms);
            }
        }
    }

    void resize(unsigned short cols, unsigned short rows) {
        winsize ws{};
        ws.ws_col = cols;
        ws.ws_row = rows;
        ioctl(m_master, TIOCSWINSZ, &ws);  // the foreground process gets SIGWINCH
    }

    termios settings() const {
        termios t{};
        tcgetattr(m_slave, &t);
        return t;
    }

    // The exit status, or -1 when the program is still running after the timeout.
    int waitExit(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_exited = true;
                m_slowChunk = 0;
                pump(200ms);
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            pump(50ms);
        }
        return -1;
    }

    // From now until the program has exited, the terminal reads at most
    // `chunk` bytes, then pauses.
    void readSlowly(std::size_t chunk, std::chrono::milliseconds pause) {
        m_slowChunk = std::min<std::size_t>(chunk, 65536);
        m_slowPause = pause;
    }

private:
    void pump(std::chrono::milliseconds wait) {
        pollfd p{m_master, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return;
        char buffer[65536];
        if (m_slowChunk != 0) {
            const ssize_t n = read(m_master, buffer, m_slowChunk);
            if (n > 0) m_screen.append(buffer, static_cast<std::size_t>(n));
            std::this_thread::sleep_for(m_slowPause);
            return;
        }
        for (;;) {
            const ssize_t n = read(m_master, buffer, sizeof buffer);
            if (n <= 0) return;
            m_screen.append(buffer, static_cast<std::size_t>(n));
        }
    }

    int m_master = -1;
    int m_slave = -1;
    pid_t m_pid = -1;  // the session leader
    pid_t m_job = -1;
    bool m_exited = false;
    std::string m_screen;
    std::size_t m_slowChunk = 0;  // 0: everything there is
    std::chrono::milliseconds m_slowPause{0};
};

bool sameSettings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

bool isRaw(const termios& t) {
    return (t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN)) == 0 && (t.c_oflag & OPOST) == 0 &&
           (t.c_iflag & (ICRNL | IXON | BRKINT | ISTRIP)) == 0 && (t.c_cflag & CSIZE) == CS8 &&
           (t.c_cflag & PARENB) == 0 && t.c_cc[VMIN] == 1 && t.c_cc[VTIME] == 0;
}

class VtInteractive : public orveltest::VtTest {
protected:
    // Waits until the remote shell's prompt has come after the session started.
    void startSession(Terminal& terminal) {
        terminal.start(orveltest::kTestOrvel, {"vt", kVtAgent}, m_home.path());
        ASSERT_TRUE(terminal.waitFor("Connecting to " + kVtAgent + "...\r\n")) << terminal.screen() << diagnostics();
        ASSERT_TRUE(terminal.waitFor(orveltest::kPrompt)) << terminal.screen() << diagnostics();
    }

    // Kills the agent (SIGKILL) in the middle of a session, with strays from
    // its address after it died when asked: the terminal is restored, then
    // the failure.
    void killTheAgentMidSession(bool strays) {
        Terminal terminal(80, 24);
        const termios before = terminal.settings();
        ASSERT_NO_FATAL_FAILURE(startSession(terminal));
        std::size_t from = terminal.screen().size();
        terminal.type("echo alive-$((40+2))\r");
        ASSERT_TRUE(terminal.waitFor("alive-42\r\n", 30s, from)) << terminal.screen() << diagnostics();
        ASSERT_NE(agentPid(), 0);
        from = terminal.screen().size();
        kill(agentPid(), SIGKILL);
        std::unique_ptr<hvtest::StraySource> source;
        if (strays) {
            source = straysFromTheAgent();
            ASSERT_TRUE(source) << "the agent's port " << agentPort() << " did not come free" << diagnostics();
        }
        EXPECT_EQ(terminal.waitExit(120s), 1) << terminal.screen() << diagnostics();
        if (source) {
            EXPECT_GT(source->sent(), 0u);
            // The library's datagrams for the agent came to it: the strays
            // came from where the library knew the agent.
            EXPECT_GT(source->received(), 0u);
        }
        EXPECT_NE(terminal.screen().find(std::string(kReset) + "Error: connection lost\r\n", from), std::string::npos)
            << terminal.screen();
        EXPECT_TRUE(sameSettings(terminal.settings(), before));
    }

    // Types `command` until `answer` shows (a size change travels on its own).
    bool askUntil(Terminal& terminal, const std::string& command, const std::string& answer) {
        for (int attempt = 0; attempt < 30; ++attempt) {
            const std::size_t from = terminal.screen().size();
            terminal.type(command);
            if (terminal.waitFor(answer, 2s, from)) return true;
        }
        return false;
    }
};

TEST_F(VtInteractive, TypingResizingAndTheRemoteShellsExit) {
    Terminal terminal(100, 30);
    const termios before = terminal.settings();
    startSession(terminal);
    EXPECT_TRUE(isRaw(terminal.settings()));
    // Before raw mode the terminal turned the line end into CR LF; then the
    // program's own CR LF; then the remote output.
    EXPECT_EQ(terminal.screen().rfind("Connecting to " + kVtAgent + "...\r\n\r\n", 0), 0u) << terminal.screen();

    // The window's size reached the agent's terminal, and a change follows it.
    EXPECT_TRUE(askUntil(terminal, "stty size\r", "\r\n30 100\r\n")) << terminal.screen();
    terminal.resize(120, 50);
    EXPECT_TRUE(askUntil(terminal, "stty size\r", "\r\n50 120\r\n")) << terminal.screen() << diagnostics();

    const std::size_t from = terminal.screen().size();
    terminal.type("echo typed-$((6*7))\r");
    EXPECT_TRUE(terminal.waitFor("typed-42\r\n", 30s, from)) << terminal.screen();

    terminal.type("exit\r");
    EXPECT_EQ(terminal.waitExit(60s), 0) << terminal.screen() << diagnostics();
    const std::string screen = terminal.screen();
    EXPECT_NE(screen.find(kReset, from), std::string::npos) << screen;
    EXPECT_TRUE(sameSettings(terminal.settings(), before));
}

TEST_F(VtInteractive, InterruptKeyGoesToTheAgentAndTheSignalEndsTheSession) {
    Terminal terminal(80, 24);
    const termios before = terminal.settings();
    startSession(terminal);

    // The interrupt key is a byte for the remote terminal: it stops the
    // remote command, and the session goes on.
    terminal.type("sleep 60\r");
    ASSERT_TRUE(terminal.waitFor("sleep 60\r\n")) << terminal.screen();
    std::this_thread::sleep_for(300ms);
    terminal.type("\x03");
    std::size_t from = terminal.screen().size();
    terminal.type("echo after-$((1+1))\r");
    EXPECT_TRUE(terminal.waitFor("after-2\r\n", 30s, from)) << terminal.screen() << diagnostics();

    // An interrupt signal from another process ends the mode cleanly.
    from = terminal.screen().size();
    kill(terminal.pid(), SIGINT);
    EXPECT_EQ(terminal.waitExit(60s), 0) << terminal.screen();
    EXPECT_NE(terminal.screen().find(kReset, from), std::string::npos) << terminal.screen();
    EXPECT_TRUE(sameSettings(terminal.settings(), before));
}

TEST_F(VtInteractive, ASlowTerminalShowsEveryLineBeforeTheReset) {
    Terminal terminal(80, 24);
    const termios before = terminal.settings();
    ASSERT_NO_FATAL_FAILURE(startSession(terminal));
    const std::size_t from = terminal.screen().size();
    terminal.type("seq 1 100000; exit\r");
    // About 500 KB/s: the session has ended long before its output is shown.
    terminal.readSlowly(4096, 8ms);
    EXPECT_EQ(terminal.waitExit(180s), 0) << diagnostics();
    const std::string shown = terminal.screen().substr(from);
    EXPECT_TRUE(orveltest::holdsNumberedLines(shown, 100000));
    const std::size_t last = shown.find("\r\n100000\r\n");
    ASSERT_NE(last, std::string::npos);
    EXPECT_NE(shown.find(kReset, last), std::string::npos);
    EXPECT_TRUE(sameSettings(terminal.settings(), before));
}

TEST_F(VtInteractive, SignalsToEndRestoreTheTerminalAndReleaseTheSession) {
    const int signals[] = {SIGTERM, SIGHUP, SIGQUIT};
    for (int signo : signals) {
        SCOPED_TRACE(strsignal(signo));
        Terminal terminal(80, 24);
        const termios before = terminal.settings();
        ASSERT_NO_FATAL_FAILURE(startSession(terminal));
        ASSERT_TRUE(isRaw(terminal.settings()));
        const std::size_t from = terminal.screen().size();
        kill(terminal.pid(), signo);
        EXPECT_EQ(terminal.waitExit(60s), 128 + signo) << terminal.screen() << diagnostics();
        EXPECT_NE(terminal.screen().find(kReset, from), std::string::npos) << terminal.screen();
        EXPECT_TRUE(sameSettings(terminal.settings(), before));
    }
    // Each session was released: its agent saw the library close it.
    for (int meeting = 1; meeting <= 3; ++meeting) {
        EXPECT_TRUE(hvtest::waitUntil(
            [&] { return agentLog(meeting).find("the peer closed the session") != std::string::npos; }, 60s))
            << agentLog(meeting);
    }
}

TEST_F(VtInteractive, AStopGivesTheTerminalBackAndContinuingMakesItRawAgain) {
    Terminal terminal(80, 24);
    const termios before = terminal.settings();
    ASSERT_NO_FATAL_FAILURE(startSession(terminal));
    std::size_t from = terminal.screen().size();

    // Ctrl-Z from outside (the key itself goes to the agent).
    kill(terminal.pid(), SIGTSTP);
    ASSERT_TRUE(hvtest::waitUntil([&] { return orveltest::processState(terminal.pid()) == 'T'; }, 60s));
    EXPECT_TRUE(sameSettings(terminal.settings(), before));
    EXPECT_NE(terminal.screen().find(kReset, from), std::string::npos) << terminal.screen();

    // fg
    kill(terminal.pid(), SIGCONT);
    ASSERT_TRUE(hvtest::waitUntil([&] { return isRaw(terminal.settings()); }, 60s));
    from = terminal.screen().size();
    terminal.type("echo back-$((2+3))\r");
    EXPECT_TRUE(terminal.waitFor("back-5\r\n", 30s, from)) << terminal.screen() << diagnostics();

    terminal.type("exit\r");
    EXPECT_EQ(terminal.waitExit(60s), 0) << terminal.screen() << diagnostics();
    EXPECT_TRUE(sameSettings(terminal.settings(), before));
}

// The agent vanishes in the middle of the session: once the library gives
// the paths up, the terminal is restored and the session counts as lost.
TEST_F(VtInteractive, AnAgentKilledMidSessionIsAConnectionLost) {
    killTheAgentMidSession(false);
    EXPECT_NE(libraryLog().find("[orvelcli] exec: connection lost (close reason "), std::string::npos) << libraryLog();
}

// The same while its address and port, taken by someone else once free,
// keep sending to the library: nothing of that keeps the session alive.
TEST_F(VtInteractive, AnAgentKilledMidSessionIsAConnectionLostWhateverComesFromItsAddress) {
    killTheAgentMidSession(true);
    EXPECT_NE(libraryLog().find("[orvelcli] exec: connection lost (close reason 1)\n"), std::string::npos)
        << libraryLog();
}

// The agent vanishes while the session is idle and a process that answers
// pings as any speaker of the probe format does takes its port: pings alone
// keep an idle session, but the keystrokes typed then go unanswered, and
// once the library's bound has passed the terminal is restored and the
// session counts as lost.
TEST_F(VtInteractive, KeystrokesToAKilledAgentWhosePortAnswersPingsAreAConnectionLost) {
    Terminal terminal(80, 24);
    const termios before = terminal.settings();
    ASSERT_NO_FATAL_FAILURE(startSession(terminal));
    ASSERT_NE(agentPid(), 0);
    kill(agentPid(), SIGKILL);
    const std::unique_ptr<hvtest::ProbeResponder> responder = hvtest::ProbeResponder::whenFree(agentPort(), 30s);
    ASSERT_TRUE(responder) << "the agent's port " << agentPort() << " did not come free" << diagnostics();
    const std::size_t from = terminal.screen().size();
    terminal.type("echo never-$((40+2))\r");
    const auto typed = std::chrono::steady_clock::now();
    EXPECT_EQ(terminal.waitExit(120s), 1) << terminal.screen() << diagnostics();
    EXPECT_GE(std::chrono::steady_clock::now() - typed, 29s);
    EXPECT_GT(responder->answered(), 0u);
    EXPECT_NE(terminal.screen().find(std::string(kReset) + "Error: connection lost\r\n", from), std::string::npos)
        << terminal.screen();
    EXPECT_TRUE(sameSettings(terminal.settings(), before));
    EXPECT_NE(libraryLog().find("[orvelcli] exec: connection lost (close reason 3)\n"), std::string::npos)
        << libraryLog();
}

// Sessions that never get established, on a terminal.
class VtInteractiveNoSession : public VtInteractive {
protected:
    // Runs the session to its end: the exit status and what the terminal
    // showed, with its settings as before.
    int runToEnd(Terminal& terminal) {
        const termios before = terminal.settings();
        terminal.start(orveltest::kTestOrvel, {"vt", kVtAgent}, m_home.path());
        const int status = terminal.waitExit(120s);
        EXPECT_NE(terminal.screen().find(kReset), std::string::npos) << terminal.screen();
        EXPECT_TRUE(sameSettings(terminal.settings(), before));
        return status;
    }
};

class VtInteractiveRefusedCertificate : public VtInteractiveNoSession {
    std::vector<std::string> agentArgs() override { return {"--wrong-cert", "--lifetime", "60"}; }
};

TEST_F(VtInteractiveRefusedCertificate, ConnectionFailed) {
    Terminal terminal(80, 24);
    EXPECT_EQ(runToEnd(terminal), 1) << terminal.screen() << diagnostics();
    // The terminal is restored before the message.
    EXPECT_NE(terminal.screen().find(std::string(kReset) + "Error: connection failed\r\n"), std::string::npos)
        << terminal.screen();
    EXPECT_NE(libraryLog().find("[orvelcli] exec: connection failed (disconnected before connected)\n"),
              std::string::npos)
        << libraryLog();
}

// The agent's paths stay alive but it drops every DTLS datagram.
class VtInteractiveHandshakeNeverCompletes : public VtInteractiveNoSession {
    std::vector<std::string> agentArgs() override {
        return {"--drop", "1", "--handshake-timeout", "90", "--lifetime", "90"};
    }
};

TEST_F(VtInteractiveHandshakeNeverCompletes, ConnectionTimeoutAfterThirtySeconds) {
    Terminal terminal(80, 24);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(runToEnd(terminal), 1) << terminal.screen() << diagnostics();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_NE(terminal.screen().find(std::string(kReset) + "Error: connection timeout\r\n"), std::string::npos)
        << terminal.screen();
    EXPECT_NE(libraryLog().find("[orvelcli] exec: connection timeout (30s)\n"), std::string::npos) << libraryLog();
}

TEST_F(VtInteractive, WithoutATerminalRawModeFails) {
    const hvtest::ProcessResult r = vt({kVtAgent});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out, "Connecting to " + kVtAgent + "...\n");
    EXPECT_EQ(r.err.rfind("Error: failed to set raw terminal mode: Inappropriate ioctl for device\n", 0), 0u) << r.err;
}

}  // namespace
