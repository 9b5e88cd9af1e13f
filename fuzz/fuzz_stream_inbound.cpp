// The stream engine as the peer's datagrams reach it: messages, batches,
// segments, acknowledgements, command acknowledgements, terminal input and
// window sizes in any order and repetition, over the in-memory datagram link
// that stands in for the DTLS connection, with the library's clock driven by
// hand.
//
// The input is a script of steps, each an opcode byte (modulo 14) and its
// arguments:
//    0 raw datagram: [u8 length][bytes]
//    1 message: [u8 type][u8 length][payload], in one datagram
//    2 segments: [u8 count][u8 k]... one SynStream of the peer's chunks k
//    3 acknowledgements: [u8 count][u16 seq]...
//    4 acknowledge what arrived: [u8 mask] every mask-selected segment the
//      peer has seen from the engine
//    5 command acknowledgements: [u8 count]([u8 channel][u8 seq])...
//    6 terminal input: [u8 length][bytes]
//    7 window size: [u32 cols][u32 rows]
//    8 ticks: [u8 count][u8 ms per tick]
//    9 batch: [u8 count] sub-messages, each a step of kind 2, 3 or 5
//   10 fragmented segments: [u8 room][u8 order][u8 count][u8 k]... cut into
//      fragments of room + 1 bytes, delivered in an order drawn from order,
//      some twice
//   11 path: [u16 payload MTU][u8 origin][u8 rtt][u8 write mode]; the write
//      mode's top bit also says whether the caller's backlog is full from
//      now on (the engine then leaves new segments to the peer), and its
//      bit 6 that the transport asks for the peer at the next tick
//   12 reset (a new DTLS session)
//   13 wait: [u8 n] ticks as the network thread does, each at the
//      engine's next deadline, for 1 + n % 61 seconds
// The peer's chunk k is 1 + (k * 37) % 255 bytes of a pattern of k, sent as
// segment seq k.
//
// What every script must keep: every datagram the engine writes is whole
// messages of the stream protocol (Syn, SynStream, SynStreamAck, or a Batch
// of them), each segment 1 to 255 bytes; the segments of one sequence number
// always carry the same bytes, and those from seq 0 on spell the terminal
// input in order. While the peer only sends its chunks (no raw bytes, no
// reset), the engine delivers exactly chunks 0, 1, ... up to the first one
// missing, and acknowledges every segment it received (with a backlog that
// was full at some time: once the peer has sent the unacknowledged chunks
// again, as it would on its timer). A segment it acknowledged is never
// asked for again, so one it left to the peer is never acknowledged.
//
// And whatever the script: the engine says something waits for
// acknowledgement exactly while segments, the window size or the keep-alive
// wait; a tick fails as timed out when, and only when, such a wait has
// lasted the bound with no record read from the peer since; a backed-off
// stream sends no new segment; the keep-alive goes out only while nothing
// else waits, as one message of one segment, the newest the peer has (or
// the one-byte 0xFFFF before any), never a new byte, and it does go once
// the idle bound has passed since the last record or the transport asked;
// and a thread that waits for the engine's next deadline is never woken at
// the same instant without end, and is woken at once while acknowledgements
// or new input that may go wait with no message under way.
//
// Which datagrams ask the peer for an answer (the mark the path is told
// with each write): never one but the first of its message. The first
// datagram of a batch that carries the keep-alive or a round of resends to
// a silent peer (the stream's back-off count grew while it was built: the
// last batch built in the tick), or the window size sent again unanswered
// (the first batch built in the tick) asks; that of a batch built in a tick
// that sent no keep-alive, sent no window size again and left the stream
// not backed off does not. (A tick that ends backed off without its count
// growing may have been answered and timed out again in one go: its
// batches are not judged.)
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_input.h"
#include "manual_clock.h"
#include "memory_datagram_link.h"
#include "stream/stream_engine.h"
#include "stream/vt_data_sink.h"
#include "stream/vt_mailbox.h"
#include "stream_wire.h"

namespace {

using hv_fuzz::Input;
using hvtest::ManualClock;
using hvtest::MemoryDatagramEnd;
using namespace hvtest::wire;

constexpr std::int32_t kIdx = 3;

Bytes chunk(std::uint8_t k) {
    Bytes out(1 + (k * 37) % 255);
    for (std::size_t j = 0; j < out.size(); ++j) out[j] = static_cast<std::uint8_t>(k * 31 + j);
    return out;
}

class Output : public hv::VtDataSink {
public:
    void postVtData(std::int32_t idx, std::span<const std::uint8_t> data) override {
        FUZZ_CHECK(idx == kIdx, std::to_string(idx));
        FUZZ_CHECK(!data.empty() && data.size() <= hv::kMaxSegmentSize, std::to_string(data.size()));
        bytes.insert(bytes.end(), data.begin(), data.end());
    }
    std::size_t vtDataRoom(std::int32_t idx) override {
        FUZZ_CHECK(idx == kIdx, std::to_string(idx));
        refused = refused || full;
        return full ? 0 : SIZE_MAX;
    }
    Bytes bytes;
    bool full = false;
    bool refused = false;  // the engine was told so at least once
};

// The far end: sends as a peer would and reads what the engine wrote.
class Peer {
public:
    Peer() { engine.reset(); }

    // --- Sending

    // In datagrams as large as the engine reads, in order.
    void send(const Bytes& whole) { sendFragments(whole, hv::kDatagramBufferSize - kDatagramHead, 0); }
    void sendFragments(const Bytes& whole, std::size_t room, std::uint8_t order) {
        std::vector<Bytes> parts;
        for (std::size_t at = 0; at < whole.size(); at += room) {
            const Bytes piece(whole.begin() + static_cast<long>(at),
                              whole.begin() + static_cast<long>(std::min(whole.size(), at + room)));
            parts.push_back(datagram(m_counter.index, m_counter.generation, static_cast<std::uint32_t>(at), piece));
        }
        advance();
        // A rotation, reversed or not, and the odd one twice.
        const std::size_t n = parts.size();
        for (std::size_t i = 0; i < n; ++i) {
            std::size_t at = (i + order) % n;
            if (order & 0x80) at = n - 1 - at;
            path.inject(parts[at]);
            if ((order >> 5 & 3) == 1 && at % 2 == 1) path.inject(parts[at]);
        }
    }
    Bytes segments(Input& in) {
        Bytes payload;
        for (int n = in.u8() % 16; n > 0; --n) {
            const std::uint8_t k = in.u8();
            payload = cat({payload, segment(k, chunk(k))});
            m_chunksSent.insert(k);
        }
        return message(6, payload);
    }
    Bytes acks(Input& in) {
        Bytes payload;
        for (int n = in.u8() % 32; n > 0; --n) payload = cat({payload, le16(in.u16())});
        return message(7, payload);
    }
    Bytes ackArrived(std::uint8_t mask) {
        Bytes payload;
        for (const auto& [seq, data] : m_segments)
            if (mask == 0 || (seq % 8 != 0 && (mask >> (seq % 8) & 1))) payload = cat({payload, le16(seq)});
        return message(7, payload);
    }
    Bytes commandAcks(Input& in) {
        Bytes payload;
        for (int n = in.u8() % 4; n > 0; --n) payload = cat({payload, Bytes{in.u8(), in.u8()}});
        return message(5, payload);
    }
    Bytes subMessage(Input& in) {
        switch (in.u8() % 3) {
            case 0: return segments(in);
            case 1: return acks(in);
            default: return commandAcks(in);
        }
    }

    // --- The engine's side

    void input(const Bytes& bytes) {
        mailbox.appendInput(bytes);
        m_pendingInput = cat({m_pendingInput, bytes});
    }
    void resize(std::int32_t cols, std::int32_t rows) {
        mailbox.setSize(hv::WindowSize{cols, rows});
        m_sizes.insert({static_cast<std::uint16_t>(cols), static_cast<std::uint16_t>(rows)});
    }
    void reset() {
        engine.reset();
        m_lastRecordNs = ManualClock::nowNs();
        m_counter = {};
        m_slots.resetReassembly();
        m_segments.clear();
        m_input.clear();
        m_mustAsk.clear();
        consistent = false;
    }
    // False once the engine reports its connection failed, or that the
    // peer's time to answer passed.
    bool tick() {
        // Every tick takes what the mailbox holds.
        m_input = cat({m_input, m_pendingInput});
        m_pendingInput.clear();
        const std::uint32_t backoff = engine.outbound().backoff();
        const std::uint16_t nextSeq = engine.outbound().nextSeq();
        const std::uint16_t builtFrom = messageKey(engine.sender().counter());
        const std::uint8_t commandSeq = engine.command().seq();
        const std::uint32_t commandSends = engine.command().unansweredSends();
        const int reads = path.reads;
        const int attempts = path.writeAttempts;
        const bool asked = path.proofWanted;
        const std::uint64_t keepAlives = engine.keepAlive().sendings();
        // Records are read first in a tick, before any write (a refused one
        // moves the clock on).
        const std::int64_t start = ManualClock::nowNs();
        const bool ok = engine.tick(path);
        // Every record read restarts the peer's time.
        if (path.reads != reads) m_lastRecordNs = start;
        if (ok || engine.failure() == hv::IoResult::TimedOut) checkTimeToAnswer(ok);
        if (!ok) return false;
        if (backoff > 0 && engine.outbound().backoff() > 0)
            FUZZ_CHECK(engine.outbound().nextSeq() == nextSeq,
                       "new segments from " + std::to_string(nextSeq) + " while backed off");
        if (engine.keepAlive().sendings() != keepAlives)
            FUZZ_CHECK(nothingWaits() && engine.keepAlive().outstanding(), "a keep-alive while something waits");
        // The window size went again: the same command, one more sending
        // without its acknowledgement.
        const bool commandAgain = engine.command().seq() == commandSeq && commandSends > 0 &&
                                  engine.command().unansweredSends() > commandSends;
        noteBuilt(builtFrom, engine.keepAlive().sendings() != keepAlives, commandAgain, backoff);
        readWritten();
        checkKeepAliveWent(asked, start, path.writeAttempts - attempts);
        return true;
    }
    // Ticks as the network thread does, each at the engine's next deadline,
    // until seconds have passed; false once the engine ended.
    bool wait(int seconds) {
        const std::int64_t until = ManualClock::nowNs() + std::int64_t{seconds} * 1000000000;
        int sameInstant = 0;
        while (ManualClock::nowNs() < until) {
            if (!tick()) return false;
            const std::optional<hv::Deadline> next = engine.nextDeadline();
            const std::int64_t now = ManualClock::nowNs();
            if (next && *next <= now) {
                // A flood of records or of datagrams to send: it ends.
                FUZZ_CHECK(++sameInstant < 10000, "woken at the same instant without end");
                continue;
            }
            // Acknowledgements, or new input the stream may send, wait with
            // no message under way: nothing but the next tick builds them.
            const bool newInput = engine.outbound().backoff() == 0 && engine.outbound().unsentBytes() > 0 &&
                                  engine.outbound().nextSeq() < hv::OutboundStream::kMaxInFlight;
            FUZZ_CHECK(engine.sender().inProgress() || (engine.inbound().waitingAcks() == 0 && !newInput),
                       std::string(engine.inbound().waitingAcks() > 0 ? "acknowledgements" : "new input") +
                           " wait with no message under way, and the next deadline is " +
                           (next ? std::to_string((*next - now) / 1000000) + " ms away" : "none"));
            sameInstant = 0;
            ManualClock::advanceNs(std::min(next.value_or(until), until) - now);
        }
        return true;
    }

    // After the script: what a peer that only sent its chunks must see.
    void finish() {
        path.writeResult.reset();
        path.payloadMtuValue = 1000;
        for (int i = 0; i < 100000 && path.waiting() > 0; ++i)
            if (!tick()) return ended();
        if (!tick()) return ended();
        output.full = false;
        if (!consistent) return;

        Bytes expected;
        for (int k = 0; k < 256 && m_chunksSent.count(static_cast<std::uint8_t>(k)); ++k)
            expected = cat({expected, chunk(static_cast<std::uint8_t>(k))});
        if (!output.refused)
            FUZZ_CHECK(output.bytes == expected, "delivered " + std::to_string(output.bytes.size()) +
                                                     " bytes, expected " + std::to_string(expected.size()));

        // Each chunk is acknowledged within a few of the pacer's gaps once
        // it arrives. An acknowledgement lost with its datagram (a write the
        // path refused) comes again when the chunk does: the peer sends the
        // unacknowledged ones again, as a real one would on its timer.
        for (int round = 0; round < 8 && !acknowledgedAll(); ++round) {
            if (round > 0) {
                std::vector<std::uint8_t> missing;
                for (const std::uint8_t k : m_chunksSent)
                    if (!m_acked.count(k)) missing.push_back(k);
                for (std::size_t from = 0; from < missing.size(); from += 8) {
                    Bytes payload;
                    for (std::size_t i = from; i < std::min(missing.size(), from + 8); ++i)
                        payload = cat({payload, segment(missing[i], chunk(missing[i]))});
                    send(message(6, payload));
                }
            }
            for (int i = 0; i < 50 && !acknowledgedAll(); ++i) {
                const std::uint64_t waitUs = engine.sender().pacer().timeToNextUs();
                ManualClock::advanceUs(static_cast<std::int64_t>(std::max<std::uint64_t>(waitUs, 1000)));
                if (!tick()) return ended();
            }
        }
        FUZZ_CHECK(acknowledgedAll(), std::to_string(m_chunksSent.size()) + " chunks sent, " +
                                          std::to_string(m_acked.size()) + " sequence numbers acknowledged");
        FUZZ_CHECK(output.bytes == expected, "delivered " + std::to_string(output.bytes.size()) +
                                                 " bytes after the chunks came again, expected " +
                                                 std::to_string(expected.size()));
    }

    ManualClock clock;
    Output output;
    hv::VtMailbox mailbox;
    MemoryDatagramEnd path;
    hv::StreamEngine engine{&output, &mailbox, kIdx, 100, 100};
    // No raw bytes and no reset so far: the delivery and acknowledgement
    // checks apply.
    bool consistent = true;

private:
    // The script left data unanswered long enough for the engine to end the
    // session (tick has checked that it was its time): nothing more to see.
    void ended() const {
        FUZZ_CHECK(engine.failure() == hv::IoResult::TimedOut,
                   "the engine failed with " + std::to_string(static_cast<int>(engine.failure())));
    }

    // Nothing of the engine's own waits to be sent or acknowledged.
    bool nothingWaits() const {
        return engine.outbound().unacknowledged() == 0 && engine.outbound().unsentBytes() == 0 &&
               !engine.command().pending();
    }

    // A tick that built its batches with nothing else waiting sent the
    // keep-alive when it was due: the idle bound had passed since the last
    // record, or the transport asked. (A tick that stopped at its bound of
    // sends, left a message to the pacer, or had a write refused, may not
    // have got to it.)
    void checkKeepAliveWent(bool asked, std::int64_t tickStart, int attempts) {
        const int writes = static_cast<int>(path.written.size() - m_writtenBefore);
        m_writtenBefore = path.written.size();
        if (!nothingWaits() || engine.keepAlive().outstanding() || engine.sender().inProgress() ||
            attempts >= 64 || writes != attempts)
            return;
        const bool idle = tickStart > m_lastRecordNs + std::int64_t{hv::KeepAliveProbe::kIdleMs} * 1000000;
        FUZZ_CHECK(!idle && !asked, std::string("no keep-alive though ") + (asked ? "asked" : "idle"));
    }

    void checkTimeToAnswer(bool ok) {
        const bool waiting = engine.outbound().unacknowledged() > 0 || engine.command().pending() ||
                             engine.keepAlive().outstanding();
        const std::optional<hv::Deadline> since = engine.waitingSince();
        FUZZ_CHECK(since.has_value() == waiting, std::string("something waits: ") + (waiting ? "yes" : "no"));
        if (!since) return;
        FUZZ_CHECK(*since <= ManualClock::nowNs(), "data waits from the future");
        const std::int64_t end = std::max(m_lastRecordNs, *since) +
                                 std::int64_t{hv::StreamEngine::kUnansweredLimitMs} * 1000000;
        const bool over = ManualClock::nowNs() > end;
        FUZZ_CHECK(ok != over, std::string(ok ? "the peer's time passed, the session goes on"
                                              : "timed out before the peer's time passed"));
    }

    void advance() {
        if (m_counter.index == 255) ++m_counter.generation;
        ++m_counter.index;
    }

    // A message's number on the wire: its index, then its generation.
    static std::uint16_t messageKey(const hv::MessageCounter& counter) {
        return static_cast<std::uint16_t>(counter.index | counter.generation << 8);
    }

    // The messages the tick built, numbered from builtFrom on: whether the
    // first datagram of each must ask the peer for an answer. The window
    // size goes at the head of the first batch; the keep-alive and a round
    // of resends close the last one (after them nothing is left to build in
    // the tick).
    void noteBuilt(std::uint16_t builtFrom, bool keepAlive, bool commandAgain, std::uint32_t backoffBefore) {
        const std::uint16_t builtTo = messageKey(engine.sender().counter());
        if (builtFrom == builtTo) return;
        const std::uint32_t backoff = engine.outbound().backoff();
        const bool quiet = !keepAlive && !commandAgain && backoff == 0;
        for (std::uint16_t key = builtFrom; key != builtTo; ++key) {
            m_mustAsk.erase(key);
            if (quiet) m_mustAsk[key] = false;
        }
        if (commandAgain) m_mustAsk[builtFrom] = true;
        if (keepAlive || backoff > backoffBefore) m_mustAsk[static_cast<std::uint16_t>(builtTo - 1)] = true;
    }

    // Whether a datagram the path took asked as its message must.
    void checkAsks(const Bytes& written, hv::Asks asks) {
        const std::optional<Datagram> d = parseDatagram(written);
        if (!d) return;
        if (d->offset != 0) {
            FUZZ_CHECK(asks == hv::Asks::No, "datagram " + std::to_string(d->index) + "/" +
                                                 std::to_string(d->generation) + " at offset " +
                                                 std::to_string(d->offset) + " asks");
            return;
        }
        const auto key = static_cast<std::uint16_t>(d->index | d->generation << 8);
        const auto due = m_mustAsk.find(key);
        if (due == m_mustAsk.end()) return;
        FUZZ_CHECK((asks == hv::Asks::Yes) == due->second,
                   "message " + std::to_string(d->index) + "/" + std::to_string(d->generation) +
                       (due->second ? " carries the keep-alive, a round of resends or the window size again, and "
                                      "does not ask"
                                    : " asks, built with no keep-alive, no resend round and no window size again"));
        m_mustAsk.erase(due);
    }

    bool acknowledgedAll() const {
        return std::includes(m_acked.begin(), m_acked.end(), m_chunksSent.begin(), m_chunksSent.end());
    }

    void readWritten() {
        for (; m_read < path.written.size(); ++m_read) {
            const Bytes& written = path.written[m_read];
            FUZZ_CHECK(written.size() > kDatagramHead && written.size() <= path.payloadMtuValue,
                       "datagram of " + std::to_string(written.size()) + " bytes");
            checkAsks(written, path.writtenAsks[m_read]);
            const std::optional<hv::ReassembledMessage> whole = m_slots.reassemble(written);
            if (!whole) continue;
            Bytes bytes(hv::kCommandHeaderSize + whole->payload.size());
            hv::writeCommandHeader(bytes.data(), whole->header);
            std::copy(whole->payload.begin(), whole->payload.end(), bytes.begin() + hv::kCommandHeaderSize);
            const std::optional<std::vector<Message>> messages = parseMessages(bytes);
            FUZZ_CHECK(messages, "a message that does not parse, type " + std::to_string(whole->header.command));
            for (const Message& m : *messages) readMessage(m);
        }
    }

    void readMessage(const Message& m) {
        switch (m.type) {
            case 4: {
                FUZZ_CHECK(m.payload.size() == 6 && m.payload[0] == 0, "Syn of " + std::to_string(m.payload.size()));
                const std::pair<std::uint16_t, std::uint16_t> size{rd16(&m.payload[2]), rd16(&m.payload[4])};
                FUZZ_CHECK(m_sizes.count(size), "a window size never set: " + std::to_string(size.first) + "x" +
                                                    std::to_string(size.second));
                return;
            }
            case 6: {
                const std::optional<std::vector<Segment>> segments = parseSegments(m.payload);
                FUZZ_CHECK(segments && !segments->empty(), "SynStream that does not parse");
                for (const Segment& s : *segments) {
                    FUZZ_CHECK(!s.data.empty(), "empty segment " + std::to_string(s.seq));
                    // Before any input, only the keep-alive's one byte that
                    // the peer takes as old.
                    if (m_input.empty())
                        FUZZ_CHECK(s.seq == 0xFFFF && s.data == Bytes{0}, "segment " + std::to_string(s.seq) +
                                                                              " before any input");
                    const auto [at, fresh] = m_segments.emplace(s.seq, s.data);
                    FUZZ_CHECK(fresh || at->second == s.data, "segment " + std::to_string(s.seq) + " changed");
                }
                // The segments from seq 0 on spell the input taken so far.
                std::size_t offset = 0;
                for (std::uint16_t seq = 0; m_segments.count(seq); ++seq) {
                    const Bytes& data = m_segments.at(seq);
                    FUZZ_CHECK(offset + data.size() <= m_input.size() &&
                                   std::equal(data.begin(), data.end(), m_input.begin() + static_cast<long>(offset)),
                               "segment " + std::to_string(seq) + " is not the input at " + std::to_string(offset));
                    offset += data.size();
                    if (seq == 0xFFFF) break;
                }
                return;
            }
            case 7: {
                const std::optional<std::vector<std::uint16_t>> acks = parseAcks(m.payload);
                FUZZ_CHECK(acks && !acks->empty(), "SynStreamAck that does not parse");
                for (const std::uint16_t seq : *acks) {
                    if (consistent)
                        FUZZ_CHECK(seq < 256 && m_chunksSent.count(static_cast<std::uint8_t>(seq)),
                                   "acknowledged " + std::to_string(seq) + ", never sent");
                    m_acked.insert(seq);
                }
                return;
            }
            default: FUZZ_CHECK(false, "message of type " + std::to_string(m.type) + " from the engine");
        }
    }

    hv::MessageCounter m_counter;
    std::size_t m_writtenBefore = 0;  // datagrams the path took before the tick
    std::int64_t m_lastRecordNs = ManualClock::nowNs();  // or the reset
    std::set<std::uint8_t> m_chunksSent;
    std::set<std::uint16_t> m_acked;
    // What the engine sent, read back.
    hv::ReassemblySlots m_slots;
    std::size_t m_read = 0;
    std::map<std::uint16_t, Bytes> m_segments;
    // Messages built and not yet seen on the wire: whether their first
    // datagram must ask (none: either may).
    std::map<std::uint16_t, bool> m_mustAsk;
    Bytes m_input;         // taken by the engine since the last reset
    Bytes m_pendingInput;  // in the mailbox
    std::set<std::pair<std::uint16_t, std::uint16_t>> m_sizes;  // every size ever set
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    Peer peer;
    while (!in.empty()) {
        switch (in.u8() % 14) {
            case 0:
                peer.path.inject(in.sized());
                peer.consistent = false;
                break;
            case 1: {
                const std::uint8_t type = in.u8();
                const Bytes payload = in.sized();
                // Acknowledgements of either kind leave the peer's chunks alone.
                if (type != 5 && type != 7) peer.consistent = false;
                peer.send(message(type, payload));
                break;
            }
            case 2: peer.send(peer.segments(in)); break;
            case 3: peer.send(peer.acks(in)); break;
            case 4: peer.send(peer.ackArrived(in.u8())); break;
            case 5: peer.send(peer.commandAcks(in)); break;
            case 6: peer.input(in.sized()); break;
            case 7: {
                const auto cols = static_cast<std::int32_t>(in.u32());
                peer.resize(cols, static_cast<std::int32_t>(in.u32()));
                break;
            }
            case 8: {
                const int ticks = in.u8() % 32 + 1;
                const std::uint8_t ms = in.u8();
                for (int i = 0; i < ticks; ++i) {
                    if (!peer.tick()) return 0;
                    ManualClock::advanceMs(ms);
                }
                break;
            }
            case 9: {
                Bytes batch;
                for (int n = in.u8() % 8; n > 0; --n) batch = cat({batch, peer.subMessage(in)});
                peer.send(message(kBatch, batch));
                break;
            }
            case 10: {
                const std::size_t room = in.u8() + std::size_t{1};
                const std::uint8_t order = in.u8();
                peer.sendFragments(peer.segments(in), room, order);
                break;
            }
            case 11: {
                peer.path.payloadMtuValue = in.u16() % 2100;
                peer.path.originValue = in.u8() % 5;
                peer.path.rttValue = in.u8();
                const std::uint8_t mode = in.u8();
                peer.output.full = (mode & 0x80) != 0;
                peer.path.proofWanted = (mode & 0x40) != 0;
                switch (mode % 8) {
                    case 0: peer.path.writeResult = hv::IoResult::WouldBlock; break;
                    case 7: peer.path.writeResult = hv::IoResult::Error; break;
                    default: peer.path.writeResult.reset(); break;
                }
                break;
            }
            case 12: peer.reset(); break;
            default:
                if (!peer.wait(in.u8() % 61 + 1)) return 0;
                break;
        }
    }
    peer.finish();
    return 0;
}
