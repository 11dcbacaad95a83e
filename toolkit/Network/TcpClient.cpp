/*
 * Keeps one outgoing TCP connection at a time and turns its socket events into virtual calls. A
 * connect request is passed to the client's poller, where the old socket is dropped, a new one
 * gets its callbacks and the connect begins. Success starts a repeating timer just before
 * onConnect(); the end of the connection cancels it. Callbacks and timer hold weak references, so
 * none of them keeps the client alive.
 */
#include "toolkit/Network/Runtime.h"
#include "toolkit/Network/TcpClient.h"

#include "toolkit/Poller/EventPollerPool.h"
#include "toolkit/Util/logger.h"

namespace toolkit {

StatisticImp(TcpClient);

namespace {
constexpr uint64_t kClientManagerIntervalMs = 2000;
std::atomic<uint64_t> s_client_id{0};
} // namespace

TcpClient::TcpClient(const EventPoller::Ptr &poller) : SocketHelper(nullptr) {
    setPoller(poller ? poller : EventPollerPool::Instance().getPoller());
    Runtime::Instance();
    _id = "client-" + std::to_string(++s_client_id);
}

TcpClient::~TcpClient() {
    if (_manager) {
        _manager->cancel();
    }
    if (auto sock = getSock()) {
        // Closed quietly: its callbacks hold only weak references to this client.
        sock->closeSock();
    }
}

bool TcpClient::alive() const {
    // The lock covers _current alone, the weak copy that connectOnPoller() replaces on the poller
    // while other threads ask here.
    std::lock_guard<std::mutex> lck(_sock_mtx);
    auto sock = _current.lock();
    return sock && sock->alive();
}

std::string TcpClient::getIdentifier() const {
    return _id;
}

void TcpClient::startConnect(const std::string &url, uint16_t port, float timeout_sec) {
    // Empty when no shared_ptr owns the object, which includes calls from a constructor;
    // shared_from_this() would throw later on the poller.
    std::weak_ptr<TcpClient> weak = weak_from_this();
    if (weak.expired()) {
        ErrorL << "TcpClient must be owned by a std::shared_ptr before startConnect";
        return;
    }
    getPoller()->async([weak, url, port, timeout_sec]() {
        if (auto self = weak.lock()) {
            self->connectOnPoller(url, port, timeout_sec);
        }
    });
}

void TcpClient::connectOnPoller(const std::string &url, uint16_t port, float timeout_sec) {
    if (_manager) {
        _manager->cancel();
        _manager = nullptr;
    }
    if (auto old = getSock()) {
        // Cleared before closing, so dropping the old connection does not reach onError().
        old->setOnErr(nullptr);
        old->closeSock();
    }
    std::weak_ptr<TcpClient> weak = shared_from_this();
    auto sock = Socket::createSocket(getPoller());
    sock->setOnRead([weak](const Buffer::Ptr &buf) {
        if (auto self = weak.lock()) {
            self->onRecv(buf);
        }
    });
    sock->setOnErr([weak](const SockException &ex) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        if (self->_manager) {
            self->_manager->cancel();
            self->_manager = nullptr;
        }
        self->onError(ex);
    });
    sock->setOnFlush([weak]() {
        auto self = weak.lock();
        if (!self) {
            return false;
        }
        self->onFlush();
        return true;
    });
    setSock(sock);
    {
        std::lock_guard<std::mutex> lck(_sock_mtx);
        _current = sock;
    }
    // A strong reference here would let the socket's own connect callback keep the socket alive.
    std::weak_ptr<Socket> weak_sock = sock;
    sock->connect(
        url, port,
        [weak, weak_sock](const SockException &ex) {
            auto self = weak.lock();
            auto sock = weak_sock.lock();
            // A newer connect replaced this socket: its outcome no longer matters.
            if (!self || !sock || self->getSock() != sock) {
                return;
            }
            if (!ex) {
                self->_manager = self->getPoller()->doDelayTask(kClientManagerIntervalMs, [weak]() -> uint64_t {
                    auto self = weak.lock();
                    // Returning 0 ends the timer; returning the interval schedules the next round.
                    if (!self || !self->alive()) {
                        return 0;
                    }
                    try {
                        self->onManager();
                    } catch (std::exception &e) {
                        // An exception from the subclass ends this connection rather than escaping
                        // into the poller.
                        self->shutdown(SockException(Err_other, std::string("exception in onManager: ") + e.what()));
                        return 0;
                    }
                    return kClientManagerIntervalMs;
                });
            }
            self->onConnect(ex);
        },
        timeout_sec);
}

} // namespace toolkit
