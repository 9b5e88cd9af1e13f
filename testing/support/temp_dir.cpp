/*
 * Makes a uniquely named directory with mkdtemp, which fills in the trailing XXXXXX in place. The
 * destructor removes it recursively and ignores errors.
 */
#include "temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace hvtest {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "hvtest-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    m_path = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

}  // namespace hvtest
