/*
 * Runs the Python fake service as a child and drives it over plain HTTP/1.1 on loopback. Each
 * control call opens a new connection and sends one request to /__control/<action> with
 * Connection: close. rawHttpExchange reads until the service closes that connection and returns
 * the status and everything after the headers. The constructor waits for the port file and a 200
 * answer to ping before anything else is sent. Recorded requests come back as JSON with base64
 * bodies, decoded here, and scripted answers go out with their bodies encoded the same way.
 */
#include "fake_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "test_socket.h"

namespace hvtest {

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(60);

// Gathers 6 bits per character and emits a byte whenever 8 are held, stopping at the first '='.
// Any character outside the alphabet, whitespace included, throws. Example: "aGk=" gives 0x68 then
// 0x69 ("hi"), and the last 2 leftover bits are dropped.
std::string base64Decode(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (char c : text) {
        if (c == '=') break;
        const auto value = alphabet.find(c);
        if (value == std::string::npos) throw std::runtime_error("fake service: bad base64 in a record");
        bits = (bits << 6) | static_cast<unsigned>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Bytes are cast to unsigned char because std::tolower is undefined for negative values
        // other than EOF.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    // The first header whose name matches, ignoring case, is returned. Later headers with the same
    // name are not seen.
    for (const auto& [n, v] : headers) {
        if (iequals(n, name)) return v;
    }
    return std::nullopt;
}

std::pair<int, std::string> rawHttpExchange(std::uint16_t port, std::string_view request) {
    OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    // Thirty-second send and receive limits turn a stalled service into an exception instead of a
    // hang.
    timeval timeout{30, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in addr = loopbackAddress(port);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        throw std::runtime_error(std::string("connect to fake service: ") + std::strerror(errno));
    }
    std::size_t sent = 0;
    while (sent < request.size()) {
        // MSG_NOSIGNAL makes a closed connection fail with EPIPE rather than raise SIGPIPE.
        const ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("send to fake service: ") + std::strerror(errno));
        }
        sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    char buffer[65536];
    // Reads until the service closes the connection. The answer's length is not taken from its
    // headers.
    for (;;) {
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("receive from fake service: ") + std::strerror(errno));
        }
        if (n == 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    const auto headerEnd = answer.find("\r\n\r\n");
    // 12 bytes is the length of the shortest prefix that holds a status code, "HTTP/1.1 200".
    if (answer.size() < 12 || headerEnd == std::string::npos) {
        throw std::runtime_error("fake service: malformed answer: " + answer);
    }
    // The status code starts after "HTTP/1.1 ", at offset 9: "HTTP/1.1 404 Not Found" gives 404.
    const int status = std::atoi(answer.c_str() + 9);
    // The body is returned as received, without decoding any transfer encoding.
    return {status, answer.substr(headerEnd + 4)};
}

FakeService::FakeService(Options options) : m_apiKey(options.apiKey) {
    const std::string portFile = m_dir.file("port");
    const std::string script = std::string(HV_SOURCE_ROOT) + "/testing/fake_service/fake_service.py";

    // The port in use is learnt from the port file, not chosen here.
    std::vector<std::string> args = {"python3", script, "--port", "0", "--port-file", portFile,
                                     "--api-key", options.apiKey, "--exit-with-parent"};
    if (!options.hookPath.empty()) {
        args.push_back("--hook");
        args.push_back(options.hookPath);
    }
    if (options.verbose) args.push_back("--verbose");
    // The service shares the test's standard streams, so its output appears alongside the test's.
    m_process = std::make_unique<ChildProcess>(args, ChildStream::inherit(), ChildStream::inherit(),
                                               ChildStream::inherit());

    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    for (;;) {
        std::ifstream in(portFile);
        unsigned port = 0;
        // The file may be missing or not yet written. Only a number from 1 to 65535 is accepted;
        // anything else is read again after 20 ms.
        if (in >> port && port > 0 && port < 65536) {
            m_port = static_cast<std::uint16_t>(port);
            break;
        }
        if (!m_process->running()) throw std::runtime_error("fake service exited before it was ready");
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("fake service did not start in time");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    m_baseUrl = "http://127.0.0.1:" + std::to_string(m_port);
    // The port file alone does not show that the service answers, so ping must return 200 before
    // any state is set.
    if (control("GET", "ping").first != 200) throw std::runtime_error("fake service does not answer its ping");
    if (!options.stateJson.empty()) setState(options.stateJson);
}

// Destroying m_process stops and reaps the child through ChildProcess's destructor.
FakeService::~FakeService() = default;

void FakeService::stop() { m_process->stop(); }

std::pair<int, std::string> FakeService::control(std::string_view method, std::string_view action,
                                                 std::string_view body) {
    std::string request(method);
    request += " /__control/";
    request += action;
    // Connection: close lets rawHttpExchange end its read when the service closes.
    request += " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/json\r\n";
    // Content-Length is always sent, and it is 0 for an empty body.
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    request += body;
    return rawHttpExchange(m_port, request);
}

namespace {

// Any answer other than 200 throws with its status and body.
void expectOk(const std::pair<int, std::string>& answer, std::string_view what) {
    if (answer.first != 200) {
        throw std::runtime_error("fake service " + std::string(what) + ": " + std::to_string(answer.first) + " " +
                                 answer.second);
    }
}

}  // namespace

void FakeService::setState(const std::string& stateJson) { expectOk(control("POST", "state", stateJson), "state"); }

std::string FakeService::stateJson() {
    auto answer = control("GET", "state");
    expectOk(answer, "state");
    return answer.second;
}

void FakeService::setApiKey(const std::string& key) {
    expectOk(control("POST", "api_key", nlohmann::json{{"api_key", key}}.dump()), "api_key");
    // The key is stored locally only after the service has accepted it.
    m_apiKey = key;
}

void FakeService::script(const ScriptedAnswer& answer) {
    nlohmann::json s;
    if (!answer.method.empty()) s["method"] = answer.method;
    s["path"] = answer.path;
    s["status"] = answer.status;
    // An unset content type is sent as JSON null.
    s["content_type"] = answer.contentType ? nlohmann::json(*answer.contentType) : nlohmann::json(nullptr);
    // Raw bytes travel in base64 so that invalid UTF-8 reaches the client as it is.
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string encoded;
    unsigned bits = 0;
    int count = 0;
    // Takes 8 bits per byte and emits a character for each 6 bits held. Leftover bits are shifted
    // left with zero fill, and the text is padded with '=' to a multiple of 4. Example: "hi" gives
    // "aGk=", where 16 bits make three characters and the third holds 4 bits and two zeros.
    for (unsigned char c : answer.body) {
        bits = (bits << 8) | c;
        count += 8;
        while (count >= 6) {
            count -= 6;
            encoded += alphabet[(bits >> count) & 63];
        }
    }
    if (count > 0) encoded += alphabet[(bits << (6 - count)) & 63];
    while (encoded.size() % 4 != 0) encoded += '=';
    s["body_base64"] = encoded;
    s["count"] = answer.count;
    s["headers"] = nlohmann::json::array();
    // Each header is sent as a two-element [name, value] array, which keeps order and duplicates.
    for (const auto& [n, v] : answer.headers) s["headers"].push_back({n, v});
    // Optional fields are sent only when they are set.
    if (answer.truncateTo) s["truncate_to"] = *answer.truncateTo;
    if (answer.delaySeconds > 0) s["delay_seconds"] = answer.delaySeconds;
    expectOk(control("POST", "script", s.dump()), "script");
}

std::vector<RecordedRequest> FakeService::requests() {
    auto answer = control("GET", "requests");
    expectOk(answer, "requests");
    const auto doc = nlohmann::json::parse(answer.second);
    std::vector<RecordedRequest> out;
    // json::at throws when a field is missing, so a malformed record ends the call with an
    // exception.
    for (const auto& r : doc.at("requests")) {
        RecordedRequest rec;
        rec.requestLine = r.at("request_line").get<std::string>();
        rec.method = r.at("method").get<std::string>();
        rec.target = r.at("target").get<std::string>();
        rec.path = r.at("path").get<std::string>();
        rec.query = r.at("query").get<std::string>();
        for (const auto& h : r.at("headers")) rec.headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
        rec.body = base64Decode(r.at("body_base64").get<std::string>());
        out.push_back(std::move(rec));
    }
    return out;
}

void FakeService::clearRequests() { expectOk(control("DELETE", "requests"), "requests"); }

void FakeService::reset() { expectOk(control("POST", "reset"), "reset"); }

}  // namespace hvtest
