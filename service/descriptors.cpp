// Descriptors for the stations. The service counts the descriptors it holds (accepted and
// relay connections, upload sockets) and measures the rest now and then; a reserve under
// the limit stays free for what stations and the window must open (the raw files, one held
// open per streaming station, the event log, a conversion, the status report, an upload
// connection, the toolkit).
// Connections that never logged in, with their relay connections, live outside the reserve
// and in bounded number: when they would reach into it, some of them make room, those that
// have done least for longest first. An address holding more of them than its share (a
// flood from one address) ends its own first, its silent ones first, so a relayed
// connection or a station from elsewhere outlives it. Otherwise the one idle longest goes
// (idle since its accept or its last block, whatever it sent): a connection in its first
// seconds outlives older idle ones, and one that sends now and then outlives those that
// do not. Idle time counts once for each descriptor a connection holds, so one holding a
// relay connection goes at half the idle time. An address never ranks by its text, and a
// station's own old connections are never held against its address.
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
// An address's share of the room connections not logged in may have: an eighth, and never
// fewer than 16 connections, so receivers behind one NAT stay well inside it.
constexpr int kShareOfRoom = 8;
constexpr int kLeastShare = 16;

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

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
    const long long room = std::min<long long>(kMaxUnbound, std::max(0, limit - m_fdReserve.load()));
    m_heavyShare = std::max(kLeastShare, static_cast<int>(room / kShareOfRoom));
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
    MarkUnboundLocked(channel, spoke, false);
}

void DataCentre::MarkUnboundLocked(const ChannelPtr& channel, bool spoke, bool released) {
    if (channel->closing()) return;  // ended: its close forgets it
    const uint32_t id = channel->id();
    auto [it, added] = m_unbound.try_emplace(id);
    Unbound& u = it->second;
    if (added) {
        u.channel = channel;
        u.address = HostOf(channel->peeraddr());
    } else {
        UnlinkUnboundLocked(u);
    }
    u.spoke = u.spoke || spoke;
    u.released = u.released || released;
    u.key = {NowNs(), id};
    LinkUnboundLocked(u);
}

void DataCentre::LinkUnboundLocked(const Unbound& u) {
    m_unboundIdle[u.relays].insert(u.key);
    if (u.released) return;
    UnboundAddress& a = m_unboundAddresses[u.address];
    if (a.count() > 0) m_heavyAddresses.erase({-a.count(), a.first(), u.address});
    (u.spoke ? a.spoke : a.silent).insert(u.key);
    if (a.count() > m_heavyShare.load()) m_heavyAddresses.insert({-a.count(), a.first(), u.address});
}

void DataCentre::UnlinkUnboundLocked(const Unbound& u) {
    m_unboundIdle[u.relays].erase(u.key);
    if (u.released) return;
    auto at = m_unboundAddresses.find(u.address);
    if (at == m_unboundAddresses.end()) return;
    UnboundAddress& a = at->second;
    m_heavyAddresses.erase({-a.count(), a.first(), u.address});
    (u.spoke ? a.spoke : a.silent).erase(u.key);
    if (a.count() == 0) m_unboundAddresses.erase(at);
    else if (a.count() > m_heavyShare.load()) m_heavyAddresses.insert({-a.count(), a.first(), u.address});
}

void DataCentre::ForgetUnboundLocked(uint32_t channelId) {
    auto it = m_unbound.find(channelId);
    if (it == m_unbound.end()) return;
    UnlinkUnboundLocked(it->second);
    m_unbound.erase(it);
}

void DataCentre::ReleaseBindingsLocked(const std::vector<ChannelPtr>& former, uint32_t keep) {
    bool any = false;
    for (const ChannelPtr& c : former) {
        // Closed ones are gone already; one still bound to another station stays its own.
        if (!c || c->status() == hv::SocketChannel::CLOSED || FindStationLocked(c->id()).ref >= 0)
            continue;
        MarkUnboundLocked(c, true, true);
        any = any || m_unbound.count(c->id());
    }
    if (any) MakeRoomLocked(keep, 0);
}

void DataCentre::MakeRoomLocked(uint32_t keep, int room) {
    while (m_unbound.size() > kMaxUnbound || FloodRoomLocked() < room)
        if (!EndOneUnboundLocked(keep)) return;
}

uint32_t DataCentre::NextToEndLocked(uint32_t keep) {
    auto firstOf = [keep](const std::set<IdleKey>& s) -> const IdleKey* {
        for (const IdleKey& k : s)
            if (k.second != keep) return &k;
        return nullptr;
    };
    // A connection found gone (or a station's now, or without its relay connection by now)
    // is put right, which changes the sets: the look starts again. Each is put right once,
    // so the work stays bounded.
    for (;;) {
        const IdleKey* next = nullptr;
        if (!m_heavyAddresses.empty() && -std::get<0>(*m_heavyAddresses.begin()) > m_heavyShare.load()) {
            const UnboundAddress& a = m_unboundAddresses.find(std::get<2>(*m_heavyAddresses.begin()))->second;
            next = firstOf(a.silent);
            if (!next) next = firstOf(a.spoke);
        }
        if (!next) {
            // Idle time once per descriptor held: the one with a relay connection holds two.
            const IdleKey* one = firstOf(m_unboundIdle[0]);
            const IdleKey* two = firstOf(m_unboundIdle[1]);
            const int64_t now = NowNs();
            next = !two || (one && now - one->first > 2 * (now - two->first)) ? one : two;
        }
        if (!next) return 0;
        const uint32_t id = next->second;
        Unbound& u = m_unbound.find(id)->second;
        if (u.channel.expired() || FindStationLocked(id).ref >= 0) {
            ForgetUnboundLocked(id);
            continue;
        }
        if (u.relays) {
            const RelayClient* r = m_project.vecRelays.FindIncoming(id);
            if (!r || !r->client || !r->client->channel ||
                r->client->channel->status() == hv::SocketChannel::CLOSED) {
                UnlinkUnboundLocked(u);
                u.relays = false;
                LinkUnboundLocked(u);
                continue;
            }
        }
        return id;
    }
}

bool DataCentre::EndOneUnboundLocked(uint32_t keep) {
    const uint32_t id = NextToEndLocked(keep);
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
        // Its relay connection is not made out of the descriptors kept back: others make
        // room for it, in the order they would for an accept (it has just sent a block, so
        // it is among the most recently active itself).
        MakeRoomLocked(id, 1);
        if (FloodRoomLocked() < 1) {
            MeasureDescriptors();  // the count may be behind what was freed since
            MakeRoomLocked(id, 1);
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
    if (pair && pair->client && pair->client->channel) {
        // It holds two descriptors from now on.
        auto it = m_unbound.find(id);
        if (it != m_unbound.end() && !it->second.relays) {
            UnlinkUnboundLocked(it->second);
            it->second.relays = true;
            LinkUnboundLocked(it->second);
        }
        return;
    }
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
