// Descriptors for the stations. The service counts the descriptors it holds (accepted and
// relay connections, upload sockets) and measures the rest now and then; a reserve under
// the limit stays free for what stations and the window must open (the raw files, one held
// open per streaming station, the event log, a conversion, the status report, an upload
// connection, the toolkit).
// Connections that never logged in, with their relay connections, live outside the reserve
// and in bounded number: when they would reach into it, some of them make room, so a
// station can always connect, log in and store its blocks. Those that never sent a byte go
// first, from the address that holds the most of these connections first: a flood from one
// address ends its own connections, and a relayed connection, or a station's connection
// from elsewhere that has not sent its login yet, outlives it. Then those that relayed
// data, the least recently active first; those holding the first pieces of a login last.
// A connection no station is bound to any more (its station logged in again on another, or
// was deleted) counts with them: a receiver that reconnects while its old connection never
// closes would otherwise leave one for good at every reconnect. A relay connection gets
// room made for it the same way.
#include <algorithm>
#include <climits>
#include <memory>

#include "platform/fdlimit.h"
#include "service/data_centre.h"
#include "service/relay.h"

namespace {

// Connections not logged in that may be open at once: each costs a socket, a relay
// connection and a little memory, so this stays far below what memory holds.
constexpr size_t kMaxUnbound = 2048;
// Room made each time an accept finds no descriptor free at all.
constexpr int kEndPerShortAccept = 8;
constexpr auto kMeasureEvery = std::chrono::seconds(1);
// The host part of "ip:port" or "[ip]:port".
std::string HostOf(const std::string& peer) {
    if (!peer.empty() && peer[0] == '[') {
        const size_t end = peer.find(']');
        return end == std::string::npos ? peer : peer.substr(1, end - 1);
    }
    const size_t colon = peer.rfind(':');
    return colon == std::string::npos ? peer : peer.substr(0, colon);
}

// The soft limit the service asks for: room for the bound of connections not logged in and
// their relay connections, the stations and the reserve. A higher limit is left as it is.
constexpr int kWantedLimit = 8192;

}  // namespace

void DataCentre::PrepareDescriptors() {
    const int limit = fdlimit::RaiseTo(kWantedLimit);
    m_fdLimit = limit;
    m_fdReserve = fdlimit::Reserve(limit);
    MeasureDescriptors();
}

// Server loop thread of the new connection.
void DataCentre::OnChannelOpened(const ChannelPtr& channel) {
    // While connections come, what the count does not cover is measured now and then too.
    const auto now = std::chrono::steady_clock::now();
    if (now - m_lastMeasure.load() > kMeasureEvery) {
        m_lastMeasure = now;
        MeasureDescriptors();
    }
    std::lock_guard<std::mutex> g(m_lock);
    TouchUnboundLocked(channel, false);
    // Room for the connection's relay connection too, should it need one.
    MakeRoomLocked(channel->id(), 1);
}

void DataCentre::OnAcceptShort() {
    const int open = fdlimit::OpenNow();
    std::lock_guard<std::mutex> g(m_lock);
    if (open >= 0) {
        // A descriptor was free again by now: what was uncounted is known afresh.
        m_fdUncounted = std::max(0, open - fdlimit::Held());
        MakeRoomLocked(0, 1);
        return;
    }
    // Not even the listing could open: the table is full, whatever the count says.
    for (int i = 0; i < kEndPerShortAccept; ++i)
        if (!EndOneUnboundLocked(0)) break;
}

void DataCentre::MeasureDescriptors() {
    const int open = fdlimit::OpenNow();
    if (open < 0) return;  // full: OnAcceptShort deals with it
    m_fdUncounted = std::max(0, open - fdlimit::Held());
}

int DataCentre::FloodRoomLocked() const {
    const long long limit = m_fdLimit.load();
    const long long inUse =
        static_cast<long long>(m_fdUncounted.load()) + fdlimit::Held() - fdlimit::Releasing();
    const long long room = limit - m_fdReserve.load() - inUse;
    return room > INT_MAX ? INT_MAX : static_cast<int>(room);
}

void DataCentre::TouchUnboundLocked(const ChannelPtr& channel, bool spoke) {
    if (channel->closing()) return;  // ended: its close forgets it
    const uint32_t id = channel->id();
    auto [it, added] = m_unbound.try_emplace(id);
    Unbound& u = it->second;
    if (added) {
        u.channel = channel;
        u.address = HostOf(channel->peeraddr());
    }
    UnboundAddress& a = m_unboundAddresses[u.address];
    m_silentAddresses.erase({a.count, u.address});
    if (added) ++a.count;
    else if (u.spoke) m_unboundSpoke.erase({u.mark, id});
    else a.silent.erase({u.mark, id});
    u.spoke = u.spoke || spoke;
    u.mark = ++m_activityMark;
    if (u.spoke) m_unboundSpoke.insert({u.mark, id});
    else a.silent.insert({u.mark, id});
    if (!a.silent.empty()) m_silentAddresses.insert({a.count, u.address});
}

void DataCentre::ForgetUnboundLocked(uint32_t channelId) {
    auto it = m_unbound.find(channelId);
    if (it == m_unbound.end()) return;
    const Unbound& u = it->second;
    auto at = m_unboundAddresses.find(u.address);
    if (at != m_unboundAddresses.end()) {
        UnboundAddress& a = at->second;
        m_silentAddresses.erase({a.count, u.address});
        if (!u.spoke) a.silent.erase({u.mark, channelId});
        if (--a.count <= 0) m_unboundAddresses.erase(at);
        else if (!a.silent.empty()) m_silentAddresses.insert({a.count, u.address});
    }
    if (u.spoke) m_unboundSpoke.erase({u.mark, channelId});
    m_unbound.erase(it);
}

void DataCentre::ReleaseBindingsLocked(const std::vector<ChannelPtr>& former, uint32_t keep) {
    bool any = false;
    for (const ChannelPtr& c : former) {
        // Closed ones are gone already; one still bound to another station stays its own.
        if (!c || c->status() == hv::SocketChannel::CLOSED || FindStationLocked(c->id()).ref >= 0)
            continue;
        TouchUnboundLocked(c);
        auto it = m_unbound.find(c->id());
        if (it == m_unbound.end()) continue;
        it->second.released = true;
        any = true;
    }
    if (any) MakeRoomLocked(keep, 0);
}

void DataCentre::MakeRoomLocked(uint32_t keep, int room) {
    while (m_unbound.size() > kMaxUnbound || FloodRoomLocked() < room)
        if (!EndOneUnboundLocked(keep)) return;
}

uint32_t DataCentre::FirstSilentLocked(uint32_t keep) {
    // A connection found gone (or a station's now) is forgotten, which changes the sets:
    // the look starts again. Each is forgotten once, so the work stays bounded.
    for (bool again = true; again;) {
        again = false;
        for (auto at = m_silentAddresses.rbegin(); at != m_silentAddresses.rend() && !again; ++at) {
            const UnboundAddress& a = m_unboundAddresses.find(at->second)->second;
            for (const auto& [mark, id] : a.silent) {
                if (id == keep) continue;
                auto u = m_unbound.find(id);
                if (u->second.channel.expired() || FindStationLocked(id).ref >= 0) {
                    ForgetUnboundLocked(id);
                    again = true;
                    break;
                }
                if (m_heldLogins.count(id)) continue;
                return id;
            }
        }
    }
    return 0;
}

uint32_t DataCentre::FirstSpokeLocked(uint32_t keep, bool holders) {
    for (auto at = m_unboundSpoke.begin(); at != m_unboundSpoke.end();) {
        const uint32_t id = at->second;
        ++at;
        if (id == keep) continue;
        auto u = m_unbound.find(id);
        if (u->second.channel.expired() || FindStationLocked(id).ref >= 0) {
            ForgetUnboundLocked(id);  // gone, or a station now
            continue;
        }
        if (!holders && m_heldLogins.count(id)) continue;
        return id;
    }
    return 0;
}

bool DataCentre::EndOneUnboundLocked(uint32_t keep, bool silentOnly) {
    // One that never sent a byte, then one that relayed data, then one holding pieces of a
    // login (its hold ends soon anyway).
    uint32_t id = FirstSilentLocked(keep);
    if (!id && !silentOnly) id = FirstSpokeLocked(keep, false);
    if (!id && !silentOnly) id = FirstSpokeLocked(keep, true);
    if (!id) return false;
    ChannelPtr c = m_unbound[id].channel.lock();
    const bool released = m_unbound[id].released;
    ForgetUnboundLocked(id);
    // Login pieces it holds go with it too: judged at its close they would open a relay
    // connection out of the room just made.
    ForgetHeldLoginLocked(id);
    // Its relay connection goes with it, at once: what it still held for the local service
    // goes with the connection that sent it.
    if (const RelayClient* r = m_project.vecRelays.FindIncoming(id))
        if (r->client && r->client->channel) r->client->channel->abort();
    if (c) c->abort();
    ++(released ? m_iEndedReleased : m_iEndedForRoom);
    return true;
}

void DataCentre::RelayLocked(const ChannelPtr& channel, const char* data, int len) {
    const uint32_t id = channel->id();
    const int ownPort = m_server.port();
    const bool connects = !m_project.vecRelays.FindIncoming(id) &&
                          (m_project.iRelayPort & 0xFFFF) != (ownPort & 0xFFFF);
    if (connects) {
        // Its relay connection is not made out of the descriptors kept back: connections
        // that never sent a byte make room for it. Not those relaying already: one relayed
        // connection would only take the place of another, over and over in a flood.
        auto makeRoom = [&] {
            while (FloodRoomLocked() < 1)
                if (!EndOneUnboundLocked(id, true)) return;
        };
        makeRoom();
        if (FloodRoomLocked() < 1) {
            MeasureDescriptors();  // the count may be behind what was freed since
            makeRoom();
        }
        if (FloodRoomLocked() < 1) {
            // Left open, everything it sends would go nowhere: ended, and counted.
            ForgetUnboundLocked(id);
            ForgetHeldLoginLocked(id);
            channel->abort();
            ++m_iNotRelayed;
            return;
        }
    }
    RelayBlockLocked(m_project, channel, data, len, ownPort, true);
    if (!connects) return;
    // The client's loops could not be made (no descriptor for them either): as above.
    const RelayClient* pair = m_project.vecRelays.FindIncoming(id);
    if (pair && pair->client && pair->client->channel) return;
    ForgetUnboundLocked(id);
    channel->abort();
    ++m_iNotRelayed;
}

void DataCentre::LogEndedConnections() {
    // Counted, not logged one by one: a flood would push every other row out of the log.
    if (const int n = m_iEndedForRoom.exchange(0))
        AddLog("描述符不足，已关闭未登录连接 " + std::to_string(n) + " 个", false);
    if (const int n = m_iEndedReleased.exchange(0))
        AddLog("描述符不足，已关闭测站旧连接 " + std::to_string(n) + " 个", false);
    if (const int n = m_iNotRelayed.exchange(0))
        AddLog("描述符不足，未能转发连接 " + std::to_string(n) + " 个", false);
    if (const int n = m_iEndedStalled.exchange(0))
        AddLog("本地转发服务不接收数据，已关闭转发连接 " + std::to_string(n) + " 个", false);
}
