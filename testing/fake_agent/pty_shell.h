// A real shell in a pseudo-terminal: terminal input goes to the master side,
// the shell's output is read back from it, and the window size is set with
// TIOCSWINSZ.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fake_agent {

class PtyShell {
 public:
  // Throws std::runtime_error when the terminal or the process cannot be made.
  PtyShell(const std::string& shell, uint16_t cols, uint16_t rows);
  ~PtyShell();
  PtyShell(const PtyShell&) = delete;
  PtyShell& operator=(const PtyShell&) = delete;

  int fd() const { return master_; }
  void resize(uint16_t cols, uint16_t rows);
  // Queues terminal input; flush() writes as much as the terminal takes.
  void write(const std::vector<uint8_t>& bytes);
  void flush();
  bool wantsWrite() const { return !toShell_.empty(); }
  // What the shell wrote since the last call; sets eof() once the terminal
  // has no writer left (the shell and its children have exited).
  std::vector<uint8_t> read();
  bool eof() const { return eof_; }
  // The shell's exit status once it has exited.
  std::optional<int> exitStatus();

 private:
  int master_ = -1;
  pid_t child_ = -1;
  bool eof_ = false;
  std::optional<int> status_;
  std::vector<uint8_t> toShell_;
};

}  // namespace fake_agent
