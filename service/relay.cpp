#include "service/relay.h"

#include <utility>

#include "platform/hv/hv.h"
#include "service/data_centre.h"

namespace {

bool IsRelayOf(const RelayClient& r, uint32_t channelId) {
    return r.client && r.client->channel && r.client->channel->id() == channelId;
}

}  // namespace

bool IsRelayClientChannelLocked(const ProjectInfo& p, uint32_t channelId) {
    for (const RelayClient& r : p.vecRelays)
        if (IsRelayOf(r, channelId)) return true;
    return false;
}

void RelayBlockLocked(ProjectInfo& p, const ChannelPtr& incoming, const char* data, int len) {
    if (!incoming || !data || len <= 0) return;
    const uint32_t id = incoming->id();
    RelayClient* pair = nullptr;
    for (RelayClient& r : p.vecRelays)
        if (r.channel && r.channel->id() == id) {
            pair = &r;
            break;
        }
    if (!pair) {
        auto client = std::make_shared<hv::TcpClient>();
        client->onConnection = on_connection;
        client->onMessage = on_message;
        // The client holds at most TcpClient::kDefaultMaxPending unsent bytes, so a
        // connection that never logs in cannot pile up memory while its relay connection
        // is not up (or its local service does not read).
        if (client->createsocket(p.iRelayPort & 0xFFFF, "127.0.0.1") == 0) client->start();
        p.vecRelays.push_back(RelayClient{incoming, std::move(client)});
        pair = &p.vecRelays.back();
    }
    // Dropped when the relay connection is closed, never came up or is over its bound.
    if (pair->client && pair->client->channel) pair->client->channel->write(data, static_cast<size_t>(len));
}

// Any loop thread, without m_lock. The wait for an incoming connection's client happens
// after the lock is released, so that client's callbacks (which take the lock) can finish.
void DataCentre::OnChannelClosed(const ChannelPtr& channel) {
    if (!channel) return;
    const uint32_t id = channel->id();
    std::shared_ptr<hv::TcpClient> client;
    bool incomingSide = false;
    {
        std::lock_guard<std::mutex> g(m_lock);
        auto& relays = m_project.vecRelays;
        for (auto it = relays.begin(); it != relays.end(); ++it) {
            if (it->channel && it->channel->id() == id) {
                client = it->client;
                incomingSide = true;
                relays.erase(it);
                break;
            }
            if (IsRelayOf(*it, id)) {
                // The local service closed it or the attempt failed: the pair stays and
                // later blocks of its incoming connection are dropped.
                client = it->client;
                break;
            }
        }
    }
    if (!client) return;
    // The relay side runs on the client's own loop thread: no wait there. The hv layer
    // never waits on the calling thread for its own callbacks either.
    client->stop(incomingSide);
}
