// Reading a secret from standard input: one line, typed without echo when
// standard input is a terminal (as passwords are read), read plainly when it
// is a pipe or a file.
#pragma once

#include <string>

namespace orvelcli {

// Reads up to and including the first line feed, or to the end of the input;
// a read failure ends the reading and what was read is returned. On a
// terminal the echo is switched off while reading (and restored also when a
// signal ends the process meanwhile), and the line end the user typed is
// echoed as a line feed on `echoFd` afterwards.
std::string readSecretLine(int inFd, int echoFd);

}  // namespace orvelcli
