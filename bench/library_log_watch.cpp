#include "library_log_watch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace bench {

std::string libraryLogPath() {
    if (access("/var/log/", W_OK) == 0) return "/var/log/Halvenro/hv_commander.log";
    const char* home = getenv("HOME");
    if (home == nullptr) return std::string();
    return std::string(home) + "/.local/state/Halvenro/hv_commander.log";
}

LibraryLogWatch::LibraryLogWatch(const hvtest::HvApi& api, const std::string& name) : m_path(libraryLogPath()) {
    static std::atomic<int> count{0};
    m_marker = "session_bench " + std::to_string(getpid()) + "." + std::to_string(++count) + ": " + name;
    struct stat st{};
    if (stat(m_path.c_str(), &st) == 0) m_offset = static_cast<long>(st.st_size);
    api.log(m_marker.c_str(), static_cast<int32_t>(m_marker.size()));
}

std::optional<size_t> LibraryLogWatch::linesContaining(const std::string& text) const {
    return linesContainingAll({text});
}

std::optional<size_t> LibraryLogWatch::linesContainingAll(const std::vector<std::string>& texts) const {
    std::ifstream in(m_path, std::ios::binary);
    if (!in) return std::nullopt;
    in.seekg(m_offset);
    bool marked = false;
    size_t count = 0;
    for (std::string line; std::getline(in, line);) {
        if (!marked) {
            marked = line.find(m_marker) != std::string::npos;
            continue;
        }
        count += std::all_of(texts.begin(), texts.end(),
                             [&](const std::string& text) { return line.find(text) != std::string::npos; });
    }
    if (!marked) return std::nullopt;
    return count;
}

}  // namespace bench
