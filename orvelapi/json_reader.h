// The JSON reader of every answer body, and the toolkit that fills records
// from it. A body holds exactly one value; invalid UTF-8 and lone surrogate
// escapes inside strings read as U+FFFD. A record's members match its field
// keys exactly or, failing that, with letter case ignored; members that match
// no field are ignored. Integers are strict: no fraction, no exponent, no
// quotes, nothing outside the target's range. null leaves a field empty.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvelapi/error.h"
#include "orvelapi/json_value.h"

namespace orvelapi {

// One parsed JSON value in document order. Objects keep every member, with
// duplicates, in the order the text gives them; numbers keep their integer
// value when they have one.
struct JsonNode {
    enum class Kind { Null, Bool, Number, String, Array, Object };
    // Integer: no fraction or exponent and within int64; Unsigned: such a
    // number above int64 that fits uint64; Float: every other number.
    enum class NumberForm { Integer, Unsigned, Float };

    Kind kind = Kind::Null;
    bool boolean = false;
    NumberForm numberForm = NumberForm::Integer;
    std::int64_t integer = 0;
    std::uint64_t unsignedInteger = 0;
    double number = 0;
    // A string's value, or a number's text as written.
    std::string text;
    // An array's items, or an object's member values.
    std::vector<JsonNode> items;
    // An object's member names, one per entry of items. (Two vectors rather
    // than pairs: a pair cannot hold JsonNode while JsonNode is incomplete,
    // and vector may.)
    std::vector<std::string> keys;
};

// Parses a whole body: exactly one JSON value with optional white space
// around it. Nesting deeper than 1000 levels is refused.
Result<JsonNode> parseJson(std::string_view body);

// The node as a free-form value: numbers as doubles, objects keyed (the last
// of duplicate members wins).
JsonValue toJsonValue(const JsonNode& node);

// --- Filling records. `where` names the place for error texts, for example
// "Agent.created_at"; readers of nested values extend it.

struct FieldReader {
    std::string_view key;
    std::function<Status(const JsonNode& value, const std::string& where)> read;
};

// Reads an object (null: nothing to read) by handing each member to the
// reader of the field it matches, in document order.
Status readObject(const JsonNode& node, const std::string& where, std::initializer_list<FieldReader> fields);

Status readText(const JsonNode& node, std::string& out, const std::string& where);
Status readText(const JsonNode& node, std::optional<std::string>& out, const std::string& where);
Status readBool(const JsonNode& node, bool& out, const std::string& where);
Status readBool(const JsonNode& node, std::optional<bool>& out, const std::string& where);
// A free-form object: null gives an absent one.
Status readFreeForm(const JsonNode& node, std::optional<JsonObject>& out, const std::string& where);

// The error for a value of the wrong kind.
Error typeError(const JsonNode& node, const std::string& where, std::string_view expected);

namespace detail {
Status readInt64(const JsonNode& node, std::int64_t& out, const std::string& where, std::int64_t min,
                 std::int64_t max, std::string_view typeName);
Status readUint64(const JsonNode& node, std::uint64_t& out, const std::string& where, std::uint64_t max,
                  std::string_view typeName);
}  // namespace detail

// An integer of any width, checked against T's range.
template <std::integral T>
    requires(!std::same_as<T, bool>)
Status readInteger(const JsonNode& node, T& out, const std::string& where) {
    if (node.kind == JsonNode::Kind::Null) {
        out = 0;
        return std::nullopt;
    }
    if constexpr (std::is_signed_v<T>) {
        std::int64_t v = 0;
        auto err = detail::readInt64(node, v, where, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                     sizeof(T) == 8 ? "integer" : "integer of " + std::to_string(sizeof(T) * 8) + " bits");
        if (!err) out = static_cast<T>(v);
        return err;
    } else {
        std::uint64_t v = 0;
        auto err = detail::readUint64(node, v, where, std::numeric_limits<T>::max(),
                                      "unsigned integer of " + std::to_string(sizeof(T) * 8) + " bits");
        if (!err) out = static_cast<T>(v);
        return err;
    }
}

template <std::integral T>
    requires(!std::same_as<T, bool>)
Status readInteger(const JsonNode& node, std::optional<T>& out, const std::string& where) {
    if (node.kind == JsonNode::Kind::Null) {
        out.reset();
        return std::nullopt;
    }
    T v{};
    if (auto err = readInteger(node, v, where)) return err;
    out = v;
    return std::nullopt;
}

// A list: null gives no entries; each entry is read by readItem(node, item, where).
template <typename T, typename ReadItem>
Status readList(const JsonNode& node, std::vector<T>& out, const std::string& where, ReadItem readItem) {
    out.clear();
    if (node.kind == JsonNode::Kind::Null) return std::nullopt;
    if (node.kind != JsonNode::Kind::Array) return typeError(node, where, "list");
    out.reserve(node.items.size());
    for (std::size_t i = 0; i < node.items.size(); ++i) {
        T item{};
        if (auto err = readItem(node.items[i], item, where + "[" + std::to_string(i) + "]")) return err;
        out.push_back(std::move(item));
    }
    return std::nullopt;
}

// Field readers bound to the field they fill, for readObject.
FieldReader field(std::string_view key, std::string& out);
FieldReader field(std::string_view key, std::optional<std::string>& out);
FieldReader field(std::string_view key, bool& out);
FieldReader field(std::string_view key, std::optional<bool>& out);
FieldReader field(std::string_view key, std::optional<JsonObject>& out);

template <std::integral T>
    requires(!std::same_as<T, bool>)
FieldReader field(std::string_view key, T& out) {
    return {key, [&out](const JsonNode& n, const std::string& where) { return readInteger(n, out, where); }};
}

template <std::integral T>
    requires(!std::same_as<T, bool>)
FieldReader field(std::string_view key, std::optional<T>& out) {
    return {key, [&out](const JsonNode& n, const std::string& where) { return readInteger(n, out, where); }};
}

// A list field whose entries are read by readItem(node, item, where).
template <typename T, typename ReadItem>
FieldReader listField(std::string_view key, std::vector<T>& out, ReadItem readItem) {
    return {key, [&out, readItem](const JsonNode& n, const std::string& where) {
                return readList(n, out, where, readItem);
            }};
}

// A list of texts.
FieldReader listField(std::string_view key, std::vector<std::string>& out);

// A list of integers of T's range.
template <std::integral T>
    requires(!std::same_as<T, bool>)
FieldReader listField(std::string_view key, std::vector<T>& out) {
    return listField(key, out, [](const JsonNode& n, T& item, const std::string& where) {
        return readInteger(n, item, where);
    });
}

// Parses a body and fills a record with read(node, record, where).
template <typename T, typename Read>
Result<T> decodeWith(std::string_view body, std::string_view recordName, Read read) {
    auto parsed = parseJson(body);
    if (!parsed) return Result<T>::fail(*parsed.error);
    T record{};
    if (auto err = read(*parsed.value, record, std::string(recordName))) return Result<T>::fail(*err);
    return Result<T>::ok(std::move(record));
}

}  // namespace orvelapi
