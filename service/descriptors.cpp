// Descriptors for the stations: when they run short, connections that have not logged in
// make room, oldest first (a station logs in with its first block, so a connection that has
// waited long without logging in is the least likely to be one).
#include "service/data_centre.h"

namespace {
// Room made per connection accepted while descriptors run short: a relayed connection that
// goes frees two, but its relay connection may linger a little over its last bytes.
constexpr int kEvictPerAccept = 2;
}  // namespace

// Server loop thread of the new connection.
void DataCentre::OnChannelOpened(const ChannelPtr& channel) {
    std::lock_guard<std::mutex> g(m_lock);
    const uint32_t id = channel->id();
    m_unbound[id] = channel;
    if (channel->fd() < m_fdShort.load()) return;
    int evicted = 0;
    for (auto it = m_unbound.begin(); it != m_unbound.end() && evicted < kEvictPerAccept;) {
        ChannelPtr c = it->second.lock();
        if (!c || FindStationLocked(it->first).ref >= 0) {
            it = m_unbound.erase(it);  // gone, or a station now
            continue;
        }
        if (it->first == id) {  // the newest may be a station about to log in
            ++it;
            continue;
        }
        c->close();
        it = m_unbound.erase(it);
        ++evicted;
    }
}

void DataCentre::ForgetUnboundLocked(uint32_t channelId) { m_unbound.erase(channelId); }
