/*
 * Lays out buffered text as aligned columns only when flush is called. The pending text is split
 * into lines and each line into tab-separated fields. Column widths come from every field but the
 * last of each line, and the padded result goes to the stream in one write. Nothing is kept
 * between flushes, so columns line up only within a single flush.
 */
#include "text/columns.h"

#include <vector>

#include "text/utf8.h"

namespace orvelcli {

namespace {

constexpr std::size_t kPadding = 2;

// Always returns at least one part: an empty text or a trailing separator yields an empty last
// part, so "a\tb\n" split on line feeds gives "a\tb" and "".
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(sep, start);
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

}  // namespace

void ColumnWriter::flush() {
    if (m_pending.empty()) return;
    std::vector<std::string_view> lines = split(m_pending, '\n');
    // A text that ends with a line feed leaves an empty remainder, not a line.
    const bool lastIsPartial = !lines.back().empty();
    if (!lastIsPartial) lines.pop_back();

    std::vector<std::vector<std::string_view>> rows;
    rows.reserve(lines.size());
    std::vector<std::size_t> widths;
    for (std::string_view line : lines) {
        rows.push_back(split(line, '\t'));
        const auto& fields = rows.back();
        // The last field never widens a column. With lines "ab\tx" and "abcd\ty", column 0 is 4 +
        // 2 = 6 wide, so "ab" gets 4 blanks and the subtraction on padding cannot underflow.
        for (std::size_t i = 0; i + 1 < fields.size(); ++i) {
            if (widths.size() <= i) widths.resize(i + 1, 0);
            const std::size_t w = runeCount(fields[i]) + kPadding;
            if (w > widths[i]) widths[i] = w;
        }
    }

    std::string out;
    out.reserve(m_pending.size() * 2);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const auto& fields = rows[r];
        for (std::size_t i = 0; i < fields.size(); ++i) {
            out.append(fields[i]);
            if (i + 1 < fields.size()) out.append(widths[i] - runeCount(fields[i]), ' ');
        }
        if (r + 1 < rows.size() || !lastIsPartial) out += '\n';
    }
    m_out << out;
    m_pending.clear();
}

}  // namespace orvelcli
