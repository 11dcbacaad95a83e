/*
 * Listens on one TCP port and spreads accepted connections over the poller pool. The listener
 * stays on one poller, where readiness leads to a burst of accepts; a descriptor takes a per-peer
 * slot and moves to a pool poller, which creates its session and stores it in that poller's own
 * map. Those maps need no lock, while the counters are atomic and the per-peer table has a mutex.
 * The shared State can outlast the server object, because queued tasks may still hold it.
 * Destruction closes the listener first and then ends the sessions on their pollers.
 */
#include "toolkit/Network/Runtime.h"
#include "toolkit/Network/TcpServer.h"

#include <asio.hpp>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include <arpa/inet.h>
#include <mutex>

#include "toolkit/Poller/EventPollerPool.h"
#include "toolkit/Util/LogThrottle.h"
#include "toolkit/Util/logger.h"

namespace toolkit {

StatisticImp(TcpServer);

namespace {
constexpr uint64_t kManagerIntervalMs = 2000;
// Limits the accepts per wakeup so that other work on the poller gets its turn. With 100
// connections waiting, 64 attempts are made, then the wait is armed again and reports the
// remaining 36 at once.
constexpr int kAcceptBurst = 64;
constexpr uint64_t kAcceptRetryMs = 100;

// Zero means no limit. The value is shared by all servers, but each server counts its peers
// separately.
std::atomic<size_t> s_maxSessionsPerPeer{0};

// The peer's address as text, IPv4-mapped IPv6 addresses in their IPv4 form (the same peer
// reaches a dual-stack listener either way).
std::string peerAddress(const sockaddr_storage &ss) {
    // Large enough for either address family, and zeroed so that an unknown family gives an empty
    // string.
    char buf[INET6_ADDRSTRLEN] = {0};
    if (ss.ss_family == AF_INET) {
        auto *in = reinterpret_cast<const sockaddr_in *>(&ss);
        inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf));
    } else if (ss.ss_family == AF_INET6) {
        auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&ss);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            // In a mapped address the last 4 of the 16 bytes, from offset 12, are the IPv4
            // address.
            inet_ntop(AF_INET, reinterpret_cast<const uint8_t *>(&in6->sin6_addr) + 12, buf, sizeof(buf));
        } else {
            inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof(buf));
        }
    }
    return buf;
}

// The sessions of one server on one poller; touched only on that poller's thread.
struct PollerSessions {
    EventPoller::Ptr poller;
    // The map's shared_ptr keeps a session alive while it is connected; the raw pointer key lets
    // the error callback find the entry.
    std::unordered_map<Session *, Session::Ptr> sessions;
    DelayTask::Ptr manager;
    // Follows the size of the map, so that getSessionCount() can read it from other threads
    // without touching the map.
    std::atomic<size_t> count{0};

    void manage() {
        // Works on a copy, because onManager() may end a session and so change the map during the
        // loop. The copy also keeps each session alive until its turn is over.
        std::vector<Session::Ptr> live;
        live.reserve(sessions.size());
        for (auto &kv : sessions) {
            live.push_back(kv.second);
        }
        for (auto &session : live) {
            try {
                session->onManager();
            } catch (std::exception &ex) {
                session->shutdown(SockException(Err_other, std::string("exception in onManager: ") + ex.what()));
            }
        }
    }

    void remove(Session *session) {
        // The count drops only if the entry was still there. After the server's destructor has
        // cleared the map and zeroed the count, a late removal must not wrap it below zero.
        if (sessions.erase(session)) {
            --count;
        }
    }
};

// Closes an accepted descriptor that never reached a session.
struct PendingFd {
    int fd;
    explicit PendingFd(int f) : fd(f) {}
    // Passes ownership to the caller; the -1 left behind stops the destructor from closing the
    // descriptor.
    int take() {
        auto ret = fd;
        fd = -1;
        return ret;
    }
    ~PendingFd() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};
} // namespace

struct TcpServer::State : public std::enable_shared_from_this<TcpServer::State> {
    // One counted connection of a peer; given back when released.
    struct PeerSlot {
        // Weak, since a connection may end after the State is gone, and then there is no table
        // left to update.
        std::weak_ptr<State> state;
        std::string peer;
        ~PeerSlot() {
            if (auto st = state.lock()) {
                st->releasePeerSlot(peer);
            }
        }
    };

    explicit State(const EventPoller::Ptr &p) : poller(p) {}

    EventPoller::Ptr poller;
    std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
    SessionCreator creator;
    // Filled at start, read-only afterwards.
    std::unordered_map<EventPoller *, std::shared_ptr<PollerSessions>> per_poller;
    std::atomic<uint16_t> port{0};
    std::atomic<bool> closed{false};
    std::string where;
    DelayTask::Ptr retry;
    // Open connections per peer address; taken on the listener's poller, given back on the
    // sessions' pollers.
    std::mutex peer_mtx;
    std::unordered_map<std::string, size_t> peers;

    void startAccept();
    void onAcceptable();
    // False (and nothing counted) when the peer is at its limit.
    bool takePeerSlot(const std::string &peer);
    void releasePeerSlot(const std::string &peer);
    void dispatch(int fd, const std::string &peer);
    void createSession(const std::shared_ptr<PollerSessions> &ps, int fd, const std::shared_ptr<PeerSlot> &slot);
    void closeListener();
};

// Takes effect at the next accept; connections already open are not closed when the limit is
// lowered.
void TcpServer::setMaxSessionsPerPeer(size_t limit) {
    s_maxSessionsPerPeer = limit;
}

size_t TcpServer::getMaxSessionsPerPeer() {
    return s_maxSessionsPerPeer.load(std::memory_order_relaxed);
}

TcpServer::TcpServer(const EventPoller::Ptr &poller) {
    _poller = poller ? poller : EventPollerPool::Instance().getPoller();
    // Sessions exist from here on: the runtime (made after the pollers) closes them before the
    // pollers stop.
    Runtime::Instance();
}

TcpServer::~TcpServer() {
    if (!_state) {
        return;
    }
    auto st = _state;
    _state = nullptr;
    // Set before anything is closed, so that a descriptor already on its way to another poller is
    // closed in createSession() instead of becoming a session.
    st->closed = true;

    auto close_listener = [st]() { st->closeListener(); };
    if (_poller->isCurrentThread() || !_poller->isRunning()) {
        close_listener();
    } else if (EventPoller::getCurrentPoller()) {
        // A poller never waits for another one: they could be waiting for each other.
        _poller->async(close_listener, false);
    } else {
        // Other threads (the service thread, main) wait, so that the port is free when
        // the last reference is gone.
        _poller->sync(close_listener);
    }

    // Sessions end through their close path on their own pollers; a thread that is no poller waits
    // for that, so that nothing of the server is still ending when the owner goes on.
    const bool wait = !EventPoller::getCurrentPoller();
    for (auto &kv : st->per_poller) {
        auto ps = kv.second;
        if (ps->manager) {
            ps->manager->cancel();
        }
        auto end_sessions = [ps]() {
            // A copy again: shutting a session down may lead to remove(), which would change the
            // map under the loop.
            std::vector<Session::Ptr> live;
            live.reserve(ps->sessions.size());
            for (auto &item : ps->sessions) {
                live.push_back(item.second);
            }
            for (auto &session : live) {
                try {
                    session->shutdown(SockException(Err_shutdown, "server shutdown"));
                } catch (std::exception &ex) {
                    WarnL << "shutting a session down threw: " << ex.what();
                }
            }
            ps->sessions.clear();
            ps->count = 0;
        };
        // No task is posted to a stopped poller; its sessions are released together with the
        // State.
        if (!ps->poller->isRunning()) {
            continue;
        }
        if (wait) {
            ps->poller->sync(end_sessions);
        } else {
            ps->poller->async(end_sessions, false);
        }
    }
    InfoL << "TCP server on " << st->where << " closed";
}

uint16_t TcpServer::getPort() const {
    return _state ? _state->port.load() : 0;
}

// Adds up counters that change independently, so under load the sum is an approximation and not
// the state at one instant.
size_t TcpServer::getSessionCount() const {
    size_t ret = 0;
    if (_state) {
        for (auto &kv : _state->per_poller) {
            ret += kv.second->count.load();
        }
    }
    return ret;
}

// Throws when the listener cannot be set up. _state is assigned only after everything has
// succeeded, so a failed call leaves the server unstarted and it can be tried again.
void TcpServer::startWith(SessionCreator creator, uint16_t port, const std::string &host_in, uint32_t backlog) {
    if (_state) {
        throw std::runtime_error(StrPrinter << "TCP server already started on port " << _state->port.load());
    }
    std::string host = host_in.empty() ? "::" : host_in;
    std::string where = StrPrinter << "[" << host << "]:" << port;

    auto st = makeOnPollerShared<State>(_poller, _poller);
    st->creator = std::move(creator);
    st->acceptor.reset(new asio::ip::tcp::acceptor(_poller->getIoContext()));
    auto &acc = *st->acceptor;

    std::error_code ec;
    asio::ip::address addr;
    bool dual_stack = false;
    if (host == "::") {
        dual_stack = true;
        addr = asio::ip::address_v6::any();
    } else {
        // Accepts numeric addresses only; a host name is not resolved and ends in the exception
        // below.
        addr = asio::ip::make_address(host, ec);
        if (ec) {
            throw std::runtime_error(StrPrinter << "listen on " << where << " failed: invalid address (" << ec.message()
                                                << ")");
        }
    }
    asio::ip::tcp::endpoint ep(addr, port);
    acc.open(ep.protocol(), ec);
    if (ec && dual_stack) {
        // No IPv6 on this host: fall back to IPv4 only.
        WarnL << "IPv6 unavailable (" << ec.message() << "), listening on IPv4 only for port " << port;
        ec.clear();
        ep = asio::ip::tcp::endpoint(asio::ip::address_v4::any(), port);
        dual_stack = false;
        acc.open(ep.protocol(), ec);
    }
    // Each step runs only while ec is clear, so the first failure is the one reported. Address
    // reuse must be set before bind(), or a restart could fail while old connections still linger
    // on the port.
    if (!ec) {
        acc.set_option(asio::socket_base::reuse_address(true), ec);
    }
    if (!ec && dual_stack) {
        // Must also come before bind(). With it off, IPv4 clients reach the same socket and appear
        // with mapped addresses, which peerAddress() converts back.
        acc.set_option(asio::ip::v6_only(false), ec);
    }
    if (!ec) {
        acc.bind(ep, ec);
    }
    if (!ec) {
        acc.listen((int)(backlog ? backlog : 1024), ec);
    }
    if (!ec) {
        // onAcceptable() calls accept4() on the raw descriptor until nothing is left; on a
        // blocking listener that last call would stall the poller.
        acc.non_blocking(true, ec);
    }
    if (ec) {
        // A separate code keeps the close from overwriting the error about to be reported.
        std::error_code ignored;
        acc.close(ignored);
        throw std::runtime_error(StrPrinter << "listen on " << where << " failed: " << ec.message() << " (errno "
                                            << ec.value() << ")");
    }
    // Read back from the socket, because with port 0 the system picks a free one.
    st->port = acc.local_endpoint(ec).port();
    st->where = StrPrinter << "[" << host << "]:" << st->port.load();

    std::weak_ptr<State> weak = st;
    EventPollerPool::Instance().for_each([&](const EventPoller::Ptr &poller) {
        auto ps = std::make_shared<PollerSessions>();
        ps->poller = poller;
        // A strong reference would form a cycle, as the PollerSessions owns the timer that holds
        // this callback.
        std::weak_ptr<PollerSessions> wps = ps;
        ps->manager = poller->doDelayTask(kManagerIntervalMs, [wps]() -> uint64_t {
            auto ps = wps.lock();
            if (!ps) {
                return 0;
            }
            ps->manage();
            return kManagerIntervalMs;
        });
        st->per_poller.emplace(poller.get(), std::move(ps));
    });

    _state = st;
    InfoL << "TCP server listening on " << st->where;
    _poller->async([st]() { st->startAccept(); });
}

void TcpServer::State::closeListener() {
    if (retry) {
        retry->cancel();
        retry = nullptr;
    }
    if (acceptor) {
        std::error_code ec;
        // Closing also completes a pending wait with operation_aborted, which the handler in
        // startAccept() takes as its signal to stop.
        acceptor->close(ec);
    }
}

void TcpServer::State::startAccept() {
    if (closed.load() || !acceptor->is_open()) {
        return;
    }
    std::weak_ptr<State> weak = shared_from_this();
    // Waits for readability once and accepts nothing itself, so it has to be armed again after
    // each round.
    acceptor->async_wait(asio::ip::tcp::acceptor::wait_read, [weak](const std::error_code &ec) {
        auto st = weak.lock();
        if (!st || ec == asio::error::operation_aborted || st->closed.load()) {
            return;
        }
        ThreadLoadCounter::BusyScope busy(*st->poller);
        if (ec) {
            WarnL << "accept on " << st->where << " failed: " << ec.message();
        } else {
            st->onAcceptable();
            // onAcceptable() has already armed the next wait or left that to the retry timer;
            // going on would start a second one.
            return;
        }
        st->startAccept();
    });
}

void TcpServer::State::onAcceptable() {
    auto lfd = acceptor->native_handle();
    for (int i = 0; i < kAcceptBurst; ++i) {
        sockaddr_storage ss{};
        socklen_t len = sizeof(ss);
        // Sets both flags as part of the accept, leaving no moment in which a child process could
        // inherit the descriptor.
        int fd = ::accept4(lfd, reinterpret_cast<sockaddr *>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            std::string peer = peerAddress(ss);
            if (!takePeerSlot(peer)) {
                ::close(fd);
                if (PeerNotice::allow(peer, "peer limit " + where)) {
                    WarnL << "connection from " << peer << " to " << where << " refused: the address holds "
                          << getMaxSessionsPerPeer() << " connections already (the per-peer limit)";
                }
                continue;
            }
            dispatch(fd, peer);
            continue;
        }
        int err = errno;
        // These concern a single connection or an interrupted call, not the listener, so the next
        // one is tried.
        if (err == EINTR || err == ECONNABORTED || err == EPROTO) {
            continue;
        }
        // The queue is empty, the normal end of a burst.
        if (err == EAGAIN || err == EWOULDBLOCK) {
            break;
        }
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
            // Out of descriptors or memory: pause instead of spinning on a listener that
            // stays readable.
            WarnL << "accept on " << where << " failed: " << strerror(err) << ", retrying in " << kAcceptRetryMs
                  << " ms";
            std::weak_ptr<State> weak = shared_from_this();
            retry = poller->doDelayTask(kAcceptRetryMs, [weak]() -> uint64_t {
                if (auto st = weak.lock()) {
                    st->retry = nullptr;
                    st->startAccept();
                }
                return 0;
            });
            // Skips the startAccept() below, so nothing watches the listener until the timer
            // fires.
            return;
        }
        WarnL << "accept on " << where << " failed: " << strerror(err);
        break;
    }
    startAccept();
}

bool TcpServer::State::takePeerSlot(const std::string &peer) {
    const size_t limit = getMaxSessionsPerPeer();
    std::lock_guard<std::mutex> lck(peer_mtx);
    // Creates a zero entry for a new peer. With a limit of 2 the count goes from 0 to 1 and from 1
    // to 2, and the third connection is refused with the count still 2.
    size_t &count = peers[peer];
    if (limit && count >= limit) {
        if (count == 0) {
            peers.erase(peer);
        }
        return false;
    }
    ++count;
    return true;
}

void TcpServer::State::releasePeerSlot(const std::string &peer) {
    std::lock_guard<std::mutex> lck(peer_mtx);
    auto it = peers.find(peer);
    // Erasing at zero keeps the table from growing with every address that ever connected.
    if (it != peers.end() && --it->second == 0) {
        peers.erase(it);
    }
}

void TcpServer::State::dispatch(int fd, const std::string &peer) {
    auto slot = std::make_shared<PeerSlot>();
    slot->state = shared_from_this();
    slot->peer = peer;
    // Copies of the task share one owner of the descriptor. If the task is dropped without
    // running, the last copy closes it, and the slot is given back the same way.
    auto pending = std::make_shared<PendingFd>(fd);
    auto target = EventPollerPool::Instance().getPoller(false);
    auto it = per_poller.find(target.get());
    if (it == per_poller.end()) {
        // Not one of the pool's pollers (cannot happen with the pool fixed at start).
        it = per_poller.begin();
        if (it == per_poller.end()) {
            return;
        }
    }
    auto ps = it->second;
    auto self = shared_from_this();
    // Holds the State strongly, so it may run after the server object is gone; createSession()
    // checks closed for that reason.
    ps->poller->async([self, ps, pending, slot]() { self->createSession(ps, pending->take(), slot); }, false);
}

void TcpServer::State::createSession(const std::shared_ptr<PollerSessions> &ps, int fd,
                                     const std::shared_ptr<PeerSlot> &slot) {
    if (closed.load()) {
        ::close(fd);
        return;
    }
    auto sock = Socket::createSocket(ps->poller);
    if (!sock->attachFd(fd)) {
        return;
    }
    Session::Ptr session;
    try {
        session = creator(sock);
    } catch (std::exception &ex) {
        WarnL << "creating a session on " << where << " failed: " << ex.what();
    }
    if (!session || !sock->alive()) {
        // No session, or it closed itself while being set up.
        sock->closeSock();
        return;
    }
    // The callbacks refer to the session weakly because its owner is the map in ps; strong
    // references would keep it alive after its removal from there.
    std::weak_ptr<Session> ws = session;
    std::weak_ptr<PollerSessions> wps = ps;
    auto id = session->getIdentifier();
    sock->setOnRead([ws](const Buffer::Ptr &buf) {
        if (auto s = ws.lock()) {
            s->onRecv(buf);
        }
    });
    // The slot goes with the socket's callbacks: the peer's count drops when the connection is gone.
    sock->setOnErr([ws, wps, id, slot](const SockException &ex) {
        // This strong reference carries the session through the callback. Without it, the removal
        // from the map could destroy the session before onError() runs.
        auto s = ws.lock();
        if (!s) {
            return;
        }
        if (auto ps = wps.lock()) {
            ps->remove(s.get());
        }
        SessionMap::Instance().del(id);
        TraceL << "session " << id << " (" << s->get_peer_ip() << ":" << s->get_peer_port() << ") ended: " << ex;
        try {
            s->onError(ex);
        } catch (std::exception &e) {
            ErrorL << "onError of session " << id << " threw: " << e.what();
        }
    });
    sock->setOnFlush([ws]() {
        auto s = ws.lock();
        if (!s) {
            return false;
        }
        s->onFlush();
        return true;
    });
    // Entry and count are added together and undone together by remove(). The map now keeps the
    // session alive once the local reference ends.
    ps->sessions.emplace(session.get(), session);
    ++ps->count;
    SessionMap::Instance().add(id, session);
}

} // namespace toolkit
