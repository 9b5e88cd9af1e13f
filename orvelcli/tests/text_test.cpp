// Quoting, visible control characters, aligned columns, time stamps and
// integer flag values.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sstream>

#include "cli/flag_parse.h"
#include "text/columns.h"
#include "text/quote.h"
#include "text/timestamp.h"
#include "text/visible.h"

namespace orvelcli {
namespace {

// Quotes are escaped with a backslash, control bytes become named or \x escapes, valid multi-byte
// characters pass through unchanged, and invalid bytes become \x escapes.
TEST(Quote, DoubleQuotedForm) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "\"\""},
        {"dep_", "\"dep_\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
        {"\x1b[2J\x7f", "\"\\x1b[2J\\x7f\""},
        {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
        {"\xc2\x85\xc2\xa0", "\"\\u0085\\u00a0\""},
        {"\xff" "a\xc3", "\"\\xffa\\xc3\""},
        {"\xef\xbb\xbf", "\"\\ufeff\""},
        {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},
    };
    // Streaming `in` names the failing case.
    for (const auto& [in, want] : cases) EXPECT_EQ(quote(in), want) << in;
}

// Backquotes are kept only when the text can appear inside them exactly as it is: tabs and valid
// multi-byte text can, while a backquote, a newline or an invalid byte switches to the
// double-quoted form.
TEST(Quote, BackquotedFormFallsBackWhereTheTextWouldChange) {
    EXPECT_EQ(quoteBackquoted("foo bar\tbaz"), "`foo bar\tbaz`");
    EXPECT_EQ(quoteBackquoted("caf\xc3\xa9"), "`caf\xc3\xa9`");
    EXPECT_EQ(quoteBackquoted("a`b"), "\"a`b\"");
    EXPECT_EQ(quoteBackquoted("a\nb"), "\"a\\nb\"");
    EXPECT_EQ(quoteBackquoted("\xff"), "\"\\xff\"");
    // A list is bracketed, with each element quoted on its own and separated by single spaces.
    EXPECT_EQ(quoteBackquotedList({"a", "b c"}), "[`a` `b c`]");
}

TEST(Visible, ControlCharactersBecomeEscapes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain /chiba-city/wintermute", "plain /chiba-city/wintermute"},
        {"a\tb\nc\rd", "a\\tb\\nc\\rd"},
        {"\x1b]0;pwned\x07", "\\x1b]0;pwned\\x07"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"del\x7f", "del\\x7f"},
        {"c1 \xc2\x9b" "31m \xc2\x85", "c1 \\u009b31m \\u0085"},
        {"lone \x9b and \xff", "lone \\x9b and \xff"},
        {"caf\xc3\xa9 \xe2\x80\xa8 back\\slash", "caf\xc3\xa9 \xe2\x80\xa8 back\\slash"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(visible(in), want);
}

TEST(ColumnWriter, PadsEveryColumnButTheLastToItsWidestCellPlusTwo) {
    std::ostringstream out;
    ColumnWriter w(out);
    w.write("ID\tNAME\tSTATUS\n");
    // Output is held until flush, because a later row can still widen any column.
    EXPECT_EQ(out.str(), "");  // nothing before the flush
    // The empty middle cell still takes up its column's full width.
    w.write("agent_1\t\tonline\n");
    w.write("a2\t/caf\xc3\xa9\toffline\n");
    w.flush();
    // Column one is the width of "agent_1" (7) plus 2, which is 9; column two is the width of the
    // accented name (5 characters, although it is 6 bytes) plus 2, which is 7. This shows that
    // widths are counted in characters, not bytes.
    EXPECT_EQ(out.str(),
              "ID       NAME   STATUS\n"
              "agent_1         online\n"
              "a2       /caf\xc3\xa9  offline\n");
}

TEST(ColumnWriter, HeaderOnly) {
    std::ostringstream out;
    ColumnWriter w(out);
    w.write("ID\tNAME PREFIX\tNAMING POLICY\tUSES\n");
    w.flush();
    // Each header is the widest cell in its column, so every gap is exactly two spaces.
    EXPECT_EQ(out.str(), "ID  NAME PREFIX  NAMING POLICY  USES\n");
}

// TZ is process-wide state, so the fixture restores it after each test and calls tzset so that
// later tests see the restored zone.
class Timestamp : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        if (tz != nullptr) m_saved = tz;
    }
    void TearDown() override {
        if (m_saved) {
            setenv("TZ", m_saved->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    std::optional<std::string> m_saved;
};

TEST_F(Timestamp, LocalTimeInRfc3339Form) {
    setenv("TZ", "UTC", 1);
    EXPECT_EQ(formatTimestamp(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(formatTimestamp(1709647629), "2024-03-05T14:07:09Z");
    // With a one-hour offset in winter, 14:07:09 UTC prints as 15:07:09+01:00; the July value
    // falls under the summer rule and gets +02:00.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    EXPECT_EQ(formatTimestamp(1709647629), "2024-03-05T15:07:09+01:00");
    EXPECT_EQ(formatTimestamp(1720000000), "2024-07-03T11:46:40+02:00");
    setenv("TZ", "NST3:30NDT,M3.2.0,M11.1.0", 1);
    EXPECT_EQ(formatTimestamp(1709647629), "2024-03-05T10:37:09-03:30");
    setenv("TZ", "<+0545>-5:45", 1);
    // A half-hour or 45-minute offset must keep its minutes in the suffix.
    EXPECT_EQ(formatTimestamp(0), "1970-01-01T05:45:00+05:45");
    setenv("TZ", "UTC", 1);
    // A large negative input reaches year one with four digits of year.
    EXPECT_EQ(formatTimestamp(-62135596800), "0001-01-01T00:00:00Z");
}

// Leading zeros mean octal ("010" is 8), prefixes select the base, single underscores between
// digits are allowed, and the whole 64-bit range is accepted.
TEST(ParseInteger, GoIntegerSyntax) {
    const std::vector<std::pair<std::string, std::int64_t>> good = {
        {"10", 10}, {"-3", -3}, {"+7", 7}, {"0", 0}, {"010", 8}, {"0x1F", 31}, {"0b101", 5}, {"0o17", 15},
        {"1_000", 1000}, {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
    };
    for (const auto& [text, value] : good) {
        auto r = parseInteger(text);
        // ASSERT stops the loop, so std::get is never reached on a result that is an Error.
        ASSERT_TRUE(std::holds_alternative<std::int64_t>(r)) << text;
        EXPECT_EQ(std::get<std::int64_t>(r), value) << text;
    }
    // "08" fails because 8 is not an octal digit; a doubled, leading or space-led character is a
    // syntax error, and one step past either limit is reported as out of range.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"", "parsing \"\": invalid syntax"},
        {"1.5", "parsing \"1.5\": invalid syntax"},
        {"08", "parsing \"08\": invalid syntax"},
        {"1__0", "parsing \"1__0\": invalid syntax"},
        {"_1", "parsing \"_1\": invalid syntax"},
        {" 1", "parsing \" 1\": invalid syntax"},
        {"9223372036854775808", "parsing \"9223372036854775808\": value out of range"},
        {"-9223372036854775809", "parsing \"-9223372036854775809\": value out of range"},
    };
    for (const auto& [text, message] : bad) {
        auto r = parseInteger(text);
        ASSERT_TRUE(std::holds_alternative<Error>(r)) << text;
        EXPECT_EQ(std::get<Error>(r).message, message);
    }
}

}  // namespace
}  // namespace orvelcli
