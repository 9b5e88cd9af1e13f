// The free-form JSON value: what the service's free-form objects (an agent's
// system information and notes, the meeting's request and response) hold.
// Numbers are double-precision values, objects keep their members sorted by
// key in byte order, so writing one back gives the members in that order.
#pragma once

#include <concepts>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace orvelapi {

class JsonValue;
using JsonArray = std::vector<JsonValue>;
// std::less<> compares std::string through char_traits<char>, which orders
// by unsigned byte value: the service's key order.
using JsonObject = std::map<std::string, JsonValue, std::less<>>;

class JsonValue {
public:
    enum class Kind { Null, Bool, Number, String, Array, Object };

    JsonValue() = default;
    JsonValue(std::nullptr_t) {}
    JsonValue(bool b) : m_value(b) {}
    JsonValue(double d) : m_value(d) {}
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    JsonValue(T n) : m_value(static_cast<double>(n)) {}
    JsonValue(std::string s) : m_value(std::move(s)) {}
    JsonValue(std::string_view s) : m_value(std::string(s)) {}
    JsonValue(const char* s) : m_value(std::string(s)) {}
    JsonValue(JsonArray a) : m_value(std::move(a)) {}
    JsonValue(JsonObject o) : m_value(std::move(o)) {}

    Kind kind() const { return static_cast<Kind>(m_value.index()); }
    bool isNull() const { return kind() == Kind::Null; }
    bool isBool() const { return kind() == Kind::Bool; }
    bool isNumber() const { return kind() == Kind::Number; }
    bool isString() const { return kind() == Kind::String; }
    bool isArray() const { return kind() == Kind::Array; }
    bool isObject() const { return kind() == Kind::Object; }

    // Each accessor requires the matching kind (std::bad_variant_access otherwise).
    bool asBool() const { return std::get<bool>(m_value); }
    double asNumber() const { return std::get<double>(m_value); }
    const std::string& asString() const { return std::get<std::string>(m_value); }
    const JsonArray& asArray() const { return std::get<JsonArray>(m_value); }
    JsonArray& asArray() { return std::get<JsonArray>(m_value); }
    const JsonObject& asObject() const { return std::get<JsonObject>(m_value); }
    JsonObject& asObject() { return std::get<JsonObject>(m_value); }

    // Member lookup on an object; nullptr when this is no object or has no such key.
    const JsonValue* find(std::string_view key) const {
        if (!isObject()) return nullptr;
        const auto& object = asObject();
        auto it = object.find(key);
        return it == object.end() ? nullptr : &it->second;
    }

    friend bool operator==(const JsonValue&, const JsonValue&) = default;

private:
    // The order of the alternatives follows Kind.
    std::variant<std::nullptr_t, bool, double, std::string, JsonArray, JsonObject> m_value;
};

}  // namespace orvelapi
