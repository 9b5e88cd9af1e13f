// The JSON writer of everything the client sends, and of the free-form
// objects the program prints. The service reads these bytes exactly:
// compact, members in the order the caller writes them, texts escaped as
// below, free-form numbers in the shortest form that reads back unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orvelapi/error.h"
#include "orvelapi/json_value.h"

namespace orvelapi {

// Appends text as a JSON string: quotation mark and backslash escaped with a
// backslash; \b \f \n \r \t; other control characters as \u00xx (lower-case
// hex); <, > and & as \u003c \u003e \u0026; U+2028 and U+2029 as \u2028 and
// \u2029; every byte that does not begin well-formed UTF-8 as \ufffd.
void appendJsonString(std::string& out, std::string_view text);

// Appends a double in the shortest form that reads back to the same value:
// plain decimal when 1e-6 <= |x| < 1e21 (or x is zero), else exponent form
// with a signed exponent without leading zeros (1e+21, 1e-7). Fails for NaN
// and the infinities, which JSON cannot carry.
Status appendJsonNumber(std::string& out, double value);

// Streaming writer. Compact by default; with an indent each member and item
// goes on a line of its own that starts with prefix and one indent per level
// (the first line carries no prefix; empty objects and arrays stay "{}" and
// "[]"). Commas and separators are placed by the writer.
class JsonWriter {
public:
    JsonWriter() = default;
    JsonWriter(std::string prefix, std::string indent);

    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    void key(std::string_view name);
    void string(std::string_view text);
    void integer(std::int64_t value);
    void boolean(bool value);
    void null();
    // Writes a free-form value, object members in key order. On failure
    // (a number JSON cannot carry) the text written so far is incomplete.
    Status value(const JsonValue& v);

    const std::string& text() const { return m_out; }
    std::string take() { return std::move(m_out); }

private:
    void beforeValue();
    void newline(std::size_t depth);
    void closeContainer(char closer);

    std::string m_out;
    std::string m_prefix;
    std::string m_indent;
    bool m_indented = false;
    // Per open container: whether it has a member or item yet.
    std::vector<bool> m_hasItems;
    bool m_afterKey = false;
};

// A free-form value as compact JSON text.
Result<std::string> toJson(const JsonValue& v);
// A free-form value as indented JSON text (see JsonWriter).
Result<std::string> toIndentedJson(const JsonValue& v, std::string_view prefix, std::string_view indent);

}  // namespace orvelapi
