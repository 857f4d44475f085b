#include "service/relay.h"

#include <atomic>
#include <memory>
#include <utility>

#include "platform/hv/hv.h"
#include "service/data_centre.h"

namespace {

// A read block is at most 64 KiB, so the block that passes the hold always fits.
constexpr size_t kRelayClientBound = kRelayPairHold + (64 << 10);

std::atomic<int> g_relayStallMs{kRelayStallMs};

bool OverHold(const hv::SocketChannel& relay) {
    const size_t unsent = relay.unsent();
    return unsent > kRelayPairHold ||
           (unsent > 0 && hv::TcpClient::unsentTotal() > kRelayTotalHold);
}

std::shared_ptr<hv::TcpClient> StartRelayClient(int relayPort, const ChannelPtr& incoming) {
    auto client = std::make_shared<hv::TcpClient>();
    client->onConnection = on_connection;
    client->onMessage = on_message;
    // Runs on the client's loop: the incoming connection reads again once this one drained.
    std::weak_ptr<hv::SocketChannel> in = incoming;
    client->onWriteComplete = [in](const hv::SocketChannelPtr& relay) {
        if (relay->unsent() > kRelayPairResume) return;
        if (auto c = in.lock()) c->resumeRead();
    };
    client->setMaxPending(kRelayClientBound);
    client->setStallTimeout(RelayStallMs());
    if (client->createsocket(relayPort, "127.0.0.1") == 0) client->start();
    return client;
}

}  // namespace

void SetRelayStallMs(int ms) { g_relayStallMs = ms; }
int RelayStallMs() { return g_relayStallMs.load(); }

bool IsRelayClientChannelLocked(const ProjectInfo& p, uint32_t channelId) {
    return p.vecRelays.FindRelay(channelId) != nullptr;
}

void RelayBlockLocked(ProjectInfo& p, const ChannelPtr& incoming, const char* data, int len,
                      int ownPort, bool mayConnect) {
    if (!incoming || !data || len <= 0) return;
    const uint32_t id = incoming->id();
    const RelayClient* pair = p.vecRelays.FindIncoming(id);
    if (!pair) {
        const int relayPort = p.iRelayPort & 0xFFFF;
        std::shared_ptr<hv::TcpClient> client;
        if (mayConnect && relayPort != (ownPort & 0xFFFF))
            client = StartRelayClient(relayPort, incoming);
        p.vecRelays.push_back(RelayClient{incoming, std::move(client)});
        pair = p.vecRelays.FindIncoming(id);
        if (!pair) return;
    }
    if (!pair->client || !pair->client->channel) return;  // dropped: no relay connection
    const ChannelPtr& relay = pair->client->channel;
    // Dropped when the relay connection is closed or never came up.
    relay->write(data, static_cast<size_t>(len));
    if (!OverHold(*relay)) return;
    incoming->pauseRead();
    // With nothing left unsent no write completes to read again: the drain came first.
    if (relay->unsent() == 0) incoming->resumeRead();
}

// Any loop thread, without m_lock. The wait for an incoming connection's client happens
// after the lock is released, so that client's callbacks (which take the lock) can finish.
void DataCentre::OnChannelClosed(const ChannelPtr& channel) {
    if (!channel) return;
    const uint32_t id = channel->id();
    std::shared_ptr<hv::TcpClient> client;
    ChannelPtr incoming;
    bool incomingSide = false;
    bool endIncoming = false;
    bool noDescriptor = false;
    bool counted = false;
    {
        std::lock_guard<std::mutex> g(m_lock);
        auto& relays = m_project.vecRelays;
        RelayClient taken;
        if (relays.TakeIncoming(id, &taken)) {
            client = std::move(taken.client);
            incomingSide = true;
        } else if (const RelayClient* pair = relays.FindRelay(id)) {
            // The local service closed it or the attempt failed: the pair stays and
            // later blocks of its incoming connection are dropped.
            client = pair->client;
            incoming = pair->channel;
            // Its local service took nothing for the stall time, or no descriptor came
            // free for the relay connection: the pair ends, unless the connection has
            // logged in since (then it is a station's). Left open, all it sends would go
            // nowhere.
            endIncoming = (channel->stalled() || channel->noDescriptor()) && incoming &&
                          FindStationLocked(incoming->id()).ref < 0;
            noDescriptor = endIncoming && channel->noDescriptor();
            // One ended to make room meanwhile was forgotten and counted then: once only.
            counted = endIncoming && m_unbound.count(incoming->id()) > 0;
            if (endIncoming) {
                ForgetUnboundLocked(incoming->id());
                // Its held bytes are gone with the relay connection: nothing is left to
                // wait for. Closed under the lock, so a login it sends now binds nothing.
                incoming->close();
            }
        }
        ForgetUnboundLocked(id);
    }
    if (endIncoming) {
        if (counted) ++(noDescriptor ? m_iNotRelayed : m_iEndedStalled);
    }
    else if (incoming) incoming->resumeRead();
    if (!client) return;
    // The relay side runs on the client's own loop thread: no wait there. The hv layer
    // never waits on the calling thread for its own callbacks either.
    client->stop(incomingSide);
    // Stopped, the relay connection's own close reaches no callback: what the trace kept of
    // it goes now, as no block of it is traced any more.
    if (incomingSide && client->channel) ForgetTrace(client->channel->id());
}
