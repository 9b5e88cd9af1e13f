// The lines the library writes into its log from a point on. The bench's
// library writes the machine's real log (README, "The library's log"), which
// other processes may write too: the watch writes a marker of its own with
// hv_log and reads only what follows it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "dl_library.h"

namespace bench {

// Where a library created by this process writes its log.
std::string libraryLogPath();

class LibraryLogWatch {
public:
    // Writes the marker now.
    LibraryLogWatch(const hvtest::HvApi& api, const std::string& name);

    // Lines after the marker, up to now, that contain the text; nothing when
    // the marker cannot be found (no log, or it was removed).
    std::optional<size_t> linesContaining(const std::string& text) const;
    // The same for lines that contain every one of the texts: the log is
    // shared, so a line about one path is told by its port too.
    std::optional<size_t> linesContainingAll(const std::vector<std::string>& texts) const;

private:
    std::string m_path;
    std::string m_marker;
    long m_offset = 0;  // the log's size before the marker
};

}  // namespace bench
