// State of one station's upload to the upstream NTRIP caster. Plain data: a station
// record holds it by value and a copy of the station copies it as it stands.
#pragma once

#include <netinet/in.h>

#include <cstdint>

struct TcpClientState {
    int iState = 0;                 // 0 closed, 1 socket made and host resolved, 2 connected, -1 failed for good
    char szHost[256] = {};          // caster host name or dotted IPv4 address
    int iPort = 0;                  // caster port, used by its low 16 bits
    sockaddr_in addr = {};          // resolved address and port
    int sock = -1;                  // socket while iState is 1 or 2
    int iReconnectWait = 0;         // ms after dwDisconnected before a connect may be tried again
    uint32_t dwLastActive = 0;      // ms tick of the last activity
    uint32_t dwDisconnected = 0;    // ms tick of the last drop
    int iInactivityTimeout = 0;     // ms; a connected socket idle for longer is dropped
    int iReconnectInterval = 0;     // ms; the wait every drop sets
};

struct NtripUpload {
    int iState = 0;                 // 0 no login under way, 1 request sent, 2 accepted
    int iReplyLen = 0;              // answer bytes held in reply
    char szMountpoint[256] = {};
    char szPassword[256] = {};
    char szStr[256] = {};
    char reply[32768] = {};         // caster's answer, zero-terminated
    TcpClientState tcp;
};
