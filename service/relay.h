// The local relay: a connection that never logs in has its bytes passed on, unchanged and
// in order, to a TCP service on 127.0.0.1 at the project's relay port. One relay client
// per such connection; what the local service answers goes nowhere.
//
// Memory stays bounded by back-pressure, never by cutting bytes out of a stream: while a
// relay connection holds more than a bound unsent (or all relay connections together hold
// more than a total bound), its incoming connection is not read, so TCP slows the sender;
// it is read again once the relay connection has drained. A pair whose local service takes
// nothing for kRelayStallMs is ended, both connections closed, so a service that stops
// reading cannot hold descriptors and memory for ever (a paused connection would not even
// see its sender go). So is a pair whose relay connection found no descriptor free within
// its connect time: left open, its incoming connection would send into nothing. A local
// service that is not listening, or that closes the relay connection, ends nothing: the
// incoming connection stays open and its later bytes are dropped.
#pragma once

#include <cstddef>
#include <cstdint>

#include "model/records.h"

// Unsent bytes of one relay connection beyond which its incoming connection waits, the
// level at which it reads again, and the bound of all relay connections together.
constexpr size_t kRelayPairHold = 256 << 10;
constexpr size_t kRelayPairResume = kRelayPairHold / 4;
constexpr size_t kRelayTotalHold = 16 << 20;
constexpr int kRelayStallMs = 30000;

// The stall time of relay connections made from now on; tests shorten it.
void SetRelayStallMs(int ms);
int RelayStallMs();

// True when channelId is the relay connection (client side) of a pair. Caller holds m_lock.
bool IsRelayClientChannelLocked(const ProjectInfo& p, uint32_t channelId);

// Passes one block of an unbound, not logged-in connection on to its relay connection,
// making the pair and starting its client on the first block. Never blocks: the client
// connects on its own loop and holds the bytes until it stands. ownPort is the service's
// own listening port: a relay port equal to it would feed the service its own relay
// connections without end, so such a pair gets no relay connection and its bytes are
// dropped; so does a new pair when mayConnect is false (no descriptor to spare for it), as
// if its relay connection could not be made. Caller holds m_lock; the incoming
// connection's loop thread.
void RelayBlockLocked(ProjectInfo& p, const ChannelPtr& incoming, const char* data, int len,
                      int ownPort, bool mayConnect = true);
