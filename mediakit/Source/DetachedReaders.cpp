#include "mediakit/Source/DetachedReaders.h"

#include "toolkit/Util/util.h"

namespace mediakit {

DetachedReaderSource::DetachedReaderSource() {
    touch();
}

DetachedReaderSource::~DetachedReaderSource() {
    endDetachedReaders();
}

std::shared_ptr<DetachedReaders>
DetachedReaderSource::readers(const std::function<std::shared_ptr<DetachedReaders>()> &make) {
    {
        std::lock_guard<std::mutex> lck(_mtx);
        if (_readers) {
            return _readers;
        }
    }
    // Made outside the lock: the table may look at its source while it is built.
    auto made = make();
    std::lock_guard<std::mutex> lck(_mtx);
    if (!_readers) {
        _readers = std::move(made);
    }
    return _readers;
}

std::shared_ptr<DetachedReaders> DetachedReaderSource::current() const {
    std::lock_guard<std::mutex> lck(_mtx);
    return _readers;
}

int DetachedReaderSource::detachedReaderCount() const {
    auto readers = current();
    return readers ? readers->count() : 0;
}

std::vector<std::shared_ptr<toolkit::SockInfo>> DetachedReaderSource::detachedReaderList() const {
    auto readers = current();
    return readers ? readers->list() : std::vector<std::shared_ptr<toolkit::SockInfo>>();
}

void DetachedReaderSource::endDetachedReaders() {
    if (auto readers = current()) {
        readers->endAll();
    }
}

void DetachedReaderSource::touch() {
    _last_request_ms.store(toolkit::getCurrentMillisecond(), std::memory_order_relaxed);
}

} // namespace mediakit
