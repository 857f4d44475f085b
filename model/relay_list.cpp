/*
 * Keeps relay pairs in a std::list with two hash indexes of list iterators: one by incoming
 * channel id, one by relay channel id for pairs whose client has a channel. Copies rebuild both
 * indexes from their own list. Moves swap all three containers. A later pair repeating an incoming
 * id is in neither index. TakeIncoming removes a pair from both indexes and the list together.
 */
#include "model/relay_list.h"

#include <stdexcept>
#include <utility>

#include "platform/hv/hv.h"

// The copied pairs are new list nodes, so the indexes are rebuilt to point at them rather than at
// other's nodes.
RelayList::RelayList(const RelayList& other) : m_pairs(other.m_pairs) { Reindex(); }

RelayList& RelayList::operator=(const RelayList& other) {
    if (this != &other) {
        m_pairs = other.m_pairs;
        Reindex();
    }
    return *this;
}

// Swapping into an empty list leaves other empty.
RelayList::RelayList(RelayList&& other) noexcept { swap(other); }

RelayList& RelayList::operator=(RelayList&& other) noexcept {
    if (this != &other) {
        clear();
        swap(other);
    }
    return *this;
}

const RelayClient& RelayList::at(size_t i) const {
    if (i >= m_pairs.size()) throw std::out_of_range("RelayList::at");
    auto it = m_pairs.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(i));
    return *it;
}

void RelayList::Index(std::list<RelayClient>::iterator it) {
    // A pair with no incoming channel stays in the list, and so in at(), but neither Find call
    // reaches it.
    if (!it->channel) return;
    Entry e{it, false, 0};
    if (it->client && it->client->channel) {
        e.hasRelay = true;
        e.relayId = it->client->channel->id();
    }
    if (!m_byIncoming.emplace(it->channel->id(), e).second) return;  // the first one is found
    if (e.hasRelay) m_byRelay.emplace(e.relayId, it);
}

void RelayList::Reindex() {
    m_byIncoming.clear();
    m_byRelay.clear();
    for (auto it = m_pairs.begin(); it != m_pairs.end(); ++it) Index(it);
}

void RelayList::push_back(RelayClient pair) {
    m_pairs.push_back(std::move(pair));
    Index(std::prev(m_pairs.end()));
}

void RelayList::clear() {
    m_byIncoming.clear();
    m_byRelay.clear();
    m_pairs.clear();
}

// std::list and std::unordered_map keep their iterators valid across a swap.
void RelayList::swap(RelayList& other) noexcept {
    m_pairs.swap(other.m_pairs);
    m_byIncoming.swap(other.m_byIncoming);
    m_byRelay.swap(other.m_byRelay);
}

const RelayClient* RelayList::FindIncoming(uint32_t channelId) const {
    auto it = m_byIncoming.find(channelId);
    return it == m_byIncoming.end() ? nullptr : &*it->second.pair;
}

const RelayClient* RelayList::FindRelay(uint32_t channelId) const {
    auto it = m_byRelay.find(channelId);
    return it == m_byRelay.end() ? nullptr : &*it->second;
}

bool RelayList::TakeIncoming(uint32_t channelId, RelayClient* taken) {
    auto it = m_byIncoming.find(channelId);
    if (it == m_byIncoming.end()) return false;
    // Copied because erasing the map entry destroys it, and its iterator and relay id are still
    // needed.
    const Entry e = it->second;
    m_byIncoming.erase(it);
    if (e.hasRelay) m_byRelay.erase(e.relayId);
    // Moved out before erase, which destroys the list node.
    if (taken) *taken = std::move(*e.pair);
    m_pairs.erase(e.pair);
    return true;
}
