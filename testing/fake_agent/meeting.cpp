/*
 * Converts meeting requests and responses between JSON text and the structs of meeting.h, using
 * nlohmann::json for the tree and BoringSSL for base64. The readers in the anonymous namespace
 * share one rule. A missing or null list or text reads as empty, and a missing top-level number
 * keeps its default. The fields of an address are required, and a value of the wrong type throws
 * std::runtime_error naming the key. parseMeetingRequest adds its own checks: it needs a
 * commanderCert, keys that decode to 8 bytes, and relay lists of matching length. The writers emit
 * every member, even empty ones.
 */
#include "meeting.h"

#include <openssl/base64.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace fake_agent {

using nlohmann::json;

// EVP_EncodedLength counts the NUL that EVP_EncodeBlock writes, and resizing to the returned count
// drops it. For example, 16 bytes give 24 characters in a 25-byte buffer.
std::string base64Encode(const std::vector<uint8_t>& bytes) {
  size_t length = 0;
  EVP_EncodedLength(&length, bytes.size());
  std::string out(length, '\0');
  const size_t written = EVP_EncodeBlock(reinterpret_cast<uint8_t*>(out.data()), bytes.data(), bytes.size());
  out.resize(written);
  return out;
}

// EVP_DecodedLength fails unless the length is a multiple of 4, and otherwise gives an upper bound
// of 3 bytes per 4 characters. written then holds the true count after padding: 24 characters of a
// 16-byte address give a bound of 18 and 16 written.
std::vector<uint8_t> base64Decode(const std::string& text) {
  size_t length = 0;
  if (!EVP_DecodedLength(&length, text.size())) throw std::runtime_error("not base64: " + text);
  std::vector<uint8_t> out(length);
  size_t written = 0;
  if (!EVP_DecodeBase64(out.data(), &written, out.size(), reinterpret_cast<const uint8_t*>(text.data()), text.size()))
    throw std::runtime_error("not base64: " + text);
  out.resize(written);
  return out;
}

// Only exactly 8 decoded bytes pass. A 12-character key with one padding character gives a bound
// of 9 and decodes to 8.
RelayKey decodeRelayKey(const std::string& text) {
  const auto bytes = base64Decode(text);
  if (bytes.size() != 8) throw std::runtime_error("relay key is not 8 bytes: " + text);
  RelayKey key;
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

namespace {

// Requires an object but not the key. An absent key yields the static null, which lives as long as
// the program, so the returned reference stays valid.
const json& member(const json& object, const char* key) {
  static const json null;
  if (!object.is_object()) throw std::runtime_error("expected an object holding \"" + std::string(key) + "\"");
  auto it = object.find(key);
  return it == object.end() ? null : *it;
}

// Absent or null gives the shared empty array, so callers can always iterate.
const json& list(const json& object, const char* key) {
  static const json empty = json::array();
  const json& v = member(object, key);
  if (v.is_null()) return empty;
  if (!v.is_array()) throw std::runtime_error(std::string("\"") + key + "\" is not a list");
  return v;
}

// A missing member becomes an empty string. This is how a missing commanderCert reaches the
// emptiness check in parseMeetingRequest.
std::string text(const json& object, const char* key) {
  const json& v = member(object, key);
  if (v.is_null()) return {};
  if (!v.is_string()) throw std::runtime_error(std::string("\"") + key + "\" is not text");
  return v.get<std::string>();
}

// Accepts JSON integers only, so 1.0 and "1" both throw.
int64_t integer(const json& v, const char* what) {
  if (!v.is_number_integer()) throw std::runtime_error(std::string("\"") + what + "\" is not an integer");
  return v.get<int64_t>();
}

// Also reads relayRtts entries, so an RTT above 65535 is rejected like a port.
uint16_t port16(const json& v, const char* what) {
  const int64_t n = integer(v, what);
  if (n < 0 || n > 65535) throw std::runtime_error(std::string("\"") + what + "\" is out of range");
  return uint16_t(n);
}

Address16 address16(const json& v) {
  if (!v.is_string()) throw std::runtime_error("an address is not text");
  const auto bytes = base64Decode(v.get<std::string>());
  if (bytes.size() != 16) throw std::runtime_error("an address is not 16 bytes: " + v.get<std::string>());
  Address16 a;
  std::copy(bytes.begin(), bytes.end(), a.begin());
  return a;
}

// Both members are required. A missing ipv6 reaches address16 as null, and a missing port reaches
// integer; both throw.
MeetAddr meetAddr(const json& v) {
  MeetAddr a;
  a.ipv6 = address16(member(v, "ipv6"));
  a.port = port16(member(v, "port"), "port");
  return a;
}

std::vector<MeetAddr> addrList(const json& object, const char* key) {
  std::vector<MeetAddr> out;
  for (const auto& v : list(object, key)) out.push_back(meetAddr(v));
  return out;
}

std::vector<uint8_t> byteList(const json& object, const char* key) { return base64Decode(text(object, key)); }

// internalPort is the only optional number here, becoming 0 when absent or null. relayMiMoOrigins
// is read as one base64 text, not as a list.
ConnInputs connInputs(const json& v) {
  ConnInputs c;
  const json& port = member(v, "internalPort");
  c.internalPort = port.is_null() ? 0 : port16(port, "internalPort");
  for (const auto& a : list(v, "internalIpv6s")) c.internalIpv6s.push_back(address16(a));
  c.relayAddrs = addrList(v, "relayAddrs");
  c.relayReflexiveAddrs = addrList(v, "relayReflexiveAddrs");
  for (const auto& r : list(v, "relayRtts")) c.relayRtts.push_back(port16(r, "relayRtts"));
  c.relayMiMoOrigins = byteList(v, "relayMiMoOrigins");
  return c;
}

json toJson(const MeetAddr& a) {
  return json{{"ipv6", base64Encode(std::vector<uint8_t>(a.ipv6.begin(), a.ipv6.end()))}, {"port", a.port}};
}

// Every member is written even when empty: lists as [] and the origins as base64 text.
json toJson(const ConnInputs& c) {
  json internal = json::array();
  for (const auto& a : c.internalIpv6s) internal.push_back(base64Encode(std::vector<uint8_t>(a.begin(), a.end())));
  json relays = json::array(), reflexive = json::array(), rtts = json::array();
  for (const auto& a : c.relayAddrs) relays.push_back(toJson(a));
  for (const auto& a : c.relayReflexiveAddrs) reflexive.push_back(toJson(a));
  for (auto r : c.relayRtts) rtts.push_back(r);
  return json{{"internalPort", c.internalPort},
              {"internalIpv6s", internal},
              {"relayAddrs", relays},
              {"relayReflexiveAddrs", reflexive},
              {"relayRtts", rtts},
              {"relayMiMoOrigins", base64Encode(c.relayMiMoOrigins)}};
}

// nlohmann's parse errors are rewrapped, so callers catch one exception type.
json parse(const std::string& text) {
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    throw std::runtime_error(std::string("not JSON: ") + e.what());
  }
}

}  // namespace

MeetingRequest parseMeetingRequest(const std::string& jsonText) {
  const json doc = parse(jsonText);
  MeetingRequest r;
  if (!doc.is_object()) throw std::runtime_error("the meeting request is not an object");
  // type and commanderVersion keep their defaults 1 and 21 when absent, unlike a missing text,
  // which becomes empty.
  if (const json& v = member(doc, "type"); !v.is_null()) r.type = integer(v, "type");
  if (const json& v = member(doc, "commanderVersion"); !v.is_null()) r.commanderVersion = integer(v, "commanderVersion");
  r.commanderCert = text(doc, "commanderCert");
  if (r.commanderCert.empty()) throw std::runtime_error("the meeting request has no \"commanderCert\"");
  if (const json& v = member(doc, "connInputs"); !v.is_null()) r.connInputs = connInputs(v);
  if (const json& v = member(doc, "width"); !v.is_null()) r.width = integer(v, "width");
  if (const json& v = member(doc, "height"); !v.is_null()) r.height = integer(v, "height");
  if (const json& outputs = member(doc, "relayOutputs"); !outputs.is_null()) {
    for (const auto& k : list(outputs, "relayApiKeys")) {
      if (!k.is_string()) throw std::runtime_error("a relay key is not text");
      // The decoded key is discarded. The call only rejects text that is not base64 of 8 bytes,
      // and the text is kept as sent.
      decodeRelayKey(k.get<std::string>());
      r.relayOutputs.relayApiKeys.push_back(k.get<std::string>());
    }
    r.relayOutputs.relayAddrs = addrList(outputs, "relayAddrs");
    r.relayOutputs.relayMiMoOrigins = byteList(outputs, "relayMiMoOrigins");
  }
  const auto& o = r.relayOutputs;
  // Origins are counted in bytes, so each relay has exactly one origin byte. For example, two keys
  // need two addresses and base64 text of two bytes. An absent relayOutputs leaves all three lists
  // empty, which passes.
  if (o.relayAddrs.size() != o.relayApiKeys.size() || o.relayMiMoOrigins.size() != o.relayApiKeys.size())
    throw std::runtime_error("the relay output lists differ in length");
  return r;
}

MeetingResponse parseMeetingResponse(const std::string& jsonText) {
  const json doc = parse(jsonText);
  MeetingResponse r;
  // Unlike the request, a missing agentCert is accepted and stays empty. A non-object document
  // throws in member.
  r.agentCert = text(doc, "agentCert");
  for (const auto& c : list(doc, "connInputs")) r.connInputs.push_back(connInputs(c));
  return r;
}

std::string writeMeetingRequest(const MeetingRequest& request) {
  json keys = json::array(), addrs = json::array();
  // Keys are written back as the stored base64 text, unchanged.
  for (const auto& k : request.relayOutputs.relayApiKeys) keys.push_back(k);
  for (const auto& a : request.relayOutputs.relayAddrs) addrs.push_back(toJson(a));
  json doc{{"type", request.type},
           {"commanderVersion", request.commanderVersion},
           {"commanderCert", request.commanderCert},
           {"connInputs", toJson(request.connInputs)},
           {"width", request.width},
           {"height", request.height},
           {"relayOutputs",
            json{{"relayApiKeys", keys},
                 {"relayAddrs", addrs},
                 {"relayMiMoOrigins", base64Encode(request.relayOutputs.relayMiMoOrigins)}}}};
  return doc.dump();
}

std::string writeMeetingResponse(const MeetingResponse& response) {
  json inputs = json::array();
  // Each entry goes through the same toJson as a request's connInputs.
  for (const auto& c : response.connInputs) inputs.push_back(toJson(c));
  return json{{"agentCert", response.agentCert}, {"connInputs", inputs}}.dump();
}

}  // namespace fake_agent
