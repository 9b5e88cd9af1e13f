// The agent's shell in a real pseudo-terminal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "pty_shell.h"

namespace fake_agent {
namespace {

// Feeds the shell and collects its output until it holds `wanted`.
bool readUntil(PtyShell& shell, std::string& output, const std::string& wanted) {
  // Polls every 2 ms for up to 20 seconds. The output is checked before eof, so text that arrives
  // together with the end still counts.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    auto bytes = shell.read();
    output.append(bytes.begin(), bytes.end());
    if (output.find(wanted) != std::string::npos) return true;
    if (shell.eof()) return false;
    usleep(2000);
  }
  return false;
}

std::vector<uint8_t> line(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

TEST(PtyShell, EchoesCommandOutput) {
  PtyShell shell("/bin/sh", 80, 24);
  std::string output;
  // The terminal turns \r into \n, as for a typed Enter.
  shell.write(line("echo he''llo\r"));
  // The terminal echoes the typed line with its quotes, as he''llo, so "hello" can only match the
  // output of echo itself.
  ASSERT_TRUE(readUntil(shell, output, "hello\r\n")) << output;
}

TEST(PtyShell, ReportsAndChangesTheWindowSize) {
  PtyShell shell("/bin/sh", 120, 30);
  std::string output;
  shell.write(line("stty size; echo do''ne\n"));
  ASSERT_TRUE(readUntil(shell, output, "done")) << output;
  // stty size prints rows, then columns, so a shell made with 120 and 30 reports "30 120".
  EXPECT_NE(output.find("30 120"), std::string::npos) << output;
  shell.resize(100, 42);
  // Cleared so that the first run's "done" cannot end the second wait.
  output.clear();
  shell.write(line("stty size; echo do''ne\n"));
  ASSERT_TRUE(readUntil(shell, output, "done")) << output;
  EXPECT_NE(output.find("42 100"), std::string::npos) << output;
}

TEST(PtyShell, ExitEndsTheTerminal) {
  PtyShell shell("/bin/sh", 80, 24);
  std::string output;
  shell.write(line("exit 3\n"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!shell.eof() && std::chrono::steady_clock::now() < deadline) {
    // Output is drained while waiting for the end of the terminal.
    shell.read();
    usleep(2000);
  }
  EXPECT_TRUE(shell.eof());
  std::optional<int> status;
  while (!(status = shell.exitStatus()) && std::chrono::steady_clock::now() < deadline) usleep(2000);
  // The shell's own exit code comes through unchanged: exit 3 gives 3.
  EXPECT_EQ(status, 3);
}

}  // namespace
}  // namespace fake_agent
