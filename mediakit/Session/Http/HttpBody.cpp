/*
 * Hands out answer bodies in pieces from memory, a file or a callback. Successive readData() calls
 * move forward through a body, and a null piece means there is no more. Nothing here is locked, so
 * a body is meant for one reader at a time.
 */
#include "mediakit/Session/Http/HttpBody.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "toolkit/Util/logger.h"

namespace mediakit {

HttpStringBody::HttpStringBody(std::string str) {
    // An empty text leaves _buf null, so the first read ends the body instead of yielding an empty
    // piece.
    if (!str.empty()) {
        _buf = std::make_shared<toolkit::BufferString>(std::move(str));
    }
}

HttpStringBody::HttpStringBody(toolkit::Buffer::Ptr buf) : _buf(std::move(buf)) {}

int64_t HttpStringBody::remainSize() {
    return _buf ? static_cast<int64_t>(_buf->size() - _offset) : 0;
}

toolkit::Buffer::Ptr HttpStringBody::readData(size_t size) {
    if (!_buf || _offset >= _buf->size()) {
        return nullptr;
    }
    const size_t left = _buf->size() - _offset;
    if (_offset == 0 && size >= left) {
        // The common case: the whole text in one piece, shared rather than copied.
        _offset = left;
        return _buf;
    }
    const size_t n = size < left ? size : left;
    auto piece = toolkit::BufferRaw::create(n);
    piece->assign(_buf->data() + _offset, n);
    _offset += n;
    return piece;
}

HttpFileBody::HttpFileBody(int fd, uint64_t offset, int64_t length) : _fd(fd) {
    init(offset, length);
}

HttpFileBody::HttpFileBody(const std::string &path, uint64_t offset, int64_t length) {
    _fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    init(offset, length);
}

HttpFileBody::~HttpFileBody() {
    if (_fd >= 0) {
        ::close(_fd);
    }
}

void HttpFileBody::init(uint64_t offset, int64_t length) {
    if (_fd < 0) {
        return;
    }
    struct stat st {};
    // Rejects directories, pipes and the like; resetting _fd is what makes valid() false.
    if (::fstat(_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(_fd);
        _fd = -1;
        return;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    _offset = offset < size ? offset : size;
    const uint64_t avail = size - _offset;
    // Clamped to what the file holds: for a 1000-byte file, offset 900 and length 500 leave 100
    // bytes, and an offset of 2000 leaves none.
    _remain = (length < 0 || static_cast<uint64_t>(length) > avail) ? avail : static_cast<uint64_t>(length);
}

int64_t HttpFileBody::remainSize() {
    return static_cast<int64_t>(_remain);
}

toolkit::Buffer::Ptr HttpFileBody::readData(size_t size) {
    if (_fd < 0 || _remain == 0 || size == 0) {
        return nullptr;
    }
    const size_t want = static_cast<size_t>(_remain < size ? _remain : size);
    auto buf = toolkit::BufferRaw::create(want);
    ssize_t n;
    do {
        // pread() leaves the descriptor's own position alone, so _offset decides where to read; a
        // call interrupted by a signal is repeated.
        n = ::pread(_fd, buf->data(), want, static_cast<off_t>(_offset));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        // Shrunk or unreadable under us: the promised length cannot be kept.
        WarnL << "reading a served file failed at offset " << _offset << ": "
              << (n < 0 ? strerror(errno) : "unexpected end of file");
        _remain = 0;
        return nullptr;
    }
    // A short read is not an error: the buffer shrinks to what came and the next call goes on from
    // there.
    buf->setSize(static_cast<size_t>(n));
    _offset += static_cast<uint64_t>(n);
    _remain -= static_cast<uint64_t>(n);
    return buf;
}

toolkit::Buffer::Ptr HttpGeneratorBody::readData(size_t size) {
    if (!_next) {
        return nullptr;
    }
    auto piece = _next(size);
    if (!piece) {
        // Dropping the generator releases what it captured and turns remainSize() from -1 to 0.
        _next = nullptr;
    }
    return piece;
}

} // namespace mediakit
