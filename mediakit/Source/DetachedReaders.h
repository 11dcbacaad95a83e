#pragma once
// Readers that hold no connection while they play: an HLS client comes and goes between its
// fetches. The side that serves them keeps them (DetachedReaders, made by the server on the first
// request of the source); the source only counts and lists them, and ends them with the stream.
//
// A source whose readers are detached mixes in DetachedReaderSource; the serving side finds it with
// a dynamic_cast from the MediaSource and attaches its table once per source.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace toolkit {
class SockInfo;
}

namespace mediakit {

class DetachedReaders {
public:
    virtual ~DetachedReaders() = default;
    // Readers now (any thread).
    virtual int count() const = 0;
    // Their addresses as they were when each started.
    virtual std::vector<std::shared_ptr<toolkit::SockInfo>> list() const = 0;
    // The stream ended: every reader ends (and its flow is reported); the stream is not told.
    virtual void endAll() = 0;
};

class DetachedReaderSource {
public:
    DetachedReaderSource();
    virtual ~DetachedReaderSource();

    // The readers of this source; `make` creates them on first use (any thread, one table wins).
    std::shared_ptr<DetachedReaders> readers(const std::function<std::shared_ptr<DetachedReaders>()> &make);

    int detachedReaderCount() const;
    std::vector<std::shared_ptr<toolkit::SockInfo>> detachedReaderList() const;
    // Ends the readers (the stream ended).
    void endDetachedReaders();

    // Any request for the source (also one that does not become a reader); wakes an on-demand form.
    void touch();
    uint64_t lastRequestMs() const { return _last_request_ms.load(std::memory_order_relaxed); }

private:
    std::shared_ptr<DetachedReaders> current() const;

    mutable std::mutex _mtx;
    std::shared_ptr<DetachedReaders> _readers;
    std::atomic<uint64_t> _last_request_ms{0};
};

} // namespace mediakit
