// The local relay: a connection that never logs in has its bytes passed on, unchanged and
// in order, to a TCP service on 127.0.0.1 at the project's relay port. One relay client
// per such connection; what the local service answers goes nowhere.
#pragma once

#include <cstdint>

#include "model/records.h"

// True when channelId is the relay connection (client side) of a pair. Caller holds m_lock.
bool IsRelayClientChannelLocked(const ProjectInfo& p, uint32_t channelId);

// Passes one block of an unbound, not logged-in connection on to its relay connection,
// making the pair and starting its client on the first block. Never blocks: the client
// connects on its own loop and holds the bytes (up to its bound) until it stands.
// Caller holds m_lock; any loop thread.
void RelayBlockLocked(ProjectInfo& p, const ChannelPtr& incoming, const char* data, int len);
