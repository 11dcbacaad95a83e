/*
 * Runs one TCP connection on its poller's thread, from connect or an adopted descriptor to close.
 * Input goes from a readiness wait through onReadable() to the read callback. Output goes from
 * send() into a queue that a posted flush() writes, falling back to a writability wait and a stall
 * timer when the kernel takes no more. The connection state gates each step: asynchronous handlers
 * hold the socket weakly and check the state again before acting. Errors meet in emitErr(), which
 * closes first and then reports.
 */
#include "toolkit/Network/Socket.h"

#include <asio.hpp>
#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "toolkit/Network/sockutil.h"
#include "toolkit/Poller/EventPollerPool.h"
#include "toolkit/Util/logger.h"

namespace toolkit {

StatisticImp(Socket);

namespace {
// Atomic because sockets may be created on several threads at once. It is incremented before use,
// so the first id is "1".
std::atomic<uint64_t> s_socket_id{0};

// Steady clock: the send time limit is a difference of two readings, and a change of the wall
// clock must not stretch or shorten it.
uint64_t nowMs() {
    return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The read buffer of this poller thread. Lent to each read and taken back unless the
// receiver kept the buffer.
thread_local std::unique_ptr<char[]> t_read_storage;

// Maps failures of the direct recv and send calls. The errno value is kept as the custom code, so
// the exact cause survives even where several map to one ErrCode: EPIPE and ECONNRESET both become
// Err_reset.
SockException errnoToException(int err) {
    switch (err) {
    case ECONNRESET:
    case EPIPE:
        return SockException(Err_reset, strerror(err), err);
    case ETIMEDOUT:
        return SockException(Err_timeout, strerror(err), err);
    case ECONNREFUSED:
        return SockException(Err_refused, strerror(err), err);
    default:
        return SockException(Err_other, strerror(err), err);
    }
}

// The same mapping for errors delivered by asio, with the name lookup errors added. Codes not
// listed become Err_other and keep their message and value.
SockException ecToException(const std::error_code &ec) {
    if (ec == asio::error::connection_refused) {
        return SockException(Err_refused, ec.message(), ec.value());
    }
    if (ec == asio::error::timed_out) {
        return SockException(Err_timeout, ec.message(), ec.value());
    }
    if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe) {
        return SockException(Err_reset, ec.message(), ec.value());
    }
    if (ec == asio::error::eof) {
        return SockException(Err_eof, ec.message(), ec.value());
    }
    if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again ||
        ec == asio::error::no_data) {
        return SockException(Err_dns, ec.message(), ec.value());
    }
    return SockException(Err_other, ec.message(), ec.value());
}
} // namespace

// Keeps the asio types out of the header. All four objects use the poller's io_context, so their
// handlers run where that context is run.
struct Socket::Impl {
    explicit Impl(asio::io_context &io) : sock(io), resolver(io), connect_timer(io), send_timer(io) {}
    asio::ip::tcp::socket sock;
    asio::ip::tcp::resolver resolver;
    asio::steady_timer connect_timer;
    asio::steady_timer send_timer;
};

// The custom deleter matters here: closing touches asio objects and poller-only state, so the last
// reference may be dropped on another thread without the destructor running there.
Socket::Ptr Socket::createSocket(const EventPoller::Ptr &poller_in) {
    auto poller = poller_in ? poller_in : EventPollerPool::Instance().getPoller();
    return makeOnPollerShared<Socket>(poller, poller);
}

Socket::Socket(const EventPoller::Ptr &poller)
    : _poller(poller), _id(std::to_string(++s_socket_id)), _impl(new Impl(poller->getIoContext())) {}

// Closes without calling a callback. Handlers still pending find their weak reference expired and
// return.
Socket::~Socket() {
    closeInternal();
}

void Socket::setOnRead(onReadCB cb) {
    _on_read = std::move(cb);
}

void Socket::setOnErr(onErrCB cb) {
    _on_err = std::move(cb);
}

void Socket::setOnFlush(onFlushCB cb) {
    _on_flush = std::move(cb);
    ++_on_flush_sets;
}

int Socket::rawFD() const {
    return _impl->sock.is_open() ? _impl->sock.native_handle() : -1;
}

////////////////////////////////////////////////////////////////////////////////
// Connection set-up

void Socket::connect(const std::string &host, uint16_t port, const onConnectCB &cb, float timeout_sec,
                     const std::string &local_ip, uint16_t local_port) {
    if (!_poller->isCurrentThread()) {
        // Held weakly, so a queued call does not prolong the socket's life. If the socket is gone
        // by then, the attempt is dropped and cb is not called.
        std::weak_ptr<Socket> weak = shared_from_this();
        _poller->async(
            [weak, host, port, cb, timeout_sec, local_ip, local_port]() {
                if (auto self = weak.lock()) {
                    self->connect(host, port, cb, timeout_sec, local_ip, local_port);
                }
            },
            false);
        return;
    }
    // A socket is good for one connection: closing leads to Closed, not back to Idle. The refusal
    // is posted as a task, so cb does not run inside this call, and the attempt in progress keeps
    // its own callback.
    if (_state != State::Idle) {
        _poller->async([cb]() { cb(SockException(Err_other, "socket already in use")); }, false);
        return;
    }
    // Set before anything asynchronous starts, because the timer, resolver and connect handlers
    // take Connecting as the sign that this attempt is still undecided.
    _state = State::Connecting;
    _connect_cb = cb;
    std::weak_ptr<Socket> weak = shared_from_this();

    // One timer covers name lookup and connecting together. 2.5 seconds gives 2500 ms; zero or a
    // negative value gives 5000 ms.
    auto ms = timeout_sec > 0 ? (int64_t)(timeout_sec * 1000) : 5000;
    _impl->connect_timer.expires_after(std::chrono::milliseconds(ms));
    _impl->connect_timer.async_wait([weak](const std::error_code &ec) {
        auto self = weak.lock();
        // The abort check alone is not enough: a timer that expired just before being cancelled
        // still delivers success, and only the state shows that the attempt is already over.
        if (!self || ec == asio::error::operation_aborted || self->_state != State::Connecting) {
            return;
        }
        ThreadLoadCounter::BusyScope busy(*self->_poller);
        self->connectFailed(SockException(Err_timeout, "connect timeout"));
    });

    // Shared by the literal address and the lookup path. With a literal address it runs inside
    // connect(), so a failure to open or bind calls the connect callback before connect() returns.
    auto do_connect = [weak, local_ip, local_port](const asio::ip::tcp::endpoint &ep) {
        auto self = weak.lock();
        if (!self || self->_state != State::Connecting) {
            return;
        }
        std::error_code ec;
        auto &sock = self->_impl->sock;
        sock.open(ep.protocol(), ec);
        if (!ec && (local_port || !local_ip.empty())) {
            sock.set_option(asio::socket_base::reuse_address(true), ec);
            // With only a local port given, the wildcard address must be of the same family as the
            // target, or the bind would fail. With only a local address, port 0 lets the system
            // choose.
            auto addr = local_ip.empty()
                            ? (ep.protocol() == asio::ip::tcp::v6() ? asio::ip::address(asio::ip::address_v6::any())
                                                                    : asio::ip::address(asio::ip::address_v4::any()))
                            : asio::ip::make_address(local_ip, ec);
            if (!ec) {
                sock.bind(asio::ip::tcp::endpoint(addr, local_port), ec);
            }
        }
        if (ec) {
            self->connectFailed(ecToException(ec));
            return;
        }
        sock.async_connect(ep, [weak](const std::error_code &ec) {
            auto self = weak.lock();
            // After a timeout or close the attempt has been reported or dropped already, so a late
            // result must not reach the callback again.
            if (!self || ec == asio::error::operation_aborted || self->_state != State::Connecting) {
                return;
            }
            ThreadLoadCounter::BusyScope busy(*self->_poller);
            if (ec) {
                self->connectFailed(ecToException(ec));
                return;
            }
            self->onConnected();
        });
    };

    std::error_code ec;
    // A numeric address needs no lookup. A parse error here is no failure; it just means that host
    // is a name to resolve.
    auto addr = asio::ip::make_address(host, ec);
    if (!ec) {
        do_connect(asio::ip::tcp::endpoint(addr, port));
        return;
    }
    _impl->resolver.async_resolve(
        host, std::to_string(port),
        [weak, host, do_connect](const std::error_code &ec, asio::ip::tcp::resolver::results_type results) {
            auto self = weak.lock();
            if (!self || ec == asio::error::operation_aborted || self->_state != State::Connecting) {
                return;
            }
            ThreadLoadCounter::BusyScope busy(*self->_poller);
            if (ec || results.empty()) {
                self->connectFailed(
                    SockException(Err_dns, "resolve " + host + " failed: " + (ec ? ec.message() : "no address")));
                return;
            }
            // Prefer IPv4: embedded networks rarely route IPv6.
            auto chosen = results.begin()->endpoint();
            // Takes the first IPv4 entry, or the very first entry if there is none. Given one IPv6
            // and then two IPv4 results, the second is used. Only the chosen address is tried.
            for (auto &entry : results) {
                if (entry.endpoint().protocol() == asio::ip::tcp::v4()) {
                    chosen = entry.endpoint();
                    break;
                }
            }
            do_connect(chosen);
        });
}

// Ends an attempt. The socket is closed before the callback runs, so the callback sees its final
// state, and pending handlers of this attempt find it no longer Connecting.
void Socket::connectFailed(const SockException &ex) {
    closeInternal();
    // Moved to a local first, so that it runs at most once and whatever it captured is released on
    // return.
    auto cb = std::move(_connect_cb);
    _connect_cb = nullptr;
    if (cb) {
        try {
            cb(ex);
        } catch (std::exception &e) {
            ErrorL << "connect callback threw: " << e.what();
        }
    }
}

// The order matters: state and addresses are set before the callback, so it can send and query the
// peer at once. Reading starts after it, so it can still install a read callback, pause input or
// close; startRead() checks the state again.
void Socket::onConnected() {
    std::error_code ec;
    _impl->connect_timer.cancel();
    _impl->sock.set_option(asio::ip::tcp::no_delay(true), ec);
    _state = State::Connected;
    _alive = true;
    cacheAddresses();
    auto cb = std::move(_connect_cb);
    _connect_cb = nullptr;
    if (cb) {
        try {
            cb(SockException());
        } catch (std::exception &e) {
            ErrorL << "connect callback threw: " << e.what();
        }
    }
    startRead();
}

// Owns fd from the moment of the call. Until the asio socket has adopted it, each failure path
// closes it by hand; after that closeInternal() does.
bool Socket::attachFd(int fd) {
    if (_state != State::Idle) {
        ::close(fd);
        return false;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    // asio must be told the protocol when adopting a descriptor, so the address family is read
    // from the descriptor itself.
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0) {
        WarnL << "getsockname failed: " << strerror(errno);
        ::close(fd);
        return false;
    }
    std::error_code ec;
    _impl->sock.assign(ss.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
    if (ec) {
        WarnL << "cannot adopt accepted socket: " << ec.message();
        ::close(fd);
        return false;
    }
    _impl->sock.set_option(asio::ip::tcp::no_delay(true), ec);
    _state = State::Connected;
    _alive = true;
    cacheAddresses();
    startRead();
    return true;
}

// Must run while the descriptor is open, since the addresses are read from it. The lock is for the
// getters, which other threads may call meanwhile.
void Socket::cacheAddresses() {
    auto fd = rawFD();
    std::lock_guard<std::mutex> lck(_addr_mtx);
    _local_ip = SockUtil::get_local_ip(fd);
    _local_port = SockUtil::get_local_port(fd);
    _peer_ip = SockUtil::get_peer_ip(fd);
    _peer_port = SockUtil::get_peer_port(fd);
}

std::string Socket::get_local_ip() {
    std::lock_guard<std::mutex> lck(_addr_mtx);
    return _local_ip;
}

uint16_t Socket::get_local_port() {
    std::lock_guard<std::mutex> lck(_addr_mtx);
    return _local_port;
}

std::string Socket::get_peer_ip() {
    std::lock_guard<std::mutex> lck(_addr_mtx);
    return _peer_ip;
}

uint16_t Socket::get_peer_port() {
    std::lock_guard<std::mutex> lck(_addr_mtx);
    return _peer_port;
}

////////////////////////////////////////////////////////////////////////////////
// Input

void Socket::enableRecv(bool enabled) {
    if (!_poller->isCurrentThread()) {
        std::weak_ptr<Socket> weak = shared_from_this();
        _poller->async(
            [weak, enabled]() {
                if (auto self = weak.lock()) {
                    self->enableRecv(enabled);
                }
            },
            false);
        return;
    }
    // Pausing does not cancel a wait already pending. When that wait ends, onReadable() sees the
    // flag and returns without reading or waiting again, so resuming has to start a new wait.
    _recv_enabled = enabled;
    if (enabled) {
        startRead();
    }
}

// Keeps at most one read wait pending. Without the flag, resuming input repeatedly would stack up
// waits and run onReadable() several times for one event.
void Socket::startRead() {
    if (_state != State::Connected || !_recv_enabled || _read_waiting) {
        return;
    }
    _read_waiting = true;
    awaitReady(false);
}

void Socket::awaitReady(bool writable) {
    std::weak_ptr<Socket> weak = shared_from_this();
    auto what = writable ? asio::ip::tcp::socket::wait_write : asio::ip::tcp::socket::wait_read;
    // Waits for readiness only and moves no data. The handler does its own non-blocking call, so
    // no buffer is tied up while a connection is idle.
    _impl->sock.async_wait(what, [weak, writable](const std::error_code &ec) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        (writable ? self->_write_waiting : self->_read_waiting) = false;
        if (ec) {
            // An aborted wait comes from closing the socket here and is not an error to report.
            if (ec != asio::error::operation_aborted && self->_state == State::Connected) {
                self->emitErr(ecToException(ec));
            }
            return;
        }
        ThreadLoadCounter::BusyScope busy(*self->_poller);
        if (writable) {
            self->flush();
        } else {
            self->onReadable();
        }
    });
}

// Lends the thread's storage to a buffer, receives into it, passes it to the callback and takes
// the storage back, for up to four rounds. With 300000 bytes waiting, four reads of 65536 take
// 262144 and the remaining 37856 are left for the next wake-up.
void Socket::onReadable() {
    // Copied: the callback may replace itself or close the socket.
    auto cb = _on_read;
    // A few full reads per wake-up, then let the other sockets of this poller run.
    for (int round = 0; round < 4; ++round) {
        // Checked in each round, because the callback of the previous one may have closed the
        // socket or paused reading.
        if (_state != State::Connected || !_recv_enabled) {
            return;
        }
        // Empty on the thread's first read and after a receiver kept the previous buffer, storage
        // included.
        if (!t_read_storage) {
            t_read_storage.reset(new char[kMaxReadBytes]);
        }
        auto buf = BufferRaw::create();
        buf->adoptStorage(t_read_storage.release(), kMaxReadBytes);
        auto reclaim = [&buf]() {
            // A count of one means that no receiver holds the buffer, so its storage can be
            // reused. Otherwise taking it back would let the next read overwrite data still in
            // use.
            if (buf.use_count() == 1) {
                size_t cap;
                t_read_storage.reset(buf->releaseStorage(cap));
            }
        };
        ssize_t n;
        do {
            // MSG_DONTWAIT keeps a wake-up without data from blocking every socket of this poller.
            // A call interrupted by a signal is simply repeated.
            n = ::recv(rawFD(), buf->data(), kMaxReadBytes, MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);

        if (n == 0) {
            reclaim();
            emitErr(SockException(Err_eof, "end of file"));
            return;
        }
        if (n < 0) {
            // Saved first, since releasing the buffer may change errno.
            int err = errno;
            reclaim();
            if (err == EAGAIN || err == EWOULDBLOCK) {
                break;
            }
            emitErr(errnoToException(err));
            return;
        }
        buf->setSize((size_t)n);
        _recv_total.fetch_add((uint64_t)n, std::memory_order_relaxed);
        if (cb) {
            try {
                cb(buf);
            } catch (std::exception &ex) {
                // A throwing receiver ends the connection. The storage is taken back before
                // emitErr(), whose callback may run other code on this thread.
                reclaim();
                emitErr(SockException(Err_other, std::string("exception while reading: ") + ex.what()));
                return;
            }
        }
        reclaim();
        // A short read suggests that the kernel buffer is drained, so the extra call that would
        // return EAGAIN is saved. If more has arrived, the next wait ends at once.
        if ((size_t)n < kMaxReadBytes) {
            break;
        }
    }
    // Waits again after a drained read or the fourth round. Does nothing if the callback closed
    // the socket or paused input.
    startRead();
}

////////////////////////////////////////////////////////////////////////////////
// Output

ssize_t Socket::send(std::string buf, bool try_flush) {
    if (buf.empty()) {
        return 0;
    }
    return send(std::make_shared<BufferString>(std::move(buf)), try_flush);
}

ssize_t Socket::send(const char *buf, size_t size, bool try_flush) {
    if (!buf) {
        return -1;
    }
    // Zero stands for a NUL-terminated string. Binary data needs its length given, and an empty
    // string ends as 0 with nothing queued.
    if (size == 0) {
        size = strlen(buf);
    }
    if (size == 0) {
        return 0;
    }
    auto raw = BufferRaw::create();
    raw->assign(buf, size);
    return send(std::move(raw), try_flush);
}

ssize_t Socket::send(Buffer::Ptr buf, bool try_flush) {
    if (!buf) {
        return -1;
    }
    auto size = buf->size();
    if (size == 0) {
        return 0;
    }
    if (!_poller->isCurrentThread()) {
        // The state belongs to the poller thread, so other threads check the atomic flag instead.
        // The size returned below means handed over, not queued: the result of the later send is
        // discarded, and that send can still be refused.
        if (!_alive.load()) {
            return -1;
        }
        std::weak_ptr<Socket> weak = shared_from_this();
        _poller->async(
            [weak, buf, try_flush]() {
                if (auto self = weak.lock()) {
                    self->send(buf, try_flush);
                }
            },
            false);
        return (ssize_t)size;
    }
    // The overflow flag refuses further output between hitting the cap and the posted task that
    // closes the socket.
    if (_state != State::Connected || _overflow) {
        return -1;
    }
    // Counts the memory held rather than the payload. With a cap of 33554432 and 33500000 held, a
    // 100-byte payload in a 65536-byte buffer makes 33565536 and is refused, though the payload
    // alone would fit.
    if (_max_send_bytes && _send_buf.memSize() + std::max(size, buf->getCapacity()) > _max_send_bytes) {
        _overflow = true;
        WarnL << "socket " << _id << " (" << get_peer_ip() << ":" << get_peer_port() << ") has more than "
              << _max_send_bytes << " bytes of output waiting, closing it";
        // Closed from a fresh task, not from inside the caller's own send.
        std::weak_ptr<Socket> weak = shared_from_this();
        _poller->async(
            [weak]() {
                if (auto self = weak.lock()) {
                    self->emitErr(SockException(Err_other, "send buffer overflow"));
                }
            },
            false);
        return -1;
    }
    _send_buf.push(std::move(buf));
    // The queue itself is for the poller thread; these atomic copies are what other threads read.
    _send_count.store(_send_buf.count(), std::memory_order_relaxed);
    _send_bytes.store(_send_buf.remainSize(), std::memory_order_relaxed);
    if (try_flush) {
        postFlush();
    }
    return (ssize_t)size;
}

// Gathers output: ten sends in one poller turn post one flush. While a writability wait is pending
// nothing is posted, since the end of that wait flushes.
void Socket::postFlush() {
    if (_flush_posted || _write_waiting) {
        return;
    }
    _flush_posted = true;
    std::weak_ptr<Socket> weak = shared_from_this();
    asio::post(_impl->sock.get_executor(), [weak]() {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        ThreadLoadCounter::BusyScope busy(*self->_poller);
        // Cleared before flushing, so that a send from the flush callback can post the next flush.
        self->_flush_posted = false;
        self->flush();
    });
}

// Three outcomes: true when the queue is empty, false with err 0 when output remains, false with
// an errno value when the write failed.
bool Socket::writeQueue(int &err) {
    err = 0;
    if (_send_buf.empty()) {
        return true;
    }
    // MSG_NOSIGNAL turns a write to a broken connection into EPIPE instead of a SIGPIPE that could
    // end the process.
    auto n = _send_buf.send(rawFD(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
        err = errno;
        return false;
    }
    if (n > 0) {
        _sent_total.fetch_add((uint64_t)n, std::memory_order_relaxed);
        // Only bytes actually taken count as progress, so the time limit applies to a stalled peer
        // and not to a slow but moving one.
        _last_send_progress_ms = nowMs();
    }
    _send_count.store(_send_buf.count(), std::memory_order_relaxed);
    _send_bytes.store(_send_buf.remainSize(), std::memory_order_relaxed);
    return _send_buf.empty();
}

// Calls the flush callback only when this call emptied a queue that held something; an empty queue
// returns early.
void Socket::flush() {
    if (_state != State::Connected || _write_waiting || _send_buf.empty()) {
        return;
    }
    int err;
    if (!writeQueue(err)) {
        if (err) {
            emitErr(errnoToException(err));
            return;
        }
        waitWritable();
        return;
    }
    _busy = false;
    if (_on_flush) {
        // Taken out for the call rather than copied (a copy costs an allocation per drain of every
        // player's socket), and put back unless the callback set another one or asked to stop.
        auto cb = std::move(_on_flush);
        _on_flush = nullptr;
        const uint64_t set_count = _on_flush_sets;
        bool keep = true;
        try {
            keep = cb();
        } catch (std::exception &ex) {
            // The callback has been taken out and is not put back, as the connection ends here.
            emitErr(SockException(Err_other, std::string("exception in flush callback: ") + ex.what()));
            return;
        }
        // If the count was 3 and the callback called setOnFlush(), it is now 4, and the old
        // callback is dropped even when it returned true. This also holds when it was replaced by
        // null.
        if (keep && set_count == _on_flush_sets) {
            _on_flush = std::move(cb);
        }
    }
}

void Socket::waitWritable() {
    // Later waits of the same stall find the flag set and keep the time of the last progress, so
    // repeated waits do not extend the limit.
    if (!_busy.exchange(true)) {
        // The time limit counts from when output first stalled.
        _last_send_progress_ms = nowMs();
    }
    _write_waiting = true;
    armSendTimer();
    awaitReady(true);
}

// One timer at a time, set to what remains of the limit: with 10 seconds allowed and the last
// progress 4000 ms ago, it runs 6000 ms.
void Socket::armSendTimer() {
    if (_send_timeout_sec == 0 || _send_timer_armed) {
        return;
    }
    uint64_t limit = (uint64_t)_send_timeout_sec * 1000;
    auto elapsed = nowMs() - _last_send_progress_ms;
    _send_timer_armed = true;
    _impl->send_timer.expires_after(std::chrono::milliseconds(elapsed < limit ? limit - elapsed : 0));
    std::weak_ptr<Socket> weak = shared_from_this();
    _impl->send_timer.async_wait([weak](const std::error_code &ec) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        self->_send_timer_armed = false;
        if (ec == asio::error::operation_aborted || self->_state != State::Connected) {
            return;
        }
        // The output drained or the limit was switched off meanwhile. The timer lapses, and the
        // next stall arms it again.
        if (!self->_write_waiting || self->_send_timeout_sec == 0) {
            return;
        }
        ThreadLoadCounter::BusyScope busy(*self->_poller);
        if (nowMs() - self->_last_send_progress_ms >= (uint64_t)self->_send_timeout_sec * 1000) {
            self->emitErr(SockException(Err_timeout, "send timeout"));
            return;
        }
        // Progress does not restart the timer; it is settled here. With a 10 second limit armed at
        // 0 and progress at 7, it fires at 10, finds 3 seconds elapsed and runs 7 more.
        self->armSendTimer();
    });
}

void Socket::setSendTimeOutSecond(uint32_t second) {
    if (!_poller->isCurrentThread()) {
        std::weak_ptr<Socket> weak = shared_from_this();
        _poller->async(
            [weak, second]() {
                if (auto self = weak.lock()) {
                    self->setSendTimeOutSecond(second);
                }
            },
            false);
        return;
    }
    _send_timeout_sec = second;
    // Needed when the limit was 0 as the stall began and no timer runs. A timer already running
    // keeps its expiry, and its handler then applies the new value.
    if (_write_waiting) {
        armSendTimer();
    }
}

void Socket::setMaxSendBufferBytes(size_t bytes) {
    if (!_poller->isCurrentThread()) {
        std::weak_ptr<Socket> weak = shared_from_this();
        _poller->async(
            [weak, bytes]() {
                if (auto self = weak.lock()) {
                    self->setMaxSendBufferBytes(bytes);
                }
            },
            false);
        return;
    }
    // Applies from the next send; output already queued stays.
    _max_send_bytes = bytes;
}

////////////////////////////////////////////////////////////////////////////////
// Close

void Socket::closeInternal() {
    // The common end for failed connects, errors, closeSock() and the destructor, so it may run
    // more than once. The state changes before the cancels, because handlers already due to run
    // with success are stopped only by their state check.
    _state = State::Closed;
    _alive = false;
    _busy = false;
    _write_waiting = false;
    std::error_code ec;
    if (_impl) {
        _impl->connect_timer.cancel();
        _impl->send_timer.cancel();
        _impl->resolver.cancel();
        _impl->sock.close(ec);
    }
    // Discards output not yet written. The byte totals and cached addresses are kept for reading
    // after the close.
    _send_buf.clear();
    _send_count = 0;
    _send_bytes = 0;
}

void Socket::closeSock() {
    if (!_poller->isCurrentThread()) {
        std::weak_ptr<Socket> weak = shared_from_this();
        _poller->async(
            [weak]() {
                if (auto self = weak.lock()) {
                    self->closeSock();
                }
            },
            false);
        return;
    }
    // Dropped so that closing during a connection attempt stays silent.
    _connect_cb = nullptr;
    closeInternal();
}

bool Socket::emitErr(const SockException &err) noexcept {
    if (!_poller->isCurrentThread()) {
        std::weak_ptr<Socket> weak;
        try {
            // Throws when no shared_ptr owns the socket any more. This function is noexcept, so it
            // is caught and reported as false.
            weak = shared_from_this();
        } catch (...) {
            return false;
        }
        _poller->async(
            [weak, err]() {
                if (auto self = weak.lock()) {
                    self->emitErr(err);
                }
            },
            false);
        // Means only that the error was handed over; the socket may turn out to be closed when the
        // task runs.
        return true;
    }
    // Before the connection is made, the connect callback is the one that hears of the failure,
    // not the error callback.
    if (_state == State::Connecting) {
        connectFailed(err);
        return true;
    }
    if (_state != State::Connected) {
        return false;
    }
    if (err.getErrCode() == Err_shutdown && !_send_buf.empty()) {
        // Our own close: give what is queued (a last reply, a TLS close_notify) the chance
        // to leave, as far as the kernel takes it without waiting.
        int e;
        // The result is ignored, as the socket closes either way and whatever remains is discarded
        // below.
        writeQueue(e);
    }
    // Closed before the callback runs, so a nested emitErr() from it returns false and the error
    // is reported once. Moving the callback out also releases what it captured, which may include
    // references back to the socket.
    closeInternal();
    auto cb = std::move(_on_err);
    _on_err = nullptr;
    if (cb) {
        try {
            cb(err);
        } catch (std::exception &ex) {
            ErrorL << "error callback of socket " << _id << " threw: " << ex.what();
        } catch (...) {
            ErrorL << "error callback of socket " << _id << " threw";
        }
    }
    return true;
}

} // namespace toolkit
