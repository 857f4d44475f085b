// The relay pairs of a project, in order of creation, found by the connection id of their
// incoming connection or of their relay connection without a search: every relayed block
// looks its pair up, and so does every block of a station (is it the answer of a relay
// connection?), so the cost may not grow with the number of pairs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>

namespace hv {
class SocketChannel;
class TcpClient;
}  // namespace hv

using ChannelPtr = std::shared_ptr<hv::SocketChannel>;

// An incoming connection that never logged in and the client relaying its bytes.
struct RelayClient {
    ChannelPtr channel;
    std::shared_ptr<hv::TcpClient> client;
};

// The pairs are read only: a pair's connections are its keys. At most one pair per
// incoming connection (a second one with the same incoming connection is never found).
class RelayList {
public:
    using const_iterator = std::list<RelayClient>::const_iterator;

    RelayList() = default;
    RelayList(const RelayList& other);
    RelayList& operator=(const RelayList& other);
    RelayList(RelayList&& other) noexcept;
    RelayList& operator=(RelayList&& other) noexcept;

    size_t size() const { return m_pairs.size(); }
    bool empty() const { return m_pairs.empty(); }
    const_iterator begin() const { return m_pairs.begin(); }
    const_iterator end() const { return m_pairs.end(); }
    // The i-th pair in order of creation (walks the list: for tests and tools).
    const RelayClient& at(size_t i) const;
    const RelayClient& operator[](size_t i) const { return at(i); }

    // Appends a pair; the ids are those of its connections as they are now.
    void push_back(RelayClient pair);
    void clear();
    void swap(RelayList& other) noexcept;

    // The pair whose incoming connection has this id, or null.
    const RelayClient* FindIncoming(uint32_t channelId) const;
    // The pair whose relay connection has this id, or null.
    const RelayClient* FindRelay(uint32_t channelId) const;
    // Takes the pair of this incoming connection out of the list; false when there is none.
    bool TakeIncoming(uint32_t channelId, RelayClient* taken);

private:
    struct Entry {
        std::list<RelayClient>::iterator pair;
        bool hasRelay = false;
        uint32_t relayId = 0;
    };
    void Index(std::list<RelayClient>::iterator it);
    void Reindex();

    std::list<RelayClient> m_pairs;
    std::unordered_map<uint32_t, Entry> m_byIncoming;
    std::unordered_map<uint32_t, std::list<RelayClient>::iterator> m_byRelay;
};
