// Two in-memory BIOs joined back to back: what one end writes, the other
// reads. As a datagram link each read returns one written datagram; as a
// stream link reads return whatever bytes are there. Either end's writes can
// be held up to make the TLS layer see a transport that would block.
#pragma once

#include <openssl/bio.h>

#include <algorithm>
#include <deque>
#include <vector>

#include "tls/bio_pair.h"

namespace hvtest {

class MemoryLink {
public:
    enum class Kind { Datagram, Stream };

    class End {
    public:
        End(Kind kind, std::deque<std::vector<uint8_t>>& in, std::deque<std::vector<uint8_t>>& out)
            : m_kind(kind), m_in(in), m_out(out), m_bio(BIO_new(method())) {
            BIO_set_data(m_bio, this);
            BIO_set_init(m_bio, 1);
            m_pair.readBio = m_bio;
            m_pair.writeBio = m_bio;
        }
        ~End() {
            if (!m_pair.ownedBySsl) BIO_free(m_bio);
        }
        End(const End&) = delete;
        End& operator=(const End&) = delete;

        hv::BioPair& bioPair() { return m_pair; }
        // While set, writes report "try again" and take nothing.
        void holdWrites(bool on) { m_holdWrites = on; }
        size_t writesSeen() const { return m_writesSeen; }
        // Datagrams waiting to be read at this end; dropInbound loses them,
        // as a path that swallows what the peer sent.
        size_t waiting() const { return m_in.size(); }
        void dropInbound() { m_in.clear(); }

        // Answers to the path queries a session's datagram BIO serves: the
        // MTU, and the round-trip time and origin asked with the controls
        // 1337 and 1338.
        long mtuAnswer = 1400;
        long rttAnswer = 0;
        long originAnswer = 0;

    private:
        static const BIO_METHOD* method() {
            static BIO_METHOD* shared = [] {
                BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "");
                BIO_meth_set_write(m, &End::write);
                BIO_meth_set_read(m, &End::read);
                BIO_meth_set_ctrl(m, &End::ctrl);
                return m;
            }();
            return shared;
        }
        static int write(BIO* bio, const char* data, int length) {
            End* end = static_cast<End*>(BIO_get_data(bio));
            BIO_clear_retry_flags(bio);
            ++end->m_writesSeen;
            if (end->m_holdWrites) {
                BIO_set_retry_write(bio);
                return -1;
            }
            end->m_out.emplace_back(data, data + length);
            return length;
        }
        static int read(BIO* bio, char* buffer, int capacity) {
            End* end = static_cast<End*>(BIO_get_data(bio));
            BIO_clear_retry_flags(bio);
            if (end->m_in.empty()) {
                BIO_set_retry_read(bio);
                return -1;
            }
            std::vector<uint8_t>& front = end->m_in.front();
            const int length = std::min(capacity, static_cast<int>(front.size()));
            std::copy_n(front.begin(), length, buffer);
            if (end->m_kind == Kind::Stream && length < static_cast<int>(front.size())) {
                front.erase(front.begin(), front.begin() + length);
            } else {
                end->m_in.pop_front();
            }
            return length;
        }
        static long ctrl(BIO* bio, int command, long, void*) {
            const End* end = static_cast<const End*>(BIO_get_data(bio));
            switch (command) {
                case BIO_CTRL_FLUSH: return 1;
                case BIO_CTRL_DGRAM_QUERY_MTU:
                case BIO_CTRL_DGRAM_GET_FALLBACK_MTU: return end->mtuAnswer;
                case 1337: return end->rttAnswer;
                case 1338: return end->originAnswer;
                default: return 0;
            }
        }

        Kind m_kind;
        std::deque<std::vector<uint8_t>>& m_in;
        std::deque<std::vector<uint8_t>>& m_out;
        BIO* m_bio;
        hv::BioPair m_pair;
        bool m_holdWrites = false;
        size_t m_writesSeen = 0;
    };

    explicit MemoryLink(Kind kind)
        : m_client(kind, m_toClient, m_toServer), m_server(kind, m_toServer, m_toClient) {}

    End& client() { return m_client; }
    End& server() { return m_server; }

private:
    std::deque<std::vector<uint8_t>> m_toServer;
    std::deque<std::vector<uint8_t>> m_toClient;
    End m_client;
    End m_server;
};

}  // namespace hvtest
