#pragma once
// A TCP socket owned by one poller. All of its operations run on that poller's
// thread; send() and emitErr() called from another thread are handed over to it.
//
// Output: send() queues shared buffers without copying; the queue is written with one
// gathering sendmsg() per flush, at the end of the current poller turn. The queue is
// observable (getSendBufferCount/Bytes, isSocketBusy) so that callers can bound slow
// readers; it is also capped (setMaxSendBufferBytes) and a peer that takes nothing for
// setSendTimeOutSecond() seconds is dropped.
//
// Input: every readiness event reads at most kMaxReadBytes into a buffer that the
// poller thread reuses; the data goes straight to the read callback and the socket
// never queues input of its own. A consumer that cannot keep up stops reading with
// enableRecv(false): the kernel buffers fill, TCP flow control stalls the peer, and
// memory stays bounded. A callback that keeps a received buffer simply gets a fresh
// one next time.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "toolkit/Network/Buffer.h"
#include "toolkit/Network/SockException.h"
#include "toolkit/Poller/EventPoller.h"
#include "toolkit/Util/ObjectStatistic.h"

namespace toolkit {

class SockInfo {
public:
    virtual ~SockInfo() = default;
    virtual std::string get_local_ip() = 0;
    virtual uint16_t get_local_port() = 0;
    virtual std::string get_peer_ip() = 0;
    virtual uint16_t get_peer_port() = 0;
    virtual std::string getIdentifier() const { return ""; }
};

// Creates objects owned by a poller: whichever thread drops the last reference, the
// object is destroyed on the poller's own thread (or at once if that poller stopped).
// The deleter holds its poller weakly: it lives as long as the last weak reference to the object,
// and such a reference inside one of the poller's own pending operations would otherwise keep the
// poller alive for ever.
template <typename T, typename... Args>
std::shared_ptr<T> makeOnPollerShared(const EventPoller::Ptr &poller, Args &&...args) {
    std::weak_ptr<EventPoller> weak_poller = poller;
    return std::shared_ptr<T>(new T(std::forward<Args>(args)...), [weak_poller](T *obj) {
        auto poller = weak_poller.lock();
        if (!poller || poller->isCurrentThread()) {
            delete obj;
            return;
        }
        auto holder = std::make_shared<std::unique_ptr<T>>(obj);
        poller->async([holder]() { holder->reset(); }, false);
    });
}

class Socket : public SockInfo, public std::enable_shared_from_this<Socket>, public noncopyable {
public:
    using Ptr = std::shared_ptr<Socket>;
    using onReadCB = std::function<void(const Buffer::Ptr &buf)>;
    using onErrCB = std::function<void(const SockException &err)>;
    // Called when the send queue has drained; return false to stop being told.
    using onFlushCB = std::function<bool()>;
    using onConnectCB = std::function<void(const SockException &err)>;

    static constexpr size_t kMaxReadBytes = 64 * 1024;
    static constexpr size_t kDefaultMaxSendBufferBytes = 32 * 1024 * 1024;
    static constexpr uint32_t kDefaultSendTimeoutSecond = 10;

    // poller null: one of EventPollerPool's.
    static Ptr createSocket(const EventPoller::Ptr &poller = nullptr);
    ~Socket() override;

    // Client side: resolves host, connects within timeout_sec and starts reading. cb runs
    // once on the poller thread: success, Err_timeout, Err_refused, Err_dns, or Err_other.
    void connect(const std::string &host, uint16_t port, const onConnectCB &cb, float timeout_sec = 5,
                 const std::string &local_ip = "", uint16_t local_port = 0);
    // Server side: takes over an accepted, connected descriptor and starts reading. Poller
    // thread only. On failure the descriptor is closed and false returned.
    bool attachFd(int fd);

    // Set these before connect/attachFd, on the poller thread.
    void setOnRead(onReadCB cb);
    void setOnErr(onErrCB cb);
    void setOnFlush(onFlushCB cb);

    // Queues buf (not copied; do not change it afterwards). try_flush: write it out at
    // the end of this poller turn; false leaves it queued for a later send or flush().
    // Returns the queued size, or -1 when the socket is closed or the cap was hit (the
    // socket then closes with Err_other).
    ssize_t send(Buffer::Ptr buf, bool try_flush = true);
    ssize_t send(std::string buf, bool try_flush = true);
    ssize_t send(const char *buf, size_t size = 0, bool try_flush = true);
    // Writes the queue out now (poller thread).
    void flush();

    // Closes the socket and reports err to the error callback, once. Queued output is
    // written out first as far as the kernel takes it without waiting when the close is
    // our own (Err_shutdown). Returns false if it was already closed.
    bool emitErr(const SockException &err) noexcept;
    // Closes without reporting anything.
    void closeSock();

    // false: stop reading (flow control); true: resume.
    void enableRecv(bool enabled);
    // 0 disables the check.
    void setSendTimeOutSecond(uint32_t second);
    // Cap on the memory held by queued output (buffer capacities), 0: no cap.
    void setMaxSendBufferBytes(size_t bytes);

    // Readable from any thread.
    size_t getSendBufferCount() const { return _send_count.load(std::memory_order_relaxed); }
    size_t getSendBufferBytes() const { return _send_bytes.load(std::memory_order_relaxed); }
    // True while the kernel buffer is full and output waits for the peer.
    bool isSocketBusy() const { return _busy.load(std::memory_order_relaxed); }
    bool alive() const { return _alive.load(); }
    uint64_t totalBytesSent() const { return _sent_total.load(std::memory_order_relaxed); }
    uint64_t totalBytesRecv() const { return _recv_total.load(std::memory_order_relaxed); }

    // Poller thread; -1 when closed.
    int rawFD() const;
    const EventPoller::Ptr &getPoller() const { return _poller; }

    // Cached when the connection is made, so these work from any thread and after close.
    std::string get_local_ip() override;
    uint16_t get_local_port() override;
    std::string get_peer_ip() override;
    uint16_t get_peer_port() override;
    // Unique within the process.
    std::string getIdentifier() const override { return _id; }

private:
    struct Impl;
    template <typename T, typename... Args>
    friend std::shared_ptr<T> makeOnPollerShared(const EventPoller::Ptr &poller, Args &&...args);
    explicit Socket(const EventPoller::Ptr &poller);

    void onConnected();
    void connectFailed(const SockException &ex);
    void closeInternal();
    void startRead();
    void onReadable();
    // One wait for the socket to become writable (then flush()) or readable (then onReadable()); clears the
    // matching waiting flag when it ends, and reports a failed wait through emitErr().
    void awaitReady(bool writable);
    void postFlush();
    void waitWritable();
    void armSendTimer();
    void cacheAddresses();
    bool writeQueue(int &err);

    EventPoller::Ptr _poller;
    std::string _id;
    std::unique_ptr<Impl> _impl;

    onReadCB _on_read;
    onErrCB _on_err;
    onFlushCB _on_flush;
    uint64_t _on_flush_sets = 0; // setOnFlush calls, so that flush() keeps one set during its callback

    enum class State : uint8_t { Idle, Connecting, Connected, Closed };

    // Poller thread only.
    BufferList _send_buf;
    State _state = State::Idle;
    onConnectCB _connect_cb;
    bool _overflow = false;
    bool _recv_enabled = true;
    bool _read_waiting = false;
    bool _flush_posted = false;
    bool _write_waiting = false;
    bool _send_timer_armed = false;
    uint64_t _last_send_progress_ms = 0;
    uint32_t _send_timeout_sec = kDefaultSendTimeoutSecond;
    size_t _max_send_bytes = kDefaultMaxSendBufferBytes;

    std::atomic<bool> _alive{false};
    std::atomic<bool> _busy{false};
    std::atomic<size_t> _send_count{0};
    std::atomic<size_t> _send_bytes{0};
    std::atomic<uint64_t> _sent_total{0};
    std::atomic<uint64_t> _recv_total{0};

    mutable std::mutex _addr_mtx;
    std::string _local_ip, _peer_ip;
    uint16_t _local_port = 0, _peer_port = 0;

    ObjectStatistic<Socket> _statistic;
};

} // namespace toolkit
