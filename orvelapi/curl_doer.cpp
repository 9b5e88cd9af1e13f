#include "orvelapi/curl_doer.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "orvelapi/url.h"

namespace orvelapi {

namespace {

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

std::once_flag g_initOnce;
Status g_initError;

bool isTokenChar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
        case '-': case '.': case '^': case '_': case '`': case '|': case '~':
            return true;
        default:
            return false;
    }
}

bool validHeaderName(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        if (!isTokenChar(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// Control characters other than tab could end the header line early and
// smuggle further header lines into the request.
bool validHeaderValue(std::string_view value) {
    for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

// "GET" becomes "Get", as transport errors name the operation.
std::string operationName(std::string_view method) {
    std::string out;
    for (std::size_t i = 0; i < method.size(); ++i) {
        const char c = method[i];
        if (i == 0) {
            out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        } else {
            out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
    }
    return out;
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// A header field's value as a decimal byte count; nothing when it is not one.
std::optional<std::uint64_t> byteCount(std::string_view text) {
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

class TransferState {
public:
    TransferState(const Context& ctx, const TransferLimits& limits, bool bodyExpected)
        : m_ctx(ctx), m_limits(limits), m_bodyExpected(bodyExpected) {}

    // Stops the transfer (by taking none of the bytes) once the body would
    // pass its limit, before that much is held.
    static size_t onBody(char* data, size_t size, size_t count, void* self) {
        auto& state = *static_cast<TransferState*>(self);
        const size_t n = size * count;
        const std::size_t limit = state.m_limits.maxBodyBytes;
        if (n > limit - state.m_body.size()) return state.refuse("body", limit);
        state.m_body.append(data, n);
        return n;
    }

    static size_t onHeader(char* data, size_t size, size_t count, void* self) {
        auto& state = *static_cast<TransferState*>(self);
        const size_t n = size * count;
        const std::size_t limit = state.m_limits.maxHeaderBytes;
        state.m_headerBytes += n;
        if (state.m_headerBytes > limit) return state.refuse("header", limit);
        return state.headerLine(std::string_view(data, n)) ? n : 0;
    }

    static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<TransferState*>(self)->m_ctx.err() ? 1 : 0;
    }

    std::string takeBody() { return std::move(m_body); }
    const std::string& statusText() const { return m_statusText; }
    Header takeHeader() { return std::move(m_header); }
    // Why a callback stopped the transfer; empty when none did.
    const std::string& refusal() const { return m_refusal; }

private:
    // Notes why the transfer stops; the 0 bytes taken stop it.
    size_t refuse(const char* part, std::size_t limit) {
        m_refusal = std::string("response ") + part + " larger than " + std::to_string(limit) + " bytes";
        return 0;
    }

    static std::string_view trim(std::string_view s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
            s.remove_suffix(1);
        }
        return s;
    }

    // False when the transfer must stop.
    bool headerLine(std::string_view line) {
        if (line.starts_with("HTTP/")) {
            // A new status line (after an informational answer): start afresh.
            m_header = Header{};
            m_lastName.clear();
            const auto space = line.find(' ');
            m_statusText = space == std::string_view::npos ? std::string() : std::string(trim(line.substr(space + 1)));
            // Informational answers, 204 and 304 have no body, whatever
            // length they name.
            m_bodyless = m_statusText.starts_with('1') || m_statusText.starts_with("204") ||
                         m_statusText.starts_with("304");
            return true;
        }
        if (trim(line).empty()) return headerEnd();
        if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            // An obsolete folded continuation of the previous field.
            if (m_lastName.empty()) return true;
            auto values = m_header.values(m_lastName);
            std::string joined = values.empty() ? std::string() : values.back();
            joined += ' ';
            joined += trim(line);
            m_header.del(m_lastName);
            for (std::size_t i = 0; i + 1 < values.size(); ++i) m_header.add(m_lastName, values[i]);
            m_header.add(m_lastName, joined);
            return true;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return true;
        m_lastName = std::string(trim(line.substr(0, colon)));
        m_header.add(m_lastName, trim(line.substr(colon + 1)));
        return true;
    }

    // The end of a header block: an announced body that is too large is
    // refused before any of it is read; one that fits gets its room at once.
    bool headerEnd() {
        if (m_bodyless || !m_bodyExpected) return true;
        const auto length = byteCount(m_header.get("Content-Length"));
        if (!length) return true;
        if (*length > m_limits.maxBodyBytes) {
            refuse("body", m_limits.maxBodyBytes);
            return false;
        }
        m_body.reserve(static_cast<std::size_t>(*length));
        return true;
    }

    const Context& m_ctx;
    const TransferLimits& m_limits;
    const bool m_bodyExpected;
    bool m_bodyless = false;
    std::size_t m_headerBytes = 0;
    std::string m_refusal;
    std::string m_body;
    std::string m_statusText;
    std::string m_lastName;
    Header m_header;
};

bool isLoopbackHost(std::string_view host) {
    return host == "localhost" || host.starts_with("127.") || host == "[::1]";
}

}  // namespace

Status globalInit() {
    std::call_once(g_initOnce, [] {
        const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
        if (code != CURLE_OK) g_initError = makeError(std::string("HTTP client setup failed: ") + curl_easy_strerror(code));
    });
    return g_initError;
}

Result<std::shared_ptr<HttpResponse>> CurlRequestDoer::Do(HttpRequest& request) {
    using R = Result<std::shared_ptr<HttpResponse>>;
    auto parsed = parseUrl(request.URL);
    const std::string shownUrl = parsed ? parsed.value->redacted() : request.URL;
    const auto fail = [&](std::string_view what) {
        return R::fail(makeError(operationName(request.Method) + " " + quoted(shownUrl) + ": " + std::string(what)));
    };

    if (auto err = globalInit()) return fail(err->message);
    if (auto err = request.Ctx.err()) return fail(err->message);
    if (!parsed) return fail(parsed.error->message);
    if (parsed.value->scheme != "http" && parsed.value->scheme != "https") {
        return fail("unsupported protocol scheme " + quoted(parsed.value->scheme));
    }

    Slist headers;
    const auto appendHeader = [&](const std::string& line) {
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (!grown) return false;
        (void)headers.release();
        headers.reset(grown);
        return true;
    };
    for (const auto& [name, value] : request.Header.fields()) {
        if (!validHeaderName(name)) return fail("invalid header field name " + quoted(name));
        // The value is left out of the text: it may be the secret key.
        if (!validHeaderValue(value)) return fail("invalid header field value for " + quoted(name));
        // curl drops a header written "Name:" with nothing after it; "Name;" sends it empty.
        if (!appendHeader(value.empty() ? name + ";" : name + ": " + value)) return fail("out of memory");
    }
    // A body is sent at once, without waiting for "100 Continue".
    if (!appendHeader("Expect:")) return fail("out of memory");

    std::string body;
    const bool hasBody = request.Body != nullptr;
    if (hasBody) {
        auto read = readAll(*request.Body);
        if (!read) return fail(read.error->message);
        body = std::move(*read.value);
        // curl would otherwise label a body without a type as form data.
        if (!request.Header.has("Content-Type") && !appendHeader("Content-Type:")) return fail("out of memory");
    }

    EasyHandle easy(curl_easy_init());
    if (!easy) return fail("cannot create an HTTP transfer");
    CURL* h = easy.get();
    char errorBuffer[CURL_ERROR_SIZE] = {};
    TransferState state(request.Ctx, m_limits, request.Method != "HEAD");

    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(h, CURLOPT_URL, request.URL.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &TransferState::onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &TransferState::onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &state);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &TransferState::onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &state);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_limits.connectTimeout.count()));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, m_limits.stallBytesPerSecond);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(m_limits.stallTime.count()));
    // Requests to this machine never go through a proxy.
    if (isLoopbackHost(parsed.value->host)) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    const auto deadline = request.Ctx.deadline();
    if (deadline) {
        // Rounded up: curl's own timer must not fire before the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Context::Clock::now());
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, left.count() + 1)));
    }

    const bool post = request.Method == "POST";
    if (request.Method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.Method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (!post) {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
    }
    // A POST always states its length, 0 when it has no body.
    if (hasBody || post) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    }

    const CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) {
        if (auto err = request.Ctx.err()) return fail(err->message);
        if (!state.refusal().empty()) return fail(state.refusal());
        // curl measures time in its own steps; a time-out this close to the
        // deadline is the deadline.
        if (code == CURLE_OPERATION_TIMEDOUT && deadline &&
            Context::Clock::now() + std::chrono::milliseconds(50) >= *deadline) {
            return fail("context deadline exceeded");
        }
        return fail(errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code));
    }

    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    auto response = std::make_shared<HttpResponse>();
    response->StatusCode = static_cast<int>(status);
    response->Status = state.statusText().empty() ? std::to_string(status) : state.statusText();
    response->Header = state.takeHeader();
    response->Body = std::make_unique<MemoryBody>(state.takeBody());
    return R::ok(std::move(response));
}

}  // namespace orvelapi
