// Aligned table: text is written with tab-separated fields and line feeds,
// and laid out only when flushed. Every field but the last of a line is a
// cell of a column; a column is as wide as its widest cell in characters plus
// two blanks, and cells are left-aligned and padded with blanks. The last
// field of a line is written as it is.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

namespace orvelcli {

class ColumnWriter {
public:
    explicit ColumnWriter(std::ostream& out) : m_out(out) {}
    ColumnWriter(const ColumnWriter&) = delete;
    ColumnWriter& operator=(const ColumnWriter&) = delete;

    void write(std::string_view text) { m_pending.append(text); }
    // Lays out and writes everything written so far.
    void flush();

private:
    std::ostream& m_out;
    std::string m_pending;
};

}  // namespace orvelcli
