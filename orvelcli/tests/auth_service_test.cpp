// The auth command of the real program against the fake service: the key
// read from standard input (a pipe, or a terminal without echo), checked
// with the service, stored in a private configuration file.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include "file_text.h"
#include "support/service_fixture.h"

namespace {

using orveltest::kServiceKey;
using orveltest::kTestOrvel;

// Each test starts with no configuration file, no configuration directory and no recorded
// requests, so the file modes and request lists it checks come only from its own run.
class Auth : public orveltest::ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        // The file is removed before the directory, because rmdir only removes an empty directory.
        std::remove(configPath().c_str());
        rmdir(configDir().c_str());
        service().clearRequests();
    }

    // The line auth prints after a successful save, naming the configuration path.
    std::string savedLine() const { return "Authenticated successfully. Config saved to " + configPath() + "\n"; }

    // Returns the permission bits of the path, or 0 when stat fails. Tests use 0 to show that
    // nothing was created.
    static unsigned modeOf(const std::string& path) {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) return 0;
        return st.st_mode & 07777;
    }
};

// The blanks and the CR LF around the key are trimmed, so both the request and the stored file
// carry kServiceKey alone. The extra argument changes nothing. The key is checked with exactly one
// GET of /v1/teams.
TEST_F(Auth, StoresTheKeyTheServiceAccepts) {
    auto r = orvel({"auth", "ignored"}, " \t" + kServiceKey + "  \r\n");
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, "Secret Key: " + savedLine());
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(hvtest::readFile(configPath()), "{\n  \"secret_key\": \"" + kServiceKey + "\"\n}");
    EXPECT_EQ(modeOf(configDir()), 0700u);
    EXPECT_EQ(modeOf(configPath()), 0600u);
    auto requests = service().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/v1/teams");
    EXPECT_EQ(requests[0].header("x-api-key").value_or(""), kServiceKey);

    // The stored key is what later commands send.
    service().clearRequests();
    r = orvel({"teams", "list"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(service().requests().at(0).header("x-api-key").value_or(""), kServiceKey);
}

// Input that ends without a line end still yields the key.
TEST_F(Auth, KeyAtTheEndOfInputWithoutLineEnd) {
    auto r = orvel({"auth"}, kServiceKey);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, "Secret Key: " + savedLine());
}

// The old file is longer than the new content. The test checks that no old bytes remain and that
// the mode drops from 0644 to 0600.
TEST_F(Auth, ReplacesAnOpenConfigurationWithAPrivateOne) {
    mkdir(configDir().c_str(), 0755);
    { std::ofstream(configPath()) << "{\"secret_key\": \"old-and-much-longer-than-the-new-one-xxxxxxxxxxxxxxxxxxxx\"}"; }
    chmod(configPath().c_str(), 0644);
    auto r = orvel({"auth"}, kServiceKey + "\n");
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(hvtest::readFile(configPath()), "{\n  \"secret_key\": \"" + kServiceKey + "\"\n}");
    EXPECT_EQ(modeOf(configPath()), 0600u);
    EXPECT_EQ(modeOf(configDir()), 0755u);  // an existing directory keeps its mode
}

// A first line of blanks is an error. The key on the second line is not read, no request is sent,
// and the configuration directory is never created.
TEST_F(Auth, BlankInputSendsNothing) {
    auto r = orvel({"auth"}, "   \n" + kServiceKey + "\n");
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out, "Secret Key: ");
    EXPECT_EQ(r.err.rfind("Error: Secret Key is required\nUsage:\n  orvel auth [flags]\n", 0), 0u) << r.err;
    EXPECT_TRUE(service().requests().empty());
    EXPECT_EQ(modeOf(configDir()), 0u);
}

// A 401 shows the service's body after the status, and the stored file stays byte for byte as
// before.
TEST_F(Auth, RejectedKeyLeavesTheConfigurationAsItWas) {
    writeConfig("{\"secret_key\": \"previous\"}");
    auto r = orvel({"auth"}, "sk_wrong\n");
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
              "Error: authentication failed (HTTP 401): "
              "{\"error\":{\"message\":\"invalid API key\",\"type\":\"authentication_error\"}}");
    EXPECT_EQ(hvtest::readFile(configPath()), "{\"secret_key\": \"previous\"}");
    EXPECT_EQ(service().requests().at(0).header("x-api-key").value_or(""), "sk_wrong");
}

// A 200 answer with a 9-byte HTML body is not decoded and fails as an unexpected response. After
// forwarding stops, the transport failure is reported as "validation failed". In both cases no
// file is written.
TEST_F(Auth, UndecodedAnswerAndTransportFailure) {
    hvtest::ScriptedAnswer html;
    html.path = "/v1/teams";
    html.contentType = "text/html";
    html.body = "<p>hi</p>";
    service().script(html);
    auto r = orvel({"auth"}, kServiceKey + "\n");
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "Error: unexpected response (content-type: text/html, length: 9)");
    EXPECT_EQ(modeOf(configPath()), 0u);

    stopForwarding();
    r = orvel({"auth"}, kServiceKey + "\n");
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err.rfind("Error: validation failed: ", 0), 0u) << r.err;
    EXPECT_EQ(modeOf(configPath()), 0u);
}

TEST_F(Auth, SaveFailure) {
    { std::ofstream(configDir()) << "a file where the folder belongs"; }
    auto r = orvel({"auth"}, kServiceKey + "\n");
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err.rfind("Error: failed to save config: mkdir " + configDir() + ": ", 0), 0u) << r.err;
    std::remove(configDir().c_str());
}

TEST_F(Auth, WithoutHomeNothingIsAskedOrSent) {
    hvtest::RunOptions options;
    options.env["HOME"] = std::nullopt;
    options.input = kServiceKey + "\n";
    // The working directory is the home folder, so any .orvel-cli made relative to it would show
    // up in the check below.
    options.workingDirectory = m_home.path();
    auto r = hvtest::runProcess({kTestOrvel, "auth"}, options);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out, "");
    // The error comes before the prompt: standard output stays empty and the key is never sent.
    EXPECT_EQ(r.err.rfind("Error: could not determine home directory: $HOME is not defined\n", 0), 0u) << r.err;
    EXPECT_TRUE(service().requests().empty());
    EXPECT_EQ(modeOf(m_home.path() + "/.orvel-cli"), 0u);
}

// Reads what the terminal shows until `needle` appears or the child is done.
bool readUntil(int master, std::string& screen, const std::string& needle) {
    // Gives up after 60 seconds, returning false.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (screen.find(needle) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        char buf[4096];
        const ssize_t n = read(master, buf, sizeof buf);
        if (n > 0) {
            screen.append(buf, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // read returns 0 or fails once the child has closed the terminal, so the result is
            // whether the needle had already arrived.
            return screen.find(needle) != std::string::npos;
        }
    }
    return true;
}

TEST_F(Auth, OnATerminalTheKeyIsNotEchoed) {
    const std::string home = "HOME=" + m_home.path();
    int master = -1;
    // forkpty runs the child on a pseudo-terminal, so the program sees a terminal on standard
    // input and output.
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        char* argv[] = {const_cast<char*>(kTestOrvel.c_str()), const_cast<char*>("auth"), nullptr};
        // The child gets only HOME and TZ as its environment.
        char* envp[] = {const_cast<char*>(home.c_str()), const_cast<char*>("TZ=UTC"), nullptr};
        execve(kTestOrvel.c_str(), argv, envp);
        // Exit 127 is reached only when execve fails.
        _exit(127);
    }
    std::string screen;
    ASSERT_TRUE(readUntil(master, screen, "Secret Key: ")) << screen;
    // Give the program the moment it needs to switch the echo off: the
    // prompt is written before the terminal is changed.
    for (int i = 0; i < 3000; ++i) {
        struct termios t {};
        if (tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO) == 0) break;
        usleep(10000);
    }
    const std::string line = kServiceKey + "\n";
    ASSERT_EQ(write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    EXPECT_TRUE(readUntil(master, screen, "Authenticated successfully.")) << screen;
    // The terminal turns each line end into CR LF, so the last output line ends in
    // "config.json\r\n".
    readUntil(master, screen, "config.json\r\n");
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The typed key never appears on the screen, which shows that it was not echoed.
    EXPECT_EQ(screen.find(kServiceKey), std::string::npos) << screen;
    EXPECT_EQ(screen, "Secret Key: \r\nAuthenticated successfully. Config saved to " + configPath() + "\r\n");
    EXPECT_EQ(hvtest::readFile(configPath()), "{\n  \"secret_key\": \"" + kServiceKey + "\"\n}");
}

}  // namespace
