/*
 * Reads a whole file into a string in binary mode, giving empty for a missing file, and writes one
 * whole file, failing only when the flush fails.
 */
#include "file_text.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace hvtest {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

}  // namespace hvtest
