/*
 * Turns strings, doubles and free-form values into JSON text. appendJsonString and
 * appendJsonNumber append to any buffer. JsonWriter builds one document in m_out from begin/end,
 * key and scalar calls, and sends every entry through beforeValue. beforeValue uses a stack of
 * per-container flags to place commas and, when indenting, line breaks. m_afterKey lets a value
 * follow its key with no separator. toJson and toIndentedJson run value() over a whole JsonValue
 * and return the text, or the number error.
 */
#include "orvelapi/json_writer.h"

#include <charconv>
#include <cmath>

#include "orvelapi/utf8.h"

namespace orvelapi {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code) {
    out += "\\u";
    out += kHexDigits[(code >> 12) & 0xF];
    out += kHexDigits[(code >> 8) & 0xF];
    out += kHexDigits[(code >> 4) & 0xF];
    out += kHexDigits[code & 0xF];
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
    out += '"';
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto c = static_cast<unsigned char>(text[pos]);
        // Bytes below 0x80 are handled one at a time; only bytes from 0x80 up go through UTF-8
        // decoding.
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '<':
                case '>':
                case '&': appendUnicodeEscape(out, c); break;
                default:
                    if (c < 0x20) {
                        appendUnicodeEscape(out, c);
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++pos;
            continue;
        }
        const std::size_t length = utf8SequenceLength(text, pos);
        if (length == 0) {
            out += "\\ufffd";
            ++pos;
            continue;
        }
        const char32_t cp = utf8Decode(text, pos, length);
        // These two are legal inside JSON strings but still escaped; every other decoded character
        // is copied as its original bytes.
        if (cp == 0x2028 || cp == 0x2029) {
            appendUnicodeEscape(out, static_cast<unsigned>(cp));
        } else {
            out.append(text.substr(pos, length));
        }
        pos += length;
    }
    out += '"';
}

Status appendJsonNumber(std::string& out, double value) {
    if (std::isnan(value)) return makeError("unsupported JSON value: NaN");
    if (std::isinf(value)) return makeError(value > 0 ? "unsupported JSON value: +Inf" : "unsupported JSON value: -Inf");
    // The shortest digits that read back to the same value come from the
    // scientific form; plain decimals are laid out from those digits (a
    // fixed-format conversion would print every digit of a large value).
    char buffer[64];
    // Scientific format without a precision gives the shortest digits that round-trip. For
    // example, 1234.5 gives "1.2345e+03", so digits becomes "12345" and exponent becomes 3.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    (void)ec;  // 64 bytes hold every shortest form of a double
    std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    const bool negative = text.front() == '-';
    if (negative) text.remove_prefix(1);
    const std::size_t e = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e)) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    // from_chars for int rejects a leading '+', so it is skipped; a '-' is parsed as part of the
    // number.
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);

    if (negative) out += '-';
    const double magnitude = std::fabs(value);
    // Zero always takes the plain branches: "0e+00" gives digits "0" and exponent 0, which prints
    // "0". For example, 1.5e-7 arrives as "1.5e-07" and is written "1.5e-7".
    if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
        out += digits.front();
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += exponent < 0 ? "e-" : "e+";
        out += std::to_string(exponent < 0 ? -exponent : exponent);
    } else if (exponent < 0) {
        // For example, 0.00125 arrives as "1.25e-03", so the output is "0." followed by two zeros
        // and then "125".
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    } else {
        // whole is the number of digits before the point. For example, 1234.5 gives whole 4 and
        // prints "1234.5", while 1.5e20 gives whole 21 and prints "15" followed by 19 zeros.
        const auto whole = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= whole) {
            out += digits;
            out.append(whole - digits.size(), '0');
        } else {
            out.append(digits, 0, whole);
            out += '.';
            out.append(digits, whole);
        }
    }
    return std::nullopt;
}

JsonWriter::JsonWriter(std::string prefix, std::string indent)
    : m_prefix(std::move(prefix)), m_indent(std::move(indent)), m_indented(true) {}

void JsonWriter::newline(std::size_t depth) {
    m_out += '\n';
    m_out += m_prefix;
    // The prefix is written only after a line break, so the first line has none.
    for (std::size_t i = 0; i < depth; ++i) m_out += m_indent;
}

void JsonWriter::beforeValue() {
    // A value directly after its key clears the flag and adds nothing, because key() already
    // placed the comma and line.
    if (m_afterKey) {
        m_afterKey = false;
        return;
    }
    // A top-level value has no container, so it gets no separator.
    if (m_hasItems.empty()) return;
    if (m_hasItems.back()) m_out += ',';
    m_hasItems.back() = true;
    // The depth is the stack size, so items of a top-level array sit one indent deep.
    if (m_indented) newline(m_hasItems.size());
}

void JsonWriter::closeContainer(char closer) {
    // This must follow a matching begin call. The flag is popped before the newline, so the closer
    // sits one level shallower than the items. A container that never received an entry gets no
    // newline, which keeps it as "{}" or "[]".
    const bool hadItems = m_hasItems.back();
    m_hasItems.pop_back();
    if (m_indented && hadItems) newline(m_hasItems.size());
    m_out += closer;
}

void JsonWriter::beginObject() {
    beforeValue();
    m_out += '{';
    m_hasItems.push_back(false);
}

void JsonWriter::endObject() { closeContainer('}'); }

void JsonWriter::beginArray() {
    beforeValue();
    m_out += '[';
    m_hasItems.push_back(false);
}

void JsonWriter::endArray() { closeContainer(']'); }

void JsonWriter::key(std::string_view name) {
    // beforeValue puts the comma before the key, and m_afterKey then stops the next value from
    // adding another. Each key must be followed by exactly one value.
    beforeValue();
    appendJsonString(m_out, name);
    m_out += m_indented ? ": " : ":";
    m_afterKey = true;
}

void JsonWriter::string(std::string_view text) {
    beforeValue();
    appendJsonString(m_out, text);
}

void JsonWriter::integer(std::int64_t value) {
    beforeValue();
    m_out += std::to_string(value);
}

void JsonWriter::boolean(bool value) {
    beforeValue();
    m_out += value ? "true" : "false";
}

void JsonWriter::null() {
    beforeValue();
    m_out += "null";
}

Status JsonWriter::value(const JsonValue& v) {
    switch (v.kind()) {
        case JsonValue::Kind::Null: null(); return std::nullopt;
        case JsonValue::Kind::Bool: boolean(v.asBool()); return std::nullopt;
        // beforeValue is called directly because appendJsonNumber writes straight into m_out. On
        // NaN or an infinity, the separator is already written.
        case JsonValue::Kind::Number: beforeValue(); return appendJsonNumber(m_out, v.asNumber());
        case JsonValue::Kind::String: string(v.asString()); return std::nullopt;
        case JsonValue::Kind::Array:
            beginArray();
            for (const auto& item : v.asArray()) {
                // An error returns at once and leaves the open containers unclosed.
                if (auto err = value(item)) return err;
            }
            endArray();
            return std::nullopt;
        case JsonValue::Kind::Object:
            beginObject();
            // JsonObject is a map ordered by key, so members come out sorted.
            for (const auto& [name, member] : v.asObject()) {
                key(name);
                if (auto err = value(member)) return err;
            }
            endObject();
            return std::nullopt;
    }
    return std::nullopt;
}

Result<std::string> toJson(const JsonValue& v) {
    JsonWriter writer;
    if (auto err = writer.value(v)) return Result<std::string>::fail(*err);
    return Result<std::string>::ok(writer.take());
}

Result<std::string> toIndentedJson(const JsonValue& v, std::string_view prefix, std::string_view indent) {
    JsonWriter writer{std::string(prefix), std::string(indent)};
    if (auto err = writer.value(v)) return Result<std::string>::fail(*err);
    return Result<std::string>::ok(writer.take());
}

}  // namespace orvelapi
