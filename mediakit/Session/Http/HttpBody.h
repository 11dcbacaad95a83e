#pragma once
// Bodies of HTTP answers. The session pulls a body piece by piece as its socket drains, so a body
// never has to be in memory as a whole: a text is one piece, a file is read in pieces of a bounded
// size, a stream hands out what it has.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "toolkit/Network/Buffer.h"

namespace mediakit {

class HttpBody : public std::enable_shared_from_this<HttpBody> {
public:
    using Ptr = std::shared_ptr<HttpBody>;
    virtual ~HttpBody() = default;

    // Bytes still to come; -1 when unknown up front (the answer is then chunked, or ends with the
    // connection for HTTP/1.0 clients).
    virtual int64_t remainSize() { return 0; }
    // The next piece of at most `size` bytes (a body may return less); null at the end (or on a
    // read error, which ends the connection since the length was promised).
    virtual toolkit::Buffer::Ptr readData(size_t size) {
        (void)size;
        return nullptr;
    }
};

// A text or a buffer held in memory, handed out without copying.
class HttpStringBody : public HttpBody {
public:
    explicit HttpStringBody(std::string str);
    explicit HttpStringBody(toolkit::Buffer::Ptr buf);

    int64_t remainSize() override;
    toolkit::Buffer::Ptr readData(size_t size) override;

private:
    toolkit::Buffer::Ptr _buf;
    size_t _offset = 0;
};

// One byte range of a file, read with pread() as the socket takes it.
class HttpFileBody : public HttpBody {
public:
    // Takes over `fd` (closed by the destructor). length -1: up to the end of the file.
    HttpFileBody(int fd, uint64_t offset, int64_t length);
    // Opens `path` read-only; check valid().
    explicit HttpFileBody(const std::string &path, uint64_t offset = 0, int64_t length = -1);
    ~HttpFileBody() override;

    bool valid() const { return _fd >= 0; }
    int64_t remainSize() override;
    toolkit::Buffer::Ptr readData(size_t size) override;

private:
    void init(uint64_t offset, int64_t length);

    int _fd = -1;
    uint64_t _offset = 0;
    uint64_t _remain = 0;
};

// A body of unknown length made piece by piece: `next` returns the next piece of at most the asked
// size, or null at the end. Sent chunked (HTTP/1.1) or up to the end of the connection (HTTP/1.0).
class HttpGeneratorBody : public HttpBody {
public:
    using Generator = std::function<toolkit::Buffer::Ptr(size_t size)>;
    explicit HttpGeneratorBody(Generator next) : _next(std::move(next)) {}

    int64_t remainSize() override { return _next ? -1 : 0; }
    toolkit::Buffer::Ptr readData(size_t size) override;

private:
    Generator _next;
};

} // namespace mediakit
