// Upload of a station's stream to the upstream NTRIP caster, acting there as an NTRIP 1
// server ("SOURCE" login), one TCP connection per station.
//
// The upload has no thread and no timer of its own: it only advances inside writentrip,
// called by the intake for every block on the loop thread serving the station. Callers
// serialise every use of one record with the other uses of its station record.
// Nothing here waits: a caster name is looked up on a thread of its own. Nothing is logged.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "model/upload_records.h"

constexpr int kNtripCasterPort = 9999;
constexpr int kNtripInactivityTimeoutMs = 300000;
constexpr int kNtripReconnectIntervalMs = 10000;
constexpr int kNtripLookupRetryWaitMs = 10000;
constexpr int kNtripLookupFreshMs = 10000;  // how long a name's answer serves connect attempts
constexpr int kNtripSocketBufferBytes = 32768;
constexpr int kNtripReplyMax = 32767;  // answer bytes held; one more for the zero byte

// Tests only: uploads prepared from now on connect to this port instead of
// kNtripCasterPort, so a test's caster can listen on a free port of its own. 0 restores
// kNtripCasterPort.
void SetNtripCasterPortForTest(int port);

// Prepares the record for a service start: closes a socket left from an earlier run and
// resets the login and connection. Mountpoint and password are left for the caller.
// UI thread, before the loop threads run.
void InitNtripUpload(NtripUpload& nu, const std::string& casterHost);

// Closes the record's caster connection, if any, when its station record is dropped
// (project closed or replaced, program end). Copies of the record share the socket, so
// only the live record is ever closed.
void CloseNtripUpload(NtripUpload& nu);

// Passes one block on. Result: n when the block went out whole, 0 when it was dropped
// (connection or login not ready, socket not writable, or an error).
int writentrip(NtripUpload& nu, const char* data, int n);

// Advances the login; 1 when blocks may be sent.
int waitntrip(NtripUpload& nu);
// Writes the SOURCE request; 1 when it went out whole.
int send_source_request(NtripUpload& nu);
// Examines the answer held in reply; 1 when the login is accepted.
int rspntrip_s(NtripUpload& nu);

// Send and receive on the caster connection: the byte count, or 0 (nothing / dropped).
int writetcpcli(TcpClientState& tcp, const char* data, int n);
int readtcpcli(TcpClientState& tcp, char* buf, int size);
// Makes sure the connection stands; 1 when it does.
int waittcpcli(TcpClientState& tcp);
// Makes the socket for the caster's address; 1 on success. While a caster name's look-up
// is under way, 0 with nothing changed; a failed look-up sets the retry wait.
int gentcp(TcpClientState& tcp);
// One connect attempt; 1 when connected.
int connect_step(TcpClientState& tcp);
// Drops the connection; no connect is tried for waitMs after now.
void discontcp(TcpClientState& tcp, int waitMs);

// 1 when the time-outs could be set (buffer sizes and TCP_NODELAY are best effort).
int set_socket_options(int sock);
// 1 connected, 0 still connecting, -1 failed.
int connect_nonblock(int sock, const sockaddr_in& addr);
// Bytes taken (all n), 0 when the socket is not ready, -1 on an error or a short send.
int send_nonblock(int sock, const char* data, int n);
// Bytes read, 0 when nothing is waiting, -1 on an error or when the peer closed.
int recv_nonblock(int sock, char* buf, int size);
int last_socket_error();
