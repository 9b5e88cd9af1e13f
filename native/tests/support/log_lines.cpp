/*
 * Turns the library's log text into LogLine records and message lists for GoogleTest checks, and
 * builds lists of expected messages. A malformed line is reported with ADD_FAILURE and skipped, so
 * the test keeps running. isolatedLogMessages reads the file named by isolatedLogFile(), so what
 * it returns depends on the isolation chosen in isolated_log.
 */
#include "log_lines.h"

#include "file_text.h"

namespace hvtest {

namespace {
// "YYYY/MM/DD hh:mm:ss " with digits where the pattern has 9.
bool hasStampPrefix(const std::string& line) {
    static const std::string kPattern = "9999/99/99 99:99:99 ";
    if (line.size() < kPattern.size()) return false;
    for (size_t i = 0; i < kPattern.size(); ++i) {
        bool digit = line[i] >= '0' && line[i] <= '9';
        if (kPattern[i] == '9' ? !digit : line[i] != kPattern[i]) return false;
    }
    return true;
}
}  // namespace

std::vector<LogLine> parseLogLines(const std::string& text) {
    std::vector<LogLine> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            // Text after the last newline fails the test and is dropped. Empty text yields no
            // lines and no failure.
            ADD_FAILURE() << "log text does not end in a newline: " << text.substr(start);
            break;
        }
        std::string line = text.substr(start, end - start);
        if (hasStampPrefix(line)) {
            // Index 19 is the space that ends the stamp, so the message begins at index 20.
            lines.push_back({line.substr(0, 19), line.substr(20)});
        } else {
            ADD_FAILURE() << "not a log line: \"" << line << "\"";
        }
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> logMessages(const std::string& text) {
    std::vector<std::string> messages;
    for (const LogLine& line : parseLogLines(text)) messages.push_back(line.message);
    return messages;
}

std::vector<std::string> isolatedLogMessages() { return logMessages(readFile(isolatedLogFile())); }

std::vector<std::string> strangerEndpointLines(const std::vector<std::string>& messages) {
    const std::string tag = "origin: p2p_discovered";
    std::vector<std::string> found;
    // Writing i + 1 < size avoids unsigned underflow when messages is empty.
    for (size_t i = 0; i + 1 < messages.size(); ++i) {
        const std::string& next = messages[i + 1];
        // The next line must be strictly longer than the tag, so a line holding only the tag does
        // not count.
        if (messages[i] == "Added 1 outputs:" && next.size() > tag.size() &&
            next.compare(next.size() - tag.size(), tag.size(), tag) == 0) {
            found.push_back(next);
        }
    }
    return found;
}

std::vector<std::string> repeated(const std::string& line, size_t times) {
    return std::vector<std::string>(times, line);
}

std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

}  // namespace hvtest
