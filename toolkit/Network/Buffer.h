#pragma once
// Buffers of the network path. A Buffer::Ptr handed to Socket::send is shared, not
// copied: every reader of a media packet queues the same object, so through Buffer the
// bytes are read-only; only the owner of a concrete writable buffer (BufferRaw,
// BufferLikeString) may change them, before sharing it.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <sys/types.h>
#include <sys/uio.h>

#include "toolkit/Util/ObjectStatistic.h"
#include "toolkit/Util/util.h"

namespace toolkit {

class Buffer : public noncopyable {
public:
    using Ptr = std::shared_ptr<Buffer>;
    Buffer() = default;
    virtual ~Buffer() = default;

    virtual const char *data() const = 0;
    virtual size_t size() const = 0;
    virtual size_t getCapacity() const { return size(); }
    virtual std::string toString() const { return std::string(data(), size()); }

private:
    ObjectStatistic<Buffer> _statistic;
};

// A view of a container (std::string, std::vector<char>, ...) that it owns, from an
// offset: the cheap way to send text that was built once.
template <typename C> class BufferOffset : public Buffer {
public:
    using Ptr = std::shared_ptr<BufferOffset>;
    explicit BufferOffset(C data, size_t offset = 0, size_t len = 0) : _data(std::move(data)) { setup(offset, len); }

    const char *data() const override { return _data.data() + _offset; }
    size_t size() const override { return _size; }
    std::string toString() const override { return std::string(data(), size()); }

private:
    void setup(size_t offset, size_t len) {
        if (offset > _data.size()) {
            offset = _data.size();
        }
        if (len == 0 || len > _data.size() - offset) {
            len = _data.size() - offset;
        }
        _offset = offset;
        _size = len;
    }

    C _data;
    size_t _offset = 0;
    size_t _size = 0;
};

using BufferString = BufferOffset<std::string>;

// A plain byte array with a capacity and a filled size.
class BufferRaw : public Buffer {
public:
    using Ptr = std::shared_ptr<BufferRaw>;
    static Ptr create(size_t capacity = 0);
    ~BufferRaw() override;

    const char *data() const override { return _data; }
    char *data() { return _data; }
    size_t size() const override { return _size; }
    size_t getCapacity() const override { return _capacity; }

    // Grows the array when needed (contents are not kept); never shrinks below size 0.
    void setCapacity(size_t capacity);
    // Clamped to the capacity.
    void setSize(size_t size);
    // Copies `size` bytes in, growing the array when needed.
    void assign(const char *data, size_t size = 0);

    // Hands the array out and leaves the buffer empty; the caller frees it with delete[].
    char *releaseStorage(size_t &capacity);
    // Takes over an array allocated with new[] (frees the current one).
    void adoptStorage(char *data, size_t capacity);

protected:
    BufferRaw() = default;

private:
    char *_data = nullptr;
    size_t _size = 0;
    size_t _capacity = 0;
    ObjectStatistic<BufferRaw> _statistic;
};

// A growable byte string with cheap erase at the front (parsers consume from the
// front and append at the back): erasing a prefix only moves an offset.
class BufferLikeString : public Buffer {
public:
    using Ptr = std::shared_ptr<BufferLikeString>;
    BufferLikeString() = default;
    BufferLikeString(std::string str) : _str(std::move(str)) {}
    BufferLikeString(const char *str) : _str(str ? str : "") {}
    BufferLikeString(const BufferLikeString &that);
    BufferLikeString &operator=(const BufferLikeString &that);
    BufferLikeString &operator=(std::string str);

    const char *data() const override { return _str.data() + _erase_head; }
    char *data() { return &_str[0] + _erase_head; }
    size_t size() const override { return _str.size() - _erase_head; }
    size_t getCapacity() const override { return _str.capacity(); }
    std::string toString() const override { return _str.substr(_erase_head); }

    bool empty() const { return size() == 0; }
    size_t length() const { return size(); }
    char &operator[](size_t pos) { return _str[_erase_head + pos]; }
    const char &operator[](size_t pos) const { return _str[_erase_head + pos]; }

    BufferLikeString &append(const char *data, size_t len);
    BufferLikeString &append(const std::string &str) { return append(str.data(), str.size()); }
    BufferLikeString &append(const char *str) { return append(str, strlen(str)); }
    void push_back(char c) { append(&c, 1); }
    // Removes n bytes at pos (n npos or past the end: up to the end).
    BufferLikeString &erase(size_t pos = 0, size_t n = std::string::npos);
    void clear();
    void reserve(size_t n) { _str.reserve(_erase_head + n); }
    void resize(size_t n, char c = '\0');
    std::string substr(size_t pos, size_t n = std::string::npos) const;

private:
    void compact();

    std::string _str;
    size_t _erase_head = 0;
    ObjectStatistic<BufferLikeString> _statistic;
};

// A queue of buffers written out with one gathering call (sendmsg with iovecs).
// Partial writes are remembered, so the next write resumes inside the first buffer.
class BufferList : public noncopyable {
public:
    using Ptr = std::shared_ptr<BufferList>;
    BufferList() = default;
    ~BufferList() = default;

    void push(Buffer::Ptr buf);
    bool empty() const { return _bufs.empty(); }
    size_t count() const { return _bufs.size(); }
    // Bytes not yet written.
    size_t remainSize() const { return _remain; }
    // Memory the queued buffers hold (capacity, not just the bytes to write): a small
    // piece of a large buffer keeps all of it alive.
    size_t memSize() const { return _mem; }
    void clear();

    // Writes as much as the socket takes without blocking. Returns bytes written (0
    // when nothing could be written now) or -1 with errno set on a hard error.
    ssize_t send(int fd, int flags);
    // Fills up to max iovecs from the unsent data; returns how many were filled.
    size_t fillIovec(struct iovec *iov, size_t max) const;
    // Drops n written bytes from the front.
    void consume(size_t n);
    // Gathered writes (sendmsg calls) made by every BufferList of the process, for benchmarks.
    static uint64_t sendCalls();

private:
    std::deque<Buffer::Ptr> _bufs;
    size_t _offset = 0; // written bytes of _bufs.front()
    size_t _remain = 0;
    size_t _mem = 0;
    ObjectStatistic<BufferList> _statistic;
};

// Bytes [offset, offset + size) of a shared string, which it keeps alive: several views may share
// one copy of the bytes.
class SharedBytesView : public Buffer {
public:
    SharedBytesView(std::shared_ptr<const std::string> bytes, size_t offset, size_t size)
        : _bytes(std::move(bytes)), _offset(std::min(offset, _bytes->size())),
          _size(std::min(size, _bytes->size() - _offset)) {}

    const char *data() const override { return _bytes->data() + _offset; }
    size_t size() const override { return _size; }
    size_t getCapacity() const override { return _bytes->capacity(); }

private:
    std::shared_ptr<const std::string> _bytes;
    size_t _offset;
    size_t _size;
};

// Bytes [offset, end) of another buffer, which it keeps alive: sends part of a shared packet
// without copying it.
class BufferSlice : public Buffer {
public:
    BufferSlice(Buffer::Ptr parent, size_t offset)
        : _parent(std::move(parent)), _offset(std::min(offset, _parent->size())) {}

    const char *data() const override { return _parent->data() + _offset; }
    size_t size() const override { return _parent->size() - _offset; }
    size_t getCapacity() const override { return _parent->getCapacity(); }

private:
    Buffer::Ptr _parent;
    size_t _offset;
};

} // namespace toolkit
