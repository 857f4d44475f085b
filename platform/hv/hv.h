// A small network event-loop layer over standalone Asio, offering the few operations the
// station service needs: a TCP server with loop threads, channels with a process-wide id,
// writes from any thread, close after queued writes, and TCP clients.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace hv {

// One block as read from a socket.
struct Buffer {
    const char* base = nullptr;
    size_t len = 0;
    const void* data() const { return base; }
    size_t size() const { return len; }
};

class SocketChannel;
using SocketChannelPtr = std::shared_ptr<SocketChannel>;

// A channel is closed once: its connection callback then sees CLOSED (also when a
// client's connection attempt failed or timed out). DISCONNECTED is not used here.
class SocketChannel : public std::enable_shared_from_this<SocketChannel> {
public:
    enum Status { OPENED = 1, CONNECTING, CONNECTED, DISCONNECTED, CLOSED };

    virtual ~SocketChannel() = default;
    // Unique among all channels of the process (server and client side) for the whole run.
    virtual uint32_t id() const = 0;
    virtual Status status() const = 0;
    bool isConnected() const { return status() == CONNECTED; }
    // Any thread. True once the channel is closed or a close or abort was asked for:
    // nothing written to it reaches its peer any more.
    virtual bool closing() const { return status() == CLOSED; }
    virtual int fd() const = 0;
    // "ip:port", or "[ip]:port" for IPv6; empty when unknown.
    virtual std::string localaddr() const = 0;
    virtual std::string peeraddr() const = 0;
    // Any thread. Sends the bytes, keeping the order of the write calls: with nothing
    // queued before them the socket takes what it can at once, on the calling thread; the
    // rest is queued on the channel's loop. Returns the number of bytes taken; 0 when the
    // channel is closed or closing, or when the bytes would pass the channel's bound on
    // unsent bytes (then none of them is taken).
    virtual int write(const void* data, size_t size) = 0;
    int write(const std::string& s) { return write(s.data(), s.size()); }
    // Any thread. Bytes written and not yet handed to the socket.
    virtual size_t unsent() const = 0;
    // Any thread. Stops reading from the socket until resumeRead (TCP then holds the peer
    // back); a block already being delivered still arrives. The peer's close is seen only
    // once reading again.
    virtual void pauseRead() = 0;
    virtual void resumeRead() = 0;
    // True for the channel of a TcpClient, false for one a TcpServer accepted.
    virtual bool isClient() const = 0;
    // Any thread. Runs fn once on the channel's loop thread after ms milliseconds, like the
    // channel's other callbacks; not once the channel is closed or a close was asked for.
    // A later call replaces a timeout that has not run yet.
    virtual void setTimeout(int ms, std::function<void()> fn) = 0;
    // Any thread. Closes once the writes queued before it have been sent (a client not yet
    // connected sends them once it connects). Closing twice is harmless.
    virtual void close() = 0;
    // Any thread. Closes at once, dropping what is unsent: the descriptor is free within
    // moments (counted as releasing until then).
    virtual void abort() { close(); }
    // True once the channel was closed because its peer took none of its bytes for the
    // client's stall time.
    virtual bool stalled() const { return false; }
    // True once a client's connection attempt found no descriptor free for its socket and
    // none came free within the connect time (it was closed for that).
    virtual bool noDescriptor() const { return false; }
};

using ConnectionCallback = std::function<void(const SocketChannelPtr&)>;
using MessageCallback = std::function<void(const SocketChannelPtr&, Buffer*)>;

class TcpServer {
public:
    TcpServer();
    ~TcpServer();  // stops and joins every loop thread
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;

    // Called on the loop thread of the channel; onConnection at connect and at close.
    // Set them before start.
    ConnectionCallback onConnection;
    MessageCallback onMessage;
    // Called on a loop thread when an accept failed for want of descriptors (the table is
    // full): the owner makes room; the accept is tried again shortly after. Set before start.
    std::function<void()> onAcceptShort;

    void setThreadNum(int n);
    // Each accepted channel holds at most this many unsent bytes (0: no bound); applies
    // to channels accepted after the call.
    static constexpr size_t kDefaultMaxPending = 1 << 20;
    void setMaxPending(size_t bytes);
    // Creates the listening socket; returns its descriptor, or a negative value when the
    // address cannot be bound.
    int createsocket(int port, const char* host = "0.0.0.0");
    // Shuts the listening socket down for both directions (no more accepts).
    void shutdownListen();
    // Closes the listening socket.
    void closesocket();
    // Makes the loops with their descriptors and their threads, and hands them the
    // listening socket; the threads wait for start before they run a loop. False, with none
    // of it left, when any of it cannot be made (no descriptor or thread free, the socket
    // cannot be watched); the listening socket then stays as it was. Never throws.
    bool prepare();
    // Runs the loops (preparing them first when that was not done); returns once they run.
    // False when they could not be made.
    bool start();
    // Tells the loop threads to close their channels and end (also loops prepared and not
    // started); waits only when asked, and then lets the loops go with their descriptors.
    // Threads not waited for are joined at the next start or at destruction. An ended loop
    // keeps nothing queued: what reaches it later (a connection accepted for it, a timeout,
    // a write or close of one of its channels) is dropped with what it holds.
    void stop(bool wait = false);
    // Open connections accepted by this server.
    size_t connectionNum() const;
    int port() const;  // the bound port (useful with port 0)

    struct Impl;
private:
    std::unique_ptr<Impl> impl_;
};

// A TCP client. Its loop runs on a thread of a shared, bounded pool of client loops, so
// that many clients do not mean as many threads.
class TcpClient {
public:
    TcpClient();
    ~TcpClient();  // stops without waiting on the calling thread
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    // Run on the client's loop thread; set them before start. onConnection: connected,
    // and closed (or the attempt failed). None runs after stop or destruction.
    ConnectionCallback onConnection;
    MessageCallback onMessage;
    // After each write the loop completed to the socket; unsent() tells what still waits.
    // Bytes the socket took at once on the writer's thread are not reported: none of
    // them waited.
    ConnectionCallback onWriteComplete;

    // Bytes written but not yet sent are held up to this bound (also while connecting).
    static constexpr size_t kDefaultMaxPending = 1 << 20;
    static constexpr int kConnectTimeoutMs = 5000;
    // Before createsocket.
    void setMaxPending(size_t bytes);
    // Before createsocket. A connection whose peer takes none of the bytes waiting for it
    // for this long is closed (its unsent bytes dropped, stalled() true); 0: never.
    void setStallTimeout(int ms);

    // Prepares the connection to host:port (low 16 bits); host is a numeric IPv4 or IPv6
    // address (no name lookup). Returns 0, negative on error.
    int createsocket(int remote_port, const char* remote_host = "127.0.0.1");
    // Starts connecting; does not wait for the connection.
    void start();
    // Any thread. Ends the client: no callback runs after it (beyond one already running);
    // the connection closes once the bytes written before are sent (connecting first when
    // still connecting). With wait, returns once no callback of this client runs any more;
    // from the client's own callback it never waits for itself.
    void stop(bool wait = true);
    // Any thread: the unsent bytes of every client channel of the process together.
    static size_t unsentTotal();
    // Makes the shared client loops now, while descriptors are free (a service start does
    // it): made later, in a descriptor flood, they could not be. False when they cannot be
    // made; createsocket then fails until they can.
    static bool prepareLoops();
    // Ends the shared client loops, freeing their descriptors and threads, when no client
    // uses them (a start that failed gives back what it made); a later client or
    // prepareLoops makes them again.
    static void releaseLoops();
    // The client's channel (exists from createsocket on). Bytes written before the
    // connection stands are sent once it does, up to a bound; beyond it they are dropped.
    SocketChannelPtr channel;

    struct Impl;
private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace hv
