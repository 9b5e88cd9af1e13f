// The agent's own encoders and decoders against byte arrays built by hand
// from the wire layouts.
#include <gtest/gtest.h>

#include <cstring>

#include "address.h"
#include "control_packets.h"
#include "meeting.h"
#include "path_state.h"
#include "stream_codec.h"
#include "stream_peer.h"

namespace fake_agent {
namespace {

using B = std::vector<uint8_t>;

B concat(std::initializer_list<B> parts) {
  B out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

B datagram(uint8_t index, uint8_t generation, uint32_t offset, const B& fragment) {
  B d = {index, generation, uint8_t(offset), uint8_t(offset >> 8), uint8_t(offset >> 16), uint8_t(offset >> 24)};
  d.insert(d.end(), fragment.begin(), fragment.end());
  return d;
}

TEST(StreamCodec, MessagesAndBatches) {
  // SynStreamAck of seqs 1 and 0x0203.
  EXPECT_EQ(encodeMessage(kSynStreamAck, encodeAcks({1, 0x0203})), (B{7, 4, 0, 0, 0, 1, 0, 3, 2}));
  // A SynStream of segments {seq 0x0102, "ab"} and {seq 3, "c"}.
  const B segments = {6, 9, 0, 0, 0, 0x02, 0x01, 2, 'a', 'b', 3, 0, 1, 'c'};
  std::vector<Segment> s = {{0x0102, {'a', 'b'}}, {3, {'c'}}};
  EXPECT_EQ(encodeMessage(kSynStream, encodeSegments(s)), segments);

  // A batch of a SynStreamAck with a 2-byte payload and a SynStream with a
  // 10-byte payload: payload size 7 + 15 = 22, 27 bytes in all.
  const B ack = {7, 2, 0, 0, 0, 9, 0};
  const B stream = {6, 10, 0, 0, 0, 0, 0, 7, 'h', 'e', 'l', 'l', 'o', '!', '\n'};
  const B batch = encodeBatch({ack, stream});
  EXPECT_EQ(batch, concat({{8, 22, 0, 0, 0}, ack, stream}));
  auto parts = splitBatch(B(batch.begin() + 5, batch.end()));
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].type, kSynStreamAck);
  EXPECT_EQ((*parts)[1].payload, B(stream.begin() + 5, stream.end()));

  // Payloads that run past their end are refused whole.
  EXPECT_FALSE(splitBatch(B{7, 3, 0, 0, 0, 1, 0}));
  EXPECT_FALSE(splitBatch(B{7, 0, 0}));
  EXPECT_FALSE(decodeSegments(B{1, 0, 5, 'a'}));
  EXPECT_FALSE(decodeSegments(B{1, 0}));
  EXPECT_FALSE(decodeAcks(B{1, 0, 2}));
  EXPECT_TRUE(decodeAcks(B{}));
}

TEST(StreamCodec, WindowSizeSynAndSynAck) {
  // The first window size after a reset: [4][6,0,0,0][channel 0][seq 0][cols][rows].
  const B syn = {4, 6, 0, 0, 0, 0, 0, 0x70, 0x11, 30, 0};  // 4464 x 30
  auto command = decodeSyn(B(syn.begin() + 5, syn.end()));
  ASSERT_TRUE(command);
  EXPECT_EQ(command->channel, 0);
  EXPECT_EQ(command->seq, 0);
  auto size = decodeWindowSize(command->command);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->cols, 4464);
  EXPECT_EQ(size->rows, 30);
  EXPECT_EQ(encodeSyn(0, 0, encodeWindowSize({4464, 30})), syn);
  EXPECT_EQ(encodeSynAck({{0, 7}, {2, 255}}), (B{5, 4, 0, 0, 0, 0, 7, 2, 255}));
  EXPECT_FALSE(decodeSyn(B{0}));
  EXPECT_FALSE(decodeWindowSize(B{1, 2, 3}));
}

TEST(StreamCodec, FragmentsAndCounter) {
  B message(3000);
  for (size_t i = 0; i < message.size(); ++i) message[i] = uint8_t(i * 7);
  const auto d = fragmentMessage({9, 3}, message, 1000);
  ASSERT_EQ(d.size(), 4u);
  const uint32_t offsets[] = {0, 994, 1988, 2982};
  const size_t sizes[] = {994, 994, 994, 18};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(d[i][0], 9);
    EXPECT_EQ(d[i][1], 3);
    EXPECT_EQ(d[i][2] | (d[i][3] << 8), int(offsets[i]));
    EXPECT_EQ(d[i].size(), sizes[i] + 6);
  }
  EXPECT_EQ(fragmentMessage({0, 0}, B(105, 1), 1000).at(0).size(), 111u);

  MessageCounter counter;
  for (int i = 0; i < 256; ++i) counter.next();
  EXPECT_EQ(counter.next(), std::make_pair(uint8_t(0), uint8_t(1)));  // the 257th message
}

TEST(Reassembler, PutsFragmentsTogether) {
  const B message = {6, 7, 0, 0, 0, 1, 0, 4, 'a', 'b', 'c', 'd'};
  Reassembler r;
  // Out of order: the end first, then the start.
  const auto tail = datagram(0, 0, 5, B(message.begin() + 5, message.end()));
  const auto head = datagram(0, 0, 0, B(message.begin(), message.begin() + 5));
  EXPECT_FALSE(r.add(tail.data(), tail.size()));
  auto m = r.add(head.data(), head.size());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, kSynStream);
  EXPECT_EQ(m->payload, B(message.begin() + 5, message.end()));
  // A repeat of a delivered message is not delivered again.
  EXPECT_FALSE(r.add(head.data(), head.size()));
  EXPECT_FALSE(r.add(tail.data(), tail.size()));

  // A repeated fragment does not complete a message whose bytes are missing.
  const auto part = datagram(1, 0, 0, B(message.begin(), message.begin() + 8));
  EXPECT_FALSE(r.add(part.data(), part.size()));
  EXPECT_FALSE(r.add(part.data(), part.size()));
  // A newer generation of the same index discards the half-collected one.
  const auto whole = datagram(1, 1, 0, message);
  ASSERT_TRUE(r.add(whole.data(), whole.size()));
  // An older generation is dropped.
  const auto old = datagram(1, 0, 0, message);
  EXPECT_FALSE(r.add(old.data(), old.size()));
}

TEST(Reassembler, DropsInvalidDatagramsAndMessages) {
  Reassembler r;
  const B shortDatagram = {0, 0, 0, 0, 0};
  EXPECT_FALSE(r.add(shortDatagram.data(), shortDatagram.size()));
  // Offset 0x1000001 is out of range; 0x1000000 is accepted (and waits).
  const auto far = datagram(2, 0, 0x1000001, {1});
  EXPECT_FALSE(r.add(far.data(), far.size()));
  const auto edge = datagram(3, 0, 0x1000000, {1});
  EXPECT_FALSE(r.add(edge.data(), edge.size()));
  // Type 11 and payload size 0 are dropped; types 0..10 pass the check.
  const auto badType = datagram(4, 0, 0, {11, 1, 0, 0, 0, 0});
  EXPECT_FALSE(r.add(badType.data(), badType.size()));
  const auto emptyPayload = datagram(5, 0, 0, {6, 0, 0, 0, 0});
  EXPECT_FALSE(r.add(emptyPayload.data(), emptyPayload.size()));
  const auto type10 = datagram(6, 0, 0, {10, 1, 0, 0, 0, 0});
  EXPECT_TRUE(r.add(type10.data(), type10.size()));
}

TEST(Reassembler, BoundsTheBytesItHolds) {
  Reassembler r(3000);
  B big = {6, 0xb8, 0x0b, 0, 0};  // a SynStream of 3000 payload bytes
  big.resize(3005, 'z');
  const auto first = datagram(7, 0, 0, B(big.begin(), big.begin() + 1000));
  const auto second = datagram(7, 0, 1000, B(big.begin() + 1000, big.begin() + 2000));
  EXPECT_FALSE(r.add(first.data(), first.size()));
  EXPECT_FALSE(r.add(second.data(), second.size()));
  // The third part would hold 3005 bytes: dropped.
  const auto third = datagram(7, 0, 2000, B(big.begin() + 2000, big.end()));
  EXPECT_FALSE(r.add(third.data(), third.size()));
  // A newer generation of the index frees the room.
  const auto small = datagram(7, 1, 0, {6, 1, 0, 0, 0, 'a'});
  EXPECT_TRUE(r.add(small.data(), small.size()));
  const auto whole = datagram(8, 0, 0, B(big.begin(), big.begin() + 2500));
  EXPECT_FALSE(r.add(whole.data(), whole.size()));  // within bounds, just incomplete
}

TEST(ControlPackets, RelayRequestAndReply) {
  const RelayKey key = {1, 2, 3, 4, 5, 6, 7, 8};
  const B expected = concat({{0, 0, 0, 0}, {1, 2, 3, 4, 5, 6, 7, 8}, B(12, 0), {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}});
  EXPECT_EQ(buildRelayRequest(key, 0x1122334455667788ull), expected);

  const B reply = concat({{0, 0, 0, 0}, B(10, 0), {0xff, 0xff, 10, 0, 0, 5}, {0x1f, 0x90}, {9, 9},
                          {0x78, 0x56, 0x34, 0x12}, {1, 2, 3, 4}});
  ASSERT_TRUE(isRelayReply(reply.data(), reply.size()));
  const auto r = parseRelayReply(reply.data());
  EXPECT_EQ(addressText(r.address), "::ffff:10.0.0.5");
  EXPECT_EQ(r.port, 8080);
  EXPECT_EQ(r.echoedMs, 0x12345678u);
  B notReply = reply;
  notReply[0] = 0x17;
  EXPECT_FALSE(isRelayReply(notReply.data(), notReply.size()));
  EXPECT_FALSE(isRelayReply(reply.data(), 31));
}

TEST(ControlPackets, PingPongAndAck) {
  B ping = buildPing(0x0102030405060708ull, 1472);
  ASSERT_EQ(ping.size(), 1472u);
  EXPECT_EQ(B(ping.begin(), ping.begin() + 21),
            concat({{0, 0, 0, 0, 0}, {8, 7, 6, 5, 4, 3, 2, 1}, B(8, 0)}));
  EXPECT_TRUE(isProbePacket(ping.data(), ping.size()));
  EXPECT_FALSE(isProbePacket(ping.data(), 1023));  // too short: DTLS
  ping[1000] = 0x5a;                               // fill is carried unchanged
  turnIntoPong(ping.data(), 0xAABB);
  EXPECT_EQ(ping[4], kPong);
  EXPECT_EQ(probeInitiatorMs(ping.data()), 0x0102030405060708ull);
  EXPECT_EQ(probeResponderMs(ping.data()), 0xAABBu);
  turnIntoPongAck(ping.data());
  EXPECT_EQ(ping[4], kPongAck);
  EXPECT_EQ(ping[1000], 0x5a);
  EXPECT_EQ(rttSample(0x100000005ull, 0xFFFFFFFFull), 6);  // across the 32-bit wrap
}

TEST(PathState, BackoffThenProbingThenKeepAlive) {
  PathState p(0, 0);
  // Nothing received: 20..29, 40..49, 80..99, 160..199, 320..399, then 500.
  const uint32_t low[] = {20, 40, 80, 160, 320, 500, 500};
  const uint32_t high[] = {29, 49, 99, 199, 399, 500, 500};
  uint64_t now = 0;
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(p.takePingSize(), 1024u);
    p.schedulePing(now, uint32_t(i * 977));
    uint64_t next = now;
    while (!p.pingDue(next)) ++next;
    EXPECT_GE(next - now, low[i]) << i;
    EXPECT_LE(next - now, high[i]) << i;
    now = next;
  }
  // Once the path carries anything, probes of 1472, 1360, 1248, 1136, 1024
  // every 40 ms.
  p.onDatagram(1024);
  const size_t sizes[] = {1472, 1360, 1248, 1136, 1024, 1024};
  for (size_t size : sizes) {
    p.schedulePing(now, 0);
    EXPECT_TRUE(p.pingDue(now + 40));
    EXPECT_FALSE(p.pingDue(now + 39));
    now += 40;
    EXPECT_EQ(p.takePingSize(), size);
  }
  // A pong of 1472 lifts the MTU to the ceiling: keep-alives every 2,500 ms.
  p.onProbe(1472);
  EXPECT_EQ(p.mtu(), 1472);
  p.schedulePing(now, 0);
  EXPECT_FALSE(p.pingDue(now + 2499));
  EXPECT_TRUE(p.pingDue(now + 2500));
  EXPECT_EQ(p.takePingSize(), 1472u);
}

Message msg(const B& encoded) {
  return Message{encoded[0], B(encoded.begin() + 5, encoded.end())};
}

TEST(StreamPeer, DeliversInOrderAndAcknowledgesEverySegment) {
  StreamPeer peer;
  auto seg = [](uint16_t seq, const char* text) {
    return Segment{seq, B(text, text + std::strlen(text))};
  };
  peer.receive(msg(encodeMessage(kSynStream, encodeSegments({seg(2, "c")}))));
  EXPECT_TRUE(peer.takeInput().empty());
  peer.receive(msg(encodeMessage(kSynStream, encodeSegments({seg(0, "a"), seg(1, "b")}))));
  EXPECT_EQ(peer.takeInput(), (B{'a', 'b', 'c'}));
  peer.receive(msg(encodeMessage(kSynStream, encodeSegments({seg(1, "b")}))));  // a repeat
  EXPECT_TRUE(peer.takeInput().empty());
  // Every arrival is acknowledged, the repeat included, each seq once.
  const auto due = peer.due(0, 1000);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0], encodeMessage(kSynStreamAck, encodeAcks({2, 0, 1})));
  EXPECT_TRUE(peer.due(0, 1000).empty());
  EXPECT_TRUE(peer.idle());
}

TEST(StreamPeer, SequenceNumbersWrap) {
  StreamPeer peer;
  std::vector<Segment> all;
  for (uint32_t seq = 0; seq <= 65536; ++seq) all.push_back(Segment{uint16_t(seq), {uint8_t(seq)}});
  for (size_t at = 0; at < all.size(); at += 300) {
    std::vector<Segment> chunk(all.begin() + long(at), all.begin() + long(std::min(all.size(), at + 300)));
    peer.receive(msg(encodeMessage(kSynStream, encodeSegments(chunk))));
    peer.due(0, 1000);  // the acknowledgements go out as they would in a session
  }
  const B input = peer.takeInput();
  ASSERT_EQ(input.size(), 65537u);
  EXPECT_EQ(input.back(), 0);  // seq 0 again after 65,535 is newer
}

// The segments of encoded messages, batches opened, in order.
std::vector<Segment> segmentsIn(const std::vector<B>& messages) {
  std::vector<Segment> found;
  for (const auto& m : messages) {
    const Message whole = msg(m);
    std::vector<Message> parts = {whole};
    if (whole.type == kBatch) parts = *splitBatch(whole.payload);
    for (const auto& part : parts)
      if (part.type == kSynStream) {
        auto segments = decodeSegments(part.payload);
        found.insert(found.end(), segments->begin(), segments->end());
      }
  }
  return found;
}

TEST(StreamPeer, SendsResendsAndForgetsAcknowledgedSegments) {
  StreamPeer peer(StreamPeer::Options{200, 256});
  B out(600, 'x');
  peer.send(out.data(), out.size());
  auto first = peer.due(1000, 1000);
  ASSERT_EQ(first.size(), 1u);
  auto segments = decodeSegments(msg(first[0]).payload);
  ASSERT_TRUE(segments);
  ASSERT_EQ(segments->size(), 3u);
  EXPECT_EQ((*segments)[0].data.size(), 255u);
  EXPECT_EQ((*segments)[1].data.size(), 255u);
  EXPECT_EQ((*segments)[2].data.size(), 90u);
  EXPECT_EQ((*segments)[2].seq, 2);
  EXPECT_TRUE(peer.due(1199, 1000).empty());
  peer.receive(msg(encodeMessage(kSynStreamAck, encodeAcks({1, 77}))));
  // After the resend interval the two unacknowledged segments go again.
  auto again = peer.due(1200, 1000);
  ASSERT_EQ(again.size(), 1u);
  segments = decodeSegments(msg(again[0]).payload);
  ASSERT_EQ(segments->size(), 2u);
  EXPECT_EQ((*segments)[0].seq, 0);
  EXPECT_EQ((*segments)[1].seq, 2);
  peer.receive(msg(encodeBatch({encodeMessage(kSynStreamAck, encodeAcks({0})),
                                encodeMessage(kSynStreamAck, encodeAcks({2}))})));
  EXPECT_TRUE(peer.idle());
  EXPECT_EQ(peer.resentSegments(), 2u);
}

// A lost segment holds new ones back once they would run 16,384 seqs past
// it: further on, the receiver would take them for old repeats.
TEST(StreamPeer, NewSegmentsStayWithinTheSpanOfTheOldestUnacknowledged) {
  StreamPeer peer;
  B out(20000 * kMaxSegmentSize, 'z');
  peer.send(out.data(), out.size());
  auto sentSeqs = [](const std::vector<B>& messages) {
    std::vector<uint16_t> seqs;
    for (const auto& segment : segmentsIn(messages)) seqs.push_back(segment.seq);
    return seqs;
  };
  // Every segment but seq 0 is acknowledged as soon as it is sent.
  uint16_t highest = 0;
  uint64_t now = 0;
  for (int round = 0; round < 200; ++round, now += 10) {
    std::vector<uint16_t> acks;
    for (uint16_t seq : sentSeqs(peer.due(now, 1400))) {
      highest = std::max(highest, seq);
      if (seq != 0) acks.push_back(seq);
    }
    if (!acks.empty()) peer.receive(msg(encodeMessage(kSynStreamAck, encodeAcks(acks))));
  }
  EXPECT_EQ(highest, 16383);
  // Seq 0 alone is still resent; once it is acknowledged the rest goes.
  EXPECT_EQ(sentSeqs(peer.due(now + 1000, 1400)), std::vector<uint16_t>{0});
  peer.receive(msg(encodeMessage(kSynStreamAck, encodeAcks({0}))));
  const std::vector<uint16_t> next = sentSeqs(peer.due(now + 1001, 1400));
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(next.front(), 16384);
}

TEST(StreamPeer, EveryMessageFitsItsLimit) {
  StreamPeer peer;
  B big(10000, 'y');
  peer.send(big.data(), big.size());
  for (uint16_t seq = 0; seq < 400; ++seq)
    peer.receive(msg(encodeMessage(kSynStream, encodeSegments({Segment{seq, {'i'}}}))));
  peer.receive(msg(encodeSyn(0, 0, encodeWindowSize({100, 30}))));
  size_t payload = 0;
  const auto due = peer.due(0, 500);
  for (const auto& m : due) EXPECT_LE(m.size(), 500u);
  for (const auto& segment : segmentsIn(due)) payload += segment.data.size();
  EXPECT_EQ(payload, big.size());
  // The command's acknowledgement goes first; here the acknowledgements that
  // follow do not fit beside it, so it travels alone.
  EXPECT_EQ(msg(due.front()).type, kSynAck);
}

TEST(StreamPeer, WindowSizesOnChannelZero) {
  StreamPeer peer;
  peer.receive(msg(encodeSyn(0, 0, encodeWindowSize({100, 30}))));
  EXPECT_EQ(peer.takeWindowSize()->cols, 100);
  // A resent command is acknowledged again but acted on once.
  peer.receive(msg(encodeSyn(0, 0, encodeWindowSize({100, 30}))));
  EXPECT_FALSE(peer.takeWindowSize());
  peer.receive(msg(encodeSyn(0, 1, encodeWindowSize({120, 40}))));
  const auto size = peer.takeWindowSize();
  ASSERT_TRUE(size);
  EXPECT_EQ(size->cols, 120);
  EXPECT_EQ(size->rows, 40);
  // Other channels are acknowledged and ignored.
  peer.receive(msg(encodeSyn(3, 9, encodeWindowSize({1, 1}))));
  EXPECT_FALSE(peer.takeWindowSize());
  const auto due = peer.due(0, 1000);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0], encodeSynAck({{0, 0}, {0, 1}, {3, 9}}));
  // Unknown types and nested batches are counted as malformed.
  peer.receive(Message{3, {1}});
  peer.receive(msg(encodeBatch({encodeBatch({encodeSynAck({})})})));
  EXPECT_EQ(peer.malformedMessages(), 2u);
}

TEST(Meeting, ReadsTheRequestAndWritesTheResponse) {
  // ::ffff:127.0.0.1 and 10.1.2.3 as base64 of 16 bytes; key 0102030405060708.
  const std::string request = R"({
    "commanderCert": "-----BEGIN CERTIFICATE-----\nX\n-----END CERTIFICATE-----\n",
    "commanderVersion": 21,
    "connInputs": {"internalIpv6s": ["AAAAAAAAAAAAAP//fwAAAQ==", "AAAAAAAAAAAAAP//CgECAw=="],
                   "internalPort": 4000,
                   "relayAddrs": [{"ipv6": "AAAAAAAAAAAAAP//fwAAAQ==", "port": 3478}],
                   "relayMiMoOrigins": "AA==",
                   "relayReflexiveAddrs": [{"ipv6": "AAAAAAAAAAAAAP//fwAAAQ==", "port": 4000}],
                   "relayRtts": [3]},
    "height": 30,
    "relayOutputs": {"relayAddrs": [{"ipv6": "AAAAAAAAAAAAAP//fwAAAQ==", "port": 3478}],
                     "relayApiKeys": ["AQIDBAUGBwg="], "relayMiMoOrigins": "AQ=="},
    "type": 1,
    "width": 120})";
  const auto r = parseMeetingRequest(request);
  EXPECT_EQ(r.width, 120);
  EXPECT_EQ(r.height, 30);
  EXPECT_EQ(r.connInputs.internalPort, 4000);
  ASSERT_EQ(r.connInputs.internalIpv6s.size(), 2u);
  EXPECT_EQ(addressText(r.connInputs.internalIpv6s[1]), "::ffff:10.1.2.3");
  EXPECT_EQ(r.connInputs.relayRtts, std::vector<uint16_t>{3});
  EXPECT_EQ(r.relayOutputs.relayMiMoOrigins, B{1});
  EXPECT_EQ(decodeRelayKey(r.relayOutputs.relayApiKeys.at(0)), (RelayKey{1, 2, 3, 4, 5, 6, 7, 8}));

  MeetingResponse response;
  response.agentCert = "PEM";
  ConnInputs c;
  c.internalPort = 5000;
  c.internalIpv6s = {*parseAddress("127.0.0.1")};
  response.connInputs = {c};
  EXPECT_EQ(writeMeetingResponse(response),
            R"({"agentCert":"PEM","connInputs":[{"internalIpv6s":["AAAAAAAAAAAAAP//fwAAAQ=="],)"
            R"("internalPort":5000,"relayAddrs":[],"relayMiMoOrigins":"","relayReflexiveAddrs":[],"relayRtts":[]}]})");
  EXPECT_EQ(writeMeetingRequest(parseMeetingRequest(writeMeetingRequest(r))), writeMeetingRequest(r));
}

TEST(Meeting, RefusesMalformedRequests) {
  const char* cases[] = {
      "not json",
      R"({"commanderCert": ""})",
      R"({"commanderCert": "x", "connInputs": {"internalPort": 70000}})",
      R"({"commanderCert": "x", "connInputs": {"internalIpv6s": ["AAAA"]}})",
      R"({"commanderCert": "x", "connInputs": {"relayMiMoOrigins": "!!"}})",
      R"({"commanderCert": "x", "relayOutputs": {"relayApiKeys": ["AQID"], "relayAddrs": [], "relayMiMoOrigins": ""}})",
      R"({"commanderCert": "x", "relayOutputs": {"relayApiKeys": ["AQIDBAUGBwg="], "relayAddrs": [], "relayMiMoOrigins": "AA=="}})",
      R"({"commanderCert": "x", "width": "wide"})",
  };
  for (const char* text : cases) EXPECT_THROW(parseMeetingRequest(text), std::runtime_error) << text;
}

TEST(AddressPolicy, LoopbackAlwaysOthersOnlyWhenAllowed) {
  AddressPolicy policy;
  for (const char* a : {"127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.1"})
    EXPECT_TRUE(policy.permits(*parseAddress(a))) << a;
  for (const char* a : {"10.0.0.5", "192.168.1.20", "::", "fe80::1", "2001:db8::1", "::ffff:128.0.0.1"})
    EXPECT_FALSE(policy.permits(*parseAddress(a))) << a;
  EXPECT_TRUE(policy.allow("10.200.1.0/24"));
  EXPECT_TRUE(policy.allow("fd00:1::/64"));
  EXPECT_FALSE(policy.allow("10.0.0.0"));
  EXPECT_FALSE(policy.allow("10.0.0.0/33"));
  EXPECT_FALSE(policy.allow("10.0.0.0/8x"));
  EXPECT_TRUE(policy.permits(*parseAddress("10.200.1.77")));
  EXPECT_FALSE(policy.permits(*parseAddress("10.200.2.1")));
  EXPECT_TRUE(policy.permits(*parseAddress("fd00:1::9")));
  EXPECT_FALSE(policy.permits(*parseAddress("fd00:2::9")));
}

}  // namespace
}  // namespace fake_agent
