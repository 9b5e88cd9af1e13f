/*
 * Provides textual path cleaning, recursive directory creation and whole-file writes over POSIX
 * calls. Each failure is reported through fileError as an orvelapi Error carrying the operation,
 * the path and the system message. makeDirectories relies on parentDirectory, which relies on
 * cleanPath, to walk up to an existing ancestor. writeFileTruncating relies on writeAll.
 */
#include "text/file_util.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace orvelcli {

using orvelapi::Error;
using orvelapi::Status;

std::string cleanPath(std::string_view path) {
    const bool rooted = !path.empty() && path[0] == '/';
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') ++i;
        const std::size_t start = i;
        while (i < path.size() && path[i] != '/') ++i;
        const std::string_view part = path.substr(start, i - start);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // A ".." removes the element before it unless that element is itself "..", so
            // "a/./b/../c//" becomes "a/c" and "../../x" stays as it is. Above the root a ".." is
            // dropped, so "/../x" becomes "/x".
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(part);
            }
            continue;
        }
        parts.push_back(part);
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) out += '/';
        out.append(parts[k]);
    }
    if (out.empty()) out.push_back('.');
    return out;
}

std::string parentDirectory(std::string_view path) {
    const std::string clean = cleanPath(path);
    const std::size_t slash = clean.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return clean.substr(0, slash);
}

Error fileError(const char* operation, const std::string& path, int errnum) {
    return Error{std::string(operation) + " " + path + ": " + std::strerror(errnum)};
}

Status makeDirectories(const std::string& dir, mode_t mode) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return std::nullopt;
        // stat follows symbolic links, so a link to a directory counts as existing; any other
        // existing file fails with ENOTDIR.
        return fileError("mkdir", dir, ENOTDIR);
    }
    const std::string parent = parentDirectory(dir);
    // Recursion stops when the parent equals the cleaned directory itself, as for "/"; otherwise
    // the parent is created first.
    if (parent != cleanPath(dir)) {
        if (auto e = makeDirectories(parent, mode)) return e;
    }
    if (::mkdir(dir.c_str(), mode) != 0) {
        // errno is saved because the stat below may overwrite it.
        const int saved = errno;
        // Another process may have made it in the meantime.
        if (saved == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
        return fileError("mkdir", dir, saved);
    }
    return std::nullopt;
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fileError("write", path, errno);
        }
        done += static_cast<std::size_t>(n);
    }
    return std::nullopt;
}

Status writeFileTruncating(const std::string& path, std::string_view data, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return fileError("open", path, errno);
    Status written = writeAll(fd, data, path);
    // The descriptor is closed even after a failed write, and a write error takes precedence over
    // a close error.
    if (::close(fd) != 0 && !written) written = fileError("close", path, errno);
    return written;
}

}  // namespace orvelcli
