#pragma once
// Fan-out of one media source's packets to its readers.
//
// The writer appends immutable shared items (a packet, or a merged list of packets from PacketCache)
// on its own poller. Readers live on their sessions' pollers; they are grouped per poller, and a write
// wakes each poller at most once per batch: the items wait in that poller's backlog, and one posted
// task serves every reader of the poller in a loop. A reader never costs a copy of a packet.
//
// Instant start: the ring keeps the current group of pictures (from the last key item on), so a new
// reader starts at the last key frame. Readers without that cache wait for the next key item.
//
// Bounds: the GOP cache (items and bytes), each poller's backlog (a stalled poller drops it and its
// readers resume at the next key item) and slow readers: before each item the reader's busy callback
// is asked; a busy reader is skipped to the next key item or detached (SlowReaderPolicy).
//
// Threads: write() from the writer's thread (one writer at a time), attach() from any thread; the
// reader callbacks run on the reader's poller and must be set there, right after attach() (or before
// the reader's poller runs its next task). Destroying a RingReader detaches it, from any thread.
// Reader callbacks should hold their session weakly: the reader outlives no session, but a callback
// that owns its session would keep it alive.
#include <algorithm>
#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "toolkit/Poller/EventPoller.h"
#include "toolkit/Util/logger.h"
#include "toolkit/Util/util.h"

namespace toolkit {
class SockInfo;
} // namespace toolkit

namespace mediakit {

enum class SlowReaderPolicy : int {
    // Drop items for the reader until the next key item.
    skipToKey = 0,
    // Detach the reader (its detach callback runs; the session closes itself).
    detach = 1,
};

struct RingOptions {
    // GOP cache bounds; a group that outgrows them is not cached (readers then wait for the next key).
    size_t gop_max_items = 1500;
    size_t gop_max_bytes = 4 * 1024 * 1024;
    // Items that may wait for one poller before its backlog is dropped.
    size_t max_backlog = 512;
    SlowReaderPolicy policy = SlowReaderPolicy::skipToKey;

    // From General::kGopCacheMaxFrames, kGopCacheMaxBytes, kMaxRingBacklog and kSlowReaderPolicy.
    static RingOptions fromConfig();
};

template <typename T> class RingBuffer;

namespace ring_detail {

template <typename T> struct Slot {
    T data;
    bool key = false;
    size_t bytes = 0;
    uint64_t seq = 0;
};

template <typename T> struct Dispatcher;

template <typename T> struct ReaderState {
    toolkit::EventPoller::Ptr poller;
    std::weak_ptr<Dispatcher<T>> dispatcher;
    std::atomic<bool> detached{false};
    std::atomic<uint64_t> dropped{0};

    // Set on the reader's poller before it delivers.
    std::function<void(const T &)> read_cb;
    std::function<void()> detach_cb;
    std::function<bool()> busy_cb;
    std::function<void()> batch_end_cb;
    std::weak_ptr<toolkit::SockInfo> player;

    // Reader's poller only (the cache is filled before the state is published under a lock).
    bool started = false;
    std::vector<Slot<T>> cache;
    uint64_t next_seq = 0;
    bool waiting_key = false;
    uint64_t drops_unlogged = 0;
    uint64_t last_drop_log_ms = 0;
};

template <typename T> struct Dispatcher {
    using ReaderList = std::vector<std::shared_ptr<ReaderState<T>>>;

    explicit Dispatcher(toolkit::EventPoller::Ptr p) : poller(std::move(p)), readers(std::make_shared<ReaderList>()) {}

    toolkit::EventPoller::Ptr poller;
    std::mutex mtx;
    // Guarded by mtx.
    std::vector<Slot<T>> pending;
    bool posted = false;
    bool overflowed = false;
    // Copy on write, guarded by mtx; the delivery loop works on a snapshot.
    std::shared_ptr<const ReaderList> readers;
};

} // namespace ring_detail

// A reader's handle. Keep it as long as the reader reads; releasing it detaches the reader.
template <typename T> class RingReader : public toolkit::noncopyable {
public:
    using Ptr = std::shared_ptr<RingReader>;

    ~RingReader() {
        if (_state->detached.exchange(true)) {
            return;
        }
        if (auto ring = _ring.lock()) {
            ring->onReaderGone(_state);
        }
    }

    // Each item, in write order, on the reader's poller.
    void setReadCB(std::function<void(const T &)> cb) { _state->read_cb = std::move(cb); }
    // After the last item of one delivery to this reader: the moment to flush gathered writes.
    void setBatchEndCB(std::function<void()> cb) { _state->batch_end_cb = std::move(cb); }
    // True when the reader cannot take more now (its socket has too much queued).
    void setBusyCB(std::function<bool()> cb) { _state->busy_cb = std::move(cb); }
    // The ring dropped the reader: too slow under SlowReaderPolicy::detach, or the source went away.
    void setDetachCB(std::function<void()> cb) { _state->detach_cb = std::move(cb); }
    // The player's session, for the source's player list.
    void setPlayer(std::weak_ptr<toolkit::SockInfo> player) { _state->player = std::move(player); }

    const toolkit::EventPoller::Ptr &getPoller() const { return _state->poller; }
    // Items the reader lost as a slow reader.
    uint64_t droppedCount() const { return _state->dropped.load(std::memory_order_relaxed); }
    bool detached() const { return _state->detached.load(); }

private:
    friend class RingBuffer<T>;
    RingReader(std::shared_ptr<ring_detail::ReaderState<T>> state, std::weak_ptr<RingBuffer<T>> ring)
        : _state(std::move(state)), _ring(std::move(ring)) {}

    std::shared_ptr<ring_detail::ReaderState<T>> _state;
    std::weak_ptr<RingBuffer<T>> _ring;
};

template <typename T>
class RingBuffer : public std::enable_shared_from_this<RingBuffer<T>>, public toolkit::noncopyable {
public:
    using Ptr = std::shared_ptr<RingBuffer>;
    using Reader = RingReader<T>;
    // Bytes of an item, for the GOP cache's byte bound (null: only the item bound applies).
    using Sizer = std::function<size_t(const T &)>;
    // Reader count after a change; runs on the thread that attached or detached.
    using OnReaderChanged = std::function<void(int size)>;
    using PlayerConverter = std::function<std::any(const std::shared_ptr<toolkit::SockInfo> &player)>;
    using PlayerListCallback = std::function<void(const std::list<std::any> &players)>;

    // name: used in log lines (usually the source's URL).
    static Ptr create(std::string name, Sizer sizer = nullptr, RingOptions options = RingOptions::fromConfig()) {
        return Ptr(new RingBuffer(std::move(name), std::move(sizer), options));
    }

    ~RingBuffer() {
        // Readers learn on their own pollers that the source has gone.
        for (auto &d : _dispatchers) {
            d->poller->async(
                [d]() {
                    std::shared_ptr<const typename ring_detail::Dispatcher<T>::ReaderList> readers;
                    {
                        std::lock_guard<std::mutex> lck(d->mtx);
                        readers = d->readers;
                        d->pending.clear();
                    }
                    for (auto &s : *readers) {
                        if (!s->detached.exchange(true) && s->detach_cb) {
                            try {
                                s->detach_cb();
                            } catch (std::exception &ex) {
                                WarnL << "ring reader detach callback failed: " << ex.what();
                            }
                        }
                    }
                },
                false);
        }
    }

    // Appends an item. key_pos: a reader may start decoding here (a key frame, or the first item of a
    // stream without key frames); it restarts the GOP cache.
    void write(T item, bool key_pos) {
        const size_t bytes = _sizer ? _sizer(item) : 0;
        std::vector<std::shared_ptr<ring_detail::Dispatcher<T>>> to_post;
        {
            std::lock_guard<std::mutex> lck(_mtx);
            ring_detail::Slot<T> slot{std::move(item), key_pos, bytes, _next_seq++};
            cacheSlot(slot);
            for (auto &d : _dispatchers) {
                std::lock_guard<std::mutex> dlck(d->mtx);
                if (d->pending.size() >= _options.max_backlog) {
                    d->pending.clear();
                    d->overflowed = true;
                }
                d->pending.push_back(slot);
                if (!d->posted) {
                    d->posted = true;
                    to_post.push_back(d);
                }
            }
        }
        std::weak_ptr<RingBuffer> weak_self = this->shared_from_this();
        for (auto &d : to_post) {
            _posts.fetch_add(1, std::memory_order_relaxed);
            d->poller->async([weak_self, d]() { deliver(weak_self, d); }, false);
        }
    }

    // Attaches a reader on `poller`. use_cache: start with the cached GOP (else at the next key item).
    std::shared_ptr<Reader> attach(const toolkit::EventPoller::Ptr &poller, bool use_cache = true) {
        auto state = std::make_shared<ring_detail::ReaderState<T>>();
        state->poller = poller;
        std::shared_ptr<ring_detail::Dispatcher<T>> d;
        {
            std::lock_guard<std::mutex> lck(_mtx);
            d = dispatcherFor(poller);
            if (use_cache && !_cache.empty()) {
                state->cache.assign(_cache.begin(), _cache.end());
            } else {
                state->waiting_key = true;
            }
            state->next_seq = _next_seq;
            state->dispatcher = d;
            std::lock_guard<std::mutex> dlck(d->mtx);
            auto list = std::make_shared<typename ring_detail::Dispatcher<T>::ReaderList>(*d->readers);
            list->push_back(state);
            d->readers = std::move(list);
        }
        const int count = _reader_count.fetch_add(1) + 1;
        std::weak_ptr<RingBuffer> weak_self = this->shared_from_this();
        auto reader = std::shared_ptr<Reader>(new Reader(state, weak_self));
        // Hands the cached GOP over even when no new item comes soon.
        poller->async(
            [weak_self, state]() {
                auto self = weak_self.lock();
                if (self && !state->started && !state->detached.load()) {
                    self->deliverTo(state, {}, false);
                }
            },
            false);
        notifyChanged(count);
        return reader;
    }

    int readerCount() const { return _reader_count.load(); }

    void setOnReaderChanged(OnReaderChanged cb) {
        std::lock_guard<std::mutex> lck(_cb_mtx);
        _on_reader_changed = std::move(cb);
    }

    // Drops the cached GOP (after a discontinuity: new codec parameters, a new publisher).
    void clearCache() {
        std::lock_guard<std::mutex> lck(_mtx);
        _cache.clear();
        _cache_bytes = 0;
        _cache_broken = false;
    }

    size_t cacheItems() const {
        std::lock_guard<std::mutex> lck(_mtx);
        return _cache.size();
    }

    // Tasks posted to reader pollers so far (one per poller per batch).
    uint64_t postCount() const { return _posts.load(std::memory_order_relaxed); }

    // Describes every reader's player on its own poller; cb runs once, on the last poller to answer
    // (at once without pollers). convert null: the player's SockInfo pointer itself.
    void getPlayerList(const PlayerListCallback &cb, const PlayerConverter &convert) {
        std::vector<std::shared_ptr<ring_detail::Dispatcher<T>>> ds;
        {
            std::lock_guard<std::mutex> lck(_mtx);
            ds = _dispatchers;
        }
        if (ds.empty()) {
            cb(std::list<std::any>());
            return;
        }
        struct Collect {
            std::mutex mtx;
            std::list<std::any> players;
            std::atomic<size_t> remaining;
            PlayerListCallback cb;
        };
        auto collect = std::make_shared<Collect>();
        collect->remaining = ds.size();
        collect->cb = cb;
        for (auto &d : ds) {
            d->poller->async([collect, d, convert]() {
                std::shared_ptr<const typename ring_detail::Dispatcher<T>::ReaderList> readers;
                {
                    std::lock_guard<std::mutex> lck(d->mtx);
                    readers = d->readers;
                }
                std::list<std::any> local;
                for (auto &s : *readers) {
                    if (s->detached.load()) {
                        continue;
                    }
                    if (auto player = s->player.lock()) {
                        local.emplace_back(convert ? convert(player) : std::any(player));
                    }
                }
                {
                    std::lock_guard<std::mutex> lck(collect->mtx);
                    collect->players.splice(collect->players.end(), local);
                }
                if (collect->remaining.fetch_sub(1) == 1) {
                    std::list<std::any> all;
                    {
                        std::lock_guard<std::mutex> lck(collect->mtx);
                        all.swap(collect->players);
                    }
                    collect->cb(all);
                }
            });
        }
    }

private:
    friend class RingReader<T>;
    using State = ring_detail::ReaderState<T>;
    using StatePtr = std::shared_ptr<State>;

    RingBuffer(std::string name, Sizer sizer, RingOptions options)
        : _name(std::move(name)), _sizer(std::move(sizer)), _options(options) {}

    // Under _mtx.
    void cacheSlot(const ring_detail::Slot<T> &slot) {
        if (slot.key) {
            _cache.clear();
            _cache_bytes = 0;
            _cache_broken = false;
        } else if (_cache.empty() || _cache_broken) {
            // Nothing to start from before the first key item, or this group is already too large.
            return;
        }
        if (_cache.size() + 1 > _options.gop_max_items || _cache_bytes + slot.bytes > _options.gop_max_bytes) {
            _cache.clear();
            _cache_bytes = 0;
            _cache_broken = true;
            auto now = toolkit::getCurrentMillisecond();
            if (now - _last_gop_warn_ms > 10000) {
                _last_gop_warn_ms = now;
                WarnL << "group of pictures of " << _name << " exceeds the cache bounds (" << _options.gop_max_items
                      << " items, " << _options.gop_max_bytes << " bytes): new readers wait for the next key frame";
            }
            return;
        }
        _cache.push_back(slot);
        _cache_bytes += slot.bytes;
    }

    // Under _mtx.
    std::shared_ptr<ring_detail::Dispatcher<T>> dispatcherFor(const toolkit::EventPoller::Ptr &poller) {
        for (auto &d : _dispatchers) {
            if (d->poller == poller) {
                return d;
            }
        }
        auto d = std::make_shared<ring_detail::Dispatcher<T>>(poller);
        _dispatchers.push_back(d);
        return d;
    }

    static void deliver(const std::weak_ptr<RingBuffer> &weak_self,
                        const std::shared_ptr<ring_detail::Dispatcher<T>> &d) {
        auto self = weak_self.lock();
        if (!self) {
            return;
        }
        std::vector<ring_detail::Slot<T>> batch;
        std::shared_ptr<const typename ring_detail::Dispatcher<T>::ReaderList> readers;
        bool overflowed;
        {
            std::lock_guard<std::mutex> lck(d->mtx);
            batch.swap(d->pending);
            d->posted = false;
            readers = d->readers;
            overflowed = d->overflowed;
            d->overflowed = false;
        }
        if (overflowed) {
            WarnL << "readers of " << self->_name << " on poller " << d->poller->getThreadName()
                  << " fell behind the backlog bound: resuming them at the next key frame";
        }
        for (auto &s : *readers) {
            if (!s->detached.load()) {
                self->deliverTo(s, batch, overflowed);
            }
        }
    }

    void deliverTo(const StatePtr &s, const std::vector<ring_detail::Slot<T>> &batch, bool resync) {
        bool any = false;
        try {
            if (!s->started) {
                s->started = true;
                auto cache = std::move(s->cache);
                s->cache.clear();
                for (auto &slot : cache) {
                    deliverOne(s, slot, any);
                    if (s->detached.load()) {
                        return;
                    }
                }
            }
            if (resync) {
                s->waiting_key = true;
            }
            for (auto &slot : batch) {
                if (slot.seq < s->next_seq) {
                    continue;
                }
                deliverOne(s, slot, any);
                if (s->detached.load()) {
                    return;
                }
            }
            if (any && s->batch_end_cb) {
                s->batch_end_cb();
            }
        } catch (std::exception &ex) {
            WarnL << "reader of " << _name << " failed, detaching it: " << ex.what();
            detachState(s);
        }
    }

    void deliverOne(const StatePtr &s, const ring_detail::Slot<T> &slot, bool &any) {
        s->next_seq = std::max(s->next_seq, slot.seq + 1);
        if (s->waiting_key) {
            if (!slot.key) {
                noteDrop(s);
                return;
            }
            s->waiting_key = false;
        }
        if (s->busy_cb && s->busy_cb()) {
            if (_options.policy == SlowReaderPolicy::detach) {
                InfoL << "detaching a slow reader of " << _name;
                detachState(s);
                return;
            }
            s->waiting_key = true;
            noteDrop(s);
            return;
        }
        if (s->read_cb) {
            s->read_cb(slot.data);
            any = true;
        }
    }

    void noteDrop(const StatePtr &s) {
        s->dropped.fetch_add(1, std::memory_order_relaxed);
        ++s->drops_unlogged;
        auto now = toolkit::getCurrentMillisecond();
        if (now - s->last_drop_log_ms >= 5000) {
            s->last_drop_log_ms = now;
            InfoL << "slow reader of " << _name << " skipped " << s->drops_unlogged
                  << " items, waiting for the next key frame";
            s->drops_unlogged = 0;
        }
    }

    // Reader's poller: the ring drops the reader and tells it.
    void detachState(const StatePtr &s) {
        if (s->detached.exchange(true)) {
            return;
        }
        onReaderGone(s);
        if (s->detach_cb) {
            try {
                s->detach_cb();
            } catch (std::exception &ex) {
                WarnL << "ring reader detach callback failed: " << ex.what();
            }
        }
    }

    // Any thread, once per reader.
    void onReaderGone(const StatePtr &s) {
        if (auto d = s->dispatcher.lock()) {
            std::lock_guard<std::mutex> lck(d->mtx);
            auto list = std::make_shared<typename ring_detail::Dispatcher<T>::ReaderList>();
            list->reserve(d->readers->size());
            for (auto &r : *d->readers) {
                if (r != s) {
                    list->push_back(r);
                }
            }
            d->readers = std::move(list);
        }
        notifyChanged(_reader_count.fetch_sub(1) - 1);
    }

    void notifyChanged(int count) {
        OnReaderChanged cb;
        {
            std::lock_guard<std::mutex> lck(_cb_mtx);
            cb = _on_reader_changed;
        }
        if (cb) {
            cb(count);
        }
    }

    const std::string _name;
    const Sizer _sizer;
    const RingOptions _options;

    mutable std::mutex _mtx;
    uint64_t _next_seq = 0;
    std::vector<ring_detail::Slot<T>> _cache;
    size_t _cache_bytes = 0;
    bool _cache_broken = false;
    uint64_t _last_gop_warn_ms = 0;
    std::vector<std::shared_ptr<ring_detail::Dispatcher<T>>> _dispatchers;

    std::atomic<int> _reader_count{0};
    std::atomic<uint64_t> _posts{0};
    std::mutex _cb_mtx;
    OnReaderChanged _on_reader_changed;
};

} // namespace mediakit
