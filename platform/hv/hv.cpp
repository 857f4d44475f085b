// The hv layer over standalone Asio. Each loop is one io_context run by one thread; a
// channel's socket is handled only on its loop thread, with one exception: a write finding
// nothing queued before it hands its bytes to the socket at once, on the caller's thread,
// under the channel's mutex (a relayed block then costs no wakeup of another loop). What
// the socket does not take is appended to the channel's outgoing bytes under the same
// mutex, and one flush is posted, so byte order is the order of the write calls whatever
// thread they come from.
#include "platform/hv/hv.h"

#include "platform/fdlimit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace hv {
namespace {

// A client connect that found no descriptor free tries again this often.
constexpr int kNoDescriptorRetryMs = 50;

using asio::ip::tcp;

std::atomic<uint32_t> g_nextChannelId{0};
// Bytes written on client channels and not yet sent, all clients together.
std::atomic<size_t> g_clientUnsent{0};

// A closing channel whose peer does not take its last bytes is closed anyway after this.
constexpr auto kLinger = std::chrono::seconds(10);
// One read block per loop, shared by its channels. A read that fills it is followed by
// another at once, up to kReadTurn bytes, before the channel waits again: a busy stream
// then costs one wait per kReadTurn, and the loop's other channels still get their turn.
constexpr size_t kReadBlock = 64 << 10;
constexpr size_t kReadTurn = 4 * kReadBlock;

// Out of descriptors, for the process (EMFILE) or the system (ENFILE). Asio reports these
// in its own system category, which maps to no std::errc condition: a comparison with
// std::errc::too_many_files_open is never true, so the values are compared in that category.
bool NoDescriptorError(const asio::error_code& ec) {
    return ec == asio::error::no_descriptors ||
           ec == asio::error_code(ENFILE, asio::error::get_system_category());
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
    const asio::ip::address a = ep.address();
    if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
    return a.to_string() + ":" + std::to_string(ep.port());
}

class ChannelImpl;

// One event loop: an io_context and the channels living on it.
//
// Nothing may stay queued in a context that no thread runs any more: a handler there is
// never run nor destroyed, and what it holds (a channel, which holds its loop, or the loop
// itself) would keep the loop, its context and its read block for good. So every handler
// from outside the loop goes through post(), which refuses once the loop has run for the
// last time, and the loop runs once more after that to take what came in as it ended.
struct Loop {
    asio::io_context ctx;
    // Every channel of the loop reads into this one block when its socket is readable and
    // hands it on at once, so an idle connection holds no read buffer of its own.
    std::vector<char> rbuf = std::vector<char>(kReadBlock);
    asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
    std::atomic<bool> ending{false};
    // Loop thread only.
    std::unordered_map<uint32_t, std::shared_ptr<ChannelImpl>> channels;

    // The context's reactor (its epoll, wake-up and timer descriptors) is made here, not by
    // the first socket of the loop: that may come when no descriptor is free, and it would
    // throw inside an accept or a relay connection. Throws std::system_error when it cannot.
    Loop() {
        asio::steady_timer reactor(ctx);
        (void)reactor;
    }

    // Any thread. Queues fn for the loop thread; false once the loop has finished, when fn
    // is not queued and goes, with what it holds, as the caller lets go of it.
    template <typename F>
    bool post(F&& fn) {
        std::lock_guard<std::mutex> g(postM_);
        if (finished_) return false;
        asio::post(ctx, std::forward<F>(fn));
        return true;
    }

    // Closes every channel, then lets run() return once nothing is left to do.
    void end();
    // The loop thread's body; returns once the loop has ended and nothing of it is queued.
    void run() {
        runGuarded();
        {
            std::lock_guard<std::mutex> g(postM_);
            finished_ = true;
        }
        // Handlers posted between the end of the run and now: every one of them finds the
        // loop ending and only lets go of what it holds. Nothing can be queued after them.
        ctx.restart();
        runGuarded();
    }

private:
    // Callbacks are guarded one by one; this catches what escapes the layer itself.
    void runGuarded() {
        for (;;) {
            try {
                ctx.run();
                return;
            } catch (const std::exception& e) {
                std::fprintf(stderr, "hv: callback threw: %s\n", e.what());
            } catch (...) {
                std::fprintf(stderr, "hv: callback threw\n");
            }
        }
    }

    std::mutex postM_;
    bool finished_ = false;
};

// Runs one user callback; one that throws is reported and its channel goes on, since an
// exception past the loop would skip re-arming the channel's read and stall it for good.
template <typename F>
void Guarded(const char* what, F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "hv: %s callback threw: %s\n", what, e.what());
    } catch (...) {
        std::fprintf(stderr, "hv: %s callback threw\n", what);
    }
}

// Who hears of a channel's events; runs on the channel's loop thread.
struct ChannelOwner {
    virtual ~ChannelOwner() = default;
    virtual void chConnected(const std::shared_ptr<ChannelImpl>& ch) = 0;
    virtual void chData(const std::shared_ptr<ChannelImpl>& ch, Buffer* buf) = 0;
    virtual void chClosed(const std::shared_ptr<ChannelImpl>& ch) = 0;
    // A write to the socket completed (the bytes are out of the channel's hands).
    virtual void chWritten(const std::shared_ptr<ChannelImpl>&) {}
};

class ChannelImpl : public SocketChannel {
public:
    ChannelImpl(std::shared_ptr<Loop> loop, tcp::socket sock, std::weak_ptr<ChannelOwner> owner,
                Status initial, size_t maxPending, int stallMs = 0)
        : loop_(std::move(loop)), sock_(std::move(sock)), timer_(loop_->ctx), userTimer_(loop_->ctx),
          stallTimer_(loop_->ctx), retryTimer_(loop_->ctx), owner_(std::move(owner)),
          id_(++g_nextChannelId),
          client_(initial == OPENED), status_(initial), maxPending_(maxPending),
          stallMs_(stallMs) {
        // An accepted socket holds its descriptor from the start, a client's from connecting.
        if (!client_) slot_.Take();
    }

    uint32_t id() const override { return id_; }
    bool isClient() const override { return client_; }
    size_t unsent() const override {
        std::lock_guard<std::mutex> g(m_);
        return counted_;
    }
    Status status() const override { return status_.load(); }
    bool closing() const override {
        std::lock_guard<std::mutex> g(m_);
        return status_ == CLOSED || closeReq_;
    }
    int fd() const override { return fd_.load(); }
    std::string localaddr() const override {
        std::lock_guard<std::mutex> g(m_);
        return local_;
    }
    std::string peeraddr() const override {
        std::lock_guard<std::mutex> g(m_);
        return peer_;
    }

    int write(const void* data, size_t size) override {
        if (size == 0) return 0;
        if (size > static_cast<size_t>(INT32_MAX)) return -1;
        std::lock_guard<std::mutex> g(m_);
        if (status_ == CLOSED || closeReq_) return 0;
        // Over the bound nothing is taken: a part of the bytes would cut the stream. The
        // bound counts bytes not yet sent: what the socket took of a write in progress no
        // longer waits.
        if (maxPending_ && pend_.size() + inflight_.size() - inflightOff_ + size > maxPending_)
            return 0;
        const char* from = static_cast<const char*>(data);
        size_t left = size;
        // Nothing queued before these bytes: the socket takes what it can now. The mutex
        // is held through the send, so the loop closes the descriptor only after it.
        if (status_ == CONNECTED && sendFd_ >= 0 && !writing_ && pend_.empty()) {
            ssize_t n;
            do {
                n = ::send(sendFd_, from, left, MSG_NOSIGNAL | MSG_DONTWAIT);
            } while (n < 0 && errno == EINTR);
            if (n > 0) {
                from += n;
                left -= static_cast<size_t>(n);
            }
            // A failed connection is found by the loop's write of the queued rest.
            if (left == 0) return static_cast<int>(size);
        }
        pend_.append(from, left);
        recountLocked();
        if (status_ == CONNECTED && !writing_ && !flushPosted_) {
            flushPosted_ = true;
            postToLoop(&ChannelImpl::flush);
        }
        return static_cast<int>(size);
    }

    void pauseRead() override { readPaused_ = true; }

    void resumeRead() override {
        if (readPaused_.exchange(false)) postToLoop(&ChannelImpl::rearmRead);
    }

    void setTimeout(int ms, std::function<void()> fn) override {
        const uint64_t gen = ++timeoutGen_;
        std::weak_ptr<SocketChannel> w = weak_from_this();
        loop_->post([w, gen, ms, fn = std::move(fn)]() mutable {
            if (auto s = w.lock()) static_cast<ChannelImpl*>(s.get())->armTimeout(gen, ms, std::move(fn));
        });
    }

    void close() override {
        {
            std::lock_guard<std::mutex> g(m_);
            if (status_ == CLOSED || closeReq_) return;
            closeReq_ = true;
        }
        postToLoop(&ChannelImpl::onCloseRequested);
    }

    void abort() override {
        {
            std::lock_guard<std::mutex> g(m_);
            if (status_ == CLOSED || aborting_) return;
            aborting_ = true;
            closeReq_ = true;
            pend_.clear();
            recountLocked();
            if (slot_.held()) {
                releasing_ = true;
                ++fdlimit::g_releasing;
            }
        }
        postToLoop(&ChannelImpl::closeNow);
    }

    bool stalled() const override { return stalled_.load(); }
    bool noDescriptor() const override { return noDescriptor_.load(); }

    // ---- loop thread ----

    // A server channel whose socket was just accepted.
    void startAccepted() {
        asio::error_code ec;
        tcp::endpoint le = sock_.local_endpoint(ec);
        tcp::endpoint pe = sock_.remote_endpoint(ec);
        sock_.non_blocking(true, ec);
        {
            std::lock_guard<std::mutex> g(m_);
            local_ = FormatEndpoint(le);
            peer_ = FormatEndpoint(pe);
            sendFd_ = sock_.native_handle();
        }
        fd_ = sock_.native_handle();
        loop_->channels[id_] = self();
        if (auto o = owner_.lock()) Guarded("connection", [&] { o->chConnected(self()); });
        // What the peer sent with its connection is read at once: a station's login is
        // judged before anything else can happen to its connection.
        if (!closed_) readNow();
        if (!closed_) flush();
    }

    void connect(const tcp::endpoint& ep, std::chrono::milliseconds timeout) {
        if (closed_) return;
        if (loop_->ending) {
            closeNow();
            return;
        }
        loop_->channels[id_] = self();
        auto s = self();
        ep_ = ep;
        timer_.expires_after(timeout);
        timer_.async_wait([s](const asio::error_code& ec) {
            if (ec || s->status_ != CONNECTING) return;
            // Said only of a connect that ran out of time for want of a descriptor: one
            // closed or aborted by its owner meanwhile was not refused for that.
            s->noDescriptor_ = s->awaitingDescriptor_;
            s->closeNow();
        });
        sock_.async_connect(ep, [s](const asio::error_code& ec) { s->onConnect(ec); });
    }

    // Closes at once, dropping what is unsent; the close callback runs here, once.
    void closeNow() {
        if (closed_) return;
        closed_ = true;
        auto keep = self();
        bool reset;
        {
            std::lock_guard<std::mutex> g(m_);
            status_ = CLOSED;
            sendFd_ = -1;
            pend_.clear();
            recountLocked();
            if (releasing_) {
                releasing_ = false;
                --fdlimit::g_releasing;
            }
            reset = aborting_ || stalled_;
        }
        asio::error_code ec;
        // Bytes dropped on purpose are not left to the system to deliver either: the peer
        // gets a reset, and the system keeps nothing of the connection.
        if (reset && sock_.is_open()) sock_.set_option(asio::socket_base::linger(true, 0), ec);
        timer_.cancel();
        userTimer_.cancel();
        stallTimer_.cancel();
        retryTimer_.cancel();
        if (sock_.is_open()) {
            if (!reset) sock_.shutdown(tcp::socket::shutdown_both, ec);
            sock_.close(ec);
        }
        slot_.Release();
        loop_->channels.erase(id_);
        auto o = owner_.lock();
        owner_.reset();
        if (o) Guarded("connection", [&] { o->chClosed(keep); });
    }

    // Any thread: a client leaves OPENED when it starts connecting.
    void markConnecting() {
        std::lock_guard<std::mutex> g(m_);
        if (status_ != OPENED) return;
        status_ = CONNECTING;
        slot_.Take();
    }

    const std::shared_ptr<Loop>& loop() const { return loop_; }

private:
    std::shared_ptr<ChannelImpl> self() {
        return std::static_pointer_cast<ChannelImpl>(shared_from_this());
    }

    // Posts a member call that runs only while the channel still exists; a loop that has
    // ended takes no post.
    void postToLoop(void (ChannelImpl::*fn)()) {
        std::weak_ptr<SocketChannel> w = weak_from_this();
        loop_->post([w, fn] {
            if (auto s = w.lock()) (static_cast<ChannelImpl*>(s.get())->*fn)();
        });
    }

    void onConnect(const asio::error_code& ec) {
        if (closed_) return;
        if (ec && !sock_.is_open() && NoDescriptorError(ec)) {
            // No descriptor for the socket yet: tried again shortly, within the connect
            // time, with the bytes written meanwhile kept; one is often free again within
            // moments. Still none by the connect time: closed, noDescriptor() true.
            awaitingDescriptor_ = true;
            retryConnectLater();
            return;
        }
        if (ec) {
            closeNow();
            return;
        }
        timer_.cancel();
        asio::error_code e2;
        tcp::endpoint le = sock_.local_endpoint(e2);
        tcp::endpoint pe = sock_.remote_endpoint(e2);
        bool closing;
        sock_.non_blocking(true, e2);
        {
            std::lock_guard<std::mutex> g(m_);
            local_ = FormatEndpoint(le);
            peer_ = FormatEndpoint(pe);
            status_ = CONNECTED;
            sendFd_ = sock_.native_handle();
            closing = closeReq_;
        }
        fd_ = sock_.native_handle();
        if (closing) {
            armLinger();
        } else if (auto o = owner_.lock()) {
            Guarded("connection", [&] { o->chConnected(self()); });
        }
        if (!closed_) startRead();
        if (!closed_) flush();
    }

    void retryConnectLater() {
        auto s = self();
        retryTimer_.expires_after(std::chrono::milliseconds(kNoDescriptorRetryMs));
        retryTimer_.async_wait([s](const asio::error_code& e) {
            if (e || s->closed_ || s->status_ != CONNECTING) return;
            asio::error_code oec;
            s->sock_.open(s->ep_.protocol(), oec);
            if (oec) {
                if (NoDescriptorError(oec)) s->retryConnectLater();
                else s->closeNow();
                return;
            }
            s->awaitingDescriptor_ = false;
            s->sock_.async_connect(s->ep_, [s](const asio::error_code& ec) { s->onConnect(ec); });
        });
    }

    void startRead() {
        readArmed_ = true;
        auto s = self();
        sock_.async_wait(tcp::socket::wait_read, [s](const asio::error_code& ec) {
            s->readArmed_ = false;
            if (s->closed_) return;
            if (ec) {
                s->closeNow();
                return;
            }
            s->readNow();
        });
    }

    // Reads what the socket holds now, on the loop thread, into the loop's block, and hands
    // it on before any other channel of the loop reads; then waits for more. A read that
    // filled the block is followed by another at once, up to the turn's bytes, which saves
    // a wait while a stream comes fast.
    void readNow() {
        std::vector<char>& rbuf = loop_->rbuf;
        for (size_t turn = 0;;) {
            asio::error_code rec;
            const size_t n = sock_.read_some(asio::buffer(rbuf), rec);
            if (rec == asio::error::would_block || rec == asio::error::try_again ||
                rec == asio::error::interrupted) {
                if (!readPaused_) startRead();
                return;
            }
            if (rec) {  // the peer closed, or the connection failed
                closeNow();
                return;
            }
            bool closing;
            {
                std::lock_guard<std::mutex> g(m_);
                closing = closeReq_;
            }
            // Bytes arriving after a close was asked for are not delivered.
            if (!closing) {
                Buffer b;
                b.base = rbuf.data();
                b.len = n;
                auto s = self();
                if (auto o = owner_.lock()) Guarded("message", [&] { o->chData(s, &b); });
            }
            // A paused channel reads again at resumeRead; meanwhile TCP holds the peer back.
            if (closed_ || readPaused_) return;
            turn += n;
            if (n < rbuf.size() || turn >= kReadTurn) break;
        }
        startRead();
    }

    void rearmRead() {
        if (!closed_ && !readArmed_ && !readPaused_) startRead();
    }

    // Keeps the process-wide count of client bytes unsent in step. Caller holds m_.
    void recountLocked() {
        const size_t now = status_ == CLOSED ? 0 : pend_.size() + inflight_.size() - inflightOff_;
        if (client_) {
            if (now >= counted_) g_clientUnsent += now - counted_;
            else g_clientUnsent -= counted_ - now;
        }
        counted_ = now;
    }

    void flush() {
        if (closed_) return;
        {
            std::lock_guard<std::mutex> g(m_);
            flushPosted_ = false;
            if (status_ != CONNECTED || writing_) return;
            if (!pend_.empty()) {
                inflight_.swap(pend_);
                writing_ = true;
            } else if (!closeReq_) {
                return;  // nothing to send: no write is started, so the loop sleeps
            }
        }
        if (inflight_.empty()) {
            closeNow();  // a close was asked for and every byte is out
            return;
        }
        writeSome();
    }

    // Hands what is left of inflight_ to the socket; every part the socket takes is
    // progress, which restarts the stall time.
    void writeSome() {
        armStall();
        auto s = self();
        const char* from = inflight_.data() + inflightOff_;
        const size_t left = inflight_.size() - inflightOff_;
        sock_.async_write_some(asio::buffer(from, left), [s](const asio::error_code& ec, size_t n) {
            if (s->closed_) return;
            if (ec) {
                s->closeNow();
                return;
            }
            bool done;
            {
                std::lock_guard<std::mutex> g(s->m_);
                s->inflightOff_ += n;
                done = s->inflightOff_ >= s->inflight_.size();
                if (done) {
                    s->writing_ = false;
                    s->inflight_.clear();
                    s->inflightOff_ = 0;
                }
                s->recountLocked();
            }
            if (done) s->stallTimer_.cancel();
            if (auto o = s->owner_.lock()) Guarded("write", [&] { o->chWritten(s); });
            if (s->closed_) return;
            if (done) s->flush();
            else s->writeSome();
        });
    }

    void armStall() {
        if (stallMs_ <= 0) return;
        auto s = self();
        stallTimer_.expires_after(std::chrono::milliseconds(stallMs_));
        stallTimer_.async_wait([s](const asio::error_code& ec) {
            if (ec || s->closed_) return;
            s->stalled_ = true;
            s->closeNow();
        });
    }

    void onCloseRequested() {
        if (closed_) return;
        Status st;
        bool idle;
        {
            std::lock_guard<std::mutex> g(m_);
            st = status_;
            idle = pend_.empty() && !writing_;
        }
        if (st == OPENED || idle) {
            closeNow();  // never started, or nothing left to send
        } else if (st == CONNECTED) {
            armLinger();  // flush closes once the bytes are out
        }
        // Still connecting with bytes held: the connect time-out bounds the wait.
    }

    // Loop thread. Setting the expiry cancels the wait of an earlier timeout.
    void armTimeout(uint64_t gen, int ms, std::function<void()> fn) {
        if (closed_ || gen != timeoutGen_) return;
        userTimer_.expires_after(std::chrono::milliseconds(ms < 0 ? 0 : ms));
        std::weak_ptr<SocketChannel> w = weak_from_this();
        userTimer_.async_wait([w, gen, fn = std::move(fn)](const asio::error_code& ec) {
            if (ec) return;
            auto s = w.lock();
            if (!s) return;
            auto* c = static_cast<ChannelImpl*>(s.get());
            if (c->closed_ || gen != c->timeoutGen_) return;
            {
                std::lock_guard<std::mutex> g(c->m_);
                if (c->closeReq_) return;
            }
            Guarded("timeout", fn);
        });
    }

    void armLinger() {
        auto s = self();
        timer_.expires_after(kLinger);
        timer_.async_wait([s](const asio::error_code& ec) {
            if (!ec) s->closeNow();
        });
    }

    std::shared_ptr<Loop> loop_;
    tcp::socket sock_;
    asio::steady_timer timer_;
    asio::steady_timer userTimer_;  // setTimeout's
    std::atomic<uint64_t> timeoutGen_{0};
    asio::steady_timer stallTimer_;  // runs while a write waits on the peer
    asio::steady_timer retryTimer_;  // a connect waiting for a free descriptor
    tcp::endpoint ep_;               // where a client connects (loop thread only)
    bool awaitingDescriptor_ = false;  // loop thread only
    std::atomic<bool> noDescriptor_{false};
    std::weak_ptr<ChannelOwner> owner_;
    const uint32_t id_;
    const bool client_;
    std::atomic<Status> status_;
    std::atomic<int> fd_{-1};
    const size_t maxPending_;  // 0: no bound
    const int stallMs_;        // 0: a write may wait for ever
    std::atomic<bool> stalled_{false};
    fdlimit::Counted slot_;    // the socket's descriptor in the process's count
    std::atomic<bool> readPaused_{false};
    bool readArmed_ = false;  // loop thread only

    mutable std::mutex m_;  // guards the fields below
    std::string local_, peer_;
    int sendFd_ = -1;       // the socket's descriptor while writes may go to it directly
    std::string pend_;      // written, not yet handed to the socket
    std::string inflight_;  // being written by the socket (changed under m_ only)
    size_t inflightOff_ = 0;  // how much of inflight_ the socket took
    size_t counted_ = 0;    // pend_ and inflight_ as last counted (0 once closed)
    bool writing_ = false;
    bool flushPosted_ = false;
    bool closeReq_ = false;
    bool aborting_ = false;
    bool releasing_ = false;  // counted in fdlimit::g_releasing

    bool closed_ = false;  // loop thread only
};

void Loop::end() {
    ending = true;
    std::vector<std::shared_ptr<ChannelImpl>> all;
    all.reserve(channels.size());
    for (auto& kv : channels) all.push_back(kv.second);
    for (auto& ch : all) ch->closeNow();
    guard.reset();
}

// Tells a loop to end: post so that its channels close on its own thread.
void EndLoop(const std::shared_ptr<Loop>& loop) {
    loop->ending = true;
    loop->post([loop] { loop->end(); });
}

// ---------------------------------------------------------------- client pool

// The loops of all clients: a few threads, started when the first client needs one and
// ended at process exit.
class ClientPool {
public:
    static constexpr size_t kThreads = 4;

    static ClientPool& instance() {
        static ClientPool pool;
        return pool;
    }

    // Null after process exit began, or when the loops cannot be made (no descriptor or
    // thread free).
    std::shared_ptr<Loop> pick() {
        std::lock_guard<std::mutex> g(m_);
        if (!makeLocked()) return nullptr;
        return loops_[next_++ % loops_.size()];
    }

    bool prepare() {
        std::lock_guard<std::mutex> g(m_);
        return makeLocked();
    }

    ~ClientPool() {
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> g(m_);
            shut_ = true;
            for (auto& l : loops_) EndLoop(l);
            threads.swap(threads_);
        }
        for (auto& t : threads) {
            if (t.get_id() == std::this_thread::get_id()) t.detach();
            else t.join();
        }
    }

    // Ends the loops when no client uses them; the next client or prepare makes them again.
    void release() {
        std::vector<std::thread> threads;
        std::vector<std::shared_ptr<Loop>> loops;
        {
            std::lock_guard<std::mutex> g(m_);
            // Held by the pool and its thread only: no channel has one, and none can get one
            // but through pick, under the lock.
            for (auto& l : loops_)
                if (l.use_count() > 2) return;
            for (auto& l : loops_) EndLoop(l);
            threads.swap(threads_);
            loops.swap(loops_);
        }
        for (auto& t : threads) {
            if (t.get_id() == std::this_thread::get_id()) t.detach();
            else t.join();
        }
    }

private:
    ClientPool() = default;

    bool makeLocked() {
        if (shut_) return false;
        if (!loops_.empty()) return true;
        std::vector<std::shared_ptr<Loop>> loops;
        try {
            for (size_t i = 0; i < kThreads; ++i) loops.push_back(std::make_shared<Loop>());
            for (auto& loop : loops) threads_.emplace_back([loop] { loop->run(); });
        } catch (const std::exception&) {
            // Those started end at once (one never run needs no end); the next client tries
            // again.
            for (size_t i = 0; i < threads_.size(); ++i) EndLoop(loops[i]);
            for (auto& t : threads_) t.join();
            threads_.clear();
            return false;
        }
        loops_ = std::move(loops);
        return true;
    }
    std::mutex m_;
    bool shut_ = false;
    size_t next_ = 0;
    std::vector<std::shared_ptr<Loop>> loops_;
    std::vector<std::thread> threads_;
};

}  // namespace

// ---------------------------------------------------------------- server

namespace {

// Holds the loop threads of a prepared server until its start lets them run, and counts
// those that run.
struct StartGate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    size_t running = 0;

    void Open() {
        std::lock_guard<std::mutex> g(m);
        open = true;
        cv.notify_all();
    }
    void WaitOpen() {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return open; });
    }
    void Ran() {
        std::lock_guard<std::mutex> g(m);
        ++running;
        cv.notify_all();
    }
    void WaitRunning(size_t n) {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return running >= n; });
    }
};

}  // namespace

// The server's callbacks, copied at start; channels hold it weakly.
struct ServerHandler : ChannelOwner {
    ConnectionCallback onConnection;
    MessageCallback onMessage;
    std::function<void()> onAcceptShort;
    std::atomic<size_t>* conns = nullptr;

    void chConnected(const std::shared_ptr<ChannelImpl>& ch) override {
        ++*conns;
        if (onConnection) onConnection(ch);
    }
    void chData(const std::shared_ptr<ChannelImpl>& ch, Buffer* buf) override {
        if (onMessage) onMessage(ch, buf);
    }
    void chClosed(const std::shared_ptr<ChannelImpl>& ch) override {
        --*conns;
        if (onConnection) onConnection(ch);
    }
};

struct TcpServer::Impl {
    int threadNum = 1;
    std::atomic<size_t> maxPending{TcpServer::kDefaultMaxPending};
    std::atomic<size_t> conns{0};
    std::atomic<int> boundPort{0};

    std::mutex m;  // guards everything below
    int listenFd = -1;  // before prepare: the raw listening socket
    bool running = false;  // loops made for a run (prepared, maybe started)
    bool started = false;  // their threads let run
    bool stopping = false;
    std::shared_ptr<ServerHandler> handler;
    std::vector<std::shared_ptr<Loop>> loops;
    std::vector<std::thread> threads;
    std::shared_ptr<StartGate> gate;
    // Lives on loops[0]; declared after loops so it goes first.
    std::unique_ptr<tcp::acceptor> acceptor;
    std::unique_ptr<asio::steady_timer> retryTimer;
    size_t nextLoop = 0;

    void armAcceptLocked();
    void onAccept(const asio::error_code& ec, tcp::socket sock, std::shared_ptr<Loop> target);
    // False when one of them was the calling thread (left to end by itself).
    bool joinThreads();
    // Once no thread runs them: the loops go with their descriptors, and a listening socket
    // one of them held stays, raw, until closed or taken by the next run.
    void dropLoopsLocked();
};

void TcpServer::Impl::armAcceptLocked() {
    if (!acceptor || !acceptor->is_open() || stopping || loops.empty()) return;
    std::shared_ptr<Loop> target = loops[nextLoop++ % loops.size()];
    acceptor->async_accept(target->ctx, [this, target](const asio::error_code& ec, tcp::socket s) {
        onAccept(ec, std::move(s), target);
    });
}

void TcpServer::Impl::onAccept(const asio::error_code& ec, tcp::socket sock,
                               std::shared_ptr<Loop> target) {
    if (!ec) {
        // Counted from the accept on; the channel takes the count over.
        auto counted = std::make_shared<fdlimit::Counted>();
        counted->Take();
        // The next accept waits until this connection is set up (and its owner has made room
        // for it): connections not yet taken wait in the listen queue, holding no descriptor.
        // A target loop that ended meanwhile refuses the post: the socket closes with it.
        target->post([this, target, h = std::weak_ptr<ServerHandler>(handler),
                      maxPending = maxPending.load(),
                      s = std::make_shared<tcp::socket>(std::move(sock)), counted]() mutable {
            if (target->ending) return;
            auto ch = std::make_shared<ChannelImpl>(target, std::move(*s), h,
                                                    SocketChannel::CONNECTED, maxPending);
            counted->Release();
            ch->startAccepted();
            std::lock_guard<std::mutex> g(m);
            armAcceptLocked();
        });
        return;
    }
    const bool noDescriptors = NoDescriptorError(ec);
    std::function<void()> makeRoom;
    {
        std::lock_guard<std::mutex> g(m);
        if (ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
            ec == asio::error::try_again) {
            armAcceptLocked();
            return;
        }
        if (ec == asio::error::operation_aborted || stopping) return;
        // Out of descriptors or memory: try again shortly instead of spinning.
        if (noDescriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
            if (!retryTimer) retryTimer = std::make_unique<asio::steady_timer>(loops[0]->ctx);
            retryTimer->expires_after(std::chrono::milliseconds(noDescriptors ? 20 : 200));
            retryTimer->async_wait([this](const asio::error_code& e) {
                if (e) return;
                std::lock_guard<std::mutex> g2(m);
                armAcceptLocked();
            });
            if (noDescriptors && handler) makeRoom = handler->onAcceptShort;
        }
        // Any other error (the socket was shut down): accepting ends.
    }
    // Without the lock: the owner closes connections, whose callbacks may need it.
    if (makeRoom) Guarded("accept", makeRoom);
}

bool TcpServer::Impl::joinThreads() {
    std::vector<std::thread> ts;
    {
        std::lock_guard<std::mutex> g(m);
        ts.swap(threads);
    }
    bool all = true;
    for (auto& t : ts) {
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach();  // a loop ending itself
            all = false;
        } else {
            t.join();
        }
    }
    return all;
}

void TcpServer::Impl::dropLoopsLocked() {
    if (acceptor) {
        if (acceptor->is_open()) {
            asio::error_code ec;
            const int fd = acceptor->release(ec);
            if (!ec) listenFd = fd;
        }
        acceptor.reset();
    }
    retryTimer.reset();
    loops.clear();
}

TcpServer::TcpServer() : impl_(new Impl) {}

TcpServer::~TcpServer() {
    stop(false);
    impl_->joinThreads();
    std::lock_guard<std::mutex> g(impl_->m);
    impl_->retryTimer.reset();
    impl_->acceptor.reset();
    if (impl_->listenFd >= 0) ::close(impl_->listenFd);
    impl_->listenFd = -1;
}

void TcpServer::setThreadNum(int n) { impl_->threadNum = n < 1 ? 1 : n; }

void TcpServer::setMaxPending(size_t bytes) { impl_->maxPending = bytes; }

int TcpServer::createsocket(int port, const char* host) {
    closesocket();
    const char* h = host && *host ? host : "0.0.0.0";
    sockaddr_storage ss{};
    socklen_t len;
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, h, &a4->sin_addr) == 1) {
        a4->sin_family = AF_INET;
        a4->sin_port = htons(static_cast<uint16_t>(port & 0xFFFF));
        len = sizeof *a4;
    } else if (inet_pton(AF_INET6, h, &a6->sin6_addr) == 1) {
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(static_cast<uint16_t>(port & 0xFFFF));
        len = sizeof *a6;
    } else {
        return -1;
    }
    int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        ::close(fd);
        return -1;
    }
    sockaddr_storage bound{};
    socklen_t blen = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen) == 0) {
        impl_->boundPort = ntohs(bound.ss_family == AF_INET6
                                     ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    }
    std::lock_guard<std::mutex> g(impl_->m);
    impl_->listenFd = fd;
    if (impl_->running && !impl_->stopping && !impl_->loops.empty()) {
        // Listening again while the loops run: hand the socket to the first loop.
        impl_->acceptor = std::make_unique<tcp::acceptor>(impl_->loops[0]->ctx);
        asio::error_code ec;
        impl_->acceptor->assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
        if (ec) {
            impl_->acceptor.reset();
        } else {
            impl_->listenFd = -1;
            impl_->armAcceptLocked();
        }
    }
    return fd;
}

void TcpServer::shutdownListen() {
    std::lock_guard<std::mutex> g(impl_->m);
    int fd = impl_->acceptor && impl_->acceptor->is_open() ? impl_->acceptor->native_handle()
                                                             : impl_->listenFd;
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void TcpServer::closesocket() {
    std::lock_guard<std::mutex> g(impl_->m);
    if (impl_->acceptor) {
        asio::error_code ec;
        impl_->acceptor->close(ec);  // the port is free when this returns
    }
    if (impl_->listenFd >= 0) ::close(impl_->listenFd);
    impl_->listenFd = -1;
}

bool TcpServer::prepare() {
    Impl& I = *impl_;
    {
        std::lock_guard<std::mutex> g(I.m);
        if (I.running && !I.stopping) return true;
    }
    // Loops of an earlier run, told to end by stop: their descriptors go before new ones
    // are made.
    I.joinThreads();

    std::lock_guard<std::mutex> g(I.m);
    I.dropLoopsLocked();
    bool v6 = false;
    if (I.listenFd >= 0) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        if (::getsockname(I.listenFd, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
            v6 = ss.ss_family == AF_INET6;
    }

    std::vector<std::shared_ptr<Loop>> loops;
    std::vector<std::thread> threads;
    std::unique_ptr<tcp::acceptor> acceptor;
    auto gate = std::make_shared<StartGate>();
    // What was made ends at once (a loop no thread runs needs no end); the listening socket
    // stays raw, for the caller to close.
    auto unmake = [&] {
        acceptor.reset();
        for (size_t i = 0; i < threads.size(); ++i) EndLoop(loops[i]);
        gate->Open();
        for (auto& t : threads) t.join();
    };
    try {
        for (int i = 0; i < I.threadNum; ++i) loops.push_back(std::make_shared<Loop>());
        for (auto& loop : loops) {
            threads.emplace_back([loop, gate] {
                gate->WaitOpen();
                loop->post([gate] { gate->Ran(); });
                loop->run();
            });
        }
        if (I.listenFd >= 0) {
            acceptor = std::make_unique<tcp::acceptor>(loops[0]->ctx);
            asio::error_code ec;
            acceptor->assign(v6 ? tcp::v6() : tcp::v4(), I.listenFd, ec);
            // A socket its loop cannot watch would never be accepted from.
            if (ec) {
                unmake();
                return false;
            }
        }
    } catch (const std::exception&) {
        unmake();
        return false;
    }

    I.handler = std::make_shared<ServerHandler>();
    I.handler->onConnection = onConnection;
    I.handler->onMessage = onMessage;
    I.handler->onAcceptShort = onAcceptShort;
    I.handler->conns = &I.conns;
    I.loops = std::move(loops);
    I.threads = std::move(threads);
    I.gate = std::move(gate);
    if (acceptor) {
        I.acceptor = std::move(acceptor);
        I.listenFd = -1;
    }
    I.stopping = false;
    I.started = false;
    I.running = true;
    I.armAcceptLocked();
    return true;
}

bool TcpServer::start() {
    if (!prepare()) return false;
    std::shared_ptr<StartGate> gate;
    size_t n;
    {
        std::lock_guard<std::mutex> g(impl_->m);
        if (impl_->stopping) return false;  // stopped since
        if (impl_->started) return true;
        impl_->started = true;
        gate = impl_->gate;
        n = impl_->threads.size();
    }
    gate->Open();
    gate->WaitRunning(n);
    return true;
}

void TcpServer::stop(bool wait) {
    {
        std::lock_guard<std::mutex> g(impl_->m);
        if (impl_->running && !impl_->stopping) {
            impl_->stopping = true;
            if (impl_->acceptor) {
                asio::error_code ec;
                impl_->acceptor->cancel(ec);
            }
            if (impl_->retryTimer) impl_->retryTimer->cancel();
            for (auto& l : impl_->loops) EndLoop(l);
            // Prepared and never started: the threads run only to end.
            if (impl_->gate) impl_->gate->Open();
        }
    }
    if (wait && impl_->joinThreads()) {
        std::lock_guard<std::mutex> g(impl_->m);
        if (impl_->stopping) impl_->dropLoopsLocked();
    }
}

size_t TcpServer::connectionNum() const { return impl_->conns.load(); }

int TcpServer::port() const { return impl_->boundPort.load(); }

size_t TcpClient::unsentTotal() { return g_clientUnsent.load(); }

bool TcpClient::prepareLoops() { return ClientPool::instance().prepare(); }

void TcpClient::releaseLoops() { ClientPool::instance().release(); }

// ---------------------------------------------------------------- client

struct TcpClient::Impl : ChannelOwner {
    std::mutex m;
    std::condition_variable cv;
    bool stopped = false;  // no callback starts after this
    int inCallback = 0;
    std::thread::id callbackThread;
    ConnectionCallback onConnection;
    MessageCallback onMessage;
    ConnectionCallback onWriteComplete;
    size_t maxPending = TcpClient::kDefaultMaxPending;
    int stallMs = 0;
    std::shared_ptr<ChannelImpl> ch;
    tcp::endpoint ep;

    template <typename F>
    void call(F&& f) {
        {
            std::lock_guard<std::mutex> g(m);
            if (stopped) return;
            ++inCallback;
            callbackThread = std::this_thread::get_id();
        }
        struct Done {
            Impl* i;
            ~Done() {
                std::lock_guard<std::mutex> g(i->m);
                if (--i->inCallback == 0) i->cv.notify_all();
            }
        } done{this};
        f();
    }
    void chConnected(const std::shared_ptr<ChannelImpl>& c) override {
        call([&] { if (onConnection) onConnection(c); });
    }
    void chData(const std::shared_ptr<ChannelImpl>& c, Buffer* buf) override {
        call([&] { if (onMessage) onMessage(c, buf); });
    }
    void chClosed(const std::shared_ptr<ChannelImpl>& c) override {
        call([&] { if (onConnection) onConnection(c); });
    }
    void chWritten(const std::shared_ptr<ChannelImpl>& c) override {
        call([&] { if (onWriteComplete) onWriteComplete(c); });
    }
};

TcpClient::TcpClient() : impl_(std::make_shared<Impl>()) {}

TcpClient::~TcpClient() {
    std::shared_ptr<ChannelImpl> ch;
    {
        std::lock_guard<std::mutex> g(impl_->m);
        impl_->stopped = true;
        ch = impl_->ch;
    }
    if (ch) ch->close();
}

void TcpClient::setMaxPending(size_t bytes) {
    std::lock_guard<std::mutex> g(impl_->m);
    impl_->maxPending = bytes;
}

void TcpClient::setStallTimeout(int ms) {
    std::lock_guard<std::mutex> g(impl_->m);
    impl_->stallMs = ms > 0 ? ms : 0;
}

int TcpClient::createsocket(int remote_port, const char* remote_host) {
    asio::error_code ec;
    asio::ip::address addr = asio::ip::make_address(remote_host ? remote_host : "", ec);
    if (ec) return -1;
    std::shared_ptr<Loop> loop = ClientPool::instance().pick();
    if (!loop) return -1;
    std::shared_ptr<ChannelImpl> old;
    {
        std::lock_guard<std::mutex> g(impl_->m);
        old = impl_->ch;
        impl_->ep = tcp::endpoint(addr, static_cast<uint16_t>(remote_port & 0xFFFF));
        impl_->ch = std::make_shared<ChannelImpl>(loop, tcp::socket(loop->ctx),
                                                  std::weak_ptr<ChannelOwner>(impl_),
                                                  SocketChannel::OPENED, impl_->maxPending,
                                                  impl_->stallMs);
        channel = impl_->ch;
    }
    if (old) old->close();
    return 0;
}

void TcpClient::start() {
    std::shared_ptr<ChannelImpl> ch;
    tcp::endpoint ep;
    {
        std::lock_guard<std::mutex> g(impl_->m);
        if (impl_->stopped || !impl_->ch || impl_->ch->status() != SocketChannel::OPENED) return;
        impl_->onConnection = onConnection;
        impl_->onMessage = onMessage;
        impl_->onWriteComplete = onWriteComplete;
        ch = impl_->ch;
        ep = impl_->ep;
    }
    ch->markConnecting();
    // A loop that ended (at process exit) refuses it: the channel then never connects.
    ch->loop()->post([ch, ep] {
        ch->connect(ep, std::chrono::milliseconds(kConnectTimeoutMs));
    });
}

void TcpClient::stop(bool wait) {
    std::unique_lock<std::mutex> g(impl_->m);
    impl_->stopped = true;
    std::shared_ptr<ChannelImpl> ch = impl_->ch;
    g.unlock();
    if (ch) ch->close();
    if (!wait) return;
    g.lock();
    const auto me = std::this_thread::get_id();
    impl_->cv.wait(g, [&] { return impl_->inCallback == 0 || impl_->callbackThread == me; });
}

}  // namespace hv
