/*
 * Keeps header fields as an ordered list of name and value pairs whose lookups compare names with
 * ASCII-only case folding, and implements the in-memory body and a loop that drains any body. set
 * removes every field of the name before adding one, so a repeated name ends with a single value
 * at the end of the list. MemoryBody hands out its bytes from a moving offset until read returns
 * 0, the signal readAll stops on.
 */
#include "orvelapi/http.h"

#include <algorithm>
#include <cstring>

namespace orvelapi {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Only A to Z are folded; every other byte, including non-ASCII, must match exactly.
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

void Header::set(std::string_view name, std::string_view value) {
    del(name);
    add(name, value);
}

void Header::add(std::string_view name, std::string_view value) { m_fields.emplace_back(name, value); }

void Header::del(std::string_view name) {
    // Removes every field whose name matches in any letter case, not just the first.
    std::erase_if(m_fields, [&](const auto& field) { return equalsIgnoreCase(field.first, name); });
}

std::string Header::get(std::string_view name) const {
    for (const auto& [n, v] : m_fields) {
        if (equalsIgnoreCase(n, name)) return v;
    }
    return {};
}

std::vector<std::string> Header::values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : m_fields) {
        if (equalsIgnoreCase(n, name)) out.push_back(v);
    }
    return out;
}

bool Header::has(std::string_view name) const {
    return std::any_of(m_fields.begin(), m_fields.end(), [&](const auto& f) { return equalsIgnoreCase(f.first, name); });
}

Result<std::size_t> MemoryBody::read(char* buffer, std::size_t capacity) {
    // The offset never passes the size, so the subtraction cannot wrap; at the end n is 0, which
    // readers take as the end of the body.
    const std::size_t n = std::min(capacity, m_bytes.size() - m_offset);
    if (n > 0) std::memcpy(buffer, m_bytes.data() + m_offset, n);
    m_offset += n;
    return Result<std::size_t>::ok(n);
}

Status MemoryBody::close() { return std::nullopt; }

Result<std::string> readAll(BodyStream& body) {
    std::string out;
    char buffer[16384];
    for (;;) {
        auto n = body.read(buffer, sizeof buffer);
        // A failed read discards everything read so far and returns only the error.
        if (!n) return Result<std::string>::fail(*n.error);
        if (*n.value == 0) return Result<std::string>::ok(std::move(out));
        out.append(buffer, *n.value);
    }
}

}  // namespace orvelapi
