#include "library_log_watch.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "isolated_log.h"

namespace bench {

std::string libraryLogProblem() {
    return hvtest::logIsolated() ? std::string() : "no private log: " + hvtest::logIsolationProblem();
}

std::string libraryLogPath() { return hvtest::isolatedLogFile(); }

bool keepLibraryLog(const std::string& path) {
    std::error_code error;
    return hvtest::logIsolated() && std::filesystem::copy_file(libraryLogPath(), path,
                                                               std::filesystem::copy_options::overwrite_existing, error);
}

LibraryLogWatch::LibraryLogWatch() {
    // No file yet: the library has written nothing, and all it writes counts.
    struct stat st{};
    if (hvtest::logIsolated() && stat(libraryLogPath().c_str(), &st) == 0) m_offset = static_cast<long>(st.st_size);
}

std::optional<size_t> LibraryLogWatch::linesContaining(const std::string& text) const {
    return linesContainingAll({text});
}

std::optional<size_t> LibraryLogWatch::linesContainingAll(const std::vector<std::string>& texts) const {
    if (!hvtest::logIsolated()) return std::nullopt;
    std::ifstream in(libraryLogPath(), std::ios::binary);
    if (!in) return 0;
    in.seekg(0, std::ios::end);
    // Smaller than when the watch began: hv_create deleted a log grown too
    // large, and the new one is all since.
    if (in.tellg() < m_offset) in.seekg(0);
    else in.seekg(m_offset);
    size_t count = 0;
    for (std::string line; std::getline(in, line);) {
        count += std::all_of(texts.begin(), texts.end(),
                             [&](const std::string& text) { return line.find(text) != std::string::npos; });
    }
    return count;
}

}  // namespace bench
