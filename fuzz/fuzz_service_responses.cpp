// The answer parsers of the fourteen operations, as the client hands them a
// response: status, content type and a body read in chunks.
//
// Input: byte 0 picks the operation (modulo 14, in the order of kOperations),
// byte 1 the status (low four bits, kStatuses), byte 2 the content type (low
// three bits, kContentTypes) and the size of the chunks the body arrives in
// (the high five bits; 0: as much as asked for); the rest is the body.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "orvelapi/responses.h"

namespace {

using namespace orvelapi;

constexpr int kStatuses[16] = {200, 200, 201, 204, 400, 401, 403, 404, 409, 422, 429, 500, 502, 503, 0, 999};
// nullptr: no Content-Type header at all.
constexpr const char* kContentTypes[8] = {
    "application/json", "application/json; charset=utf-8", "application/problem+json", "text/plain",
    "text/html",        "",                                "APPLICATION/JSON",         nullptr,
};

// The body as a transport hands it over: in chunks, closed once by the parser.
class ChunkedBody : public BodyStream {
public:
    ChunkedBody(std::string_view bytes, std::size_t chunk, int* closes) : m_bytes(bytes), m_chunk(chunk), m_closes(closes) {}

    Result<std::size_t> read(char* buffer, std::size_t capacity) override {
        FUZZ_CHECK(m_closed == false, "read after close");
        std::size_t n = std::min(capacity, m_bytes.size() - m_offset);
        if (m_chunk > 0) n = std::min(n, m_chunk);
        std::memcpy(buffer, m_bytes.data() + m_offset, n);
        m_offset += n;
        return Result<std::size_t>::ok(n);
    }
    Status close() override {
        ++*m_closes;
        m_closed = true;
        return std::nullopt;
    }

private:
    std::string_view m_bytes;
    std::size_t m_offset = 0;
    std::size_t m_chunk;
    int* m_closes;
    bool m_closed = false;
};

struct Input {
    int status;
    const char* contentType;
    std::size_t chunk;
    std::string_view body;
};

template <typename R>
void check(Result<R> (*parse)(std::shared_ptr<HttpResponse>), const char* name, const Input& in) {
    int closes = 0;
    auto rsp = std::make_shared<HttpResponse>();
    rsp->StatusCode = in.status;
    rsp->Status = std::to_string(in.status);
    if (in.contentType) rsp->Header.add("Content-Type", in.contentType);
    rsp->Body = std::make_unique<ChunkedBody>(in.body, in.chunk, &closes);

    auto parsed = parse(rsp);
    const bool json = in.contentType && isJsonContentType(in.contentType);
    FUZZ_CHECK(closes == 1, std::string(name) + ": body closed " + std::to_string(closes) + " times");
    if (!parsed) {
        // The body reads without failure here: only decoding can fail.
        FUZZ_CHECK(json && !parsed.error->message.empty(), name);
        FUZZ_CHECK(!parsed.value, name);
        return;
    }
    const R& r = *parsed.value;
    FUZZ_CHECK(r.Body == in.body, std::string(name) + ": body changed");
    FUZZ_CHECK(r.HTTPResponse == rsp && r.StatusCode() == in.status, name);
    FUZZ_CHECK(r.JSON200.has_value() == (json && in.status == 200), name);
    FUZZ_CHECK(r.JSONDefault.has_value() == (json && in.status != 200), name);
}

using Check = void (*)(const Input&);
#define OPERATION(Name) [](const Input& in) { check(Parse##Name##Response, #Name, in); }
constexpr Check kOperations[] = {
    OPERATION(ListAgents),       OPERATION(MoveDir),          OPERATION(SearchAgents),    OPERATION(DeleteAgent),
    OPERATION(GetAgent),         OPERATION(MoveAgent),        OPERATION(ListDeployments), OPERATION(CreateDeployment),
    OPERATION(DeleteDeployment), OPERATION(GetDeployment),    OPERATION(CreateMeeting),   OPERATION(GetRelays),
    OPERATION(ListTeams),        OPERATION(GetTeam),
};
#undef OPERATION
constexpr std::size_t kOperationCount = sizeof kOperations / sizeof kOperations[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const Input in{kStatuses[data[1] & 15], kContentTypes[data[2] & 7], static_cast<std::size_t>(data[2] >> 3),
                   std::string_view(reinterpret_cast<const char*>(data) + 3, size - 3)};
    kOperations[data[0] % kOperationCount](in);
    return 0;
}
