// Error values shared by the service client and the program. An error
// carries a fixed message without a final period; a caller that adds context
// writes its words, a colon, a blank and the cause ("API request failed: ...").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orvelapi {

struct Error {
    std::string message;
};

// Empty when the operation succeeded.
using Status = std::optional<Error>;

inline Error makeError(std::string message) { return Error{std::move(message)}; }

inline Error wrapError(std::string_view context, const Error& cause) {
    std::string message(context);
    message += ": ";
    message += cause.message;
    return Error{std::move(message)};
}

// A value or an error, as the operations of the client hand them back.
template <typename T>
struct Result {
    std::optional<T> value;
    Status error;

    static Result ok(T v) { return Result{std::move(v), std::nullopt}; }
    static Result fail(Error e) { return Result{std::nullopt, std::move(e)}; }
    explicit operator bool() const { return !error.has_value(); }
};

}  // namespace orvelapi
