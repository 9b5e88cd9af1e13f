// Test support: a fresh directory under the system's temporary folder
// (TMPDIR), removed with everything in it when the object goes.
#pragma once

#include <string>

namespace hvtest {

class TempDir {
public:
    // Throws std::runtime_error when no directory can be made.
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

}  // namespace hvtest
