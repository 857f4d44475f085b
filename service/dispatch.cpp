// The network layer's callbacks and the dispatch of every received block: to the
// station bound to its connection, to the login, or to the local relay.
#include <cstdio>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/codec.h"
#include "service/data_centre.h"
#include "service/ntrip_login.h"
#include "service/recv_trace.h"
#include "service/relay.h"

DataCentre* g_pMainDlg = nullptr;
RecvHook g_pfnRecvHook = nullptr;
CloseHook g_pfnCloseHook = nullptr;

const char* g_pszIcyOk = "ICY 200 OK\r\n";
const char* g_pszBadPassword = "ERROR - Bad Password\r\n";
const char* g_pszBadMountpoint = "ERROR - Bad Mountpoint\r\n";

namespace {

void WriteReply(const ChannelPtr& channel, const char* text) {
    channel->write(text, std::char_traits<char>::length(text));
}

void on_disconnect(const hv::SocketChannelPtr& channel) {
    if (g_pfnCloseHook) g_pfnCloseHook(channel);
}

void on_recv(const hv::SocketChannelPtr& channel, const char* data, int len) {
    // A login header carries the station's password: the trace shows its length only.
    std::string trace = g_pMainDlg ? g_pMainDlg->TraceText(channel->id(), data, len)
                                   : ntrip_login::TraceHead(data, len > 0 ? static_cast<size_t>(len) : 0);
    recv_trace::Write(recv_trace::Lines(channel->fd(), len, channel->localaddr(),
                                        channel->peeraddr(), trace));
    if (g_pfnRecvHook) g_pfnRecvHook(channel, data, len);
}

}  // namespace

void on_connection(const hv::SocketChannelPtr& channel) {
    if (!channel->isConnected()) {
        // Every connection whose blocks were traced closes here, whatever the close hook.
        if (g_pMainDlg) g_pMainDlg->ForgetTrace(channel->id());
        on_disconnect(channel);
    }
    else if (!channel->isClient() && g_pMainDlg) g_pMainDlg->OnChannelOpened(channel);
}

void on_message(const hv::SocketChannelPtr& channel, hv::Buffer* buf) {
    on_recv(channel, static_cast<const char*>(buf->data()), static_cast<int>(buf->size()));
}

void DispatchRecv(const ChannelPtr& channel, const char* data, int len) {
    if (len > 0 && g_pMainDlg) g_pMainDlg->OnChannelData(channel, data, len);
}

void DispatchClose(const ChannelPtr& channel) {
    if (channel->status() != hv::SocketChannel::DISCONNECTED && g_pMainDlg) {
        // Login pieces it still holds are judged now, so they reach the relay (or log in)
        // before the relay pair ends.
        g_pMainDlg->EndHeldLogin(channel);
        g_pMainDlg->OnChannelClosed(channel);
    }
}

DataCentre::StationSlot DataCentre::FindStationLocked(uint32_t channelId) const {
    StationSlot candidate;
    const auto& refs = m_project.vecRefStations;
    for (size_t i = 0; i < refs.size(); ++i) {
        if (refs[i].channel && refs[i].channel->id() == channelId) return {static_cast<int>(i), -1};
        const auto& rovs = refs[i].vecRovers;
        for (size_t j = 0; j < rovs.size(); ++j) {
            if (rovs[j].channel && rovs[j].channel->id() == channelId) {
                candidate = {static_cast<int>(i), static_cast<int>(j)};
                break;
            }
        }
    }
    return candidate;
}

DataCentre::StationSlot DataCentre::LoginLocked(const ChannelPtr& channel, const char* data,
                                                int len, size_t sourcePos, bool open) {
    ntrip_login::SourceFields f =
        ntrip_login::ParseSource(data, static_cast<size_t>(len), sourcePos);
    if (f.count < 2) {
        channel->close();
        return {};
    }
    bool known = false, bound = false, refused = false;
    // For an ended connection: the station its data goes to, as the binding would find it
    // (a reference station before a monitoring station).
    StationSlot owner;
    std::vector<ChannelPtr> replaced;
    auto examine = [&](const std::string& mountpoint, const std::string& password,
                       ChannelPtr& binding, StationSlot slot) {
        if (!ntrip_login::SameText(mountpoint, f.mountpoint)) return;
        known = true;
        if (ntrip_login::SameText(password, f.password)) {
            if (!open) {
                if (owner.ref < 0 || (owner.rov >= 0 && slot.rov < 0)) owner = slot;
                return;
            }
            if (binding && binding != channel) replaced.push_back(std::move(binding));
            binding = channel;
            bound = true;
        } else {
            AddLog("挂载点密码错误");
            WriteReply(channel, g_pszBadPassword);
            refused = true;
        }
    };
    auto& refs = m_project.vecRefStations;
    for (size_t i = 0; i < refs.size(); ++i) {
        RefStation& ref = refs[i];
        examine(ref.strMountpoint, ref.strPassword, ref.channel, {static_cast<int>(i), -1});
        for (size_t j = 0; j < ref.vecRovers.size(); ++j)
            examine(ref.vecRovers[j].strMountpoint, ref.vecRovers[j].strPassword,
                    ref.vecRovers[j].channel, {static_cast<int>(i), static_cast<int>(j)});
    }
    if (bound) WriteReply(channel, g_pszIcyOk);
    // The station's old connection may stay open, silent, for good (a receiver behind a
    // modem that reconnects): it is bounded and makes room like one that never logged in.
    ReleaseBindingsLocked(replaced, channel->id());
    if (!known) {
        // The mountpoint is the peer's text: it may not end up as an online/offline line.
        AddLog("未知测站:" + ntrip_login::ForLog(f.mountpoint), false);
        WriteReply(channel, g_pszBadMountpoint);
    }
    // Closed after every reply is queued, so a refused password and an accepted one for
    // the same mountpoint both reach the station before the close.
    if (refused || !known) channel->close();
    if (!open) return owner;
    return bound ? FindStationLocked(channel->id()) : StationSlot{};
}

bool DataCentre::HoldLoginPieceLocked(const ChannelPtr& channel, const char* data, int len,
                                      std::string* whole) {
    const uint32_t id = channel->id();
    auto it = m_heldLogins.find(id);
    if (it == m_heldLogins.end()) {
        if (!ntrip_login::BeginsIncompleteLogin(data, static_cast<size_t>(len))) return false;
        it = m_heldLogins.emplace(id, HeldLogin{}).first;
        ++m_iHeldLogins;
        // The hold ends at its own time on the connection's loop, in turn with its blocks.
        // The server's loops end before this object goes, so the timeout cannot outlive it.
        std::weak_ptr<hv::SocketChannel> weak = channel;
        channel->setTimeout(static_cast<int>(ntrip_login::kLoginHoldMs), [this, weak] {
            if (ChannelPtr c = weak.lock()) EndHeldLogin(c);
        });
    }
    if (it->second.assembly.Add(data, static_cast<size_t>(len), vclock::TickMs()) ==
        ntrip_login::LoginAssembly::kHold)
        return true;
    *whole = it->second.assembly.Take();
    m_heldLogins.erase(it);
    --m_iHeldLogins;
    return false;
}

std::string DataCentre::TraceText(uint32_t channelId, const char* data, int len) {
    const size_t n = len > 0 ? static_cast<size_t>(len) : 0;
    bool held = false;
    if (m_iHeldLogins.load() > 0) {
        std::lock_guard<std::mutex> g(m_lock);
        held = m_heldLogins.count(channelId) > 0;
    }
    // A connection's blocks are traced one after the other on its loop thread, so what its
    // last block left cannot change between the look-up and the update.
    ntrip_login::TraceCarry before;
    if (m_iTraceCarries.load() > 0) {
        std::lock_guard<std::mutex> g(m_traceLock);
        auto it = m_traceCarries.find(channelId);
        if (it != m_traceCarries.end()) before = it->second;
    }
    // Also a held piece leaves its carry: the block that ends the hold shows as a piece too,
    // and the one after it may hold the token.
    ntrip_login::TraceCarry after = before;
    std::string shown = ntrip_login::TraceHead(data, n, &after);
    if (!(after == before)) {
        std::lock_guard<std::mutex> g(m_traceLock);
        if (after.Empty()) {
            if (m_traceCarries.erase(channelId)) --m_iTraceCarries;
        } else if (m_traceCarries.insert_or_assign(channelId, after).second) {
            ++m_iTraceCarries;
        }
    }
    if (held) return "[login piece, " + std::to_string(n) + " bytes]";
    return shown;
}

void DataCentre::ForgetTrace(uint32_t channelId) {
    if (m_iTraceCarries.load() == 0) return;
    std::lock_guard<std::mutex> g(m_traceLock);
    if (m_traceCarries.erase(channelId)) --m_iTraceCarries;
}

DataCentre::ConnectionRecords DataCentre::CountConnectionRecords() const {
    ConnectionRecords r;
    {
        std::lock_guard<std::mutex> g(m_lock);
        r.unbound = m_unbound.size();
        r.heldLogins = m_heldLogins.size();
        r.relayPairs = m_project.vecRelays.size();
    }
    std::lock_guard<std::mutex> g(m_traceLock);
    r.traceCarries = m_traceCarries.size();
    return r;
}

void DataCentre::ForgetHeldLoginLocked(uint32_t channelId) {
    if (m_heldLogins.erase(channelId)) --m_iHeldLogins;
}

void DataCentre::EndHeldLogin(const ChannelPtr& channel) {
    if (!channel || m_iHeldLogins.load() == 0) return;
    std::string bytes;
    {
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_heldLogins.find(channel->id());
        if (it == m_heldLogins.end()) return;
        bytes = it->second.assembly.Take();
        m_heldLogins.erase(it);
        --m_iHeldLogins;
    }
    // Judged as the block they make: a login that never sent its empty line, or relayed.
    // This runs on the connection's loop thread, so its next block comes after.
    if (!bytes.empty()) JudgeBlock(channel, bytes.data(), static_cast<int>(bytes.size()));
}

void DataCentre::OnChannelData(const ChannelPtr& channel, const char* data, int len) {
    if (!channel || !data || len <= 0) return;
    const uint32_t id = channel->id();
    // TCP keeps no message boundaries: the first bytes of a connection that begin a login
    // are held until its header is complete, then judged as one block. So a login sent in
    // pieces logs in, and no piece of it reaches the relay or the trace.
    // Only an accepted connection may log in: what a relay connection brings is dropped
    // by the judge, and its loop is not the server's, so it never holds pieces.
    std::string whole;
    if (!channel->isClient() &&
        (m_iHeldLogins.load() > 0 || ntrip_login::BeginsIncompleteLogin(data, static_cast<size_t>(len)))) {
        std::lock_guard<std::mutex> g(m_lock);
        if (!IsRelayClientChannelLocked(m_project, id) && FindStationLocked(id).ref < 0 &&
            HoldLoginPieceLocked(channel, data, len, &whole)) {
            TouchUnboundLocked(channel);
            return;
        }
    }
    if (whole.empty()) JudgeBlock(channel, data, len);
    else JudgeBlock(channel, whole.data(), static_cast<int>(whole.size()));
}

void DataCentre::JudgeBlock(const ChannelPtr& channel, const char* data, int len) {
    // What the local relay service answers goes nowhere, also once its pair is gone.
    if (channel->isClient()) return;
    const uint32_t id = channel->id();
    // The login test reads only the block, so it needs no lock.
    ntrip_login::LoginScan scan = ntrip_login::ScanLogin(data, static_cast<size_t>(len));
    // A login header holds a password, so it is not the station's data. A bound station's
    // blocks are stored as received, but for login headers it sends again at their start;
    // the login block of an unbound connection is data from the end of its header on.
    const size_t lead = ntrip_login::LeadingHeaders(data, static_cast<size_t>(len));
    size_t skip = lead;
    int counts[4];
    if (!scan.isLogin) {
        // Decided first: the block of a connection bound to no station goes to the relay as
        // it came, undecoded.
        std::lock_guard<std::mutex> g(m_lock);
        if (IsRelayClientChannelLocked(m_project, id)) return;
        if (FindStationLocked(id).ref < 0) {
            TouchUnboundLocked(channel);
            RelayLocked(channel, data, len);
            return;
        }
    }
    // Decoding is the costly part and touches only the block: outside the lock.
    CountSatellites(data + skip, len - static_cast<int>(skip), counts);
    std::string station;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (IsRelayClientChannelLocked(m_project, id)) return;
        // Looked up again: the binding may have gone while the block was decoded.
        StationSlot slot = FindStationLocked(id);
        bool open = true;
        if (slot.ref < 0) {
            TouchUnboundLocked(channel);
            if (!scan.isLogin) {
                RelayLocked(channel, data, len);
                return;
            }
            // The connection may have been ended while the block was decoded (to make room
            // for another one, on another loop thread), or refused, or it closed and its
            // login pieces are judged at its close. Looked at under the lock, which the
            // room-making holds too, and it never ends a connection once a station is bound.
            open = !channel->closing();
            slot = LoginLocked(channel, data, len, scan.sourcePos, open);
            if (slot.ref < 0) return;
            ForgetUnboundLocked(id);
            if (scan.sourcePos != 0) {  // bytes before "SOURCE": all of it up to the header's end
                skip = scan.headerLen + ntrip_login::LeadingHeaders(data + scan.headerLen,
                                                                    len - scan.headerLen);
                CountSatellites(data + skip, len - static_cast<int>(skip), counts);
            }
        }
        station = IntakeLocked(slot, data + skip, len - static_cast<int>(skip), counts, open);
    }
    EchoBlock(station, data + skip, len - static_cast<int>(skip));
}
