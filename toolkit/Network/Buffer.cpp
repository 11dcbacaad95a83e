/*
 * Implements byte buffers and a queue that sends them with gathered writes. One buffer type owns a
 * raw block that can be handed over and reused; another wraps a string and erases from the front
 * by moving an offset, so consuming parsed input is cheap. The queue holds shared buffers and
 * tracks how far the first one has been sent. Sending loops over describing the queued bytes,
 * passing them to the kernel and dropping what was accepted, so a partial write resumes at the
 * right byte on the next call.
 */
#include "toolkit/Network/Buffer.h"

#include <atomic>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <sys/socket.h>

namespace toolkit {

StatisticImp(Buffer);
StatisticImp(BufferRaw);
StatisticImp(BufferLikeString);
StatisticImp(BufferList);

////////////////////////////////////////////////////////////////////////////////
// BufferRaw

BufferRaw::Ptr BufferRaw::create(size_t capacity) {
    // With capacity 0 no block is allocated yet; the first setCapacity or assign does that.
    Ptr ret(new BufferRaw());
    if (capacity) {
        ret->setCapacity(capacity);
    }
    return ret;
}

BufferRaw::~BufferRaw() {
    delete[] _data;
}

// Never shrinks: a request that fits keeps block, content and size. Growing discards the content,
// since the old block is freed without copying. A request for 0 without a block still allocates
// one byte, so _data is non-null afterwards.
void BufferRaw::setCapacity(size_t capacity) {
    if (_data && capacity <= _capacity) {
        return;
    }
    delete[] _data;
    _data = new char[capacity ? capacity : 1];
    _capacity = capacity;
    _size = 0;
}

void BufferRaw::setSize(size_t size) {
    _size = size > _capacity ? _capacity : size;
}

// A size of 0 with non-null data means NUL-terminated text, so assign("abc", 0) stores 3 bytes.
// The source must not lie inside this buffer, because growing frees the old block before the copy.
void BufferRaw::assign(const char *data, size_t size) {
    if (size == 0 && data) {
        size = strlen(data);
    }
    if (size > _capacity || !_data) {
        setCapacity(size);
    }
    if (size) {
        memcpy(_data, data, size);
    }
    _size = size;
}

// Ownership passes to the caller, who must free the block with delete[]. Clearing the members
// keeps the destructor from freeing it again.
char *BufferRaw::releaseStorage(size_t &capacity) {
    auto ret = _data;
    capacity = _capacity;
    _data = nullptr;
    _capacity = 0;
    _size = 0;
    return ret;
}

// The block must come from new char[] and must not be the one already held, which is freed first.
// Size starts at 0, so the old bytes don't count as content.
void BufferRaw::adoptStorage(char *data, size_t capacity) {
    delete[] _data;
    _data = data;
    _capacity = data ? capacity : 0;
    _size = 0;
}

////////////////////////////////////////////////////////////////////////////////
// BufferLikeString

BufferLikeString::BufferLikeString(const BufferLikeString &that) : Buffer(), _str(that.toString()) {}

// Copies just the visible part, so the copy has no erased head and its offset restarts at 0.
BufferLikeString &BufferLikeString::operator=(const BufferLikeString &that) {
    if (this != &that) {
        _str = that.toString();
        _erase_head = 0;
    }
    return *this;
}

BufferLikeString &BufferLikeString::operator=(std::string str) {
    _str = std::move(str);
    _erase_head = 0;
    return *this;
}

BufferLikeString &BufferLikeString::append(const char *data, size_t len) {
    if (!data || !len) {
        return *this;
    }
    // Reclaim the erased head before the string would have to grow anyway.
    if (_erase_head && _str.size() + len > _str.capacity()) {
        // With capacity 100, 90 bytes stored and 60 of them erased, adding 20 would need 110;
        // compacting first leaves 30, and the result of 50 fits without reallocation.
        compact();
    }
    _str.append(data, len);
    return *this;
}

BufferLikeString &BufferLikeString::erase(size_t pos, size_t n) {
    auto sz = size();
    if (pos >= sz) {
        return *this;
    }
    if (n == std::string::npos || n > sz - pos) {
        n = sz - pos;
    }
    if (pos == 0) {
        // Erasing at the front moves the offset, not the bytes. They are moved once the dead head
        // exceeds 64 KiB and half the string, so a compaction moves fewer bytes than it frees:
        // 100000 erased of 150000 moves 50000.
        _erase_head += n;
        if (_erase_head == _str.size()) {
            _str.clear();
            _erase_head = 0;
        } else if (_erase_head > 64 * 1024 && _erase_head > _str.size() / 2) {
            compact();
        }
        return *this;
    }
    _str.erase(_erase_head + pos, n);
    return *this;
}

void BufferLikeString::clear() {
    _str.clear();
    _erase_head = 0;
}

void BufferLikeString::resize(size_t n, char c) {
    _str.resize(_erase_head + n, c);
}

std::string BufferLikeString::substr(size_t pos, size_t n) const {
    auto sz = size();
    if (pos > sz) {
        // std::string::substr throws for a position past the end; clamping gives an empty result
        // instead.
        pos = sz;
    }
    return _str.substr(_erase_head + pos, n);
}

void BufferLikeString::compact() {
    if (_erase_head) {
        _str.erase(0, _erase_head);
        _erase_head = 0;
    }
}

////////////////////////////////////////////////////////////////////////////////
// BufferList

void BufferList::push(Buffer::Ptr buf) {
    if (!buf || !buf->size()) {
        return;
    }
    _remain += buf->size();
    // Counts the larger of size and capacity, and consume subtracts the same expression, so a
    // queued buffer must not change either value or the totals drift.
    _mem += std::max(buf->size(), buf->getCapacity());
    _bufs.emplace_back(std::move(buf));
}

void BufferList::clear() {
    _bufs.clear();
    _offset = 0;
    _remain = 0;
    _mem = 0;
}

size_t BufferList::fillIovec(struct iovec *iov, size_t max) const {
    size_t n = 0;
    for (auto it = _bufs.begin(); it != _bufs.end() && n < max; ++it, ++n) {
        size_t skip = (it == _bufs.begin()) ? _offset : 0;
        // iovec has one pointer type for reading and writing; sendmsg only reads.
        iov[n].iov_base = const_cast<char *>((*it)->data()) + skip;
        iov[n].iov_len = (*it)->size() - skip;
    }
    return n;
}

// With buffers of 10 and 20 bytes and offset 4, consuming 10 uses the 6 left in the first, drops
// it and sets the offset to 4 in the second. A buffer used up exactly is dropped, so the offset
// stays below the front's size.
void BufferList::consume(size_t n) {
    if (n > _remain) {
        n = _remain;
    }
    _remain -= n;
    while (n && !_bufs.empty()) {
        auto left = _bufs.front()->size() - _offset;
        if (n < left) {
            _offset += n;
            return;
        }
        n -= left;
        _offset = 0;
        auto &front = _bufs.front();
        _mem -= std::max(front->size(), front->getCapacity());
        _bufs.pop_front();
    }
}

namespace {
std::atomic<uint64_t> g_send_calls{0};
} // namespace

uint64_t BufferList::sendCalls() {
    return g_send_calls.load(std::memory_order_relaxed);
}

// Returns the bytes accepted, or 0 if the queue is empty or the socket would block at once. An
// error after some progress returns that progress; -1 means nothing was sent.
ssize_t BufferList::send(int fd, int flags) {
    constexpr size_t kMaxIov = IOV_MAX < 1024 ? IOV_MAX : 1024;
    struct iovec iov[kMaxIov];
    ssize_t total = 0;
    while (!_bufs.empty()) {
        auto n = fillIovec(iov, kMaxIov);
        struct msghdr msg {};
        msg.msg_iov = iov;
        msg.msg_iovlen = n;
        auto ret = ::sendmsg(fd, &msg, flags);
        g_send_calls.fetch_add(1, std::memory_order_relaxed);
        if (ret < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                break;
            }
            return total ? total : -1;
        }
        total += ret;
        size_t want = 0;
        for (size_t i = 0; i < n; ++i) {
            want += iov[i].iov_len;
        }
        consume((size_t)ret);
        // A full write may mean more buffers remain than one call can describe: with a limit of
        // 1024, 1500 buffers take two rounds.
        if ((size_t)ret < want) {
            // The kernel buffer is full.
            break;
        }
    }
    return total;
}

} // namespace toolkit
