// The lines the library writes into its log from a point on. The bench's
// log is its own: the process keeps it private (testing/support/isolated_log.h,
// as the tests do), so every line in it comes from this process's sessions
// and never from another program that uses the library on the machine.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace bench {

// Empty when the library's log in this process is private; else why not, and
// nothing is read from it (the machine's shared log would count other
// programs' lines).
std::string libraryLogProblem();
// The file a library created by this process writes.
std::string libraryLogPath();
// Copies the log to path; false when there is none or it cannot be written.
bool keepLibraryLog(const std::string& path);

class LibraryLogWatch {
public:
    // From the log's end now.
    LibraryLogWatch();

    // Lines written since, up to now, that contain the text; nothing when the
    // log is not private.
    std::optional<size_t> linesContaining(const std::string& text) const;
    // The same for lines that contain every one of the texts: a line about
    // one path is told by its address or port too.
    std::optional<size_t> linesContainingAll(const std::vector<std::string>& texts) const;

private:
    long m_offset = 0;  // the log's size when the watch began
};

}  // namespace bench
