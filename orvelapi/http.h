// The HTTP request and response that the client builds, edits and sends, and
// the interface of whatever sends them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvelapi/context.h"
#include "orvelapi/error.h"

namespace orvelapi {

// Header fields in the order they were added; names compare without regard
// to letter case and are sent as they were given.
class Header {
public:
    // Replaces every field of that name by one with this value.
    void set(std::string_view name, std::string_view value);
    void add(std::string_view name, std::string_view value);
    void del(std::string_view name);
    // The first value of the name, empty when there is none.
    std::string get(std::string_view name) const;
    std::vector<std::string> values(std::string_view name) const;
    bool has(std::string_view name) const;
    const std::vector<std::pair<std::string, std::string>>& fields() const { return m_fields; }

private:
    std::vector<std::pair<std::string, std::string>> m_fields;
};

bool equalsIgnoreCase(std::string_view a, std::string_view b);

// A body to read once, front to back, then close.
class BodyStream {
public:
    virtual ~BodyStream() = default;
    // Reads up to `capacity` bytes; 0 at the end of the body.
    virtual Result<std::size_t> read(char* buffer, std::size_t capacity) = 0;
    virtual Status close() = 0;
    // The total length when known in advance.
    virtual std::optional<std::int64_t> size() const { return std::nullopt; }
};

// A body held in memory; rewind() makes it readable again from the start.
class MemoryBody : public BodyStream {
public:
    explicit MemoryBody(std::string bytes) : m_bytes(std::move(bytes)) {}
    static std::shared_ptr<MemoryBody> make(std::string bytes) { return std::make_shared<MemoryBody>(std::move(bytes)); }

    Result<std::size_t> read(char* buffer, std::size_t capacity) override;
    Status close() override;
    std::optional<std::int64_t> size() const override { return static_cast<std::int64_t>(m_bytes.size()); }
    void rewind() { m_offset = 0; }
    const std::string& bytes() const { return m_bytes; }

private:
    std::string m_bytes;
    std::size_t m_offset = 0;
};

// Reads a body to its end. Does not close it.
Result<std::string> readAll(BodyStream& body);

struct HttpRequest {
    std::string Method;
    std::string URL;
    orvelapi::Header Header;
    // None for requests without a body.
    std::shared_ptr<BodyStream> Body;
    // Body length in bytes; -1 when unknown; 0 without a body.
    std::int64_t ContentLength = 0;
    Context Ctx;
};

struct HttpResponse {
    int StatusCode = 0;
    // The status line's code and reason, for example "200 OK".
    std::string Status;
    orvelapi::Header Header;
    // Owned by whoever reads it; the response parsers read and close it.
    std::unique_ptr<BodyStream> Body;
};

// Sends one request and returns the response for any status, or the
// transport error and no response.
class HttpRequestDoer {
public:
    virtual ~HttpRequestDoer() = default;
    virtual Result<std::shared_ptr<HttpResponse>> Do(HttpRequest& request) = 0;
};

}  // namespace orvelapi
