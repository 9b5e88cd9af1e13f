/*
 * Turns a response body into a JsonNode tree and reads that tree into the caller's variables.
 * parseJson first refuses a byte order mark, then sanitise rewrites malformed UTF-8 and unpaired
 * surrogate escapes as U+FFFD, and the result goes to the nlohmann SAX parser, whose events
 * TreeBuilder assembles into nodes that keep each number's text and integer form. readObject,
 * given FieldReaders made by field and listField, matches each object member to a field by exact
 * key, else by case folding, and hands the node to that field's reader with a dotted path for
 * error messages. A null usually leaves a field empty, reset or false rather than failing.
 */
#include "orvelapi/json_reader.h"

#include <nlohmann/json.hpp>

#include "orvelapi/utf8.h"

namespace orvelapi {

namespace {

// Deep enough for any real answer, shallow enough that the recursive walks
// over a tree (conversion, writing, destruction) fit a 512 KB thread stack.
constexpr std::size_t kMaxDepth = 1000;

// Returns -1 for anything but a hex digit, which makes unicodeEscapeAt report no escape.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of a "\uXXXX" escape at text[pos], or -1 when there is none.
long unicodeEscapeAt(std::string_view text, std::size_t pos) {
    if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return -1;
    long value = 0;
    for (std::size_t i = 2; i < 6; ++i) {
        const int digit = hexValue(text[pos + i]);
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

// The JSON parser refuses what the reading rules turn into U+FFFD: bytes that
// are not well-formed UTF-8, and surrogate escapes that do not form a pair.
// Outside strings both are syntax errors anyway, and stay so after this.
std::string sanitise(std::string_view body) {
    std::string out;
    out.reserve(body.size());
    bool inString = false;
    std::size_t pos = 0;
    while (pos < body.size()) {
        const char c = body[pos];
        // Non-ASCII bytes are checked both inside and outside strings; a sequence length of 0
        // marks a malformed byte, which alone is replaced, and scanning resumes at the next byte.
        if (static_cast<unsigned char>(c) >= 0x80) {
            const std::size_t length = utf8SequenceLength(body, pos);
            if (length == 0) {
                out += kReplacementCharacter;
                ++pos;
            } else {
                out.append(body.substr(pos, length));
                pos += length;
            }
            continue;
        }
        // Outside a string only a quote changes state; every other byte is copied unchanged.
        if (!inString) {
            if (c == '"') inString = true;
            out += c;
            ++pos;
            continue;
        }
        if (c == '"') {
            inString = false;
            out += c;
            ++pos;
            continue;
        }
        // A plain byte, or a backslash that is the last byte of the body, is copied as is.
        if (c != '\\' || pos + 1 >= body.size()) {
            out += c;
            ++pos;
            continue;
        }
        const long unit = unicodeEscapeAt(body, pos);
        if (unit < 0) {
            // Any other escape: copy both bytes so an escaped quote stays inside the string.
            out.append(body.substr(pos, 2));
            pos += 2;
            continue;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            const long low = unicodeEscapeAt(body, pos + 6);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                out.append(body.substr(pos, 12));
                pos += 12;
                continue;
            }
            out += "\\ufffd";
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            out += "\\ufffd";
        } else {
            out.append(body.substr(pos, 6));
        }
        // Each of the three branches above consumed one 6-byte escape.
        pos += 6;
    }
    return out;
}

// Builds a JsonNode tree from the parser's events.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
public:
    // The whole document; valid only when error is empty after parsing.
    JsonNode root;
    // The first failure only; fail never overwrites it.
    std::optional<Error> error;

    bool null() override { return place(JsonNode{}); }
    bool boolean(bool value) override {
        JsonNode node;
        node.kind = JsonNode::Kind::Bool;
        node.boolean = value;
        return place(std::move(node));
    }
    bool number_integer(number_integer_t value) override {
        JsonNode node = numberNode(std::to_string(value));
        node.integer = value;
        node.number = static_cast<double>(value);
        return place(std::move(node));
    }
    bool number_unsigned(number_unsigned_t value) override {
        JsonNode node = numberNode(std::to_string(value));
        // An unsigned value up to the int64 maximum is stored as an integer so readInt64 accepts
        // it; a larger one, such as 18446744073709551615, is kept only in unsignedInteger with the
        // Unsigned form.
        if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            node.integer = static_cast<std::int64_t>(value);
        } else {
            node.numberForm = JsonNode::NumberForm::Unsigned;
            node.unsignedInteger = value;
        }
        node.number = static_cast<double>(value);
        return place(std::move(node));
    }
    // The parser's own text is kept, so error messages show the number as written.
    bool number_float(number_float_t value, const string_t& text) override {
        JsonNode node = numberNode(text);
        node.numberForm = JsonNode::NumberForm::Float;
        node.number = value;
        return place(std::move(node));
    }
    bool string(string_t& value) override {
        JsonNode node;
        node.kind = JsonNode::Kind::String;
        node.text = std::move(value);
        return place(std::move(node));
    }
    bool binary(binary_t&) override { return fail("binary values are not JSON"); }
    bool start_object(std::size_t) override {
        JsonNode node;
        node.kind = JsonNode::Kind::Object;
        return open(std::move(node));
    }
    // Adds the name and an empty item together, keeping keys[i] paired with items[i]; the value
    // event that follows fills that item through slot().
    bool key(string_t& name) override {
        JsonNode* object = m_open.back();
        object->keys.push_back(std::move(name));
        object->items.emplace_back();
        return true;
    }
    // The object was placed when it opened, so closing only leaves it.
    bool end_object() override {
        m_open.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        JsonNode node;
        node.kind = JsonNode::Kind::Array;
        return open(std::move(node));
    }
    bool end_array() override {
        m_open.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        // Drop the library's "[json.exception.parse_error.101] " tag.
        std::string_view text = ex.what();
        if (!text.empty() && text.front() == '[') {
            const auto close = text.find("] ");
            if (close != std::string_view::npos) text.remove_prefix(close + 2);
        }
        return fail("invalid JSON: " + std::string(text));
    }

private:
    static JsonNode numberNode(std::string text) {
        JsonNode node;
        node.kind = JsonNode::Kind::Number;
        node.text = std::move(text);
        return node;
    }

    // Returning false makes the parser stop at once.
    bool fail(std::string message) {
        if (!error) error = makeError(std::move(message));
        return false;
    }

    // Where the next value goes: the root, the member just keyed, or a new item.
    JsonNode* slot() {
        if (m_open.empty()) return &root;
        JsonNode* parent = m_open.back();
        // An object's slot was made by the key before it.
        if (parent->kind == JsonNode::Kind::Object) return &parent->items.back();
        // An array gets a fresh element for each value.
        parent->items.emplace_back();
        return &parent->items.back();
    }

    bool place(JsonNode node) {
        *slot() = std::move(node);
        return true;
    }

    bool open(JsonNode node) {
        // m_open counts the open containers, so 1000 nested levels are allowed and opening the
        // 1001st fails.
        if (m_open.size() >= kMaxDepth) return fail("invalid JSON: nesting deeper than 1000 levels");
        JsonNode* target = slot();
        *target = std::move(node);
        // Only the innermost open container grows, so pointers to the outer
        // ones stay valid.
        m_open.push_back(target);
        return true;
    }

    // The stack of open containers, innermost last, as pointers into root.
    std::vector<JsonNode*> m_open;
};

// Names a node's kind for error messages; a number shows its text, as in "number 1.5".
std::string describe(const JsonNode& node) {
    switch (node.kind) {
        case JsonNode::Kind::Null: return "null";
        case JsonNode::Kind::Bool: return "boolean";
        case JsonNode::Kind::Number: return "number " + node.text;
        case JsonNode::Kind::String: return "text";
        case JsonNode::Kind::Array: return "list";
        case JsonNode::Kind::Object: return "object";
    }
    return "value";
}

// Letter case ignored as Unicode simple case folding has it for keys made of
// ASCII: besides the ASCII pairs, KELVIN SIGN folds to k and LONG S to s.
bool equalFold(std::string_view member, std::string_view key) {
    std::size_t m = 0;
    std::size_t k = 0;
    // The member is walked by code point and the key by byte, so the key is taken to be ASCII.
    while (m < member.size() && k < key.size()) {
        const std::size_t length = utf8SequenceLength(member, m);
        // A malformed member never matches any key.
        if (length == 0) return false;
        const char32_t cp = utf8Decode(member, m, length);
        m += length;
        char32_t folded = cp;
        if (cp >= 'A' && cp <= 'Z') folded = cp - 'A' + 'a';
        if (cp == 0x212A) folded = 'k';
        if (cp == 0x017F) folded = 's';
        char32_t want = static_cast<unsigned char>(key[k++]);
        if (want >= 'A' && want <= 'Z') want = want - 'A' + 'a';
        if (folded != want) return false;
    }
    // Both must be used up, so a member that is only a prefix of the key, or longer, does not
    // match.
    return m == member.size() && k == key.size();
}

}  // namespace

Result<JsonNode> parseJson(std::string_view body) {
    // The parser would skip a byte order mark; it is not white space.
    if (body.starts_with("\xEF\xBB\xBF")) {
        return Result<JsonNode>::fail(makeError("invalid JSON: unexpected byte order mark at the start"));
    }
    const std::string clean = sanitise(body);
    TreeBuilder builder;
    // The strict flag makes trailing content after the value an error; comments are not allowed.
    const bool ok = nlohmann::json::sax_parse(clean, &builder, nlohmann::json::input_format_t::json, true, false);
    if (!ok || builder.error) {
        // When the parser stops without a message from the builder, the generic one is used.
        return Result<JsonNode>::fail(builder.error.value_or(makeError("invalid JSON")));
    }
    return Result<JsonNode>::ok(std::move(builder.root));
}

// Numbers become doubles only, so integers beyond 2 to the 53 may lose precision; for duplicate
// object keys the later member wins through insert_or_assign.
JsonValue toJsonValue(const JsonNode& node) {
    switch (node.kind) {
        case JsonNode::Kind::Null: return JsonValue{};
        case JsonNode::Kind::Bool: return JsonValue{node.boolean};
        case JsonNode::Kind::Number: return JsonValue{node.number};
        case JsonNode::Kind::String: return JsonValue{node.text};
        case JsonNode::Kind::Array: {
            JsonArray items;
            items.reserve(node.items.size());
            for (const auto& item : node.items) items.push_back(toJsonValue(item));
            return JsonValue{std::move(items)};
        }
        case JsonNode::Kind::Object: {
            JsonObject members;
            for (std::size_t i = 0; i < node.keys.size(); ++i) {
                members.insert_or_assign(node.keys[i], toJsonValue(node.items[i]));
            }
            return JsonValue{std::move(members)};
        }
    }
    return JsonValue{};
}

// A string node read where an object is wanted at "team" gives "cannot read text into team
// (object)".
Error typeError(const JsonNode& node, const std::string& where, std::string_view expected) {
    return makeError("cannot read " + describe(node) + " into " + where + " (" + std::string(expected) + ")");
}

// A null object is no error and leaves every output as it was; members without a matching field
// are ignored.
Status readObject(const JsonNode& node, const std::string& where, std::initializer_list<FieldReader> fields) {
    if (node.kind == JsonNode::Kind::Null) return std::nullopt;
    if (node.kind != JsonNode::Kind::Object) return typeError(node, where, "object");
    for (std::size_t i = 0; i < node.keys.size(); ++i) {
        const std::string& name = node.keys[i];
        const JsonNode& value = node.items[i];
        const FieldReader* match = nullptr;
        for (const auto& field : fields) {
            // An exact key is tried before any folded one, so a field spelt exactly as the member
            // wins over one matching only by case.
            if (field.key == name) {
                match = &field;
                break;
            }
        }
        if (!match) {
            for (const auto& field : fields) {
                if (equalFold(name, field.key)) {
                    match = &field;
                    break;
                }
            }
        }
        if (!match) continue;
        // The path uses the field's key, not the member's spelling; the first error stops the
        // walk, and outputs read before it keep their new values.
        if (auto err = match->read(value, where + "." + std::string(match->key))) return err;
    }
    return std::nullopt;
}

// A null clears the text instead of failing.
Status readText(const JsonNode& node, std::string& out, const std::string& where) {
    if (node.kind == JsonNode::Kind::Null) {
        out.clear();
        return std::nullopt;
    }
    if (node.kind != JsonNode::Kind::String) return typeError(node, where, "text");
    out = node.text;
    return std::nullopt;
}

Status readText(const JsonNode& node, std::optional<std::string>& out, const std::string& where) {
    if (node.kind == JsonNode::Kind::Null) {
        out.reset();
        return std::nullopt;
    }
    if (node.kind != JsonNode::Kind::String) return typeError(node, where, "text");
    out = node.text;
    return std::nullopt;
}

// A null reads as false.
Status readBool(const JsonNode& node, bool& out, const std::string& where) {
    if (node.kind == JsonNode::Kind::Null) {
        out = false;
        return std::nullopt;
    }
    if (node.kind != JsonNode::Kind::Bool) return typeError(node, where, "boolean");
    out = node.boolean;
    return std::nullopt;
}

Status readBool(const JsonNode& node, std::optional<bool>& out, const std::string& where) {
    if (node.kind == JsonNode::Kind::Null) {
        out.reset();
        return std::nullopt;
    }
    bool value = false;
    if (auto err = readBool(node, value, where)) return err;
    out = value;
    return std::nullopt;
}

// The object passes through toJsonValue, so its numbers lose their text and integer form.
Status readFreeForm(const JsonNode& node, std::optional<JsonObject>& out, const std::string& where) {
    if (node.kind == JsonNode::Kind::Null) {
        out.reset();
        return std::nullopt;
    }
    if (node.kind != JsonNode::Kind::Object) return typeError(node, where, "object");
    out = std::move(toJsonValue(node).asObject());
    return std::nullopt;
}

// Each reader holds a reference to out, so the variable must outlive the FieldReader.
FieldReader field(std::string_view key, std::string& out) {
    return {key, [&out](const JsonNode& n, const std::string& where) { return readText(n, out, where); }};
}

FieldReader field(std::string_view key, std::optional<std::string>& out) {
    return {key, [&out](const JsonNode& n, const std::string& where) { return readText(n, out, where); }};
}

FieldReader field(std::string_view key, bool& out) {
    return {key, [&out](const JsonNode& n, const std::string& where) { return readBool(n, out, where); }};
}

FieldReader field(std::string_view key, std::optional<bool>& out) {
    return {key, [&out](const JsonNode& n, const std::string& where) { return readBool(n, out, where); }};
}

FieldReader field(std::string_view key, std::optional<JsonObject>& out) {
    return {key, [&out](const JsonNode& n, const std::string& where) { return readFreeForm(n, out, where); }};
}

// Items are read with readText, so a null item becomes an empty string.
FieldReader listField(std::string_view key, std::vector<std::string>& out) {
    return listField(key, out, [](const JsonNode& n, std::string& item, const std::string& where) {
        return readText(n, item, where);
    });
}

namespace detail {

// Accepts only an integer-form number within min and max; a null, a float such as 1.0 or an
// Unsigned-form value is refused.
Status readInt64(const JsonNode& node, std::int64_t& out, const std::string& where, std::int64_t min,
                 std::int64_t max, std::string_view typeName) {
    if (node.kind != JsonNode::Kind::Number || node.numberForm != JsonNode::NumberForm::Integer ||
        node.integer < min || node.integer > max) {
        return typeError(node, where, typeName);
    }
    out = node.integer;
    return std::nullopt;
}

// Negative integers and floats are refused before the max check; a null is refused as well.
Status readUint64(const JsonNode& node, std::uint64_t& out, const std::string& where, std::uint64_t max,
                  std::string_view typeName) {
    if (node.kind != JsonNode::Kind::Number) return typeError(node, where, typeName);
    std::uint64_t value = 0;
    if (node.numberForm == JsonNode::NumberForm::Integer && node.integer >= 0) {
        value = static_cast<std::uint64_t>(node.integer);
    } else if (node.numberForm == JsonNode::NumberForm::Unsigned) {
        value = node.unsignedInteger;
    } else {
        return typeError(node, where, typeName);
    }
    if (value > max) return typeError(node, where, typeName);
    out = value;
    return std::nullopt;
}

}  // namespace detail

}  // namespace orvelapi
