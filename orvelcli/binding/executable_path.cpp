/*
 * Turns the executable path the system reports into an absolute path without following symbolic
 * links. The reported path comes from _NSGetExecutablePath on Apple systems and from the AT_EXECFN
 * auxiliary vector entry elsewhere. A relative path is joined to the current working directory.
 * absoluteProgramPath does the joining by itself and takes its inputs as plain arguments.
 */
#include "binding/executable_path.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <unistd.h>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#include <vector>
#else
#include <sys/auxv.h>
#endif

#include "text/file_util.h"

namespace orvelcli::native {

using orvelapi::Error;
using orvelapi::Result;

Result<std::string> absoluteProgramPath(const char* reported, const char* workingDirectory,
                                        std::string_view workingDirectoryProblem) {
    // A null or empty report fails at once; the working directory is never consulted for it.
    if (reported == nullptr || *reported == '\0') {
        return Result<std::string>::fail(Error{"could not determine executable path: cannot find executable path"});
    }
    std::string path(reported);
    // An absolute report is returned as it stands, so callers may pass a null working directory
    // for it.
    if (path.front() == '/') return Result<std::string>::ok(path);
    if (workingDirectory == nullptr) {
        return Result<std::string>::fail(
            Error{"could not determine executable path: " + std::string(workingDirectoryProblem)});
    }
    // A leading "./" is dropped before joining; for example "./bin/orvel" with "/home/u" becomes
    // "/home/u/bin/orvel" before cleanPath. A report of exactly "./" keeps it, since the size must
    // exceed two.
    if (path.size() > 2 && path.compare(0, 2, "./") == 0) path.erase(0, 2);
    return Result<std::string>::ok(cleanPath(std::string(workingDirectory) + "/" + path));
}

Result<std::string> executablePath() {
#if defined(__APPLE__)
    // The path as the program was started, without realpath.
    std::uint32_t size = 0;
    // The first call only writes the needed size; the extra byte keeps the buffer terminated.
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> buffer(size + 1, '\0');
    const char* reported = _NSGetExecutablePath(buffer.data(), &size) == 0 ? buffer.data() : nullptr;
#else
    // The file name given to execve: /proc/self/exe would resolve links.
    const char* reported = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
#endif
    // An absolute path needs no working directory, so getcwd is skipped.
    if (reported != nullptr && reported[0] == '/') return absoluteProgramPath(reported, nullptr);
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
        // The getcwd error text becomes the failure reason, but only if the report was relative.
        return absoluteProgramPath(reported, nullptr, std::string("getwd: ") + std::strerror(errno));
    }
    return absoluteProgramPath(reported, cwd);
}

}  // namespace orvelcli::native
